// Row and column changes of one worksheet through the structural verbs, each
// under one bracket over the connection and the engine, so that file, engine
// layout and undo stack change together.
//
// The caller holds the engine lock for writing and the desktop's write (the
// runner operations in quarrow/commands/ws_ops.hpp). A User bracket leaves at most one
// undo entry however many verbs it ran; the bracket closes on every path, so
// what the verbs before a failing one did is flushed and recorded. The
// Hydrate bracket of the preset sync records nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/verbs/verb_common.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}
namespace qw::app::state {
struct Spreadsheet;
}

namespace qw::app::spreadsheet {

// Appends a blank user row after the sheet's last layout row (position 1 for
// a sheet the engine does not know). The row stamps no raw, so default
// formulas reach its cells.
[[nodiscard]] cascade::verbs::VerbResult insert_user_row_below(state::Spreadsheet& ss, db::WriteTx& tx,
                                                               std::string_view sheet_id);

// Deletes the row at its layout position. False, with nothing done, when the
// sheet's engine layout lacks the row.
[[nodiscard]] std::expected<bool, cascade::VerbError> delete_user_row(state::Spreadsheet& ss, db::WriteTx& tx,
                                                                      std::string_view sheet_id,
                                                                      std::string_view row_id);

// A column as the upsert wants it to be; the position is 1-based.
struct ColumnUpsert {
  std::string sheet_id;
  std::string column_id;
  std::uint32_t position = 1;
  cascade::lang::ColumnSource source = cascade::lang::ColumnSource::user();
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
};

// One column edit as one undo entry. An is_key that differs from the prior
// one (or is true for a new column) is refused with IsKeyChangeNotSupported
// before anything is done. An existing column is moved, then relabelled (an
// absent label clears it), then given one metadata patch of the fields that
// differ; a new one is created, then given its format and decimals. Nothing
// differing: no verb runs and no entry is left.
[[nodiscard]] cascade::verbs::VerbResult upsert_column(state::Spreadsheet& ss, db::WriteTx& tx,
                                                       const std::optional<db::ColumnForUpsert>& prior,
                                                       const ColumnUpsert& want);

// A preset column: its id and its place in the preset.
struct PresetColumn {
  std::string id;
  std::uint32_t position = 0;
};

// Brings the engine's column layout in line with a preset the file already
// holds: engine columns the preset lacks are unregistered from the highest
// position down, then the preset's new columns (by preset position) are
// registered at the end of the layout. Writes no SQL; leaves no undo entry.
[[nodiscard]] cascade::verbs::VerbResult sync_column_layout_after_preset(state::Spreadsheet& ss, db::WriteTx& tx,
                                                                         std::string_view sheet_id,
                                                                         const std::vector<PresetColumn>& preset);

// The fan-out hook after a field-definition write (the verb changes nothing).
[[nodiscard]] cascade::verbs::VerbResult fire_field_scope_membership_shift(state::Spreadsheet& ss, db::WriteTx& tx,
                                                                           std::string_view field_key);

}  // namespace qw::app::spreadsheet
