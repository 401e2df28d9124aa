/*
 * Carries out undo and redo, the structural sheet commands and the sheet snapshot read. An undo or
 * redo replays one entry, drops the caches that kind of entry makes stale, and then either queues
 * a solve for restored cells or streams changes the replay already produced. The structural
 * commands write first and touch caches and the world epoch only after success. They return an
 * empty list, and a promotion or key-column request that is already satisfied returns before any
 * write or epoch bump.
 */
#include "quarrow/commands/formula.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/json/codec.hpp"
#include "base/json/write.hpp"
#include "base/try.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/commands/ws_promotion.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/key_ledger.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"

namespace qw::app::commands {

using cascade::lang::CellKey;
using cascade::lang::ExportedChange;
using spreadsheet::ReplayOutcome;
using state::WorldReason;

namespace {

// The replay's changes streamed under a new call on the handle's pool (run
// here when the pool cannot take it, so the call still ends).
spreadsheet::SolveAccepted formula_stream_replay_changes(const spreadsheet::SolveApp& app,
                                                         std::vector<ExportedChange> changes) {
  // The id goes both into the task and into the answer, which is how the caller matches the stream
  // to its request.
  state::AcceptedCall call = app.state->solve_dispatch().register_new_call();
  base::TaskPool* pool = app.pool != nullptr ? app.pool : &spreadsheet::solve_pool();
  // Shared ownership keeps the work reachable after submit: if the pool refuses it, the changes
  // are still here to run on this thread. Running the task moves the changes out, so it must run
  // once only.
  auto task = std::make_shared<std::function<void()>>(
      [app, id = call.id, flag = call.flag, changes = std::move(changes)]() mutable {
        spreadsheet::emit_changes_as_stream(app, id, flag, std::move(changes));
      });
  if (!pool->submit([task] { (*task)(); })) (*task)();
  return spreadsheet::SolveAccepted{call.id, app.state->world_epoch()};
}

// The hook that promote_sheet and move_key_column receive for updating the key ledger. It takes
// their WriteTx, so the ledger is written through the same transaction object as the change that
// calls for it.
QwResult<void> formula_sync_key_ledger(db::WriteTx& write, std::string_view sheet_id, std::string_view column_id) {
  return spreadsheet::sync_key_column_options(write, sheet_id, column_id);
}

// Pops the newest entry of the stack `direction` takes from and replays it,
// then starts the call that streams what it restored; `nothing_done` says
// why nothing was taken back, when nothing was.
QwResult<spreadsheet::SolveAccepted> replay_and_stream(const spreadsheet::SolveApp& app,
                                                       spreadsheet::ReplayDirection direction,
                                                       std::optional<std::string>& nothing_done) {
  state::AppState& st = *app.state;
  auto replayed = spreadsheet::run_undo_redo(st, direction);
  // A replay that failed while a stop was requested is reported as stopped work, not with its
  // underlying error. A replay that succeeded is kept even if the stop request arrived late.
  if (!replayed && stop_requested(&st.long_work_stop())) {
    return std::unexpected(work_stopped(direction == spreadsheet::ReplayDirection::Undo ? "undo" : "redo"));
  }
  QW_TRY(replayed);
  ReplayOutcome& outcome = *replayed;
  // Taken before the switch, so the reason reaches the caller on each path through it.
  nothing_done = std::move(outcome.nothing_done);
  switch (outcome.kind) {
    case ReplayOutcome::Kind::Nothing:
      // An empty solve still draws a call id, so undo on an empty stack is answered in the same
      // shape as one that restored something.
      return spreadsheet::enqueue_solve(app, {}, false);
    // Only the keys travel on; the raw texts are left behind, since the solve works out the values
    // to show.
    case ReplayOutcome::Kind::Cells: {
      std::vector<CellKey> restored;
      restored.reserve(outcome.cells.size());
      for (auto& [key, raw] : outcome.cells) restored.push_back(std::move(key));
      st.caches().invalidate_dup_keys_for_cells(restored);
      // Whole: a key column computed from a restored one (`=[Code]`) changes too.
      st.caches().clear_dup_key_cache();
      // Read before the call because function parameters are initialized in no fixed order:
      // testing restored.empty() beside std::move(restored) could look at a vector already
      // emptied.
      const bool any = !restored.empty();
      return spreadsheet::enqueue_solve(app, std::move(restored), any);
    }
    // Structural and extrusion entries arrive with their changes already worked out, so both cases
    // break to the shared stream at the end instead of asking for a solve.
    case ReplayOutcome::Kind::Structural:
      st.caches().clear_preflight_column_cache();
      st.caches().clear_preflight_markup_rows_cache();
      st.caches().clear_dup_key_cache();
      break;
    case ReplayOutcome::Kind::MarkupExtrusion:
      // A height or wall feeds live cells a key may compute from.
      st.caches().clear_dup_key_cache();
      break;
  }
  return formula_stream_replay_changes(app, std::move(outcome.changes));
}

QwResult<ReplayAccepted> formula_replay_and_stream(const spreadsheet::SolveApp& app,
                                                   spreadsheet::ReplayDirection direction) {
  std::optional<std::string> nothing_done;
  QW_ASSIGN_OR_RETURN(auto accepted, replay_and_stream(app, direction, nothing_done));
  // The absence of a reason is the one sign that a step was taken back, so the flag and the
  // message cannot contradict each other.
  const bool replayed = !nothing_done.has_value();
  return ReplayAccepted{accepted.call_id, accepted.world_epoch, replayed, std::move(nothing_done)};
}

}  // namespace

QwResult<ReplayAccepted> formula_undo(const spreadsheet::SolveApp& app, std::string_view) {
  return formula_replay_and_stream(app, spreadsheet::ReplayDirection::Undo);
}

QwResult<ReplayAccepted> formula_redo(const spreadsheet::SolveApp& app, std::string_view) {
  return formula_replay_and_stream(app, spreadsheet::ReplayDirection::Redo);
}

QwResult<std::vector<ExportedChange>> formula_column_rename(state::AppState& app, std::string_view sheet_id,
                                                            std::string_view column_id,
                                                            std::string_view new_name) {
  // There is no check for an unchanged name here: any rename the runner accepts clears the caches
  // and bumps the epoch.
  QW_TRY(rename_sheet_column(app, sheet_id, column_id, new_name));
  app.caches().invalidate_preflight_column(sheet_id);
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Rename);
  return std::vector<ExportedChange>{};
}

