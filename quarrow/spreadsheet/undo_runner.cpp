#include "quarrow/spreadsheet/undo_runner.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::spreadsheet {

namespace {

// "sheet \"A\"", "sheets \"A\" and \"B\"", "sheets \"A\", \"B\" and \"C\"";
// "the project" when the sheets are not known.
std::string sheets_phrase(const std::vector<std::string>& sheets) {
  if (sheets.empty()) return "the project";
  std::string out = sheets.size() == 1 ? "sheet " : "sheets ";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (i > 0) out += i + 1 == sheets.size() ? " and " : ", ";
    out += "\"" + sheets[i] + "\"";
  }
  return out;
}

}  // namespace

std::optional<std::string> nothing_done_text(const state::Spreadsheet& ss, ReplayDirection direction,
                                             const ReplayOutcome& outcome) {
  const bool undo = direction == ReplayDirection::Undo;
  const std::string what = undo ? "undo" : "redo";
  if (outcome.kind == ReplayOutcome::Kind::Cells && outcome.cells.empty()) {
    return "Nothing to " + what + ": the cells already hold what it would restore.";
  }
  if (outcome.kind != ReplayOutcome::Kind::Nothing) return std::nullopt;
  // The redo stack's steps stay dropped only until the user acts again.
  const auto& dropped = undo ? ss.undo_dropped : ss.redo_dropped;
  if (dropped && (undo || dropped->undo_depth == ss.undo.undo_stack().size())) {
    return "Nothing to " + what + ": " + (undo ? "the earlier steps" : "the steps") +
           " were dropped when another program changed " + sheets_phrase(dropped->sheets) + ".";
  }
  return "Nothing to " + what + ".";
}

QwResult<ReplayOutcome> run_undo_redo(state::AppState& state, ReplayDirection direction) {
  auto outcome = state.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<ReplayOutcome> {
    base::sql::Connection& conn = write.connection();
    // Restoring a large paste is long: at the end of the program its
    // statements stop and the file keeps what it held. A structural
    // replay's verbs take most interrupted statements for a broken engine:
    // it watches the flag between its steps and lets only its removals be
    // interrupted, and is rolled back whole when stopped.
    const auto& stack = direction == ReplayDirection::Redo ? ss.undo.redo_stack() : ss.undo.undo_stack();
    std::optional<base::sql::Connection::InterruptGuard> interrupt;
    if (!stack.empty() && std::all_of(stack.back().ops.begin(), stack.back().ops.end(), [](const auto& op) {
          return std::holds_alternative<cascade::record_ops::inverse::SetCellRaw>(op);
        })) {
      interrupt.emplace(conn.interrupt_when(state.long_work_stop()));
    }
    const std::atomic<bool>* stop = &state.long_work_stop();
    auto replayed = direction == ReplayDirection::Redo ? replay_redo(ss.engine, ss.undo, write, stop)
                                                       : replay_undo(ss.engine, ss.undo, write, stop);
    if (!replayed && state.long_work_stop().load(std::memory_order_relaxed)) {
      return std::unexpected(QwError::WorkStopped(std::string("The ") +
                                                  (direction == ReplayDirection::Undo ? "undo" : "redo") +
                                                  " stopped: the program is closing."));
    }
    QW_TRY(replayed);
    const bool moved = replayed->kind == ReplayOutcome::Kind::Structural ||
                       replayed->kind == ReplayOutcome::Kind::MarkupExtrusion ||
                       (replayed->kind == ReplayOutcome::Kind::Cells && !replayed->cells.empty());
    if (moved) (void)state.bump_world_epoch(state::WorldReason::UndoRedo);
    replayed->nothing_done = nothing_done_text(ss, direction, *replayed);
    return replayed;
  });
  // Once the write has committed, so that no solve stores the old shape
  // under the new epoch.
  if (outcome && outcome->kind == ReplayOutcome::Kind::Structural) {
    state.bump_shape_epoch(state::ShapeReason::UndoRedoStructuralReplay);
  }
  return outcome;
}

QwResult<std::vector<std::string>> run_formula_shift_refs(state::AppState& state, std::string_view sheet_id,
                                                          std::span<const cascade::lang::ShiftRefItem> items) {
  return state.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<std::vector<std::string>> {
    return ss.engine.shift_refs(sheet_id, items);
  });
}

QwResult<std::optional<std::string>> run_formula_cell_raw(state::AppState& state, std::string_view sheet_id,
                                                          std::string_view row_id, std::string_view col_id) {
  return state.with_db(
      [&](base::sql::Connection& conn) { return read_shown_cell_text(conn, sheet_id, row_id, col_id); });
}

}  // namespace qw::app::spreadsheet
