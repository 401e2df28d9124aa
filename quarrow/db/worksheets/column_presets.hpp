// Column presets: named, stored column shapes (labels, sources, default
// formulas, formats, order) that can be stamped onto any worksheet.
//
// Applying a preset works on the rows of `worksheet_columns` only; the
// command layer re-synchronises the formula engine afterwards. A preset
// column takes over the first not yet matched sheet column (in position
// order) with the same label (two absent labels are equal; bytes compared,
// letter case counts) and the same source; that column keeps its id, its
// cells and its sizing. Unmatched user columns are deleted with their cells,
// unmatched engine and engine-tag columns move to the front, and the preset's
// columns follow in the order of their `position` members (stable).
//
// `apply_preset` runs as a savepoint of the write; `apply_preset_in_tx`
// opens no unit of its own, so the caller's unit must roll back on failure.
// Every failure leaves the sheet's columns as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// What applying a preset would destroy: the labels of the user columns it
// deletes that hold at least one non-empty cell, in column order; a column
// without a label or with an empty one is "(unnamed)".
struct ColumnPresetApplyPreview {
  std::vector<std::string> user_columns_with_data_to_delete;
  friend bool operator==(const ColumnPresetApplyPreview&, const ColumnPresetApplyPreview&) = default;
};

constexpr auto json_record(base::json::tag_t<ColumnPresetApplyPreview>) {
  return base::json::record(
      {"ColumnPresetApplyPreview",
       "DEPENDENCY: The destructive effect of applying a preset to a worksheet, computed without changing\n"
       "anything. `column_presets_preview_apply` returns it so the interface can hold the apply behind a\n"
       "confirmation before user-entered cell values are lost. Engine-source columns are not reported: a\n"
       "live sheet always carries the full set of engine columns and their values are projected again on the\n"
       "next markup delta, so an apparent loss there is recoverable; only user-source columns hold\n"
       "user-entered data that is lost for good when scrubbed."},
      base::json::field("userColumnsWithDataToDelete", &ColumnPresetApplyPreview::user_columns_with_data_to_delete,
                        "DEPENDENCY: the labels of the sheet's user-source columns that the preset does "
                        "not contain and that hold at least one non-empty cell; \"(unnamed)\" "
                        "for a null or empty label. Empty: the apply loses no user data. "
                        "Engine-source columns are never listed."));
}

// Stores the preset (columns text unchecked) and reads it back. A used id
// fails with Database.
[[nodiscard]] QwResult<ColumnPreset> insert_column_preset(WriteTx& tx, std::string_view id, std::string_view name,
                                                          std::string_view columns);
// Every preset, oldest first.
[[nodiscard]] QwResult<std::vector<ColumnPreset>> list_column_presets(base::sql::Connection& conn);
// PresetNotFound when no row was deleted. The "default" preset is not protected.
[[nodiscard]] QwResult<void> delete_column_preset(WriteTx& tx, std::string_view id);

// The application in a savepoint of the write; the sheet's new columns:
// the kept engine columns, then the preset's, as written.
[[nodiscard]] QwResult<std::vector<WorksheetColumn>> apply_preset(WriteTx& tx, std::string_view preset_id,
                                                                  std::string_view sheet_id);
// The application in the caller's unit. Raises the sheet's generation.
[[nodiscard]] QwResult<std::vector<WorksheetColumn>> apply_preset_in_tx(WriteTx& tx, std::string_view preset_id,
                                                                        std::string_view sheet_id);
// Reads only.
[[nodiscard]] QwResult<ColumnPresetApplyPreview> preview_apply_preset(base::sql::Connection& conn,
                                                                      std::string_view preset_id,
                                                                      std::string_view sheet_id);
// The columns behind that preview, whole (for callers that want their ids),
// in column order. Reads only.
[[nodiscard]] QwResult<std::vector<WorksheetColumn>> user_columns_with_data_to_delete(base::sql::Connection& conn,
                                                                      std::string_view preset_id,
                                                                      std::string_view sheet_id);

}  // namespace qw::app::db

// The writers are built once, in column_presets.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::ColumnPresetApplyPreview&);
}  // namespace qw::base::json
