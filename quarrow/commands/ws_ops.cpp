#include "quarrow/commands/ws_ops.hpp"

#include <optional>
#include <utility>

#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace ws_ops_impl {

using state::ShapeReason;
using state::Spreadsheet;

// `op(ss, write)` as one desktop write. The shape epoch, when named, rises
// once the write has committed, so that no solve stores the old shape under
// the new epoch.
template <typename Op>
auto under_engine_and_db(state::AppState& app, std::optional<ShapeReason> shape, Op&& op) {
  auto r = app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) { return op(ss, write); });
  if (r && shape) app.bump_shape_epoch(*shape);
  return r;
}

}  // namespace ws_ops_impl

using namespace ws_ops_impl;  // NOLINT: this file's own helpers

QwResult<void> append_sheet_row(state::AppState& app, std::string_view sheet_id) {
  return under_engine_and_db(app, ShapeReason::WorksheetRowsAdd,
                             [&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
                               QW_TRY(spreadsheet::insert_user_row_below(ss, write, sheet_id),
                                      spreadsheet::map_verb_error(spreadsheet::VerbCommand::RowsAdd, _));
                               return {};
                             });
}

QwResult<void> delete_sheet_row(state::AppState& app, std::string_view sheet_id, std::string_view row_id) {
  return under_engine_and_db(
      app, ShapeReason::WorksheetRowsDelete, [&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
        QW_ASSIGN_OR_RETURN(auto deleted, spreadsheet::delete_user_row(ss, write, sheet_id, row_id),
                            spreadsheet::map_verb_error(spreadsheet::VerbCommand::RowsDelete, _));
        if (!deleted) return std::unexpected(QwError::RowNotFound(std::string(row_id)));
        return {};
      });
}

QwResult<void> upsert_sheet_column(state::AppState& app, const std::optional<db::ColumnForUpsert>& prior,
                                   const spreadsheet::ColumnUpsert& want) {
  return under_engine_and_db(app, ShapeReason::WorksheetColumnsUpsert,
                             [&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
                               QW_TRY(spreadsheet::upsert_column(ss, write, prior, want),
                                      spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, _));
                               return {};
                             });
}

QwResult<void> sync_column_layout_after_preset(state::AppState& app, std::string_view sheet_id,
                                               const std::vector<spreadsheet::PresetColumn>& preset) {
  return under_engine_and_db(app, std::nullopt, [&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
    QW_TRY(spreadsheet::sync_column_layout_after_preset(ss, write, sheet_id, preset),
           spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, _));
    return {};
  });
}

QwResult<void> fire_field_scope_membership_shift(state::Spreadsheet& ss, db::WriteTx& write,
                                                 std::string_view field_key) {
  if (auto r = spreadsheet::fire_field_scope_membership_shift(ss, write, field_key); !r) {
    const spreadsheet::StoredNames names(write.connection());
    return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::ScopeShift, r.error(),
                                                       {.label = field_key, .names = &names}));
  }
  return {};
}

QwResult<void> fire_field_scope_membership_shift(state::AppState& app, std::string field_key) {
  return under_engine_and_db(app, std::nullopt, [&](Spreadsheet& ss, db::WriteTx& write) {
    return fire_field_scope_membership_shift(ss, write, field_key);
  });
}

QwResult<void> set_column_default_formulas(state::AppState& app, std::string_view sheet_id,
                                           const std::vector<spreadsheet::DefaultFormulaItem>& items,
                                           cascade::engine::ColumnDisplays displays) {
  return app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) -> QwResult<void> {
    QW_TRY(spreadsheet::set_column_default_formulas(ss, write, sheet_id, items, std::move(displays)),
           spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, _));
    return {};
  });
}

}  // namespace qw::app::commands
