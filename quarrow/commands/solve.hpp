// The streamed solve commands: `solve_cells_stream` and
// `solve_viewport_stream` take their decoded `req`, register a new call,
// start its task on the solve pool and answer at once with the call id and
// the world epoch; the values follow as "solve-stream-event" events.
// `cancel_solve` sets a registered call's cancel flag.
//
// The call is registered before the command answers, so a cancel that
// arrives before the task starts still ends the call cancelled.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"

namespace qw::app::commands {

spreadsheet::SolveAccepted solve_cells_stream(const spreadsheet::SolveApp& app, cascade::solver::SolveRequest req);
spreadsheet::SolveAccepted solve_viewport_stream(const spreadsheet::SolveApp& app,
                                                 spreadsheet::SolveViewportRequest req);
// One cold solve of a sheet's stored cells: value and raw of each.
using SheetSnapshotFn = std::function<QwResult<std::vector<cascade::lang::CellSnapshot>>(
    const cascade::engine::ShapeProvider& shapes, base::sql::Connection& conn, std::string_view sheet_id)>;

// `solve` under the project connection, with the state's sheet shapes at the
// current shape epoch; marks "sheet_switch.start" before it and, when it
// succeeded, "sheet_switch.engine_done".
[[nodiscard]] QwResult<std::vector<cascade::lang::CellSnapshot>> snapshot_sheet_cells(
    state::AppState& app, std::string_view sheet_id, const SheetSnapshotFn& solve);

// True when the call was registered (its flag is now set).
bool cancel_solve(state::AppState& state, state::CallId call_id);

}  // namespace qw::app::commands
