// Formula edits, undo and redo, solves, change-set revert, render answers, updater backup, diagnostics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cascade/lang/types.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/mcp_render/server/render_server.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/types/worksheet_edits.hpp"
#include "quarrow/watch/external_change.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

namespace {

// What a solve task reaches: the state, the handle's events and `pool`.
spreadsheet::SolveApp formula_bodies_solve_app(const DispatchContext& ctx, state::AppState& st,
                                               base::TaskPool& pool) {
  spreadsheet::SolveApp app;
  app.state = &st;
  app.events = &ctx.app->events();
  app.pool = &pool;
  return app;
}

// An argument kept as JSON for a reader of its own; missing fails as any key.
std::expected<const base::json::Value*, std::string> formula_bodies_json_arg(const CommandCall& call,
                                                                             std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return std::unexpected(invalid_args_text(call.name, key, found.error()));
  if (*found == nullptr) return std::unexpected(invalid_args_text(call.name, key, missing_key_text(call.name, key)));
  return *found;
}

std::expected<state::ProjectServices*, std::string> formula_bodies_services(const DispatchContext& ctx,
                                                                            const CommandCall& call) {
  if (ctx.services == nullptr) return std::unexpected(state_not_managed_text(call.name));
  return ctx.services;
}

// Undo and redo share one body: the sheet id is read and dropped, since the
// stacks are global.
void formula_bodies_undo_redo(const DispatchContext& ctx, CommandCall& call, spreadsheet::ReplayDirection d) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  answer(call, run_command(cmd::undo_redo(formula_bodies_solve_app(ctx, **st, blocking_pool(ctx)), d)));
}

}  // namespace

// ------------------------------------------------------ writes and undo

void formula_apply_edit(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(row_id, decode_arg<std::string>(call, "rowId"));
  QW_DISPATCH_TRY(col, decode_arg<std::uint32_t>(call, "col"));
  QW_DISPATCH_TRY(raw, decode_arg<std::string>(call, "raw"));
  // The write phase runs here on the worker; its value solve goes to the
  // blocking pool.
  answer(call, run_command(cmd::formula_apply_edit(formula_bodies_solve_app(ctx, **st, blocking_pool(ctx)),
                                                   *sheet_id, *row_id, *col, std::move(*raw))));
}

void formula_apply_range(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(edits, decode_arg<std::vector<RangeEdit>>(call, "edits"));
  answer(call, run_command(cmd::formula_apply_range(formula_bodies_solve_app(ctx, **st, blocking_pool(ctx)),
                                                    *sheet_id, std::move(*edits))));
}

void formula_undo(const DispatchContext& ctx, CommandCall& call) {
  formula_bodies_undo_redo(ctx, call, spreadsheet::ReplayDirection::Undo);
}

void formula_redo(const DispatchContext& ctx, CommandCall& call) {
  formula_bodies_undo_redo(ctx, call, spreadsheet::ReplayDirection::Redo);
}

// ------------------------------------------------- structure and reads

void formula_column_rename(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(col_id, decode_arg<std::string>(call, "colId"));
  QW_DISPATCH_TRY(new_name, decode_arg<std::string>(call, "newName"));
  answer(call, run_command(cmd::formula_column_rename_body(**st, *sheet_id, *col_id, *new_name)));
}

void formula_snapshot_sheet_cells(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  answer(call, run_command(cmd::formula_snapshot_sheet_cells_body(**st, *sheet_id)));
}

void formula_cell_raw(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(row_id, decode_arg<std::string>(call, "rowId"));
  QW_DISPATCH_TRY(col_id, decode_arg<std::string>(call, "colId"));
  answer(call, run_command(spreadsheet::run_formula_cell_raw(**st, *sheet_id, *row_id, *col_id)));
}

void formula_set_lookup_table(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(promoted, decode_arg<bool>(call, "promoted"));
  answer(call, run_command(cmd::formula_set_lookup_table_body(**st, *sheet_id, *promoted)));
}

