// The runner operations behind the worksheet view's reads: sheets, columns,
// rows, sizes, labels and presets, the pre-reads that let the lookup-table,
// key-column and delete commands answer or refuse before they take the engine
// lock, and the sheet-tree reorder.
//
// Each is one hold of the project connection (`with_db`) around one store
// call or a short fixed sequence of them. None opens a transaction, moves an
// epoch, touches a cache or emits an event: every statement runs in autocommit
// mode, so a write another process commits between two statements of one
// operation is seen by the later one only. Besides the errors named, each
// answers NoProjectOpen or LockPoisoned from its runner, and Database (the
// database layer's text) for a failing statement or a bad stored value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app::state {

class AppState;

// ------------------------------------------------------------ plain reads

// Every sheet, in creation order.
[[nodiscard]] QwResult<std::vector<db::Worksheet>> worksheets_list(AppState& app);
// WorksheetNotFound carrying the id.
[[nodiscard]] QwResult<db::Worksheet> get_worksheet(AppState& app, std::string_view sheet_id);
// Position order; empty for an unknown sheet.
[[nodiscard]] QwResult<std::vector<db::WorksheetColumn>> worksheet_columns_list(AppState& app,
                                                                               std::string_view sheet_id);
// The stored rows in position order, without a live sheet's projection.
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> worksheet_rows_list(AppState& app, std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<db::WorksheetColumnSizing>> worksheet_column_sizing_list(
    AppState& app, std::string_view sheet_id);
// Only rows whose height is pinned.
[[nodiscard]] QwResult<std::vector<db::WorksheetRowSizing>> worksheet_row_sizing_list(AppState& app,
                                                                                     std::string_view sheet_id);
// The sheet's label index under the engine's label rule (trimmed, full
// Unicode upper case, first column in position order keeps a shared key),
// the map structured references in a default formula resolve through.
[[nodiscard]] QwResult<cascade::engine::ColumnDisplays> read_column_labels(AppState& app, std::string_view sheet_id);
// The column as the upsert addresses it (1-based position); absent for an unknown id.
[[nodiscard]] QwResult<std::optional<db::ColumnForUpsert>> read_column_for_upsert(AppState& app,
                                                                                 std::string_view column_id);
// WorksheetNotFound (nothing written) for an unknown sheet; otherwise stores
// the order (absent: NULL, back to creation order) and touches updated_at,
// whatever the sheet's kind and even when the order is unchanged.
[[nodiscard]] QwResult<void> worksheets_reorder(AppState& app, std::string_view sheet_id,
                                                std::optional<std::int32_t> tree_order);

// ------------------------------------------------------------- row reads

// The projected rows of the sheet's drawing (markup rows, then stored user
// rows). WorksheetNotFound; InvalidArgument "Live worksheet has no
// content_hash" for any sheet without a hash, custom sheets included.
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> worksheet_rows_query(AppState& app, std::string_view sheet_id);
// The rows the grid shows, chosen here: a sheet of kind exactly "live" its
// projection (without a hash: InvalidArgument as above), any other kind its
// stored rows. WorksheetNotFound for an unknown sheet.
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> worksheet_rows_packed(AppState& app, std::string_view sheet_id);
// The same rows with the same errors, handed to `sink` one by one instead of
// collected: a live sheet's projection row by row, any other sheet's stored
// rows straight from the statement. On failure drop what the sink received.
[[nodiscard]] QwResult<void> worksheet_rows_packed_into(AppState& app, std::string_view sheet_id,
                                                        db::rows::StoredRowSink& sink);

// ------------------------------------------ lookup tables and key columns

// One entry per promoted sheet, by name without regard to ASCII case, each
// with its labels in position order (NULL and "" left out, blanks kept).
[[nodiscard]] QwResult<std::vector<PromotedSheetTarget>> worksheets_promoted_targets(AppState& app);
// Whether the sheet already is in the requested promoted state.
// WorksheetNotFound; LiveSheetNotPromotable (the id) for a promotion of a
// live sheet, whatever its stored flag.
[[nodiscard]] QwResult<bool> lookup_table_already(AppState& app, std::string_view sheet_id, bool promote);
// The column promotion takes as key: the first key column in position
// order, else the first column. InvalidArgument "cannot promote sheet '{id}'
// — no columns".
[[nodiscard]] QwResult<std::string> check_sheet_promotable(AppState& app, std::string_view sheet_id);

struct KeyColumnPreRead {
  bool promoted = false;  // the sheet is a lookup table
  bool already = false;   // the named column is the sheet's one and only key column
  std::string name;       // the sheet's, for a refusal
  friend bool operator==(const KeyColumnPreRead&, const KeyColumnPreRead&) = default;
};
// WorksheetNotFound. A sheet that is not promoted has its columns unread.
[[nodiscard]] QwResult<KeyColumnPreRead> key_column_pre_read(AppState& app, std::string_view sheet_id,
                                                             std::string_view column_id);

// ----------------------------------------------------- delete pre-reads

// The sheet holding the stored row; absent when no stored row has the id
// (a row a live sheet only projects included).
[[nodiscard]] QwResult<std::optional<std::string>> locate_row_for_delete(AppState& app, std::string_view row_id);

struct ColumnLocation {
  std::string sheet_id;
  std::int64_t position = 0;  // 1-based: the stored (32-bit) position + 1
  friend bool operator==(const ColumnLocation&, const ColumnLocation&) = default;
};
// Absent when no column has the id.
[[nodiscard]] QwResult<std::optional<ColumnLocation>> locate_column_for_delete(AppState& app,
                                                                               std::string_view column_id);

// ------------------------------------------------------------ presets

// Oldest first.
[[nodiscard]] QwResult<std::vector<db::ColumnPreset>> column_presets_list(AppState& app);
// Stores the preset under the caller's id (a fresh UUID v4) and reads it
// back. A used id, or a failed read-back (which leaves the row stored), is
// Database.
[[nodiscard]] QwResult<db::ColumnPreset> column_presets_save(AppState& app, std::string_view id,
                                                             std::string_view name, std::string_view columns);
// PresetNotFound carrying the id when nothing was deleted.
[[nodiscard]] QwResult<void> column_presets_delete(AppState& app, std::string_view id);
// What applying the preset would destroy (labels, "(unnamed)" for a blank
// one). PresetNotFound; SerializeError for a damaged `columns` text.
[[nodiscard]] QwResult<db::ColumnPresetApplyPreview> column_presets_preview_apply(AppState& app,
                                                                                  std::string_view sheet_id,
                                                                                  std::string_view preset_id);

}  // namespace qw::app::state
