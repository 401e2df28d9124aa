// Formula edits, undo and redo, solves, change-set revert, updater backup,
// diagnostics: the commands that take a solve pool or the handle's pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"

namespace qw::app::dispatch {

std::expected<cascade::solver::SolveRequest, std::string> ArgReader<cascade::solver::SolveRequest>::read(
    const CommandCall& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return std::unexpected(invalid_args_text(call.name, key, found.error()));
  if (*found == nullptr) return std::unexpected(invalid_args_text(call.name, key, missing_key_text(call.name, key)));
  auto request = cascade::solver::solve_request_from_value(**found);
  if (!request) return std::unexpected(invalid_args_text(call.name, key, request.error().message));
  return std::move(*request);
}

}  // namespace qw::app::dispatch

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

}  // namespace

// ------------------------------------------------------ writes and undo

// The write phase runs here on the worker; its value solve goes to the
// blocking pool.
QwResult<SolveAccepted> formula_apply_edit(const DispatchContext& ctx, state::AppState& st, std::string sheet_id,
                                           std::string row_id, std::uint32_t col, std::string raw) {
  return cmd::formula_apply_edit(formula_bodies_solve_app(ctx, st, blocking_pool(ctx)), sheet_id, row_id, col,
                                 std::move(raw));
}

QwResult<SolveAccepted> formula_apply_range(const DispatchContext& ctx, state::AppState& st, std::string sheet_id,
                                            std::vector<RangeEdit> edits) {
  return cmd::formula_apply_range(formula_bodies_solve_app(ctx, st, blocking_pool(ctx)), sheet_id, std::move(edits));
}

// Undo and redo read the sheet id and drop it: the stacks are global.
QwResult<SolveAccepted> formula_undo(const DispatchContext& ctx, state::AppState& st, std::string) {
  return cmd::undo_redo(formula_bodies_solve_app(ctx, st, blocking_pool(ctx)), spreadsheet::ReplayDirection::Undo);
}

QwResult<SolveAccepted> formula_redo(const DispatchContext& ctx, state::AppState& st, std::string) {
  return cmd::undo_redo(formula_bodies_solve_app(ctx, st, blocking_pool(ctx)), spreadsheet::ReplayDirection::Redo);
}

// ---------------------------------------------------------------- solves

// The streamed solves run on the runtime's workers, not the blocking pool:
// they hold the project's locks while they solve.
SolveAccepted solve_cells_stream(const DispatchContext& ctx, state::AppState& st, cascade::solver::SolveRequest req) {
  return cmd::solve_cells_stream(formula_bodies_solve_app(ctx, st, worker_pool(ctx)), std::move(req));
}

SolveAccepted solve_viewport_stream(const DispatchContext& ctx, state::AppState& st,
                                    spreadsheet::SolveViewportRequest req) {
  return cmd::solve_viewport_stream(formula_bodies_solve_app(ctx, st, worker_pool(ctx)), std::move(req));
}

// ------------------------------------------------- agent and maintenance

QwResult<std::int64_t> mcp_changeset_revert(const DispatchContext& ctx, state::AppState& st,
                                            state::ProjectServices& services, std::int64_t seq) {
  cmd::RevertSteps steps;
  steps.revert = [](base::sql::Connection& conn, std::int64_t s) { return spreadsheet::revert_changeset(conn, s); };
  steps.hard_refresh = [&st, &services] { return watch::hard_refresh(st, services); };
  return cmd::mcp_changeset_revert(st, ctx.app->events(), steps, seq);
}

QwResult<std::string> updater_backup_preferences(const DispatchContext& ctx, state::AppState& st,
                                                 std::string target_version) {
  return cmd::updater_backup_preferences(st, *ctx.app, target_version);
}

// Decoded and prepared on the worker; the zip is built and written as one
// task on the blocking pool.
Handed<cmd::DiagnosticsSummary> diagnostics_bundle(const DispatchContext& ctx, CommandCall& call, std::string dest,
                                                   std::optional<std::string> fe_error_log) {
  auto log_dir = ctx.app->log_dir();
  if (!log_dir) {
    // Refused before anything is spawned, and not logged.
    reject_error(call, CommandError::from(QwError::Io("app_log_dir unresolved: " + log_dir.error())));
    return {};
  }
  std::string system_info = cmd::system_info_text(ctx.app->identity());
  answer_blocking<cmd::DiagnosticsSummary>(
      ctx, call, kDiagnosticsJoinText,
      [dest = std::move(dest), fe = std::move(fe_error_log), dir = log_dir->string(),
       info = std::move(system_info)] { return run_command(cmd::write_diagnostics_bundle(dest, info, dir, fe)); });
  return {};
}

}  // namespace qw::app::dispatch::bodies
