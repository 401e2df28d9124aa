// Cell edits and pastes: `formula_apply_edit` (one cell) and
// `formula_apply_range` (a paste, fill or bulk clear of one sheet).
//
// The write is durable before the command answers: the preflight checks the
// cells against the sheet's cached column and markup-row snapshots (read
// without the engine lock), the write phase commits the raws with their undo
// entry under the engine lock, and only then is a solve call registered whose
// values follow on the stream. Engine cells of markup rows are not written:
// Height and WallThickness cells set the markup's extrusion instead, other
// engine cells are refused (an edit) or dropped (a paste).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/types/worksheet_edits.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

// One cell of a paste: the bridge's record.
using app::RangeEdit;

// The cells the solve that follows must compute, and whether it must run.
struct WriteReceipt {
  std::vector<cascade::lang::CellKey> cells;
  bool needs_solve = false;
};

// ColumnImmutable "{sheet} row {row} col {position}" for an engine cell of a
// markup row that carries no extrusion input; a position without a column
// writes nothing.
[[nodiscard]] QwResult<WriteReceipt> single_edit(state::AppState& app, std::string_view sheet_id,
                                                 std::string_view row_id, std::uint32_t position, std::string raw);
// A paste names its columns by position in the layout the user saw: each is
// fixed to its column as the paste is taken, and the paste is refused
// (InvalidArgument, writing nothing) when the sheet's columns changed before
// that, or when a column it fills is gone by the time it writes.
[[nodiscard]] QwResult<WriteReceipt> paste(state::AppState& app, std::string_view sheet_id,
                                           std::vector<RangeEdit> edits);

// Test support: where a paste stands when the hook runs. Taken: the paste
// has begun and its columns are named by position only; Resolved: each
// position is fixed to its column, the write not yet begun. Set before the
// pastes it watches, never while one runs; an empty hook takes it out.
enum class PasteStep : std::uint8_t { Taken, Resolved };
void set_paste_step_hook_for_test(std::function<void(PasteStep)> hook);

// The commands: the write, then `enqueue_solve`.
[[nodiscard]] QwResult<spreadsheet::SolveAccepted> formula_apply_edit(const spreadsheet::SolveApp& app,
                                                                      std::string_view sheet_id,
                                                                      std::string_view row_id, std::uint32_t col,
                                                                      std::string raw);
[[nodiscard]] QwResult<spreadsheet::SolveAccepted> formula_apply_range(const spreadsheet::SolveApp& app,
                                                                       std::string_view sheet_id,
                                                                       std::vector<RangeEdit> edits);

}  // namespace qw::app::commands