void formula_set_key_column(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(col_id, decode_arg<std::string>(call, "colId"));
  answer(call, run_command(cmd::formula_set_key_column_body(**st, *sheet_id, *col_id)));
}

void formula_shift_refs(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(items, decode_arg<std::vector<cascade::lang::ShiftRefItem>>(call, "items"));
  answer(call, run_command(spreadsheet::run_formula_shift_refs(**st, *sheet_id, *items)));
}

// ---------------------------------------------------------------- solves

// The streamed solves run on the runtime's workers, not the blocking pool:
// they hold the project's locks while they solve.
void solve_cells_stream(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(req, formula_bodies_json_arg(call, "req"));
  auto request = cascade::solver::solve_request_from_value(**req);
  if (!request) return reject_text(call, invalid_args_text(call.name, "req", request.error().message));
  answer_value(call, cmd::solve_cells_stream(formula_bodies_solve_app(ctx, **st, worker_pool(ctx)),
                                             std::move(*request)));
}

void solve_viewport_stream(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(req, decode_arg<spreadsheet::SolveViewportRequest>(call, "req"));
  answer_value(call, cmd::solve_viewport_stream(formula_bodies_solve_app(ctx, **st, worker_pool(ctx)),
                                                std::move(*req)));
}

void cancel_solve(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(call_id, decode_arg<std::uint32_t>(call, "callId"));
  answer_value(call, cmd::cancel_solve(**st, *call_id));
}

// ------------------------------------------------- agent and maintenance

void mcp_changeset_revert(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(services, formula_bodies_services(ctx, call));
  QW_DISPATCH_TRY(seq, decode_arg<std::int64_t>(call, "seq"));
  state::AppState& app = **st;
  state::ProjectServices& svc = **services;
  cmd::RevertSteps steps;
  steps.revert = [](base::sql::Connection& conn, std::int64_t s) { return spreadsheet::revert_changeset(conn, s); };
  steps.hard_refresh = [&app, &svc] { return watch::hard_refresh(app, svc); };
  answer(call, run_command(cmd::mcp_changeset_revert(app, ctx.app->events(), steps, *seq)));
}

void mcp_render_complete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(request_id, decode_arg<std::uint64_t>(call, "requestId"));
  QW_DISPATCH_TRY(png, decode_arg<std::string>(call, "pngBase64"));
  mcp_render::mcp_render_complete(**st, *request_id, std::move(*png));
  call.responder->resolve("null");
}

void mcp_render_failed(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(request_id, decode_arg<std::uint64_t>(call, "requestId"));
  QW_DISPATCH_TRY(code, decode_arg<std::string>(call, "code"));
  QW_DISPATCH_TRY(message, decode_arg<std::string>(call, "message"));
  mcp_render::mcp_render_failed(**st, *request_id, std::move(*code), std::move(*message));
  call.responder->resolve("null");
}

void updater_backup_preferences(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(target_version, decode_arg<std::string>(call, "targetVersion"));
  answer(call, run_command(cmd::updater_backup_preferences(**st, *ctx.app, *target_version)));
}

// Decoded and prepared on the worker; the zip is built and written as one
// task on the blocking pool.
void diagnostics_bundle(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(dest, decode_arg<std::string>(call, "dest"));
  QW_DISPATCH_TRY(fe_error_log, decode_optional_arg<std::string>(call, "feErrorLog"));
  auto log_dir = ctx.app->log_dir();
  if (!log_dir) {
    // Refused before anything is spawned, and not logged.
    return reject_error(call, CommandError::from(QwError::Io("app_log_dir unresolved: " + log_dir.error())));
  }
  std::string system_info = cmd::system_info_text(ctx.app->identity());
  answer_blocking<cmd::DiagnosticsSummary>(
      ctx, call, kDiagnosticsJoinText,
      [dest = std::move(*dest), fe = std::move(*fe_error_log), dir = log_dir->string(),
       info = std::move(system_info)] { return run_command(cmd::write_diagnostics_bundle(dest, info, dir, fe)); });
}

}  // namespace qw::app::dispatch::bodies
