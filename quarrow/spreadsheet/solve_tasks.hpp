// The solve tasks behind the streamed solve commands and the writes that
// stream their values afterwards.
//
// Every task ends its call with exactly one terminal event ("solve-stream-
// event" of kind "terminal"), emitted after it released every lock and before
// it unregisters the call; only a failed terminal emit is followed by one
// fallback terminal. A fault inside a task (an exception) ends its call with
// an error terminal instead of leaving the call open.
//
// - `solve_cells_impl`: the targets of a solve request under the project
//   connection's lock; its epoch is read before locking.
// - `solve_viewport_impl`: the requested cells of the viewport, grouped by
//   sheet, under the engine's read lock and then the connection's; a newer
//   viewport call on the same first sheet preempts it; its epoch is read
//   with both locks held.
// - `run_user_solve`: the cold solve after an edit or paste, on a read-only
//   sibling connection (the one the previous cold solve left, when it can)
//   and off every lock of the state; all of its changes go out in one batch
//   after the read transaction ended.
// - `emit_changes_as_stream`, `emit_ok_terminal`: calls whose values are
//   already known, or which have none.
//
// Tasks run on the bounded pool of the handle (big-stack threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/threads.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/error.hpp"
#include "quarrow/events.hpp"
#include "quarrow/log_targets.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/solve_registry.hpp"

namespace qw::app::state {
class AppState;
struct ReadStamp;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {

// The solver entry the tasks call; the cascade's own unless a caller (a test)
// wraps it.
using SolveFn = std::function<cascade::solver::SolverOutcome(cascade::solver::SolveContext&,
                                                             const cascade::solver::SolveRequest&,
                                                             const cascade::solver::SolveSink&)>;

// What a solve task reaches. Everything it names outlives the tasks started
// with it.
struct SolveApp {
  state::AppState* state = nullptr;
  EventSink* events = nullptr;
  base::TaskPool* pool = nullptr;
  SolveFn solve = &cascade::solver::solve_cells_sync_stream;
  // The clock of the batchers' 16 ms rule; tests pin it.
  SolveBatcher::Clock::time_point (*now)() = &SolveBatcher::Clock::now;
};

// The cold edit solve reuses the read-only connection of the previous one
// (`AppState::solve_read_connection`); with this switch on, each solve opens
// and closes its own, as before. On when QW_SOLVE_READ_REUSE_OFF is present
// in the environment, whatever its value; read once per process.
// `SolveReadReuseOffScope` overrides it for the life of the scope (tests that
// run both roads in one process; not for use while solves run).
[[nodiscard]] bool solve_read_reuse_off() noexcept;
class SolveReadReuseOffScope {
 public:
  explicit SolveReadReuseOffScope(bool off) noexcept;
  ~SolveReadReuseOffScope();
  SolveReadReuseOffScope(const SolveReadReuseOffScope&) = delete;
  SolveReadReuseOffScope& operator=(const SolveReadReuseOffScope&) = delete;

 private:
  int previous_;
};

// A viewport solve keeps its solve context for the next one, which takes it
// when nothing it read has changed (`AppState::kept_viewport`), and reads a
// large sheet that totals reach in one pass; with this switch on, each
// viewport solve builds its own context and reads cell by cell, as before.
// On when QW_VIEWPORT_REUSE_OFF is present in the environment, whatever its
// value; read once per process. `ViewportReuseOffScope` overrides it for the
// life of the scope (tests that run both roads in one process).
[[nodiscard]] bool viewport_reuse_off() noexcept;
class ViewportReuseOffScope {
 public:
  explicit ViewportReuseOffScope(bool off) noexcept;
  ~ViewportReuseOffScope();
  ViewportReuseOffScope(const ViewportReuseOffScope&) = delete;
  ViewportReuseOffScope& operator=(const ViewportReuseOffScope&) = delete;

 private:
  int previous_;
};

// The stamp of what a solve on the project connection `conn` reads now;
// none when the database cannot tell (nothing is then taken or kept under
// it). Any row written through `conn`, any commit of another connection,
// a schema change, every epoch bump of `st` and the turn of the day change it.
[[nodiscard]] std::optional<state::ReadStamp> read_stamp(state::AppState& st, base::sql::Connection& conn);

// The process-wide pool of solve tasks: a few threads with a big stack.
base::TaskPool& solve_pool();

// Emits one terminal event.
[[nodiscard]] std::expected<void, EmitError> emit_terminal(EventSink& sink, state::CallId call_id,
                                                           std::uint64_t world_epoch, SolveTerminal terminal,
                                                           std::optional<SolveDiagnosticsDto> diagnostics = {});

// Worker connections for the solver's parallel scans: each call of the
// factory opens one read-only sibling connection to the project file. From
// the state's project path (none set: the context is left alone) or a given
// path.
void attach_worker_connections_from_state(cascade::solver::SolveContext& ctx, state::AppState& state);
void attach_worker_connections_for_path(cascade::solver::SolveContext& ctx, const std::string& path);

// ---- the locked sections of the two stream tasks

// Under the project connection: solves the targets into batches stamped with
// `world_epoch`, then the last-batch rule (nothing after a cancel).
[[nodiscard]] QwResult<void> solve_cells_locked(const SolveApp& app, const state::CancelFlag& flag,
                                                state::CallId call_id, std::uint64_t world_epoch,
                                                const std::vector<cascade::solver::CellTarget>& targets,
                                                const SolveBatcher::Emit& emit);

struct ViewportLockedOutcome {
  std::uint64_t world_epoch = 0;                   // read with both locks held
  std::optional<SolveDiagnosticsDto> diagnostics;  // none: cancelled before solving
};

// Under the engine's read lock and the connection: reads the epoch, stops
// when the flag is already set, else solves and reports its diagnostics.
[[nodiscard]] QwResult<ViewportLockedOutcome> solve_viewport_locked(
    const SolveApp& app, const state::CancelFlag& flag, state::CallId call_id,
    const std::vector<cascade::solver::CellTarget>& targets, const ViewportCellIndex& index,
    std::chrono::steady_clock::time_point lock_requested, double spawn_gap_ms, double pre_lock_ms);

// The viewport's cells as one Cells target per sheet, sheets in ascending
// byte order, each sheet's cells in request order.
std::vector<cascade::solver::CellTarget> group_viewport_cells(const std::vector<ViewportCell>& cells);
// The written cells as one Cells target per sheet, sheets in order of first
// appearance.
std::vector<cascade::solver::CellTarget> group_cells_by_first_sheet(const std::vector<cascade::lang::CellKey>& cells);

// ---- task bodies (each consumes its input and ends the call)

void solve_cells_impl(const SolveApp& app, state::CallId call_id, std::vector<cascade::solver::CellTarget> targets);
void solve_viewport_impl(const SolveApp& app, state::CallId call_id, SolveViewportRequest request,
                         std::chrono::steady_clock::time_point accepted);
void run_user_solve(const SolveApp& app, state::CallId call_id, state::CancelFlag flag,
                    std::vector<cascade::lang::CellKey> cells);
void emit_changes_as_stream(const SolveApp& app, state::CallId call_id, const state::CancelFlag& flag,
                            std::vector<cascade::lang::ExportedChange> changes);
void emit_ok_terminal(const SolveApp& app, state::CallId call_id);

// After a write: a new registered call whose values follow from
// `run_user_solve` (or, without `needs_solve`, one that ends ok at once).
// Answers the call id and the world epoch read after the task was started.
SolveAccepted enqueue_solve(const SolveApp& app, std::vector<cascade::lang::CellKey> cells, bool needs_solve);

}  // namespace qw::app::spreadsheet
