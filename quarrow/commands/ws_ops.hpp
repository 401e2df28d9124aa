// Runner operations of the row, column and default-formula changes: each
// runs its worksheet operation (quarrow/spreadsheet/ws_rows_columns.hpp,
// ws_default_formulas.hpp) as one desktop write, handing it the write,
// maps a verb error to the command's error and, where the operation says so,
// bumps the shape epoch once the write has committed. Besides the errors named, each can answer NoProjectOpen or
// LockPoisoned from its runner. Caches and the world epoch are the command
// bodies' business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/ws_default_formulas.hpp"
#include "quarrow/spreadsheet/ws_rows_columns.hpp"

namespace qw::app::state {
class AppState;
struct Spreadsheet;
}

namespace qw::app::commands {

// Shape epoch "worksheet_rows_add"; a verb error is InvalidArgument
// "worksheet_rows_add verb error: " + its display text.
[[nodiscard]] QwResult<void> append_sheet_row(state::AppState& app, std::string_view sheet_id);

// RowNotFound (no epoch, no entry) when the sheet's engine layout lacks the
// row; shape epoch "worksheet_rows_delete"; a verb error is InvalidArgument
// "worksheet_rows_delete verb error: " + its display text.
[[nodiscard]] QwResult<void> delete_sheet_row(state::AppState& app, std::string_view sheet_id,
                                              std::string_view row_id);

// Shape epoch "worksheet_columns_upsert" on success, also when nothing
// changed; verb errors mapped as a column edit (map_verb_error).
[[nodiscard]] QwResult<void> upsert_sheet_column(state::AppState& app,
                                                 const std::optional<db::ColumnForUpsert>& prior,
                                                 const spreadsheet::ColumnUpsert& want);

// No epoch (the preset command bumps its own); verb errors through
// map_verb_error as a column edit.
[[nodiscard]] QwResult<void> sync_column_layout_after_preset(state::AppState& app, std::string_view sheet_id,
                                                             const std::vector<spreadsheet::PresetColumn>& preset);

// No epoch. A verb error is InvalidArgument "scope-membership cascade fan-out
// failed after field-defs write for key {key}: {debug form}".
[[nodiscard]] QwResult<void> fire_field_scope_membership_shift(state::AppState& app, std::string field_key);
// The same on the engine lock and the write the caller holds.
[[nodiscard]] QwResult<void> fire_field_scope_membership_shift(state::Spreadsheet& ss, db::WriteTx& write,
                                                               std::string_view field_key);

// No epoch; verb errors mapped as a column edit (map_verb_error).
[[nodiscard]] QwResult<void> set_column_default_formulas(state::AppState& app, std::string_view sheet_id,
                                                         const std::vector<spreadsheet::DefaultFormulaItem>& items,
                                                         cascade::engine::ColumnDisplays displays);

}  // namespace qw::app::commands
