// The runner operations of the formula commands that neither edit nor solve:
// undo and redo, the revert of an agent's change set, the reference shift of
// fill and paste, and the formula bar's raw read. Each takes its locks
// through the application state's runners and returns the operation's result
// or its failure unchanged (NoProjectOpen, LockPoisoned from the runner).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/lang/printer.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/undo_replay.hpp"

namespace qw::app::state {
class AppState;
struct Spreadsheet;
}

namespace qw::app::spreadsheet {

// Pops and replays the newest undo (or redo) entry under the engine's write
// lock and, inside it, the connection's. After the connection is released,
// with the engine lock still held: the world epoch moves ("undo_redo") for a
// structural or extrusion outcome and for a cell outcome that restored at
// least one cell; the shape epoch moves for a structural outcome only. A
// failure moves no epoch.
[[nodiscard]] QwResult<ReplayOutcome> run_undo_redo(state::AppState& state, ReplayDirection direction);

// Why an undo or redo that gave `outcome` took nothing back, as the window
// shows it; none when it took a step back. An empty stack says whether a
// catch-up with another program dropped its steps, and which sheets that
// program changed.
[[nodiscard]] std::optional<std::string> nothing_done_text(const state::Spreadsheet& ss, ReplayDirection direction,
                                                           const ReplayOutcome& outcome);

// Each item's formula shifted by (dr, dc) against the sheet's layout, under
// the engine's read lock only; an unparseable raw comes back unchanged.
[[nodiscard]] QwResult<std::vector<std::string>> run_formula_shift_refs(
    state::AppState& state, std::string_view sheet_id, std::span<const cascade::lang::ShiftRefItem> items);

// The cell's stored raw under the connection's lock; none for a cell never
// written (not the empty text).
[[nodiscard]] QwResult<std::optional<std::string>> run_formula_cell_raw(state::AppState& state,
                                                                         std::string_view sheet_id,
                                                                         std::string_view row_id,
                                                                         std::string_view col_id);

}  // namespace qw::app::spreadsheet