QwResult<std::vector<ExportedChange>> formula_set_lookup_table(state::AppState& app, std::string_view sheet_id,
                                                               bool promoted) {
  // Asked before the promotability check, so promoting a sheet that is already a lookup table
  // succeeds quietly without being tested again.
  QW_ASSIGN_OR_RETURN(auto already, state::lookup_table_already(app, sheet_id, promoted));
  if (already) return std::vector<ExportedChange>{};
  if (promoted) {
    // The check also picks the key column, which promote_sheet then receives, so a sheet with no
    // usable key fails before the promotion starts.
    QW_ASSIGN_OR_RETURN(auto key, state::check_sheet_promotable(app, sheet_id));
    QW_TRY(promote_sheet(app, sheet_id, key, formula_sync_key_ledger));
  } else {
    QW_TRY(demote_sheet(app, sheet_id));
  }
  // The snapshot names the key column that edits re-sync the key ledger for.
  app.caches().invalidate_preflight_column(sheet_id);
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Structural);
  return std::vector<ExportedChange>{};
}

QwResult<std::vector<ExportedChange>> formula_set_key_column(state::AppState& app, std::string_view sheet_id,
                                                             std::string_view column_id) {
  QW_ASSIGN_OR_RETURN(auto pre, state::key_column_pre_read(app, sheet_id, column_id));
  // Tested before the no-op case, so a plain sheet gets the error even when the named column would
  // otherwise count as already set.
  if (!pre.promoted) return std::unexpected(QwError::SheetNotPromoted(pre.name));
  if (pre.already) return std::vector<ExportedChange>{};
  QW_TRY(move_key_column(app, sheet_id, column_id, formula_sync_key_ledger));
  app.caches().invalidate_preflight_column(sheet_id);
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(WorldReason::Structural);
  return std::vector<ExportedChange>{};
}

QwResult<std::vector<cascade::lang::CellSnapshot>> formula_snapshot_sheet_cells(state::AppState& app,
                                                                                std::string_view sheet_id) {
  // The runner operation supplies the shapes and the connection; the lambda only chooses which
  // solver turns the stored cells into snapshots. A failure returns here, before the payload count
  // and the end mark.
  QW_ASSIGN_OR_RETURN(
      auto cells,
      snapshot_sheet_cells(
          app, sheet_id,
          [](const cascade::engine::ShapeProvider& shapes, base::sql::Connection& conn, std::string_view id) {
            return spreadsheet::solve_sheet_snapshot_shown(conn, id, &shapes);
          }));
  if (const auto trace = app.trace_log().handle()) {
    // The answer is encoded once more only when someone records its size.
    std::string payload;
    base::json::write(payload, cells);
    trace->count("sheet_switch.payload", payload.size());
    // Placed after the extra encoding, so a recorded sheet switch includes the time that encoding
    // takes.
    trace->mark("sheet_switch.end");
  }
  return cells;
}

}  // namespace qw::app::commands
