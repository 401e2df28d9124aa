#include "quarrow/commands/solve.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

namespace {

void submit_solve_command_task(const spreadsheet::SolveApp& app, std::function<void()> task) {
  base::TaskPool* pool = app.pool != nullptr ? app.pool : &spreadsheet::solve_pool();
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  if (!pool->submit([shared] { (*shared)(); })) (*shared)();
}

}  // namespace

spreadsheet::SolveAccepted solve_cells_stream(const spreadsheet::SolveApp& app, cascade::solver::SolveRequest req) {
  state::AcceptedCall call = app.state->solve_dispatch().register_new_call();
  submit_solve_command_task(app, [app, id = call.id, targets = std::move(req.cells)]() mutable {
    spreadsheet::solve_cells_impl(app, id, std::move(targets));
  });
  return spreadsheet::SolveAccepted{call.id, app.state->world_epoch()};
}

spreadsheet::SolveAccepted solve_viewport_stream(const spreadsheet::SolveApp& app,
                                                 spreadsheet::SolveViewportRequest req) {
  state::AcceptedCall call = app.state->solve_dispatch().register_new_call();
  const auto accepted = std::chrono::steady_clock::now();
  submit_solve_command_task(app, [app, id = call.id, r = std::move(req), accepted]() mutable {
    spreadsheet::solve_viewport_impl(app, id, std::move(r), accepted);
  });
  return spreadsheet::SolveAccepted{call.id, app.state->world_epoch()};
}

QwResult<std::vector<cascade::lang::CellSnapshot>> snapshot_sheet_cells(state::AppState& app,
                                                                        std::string_view sheet_id,
                                                                        const SheetSnapshotFn& solve) {
  const auto trace = app.trace_log().handle();
  if (trace) trace->mark("sheet_switch.start");
  auto cells = app.with_db([&](base::sql::Connection& conn) {
    spreadsheet::CachedShapes shapes(app, conn);
    return solve(shapes, conn, sheet_id);
  });
  if (trace && cells) trace->mark("sheet_switch.engine_done");
  return cells;
}

bool cancel_solve(state::AppState& state, state::CallId call_id) { return state.solve_dispatch().cancel(call_id); }

}  // namespace qw::app::commands
