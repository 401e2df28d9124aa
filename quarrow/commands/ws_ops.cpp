#include "quarrow/commands/ws_ops.hpp"

#include <utility>

#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace ws_ops_impl {

using base::sql::Connection;
using state::ShapeReason;
using state::Spreadsheet;

// The engine lock, then the connection, around `op(ss, conn)`.
template <typename Op>
auto under_engine_and_db(state::AppState& app, Op&& op) {
  return app.with_spreadsheet_mut(
      [&](Spreadsheet& ss) { return app.with_db_mut([&](Connection& conn) { return op(ss, conn); }); });
}

}  // namespace ws_ops_impl

using namespace ws_ops_impl;  // NOLINT: this file's own helpers

QwResult<void> append_sheet_row(state::AppState& app, std::string_view sheet_id) {
  return under_engine_and_db(app, [&](Spreadsheet& ss, Connection& conn) -> QwResult<void> {
    if (auto r = spreadsheet::insert_user_row_below(ss, conn, sheet_id); !r) {
      return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::RowsAdd, r.error()));
    }
    app.bump_shape_epoch(ShapeReason::WorksheetRowsAdd);
    return {};
  });
}

QwResult<void> delete_sheet_row(state::AppState& app, std::string_view sheet_id, std::string_view row_id) {
  return under_engine_and_db(app, [&](Spreadsheet& ss, Connection& conn) -> QwResult<void> {
    auto r = spreadsheet::delete_user_row(ss, conn, sheet_id, row_id);
    if (!r) return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::RowsDelete, r.error()));
    if (!*r) return std::unexpected(QwError::RowNotFound(std::string(row_id)));
    app.bump_shape_epoch(ShapeReason::WorksheetRowsDelete);
    return {};
  });
}

QwResult<void> upsert_sheet_column(state::AppState& app, const std::optional<db::ColumnForUpsert>& prior,
                                   const spreadsheet::ColumnUpsert& want) {
  return under_engine_and_db(app, [&](Spreadsheet& ss, Connection& conn) -> QwResult<void> {
    if (auto r = spreadsheet::upsert_column(ss, conn, prior, want); !r) {
      return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, r.error()));
    }
    app.bump_shape_epoch(ShapeReason::WorksheetColumnsUpsert);
    return {};
  });
}

QwResult<void> sync_column_layout_after_preset(state::AppState& app, std::string_view sheet_id,
                                               const std::vector<spreadsheet::PresetColumn>& preset) {
  return under_engine_and_db(app, [&](Spreadsheet& ss, Connection& conn) -> QwResult<void> {
    if (auto r = spreadsheet::sync_column_layout_after_preset(ss, conn, sheet_id, preset); !r) {
      return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, r.error()));
    }
    return {};
  });
}

QwResult<void> fire_field_scope_membership_shift(state::AppState& app, std::string field_key) {
  return under_engine_and_db(app, [&](Spreadsheet& ss, Connection& conn) -> QwResult<void> {
    if (auto r = spreadsheet::fire_field_scope_membership_shift(ss, conn, field_key); !r) {
      const spreadsheet::StoredNames names(conn);
      return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::ScopeShift, r.error(),
                                                         {.label = field_key, .names = &names}));
    }
    return {};
  });
}

QwResult<void> set_column_default_formulas(state::AppState& app, std::string_view sheet_id,
                                           const std::vector<spreadsheet::DefaultFormulaItem>& items,
                                           cascade::engine::ColumnDisplays displays) {
  return under_engine_and_db(app, [&](Spreadsheet& ss, Connection& conn) -> QwResult<void> {
    auto r = spreadsheet::set_column_default_formulas(ss, conn, sheet_id, items, std::move(displays));
    if (!r) return std::unexpected(spreadsheet::map_verb_error(spreadsheet::VerbCommand::ColumnEdit, r.error()));
    return {};
  });
}

}  // namespace qw::app::commands
