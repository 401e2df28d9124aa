/*
 * Runs solve calls through to the terminal event: cell solves, viewport solves, and edit solves
 * queued on a pool. A call is registered with the solve dispatch, which supplies its cancel flag;
 * its changes are then gathered, sent as stream events, closed by a terminal, and the id is
 * unregistered. The first two kinds solve on the connection that with_db lends, while
 * run_user_solve reads through a sibling connection of its own. Two things may pass from one call
 * to the next to save work: the last viewport context, matched by a ReadStamp, and an idle read
 * connection. Both are kept only after a solve that left them fit for reuse.
 */
#include "quarrow/spreadsheet/solve_tasks.hpp"

#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include <sqlite3.h>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/switches.hpp"
#include "cascade/eval/clock.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/row_blocks.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::spreadsheet {

namespace sql = base::sql;
using cascade::solver::CellTarget;
using cascade::solver::SolveContext;
using cascade::solver::SolveRequest;
using cascade::solver::SolverOutcome;
using Clock = std::chrono::steady_clock;

namespace {

// 0 forces reuse on, 1 forces it off, and both win over the switch. It is a plain int, so it may
// change only while no other thread is reading it.
int g_solve_read_reuse_override = -1;  // -1: the environment decides
int g_viewport_reuse_override = -1;    // -1: the environment decides

double solve_task_ms_since(Clock::time_point from, Clock::time_point to) {
  // An end before its start counts as 0, so a stage time cannot come out negative.
  if (to < from) return 0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string solve_task_fault_text(std::exception_ptr e) {
  try {
    // Rethrowing is how the type behind an exception_ptr is reached; what is not a std::exception
    // has no text to add.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("internal fault: ") + ex.what();
  } catch (...) {
    return "internal fault";
  }
}

// Runs a task on the handle's pool, or here when the pool cannot take it.
void submit_solve_task(const SolveApp& app, std::function<void()> task) {
  base::TaskPool* pool = app.pool != nullptr ? app.pool : &solve_pool();
  // The task sits behind a shared pointer so that it survives a submit that takes the wrapper and
  // then refuses it. In that case it runs on the calling thread, which waits for the whole solve.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  if (!pool->submit([shared] { (*shared)(); })) (*shared)();
}

// The shape provider of one solve over `conn`, as every solve path installs
// it (the scope resolver comes with the context).
struct SolveSetup {
  SolveSetup(state::AppState& state, sql::Connection& conn) : shapes(state, conn) {}
  CachedShapes shapes;
  // The context gets a bare pointer into this object, so the setup has to live until the solve
  // returns.
  void install(SolveContext& ctx) const { ctx.shape_provider = &shapes; }
};

// Ends the call: terminal, unregister, and the fallback terminal when the
// first could not be emitted.
void finish_solve_call(const SolveApp& app, state::CallId call_id, std::uint64_t epoch, SolveTerminal terminal,
                       std::optional<SolveDiagnosticsDto> diagnostics, std::string_view fallback_prefix) {
  // The id stays registered while the terminal goes out and is released even when that emit fails.
  // The fallback carries the epoch as it is by then, and a failure of its own is dropped.
  auto emitted = emit_terminal(*app.events, call_id, epoch, std::move(terminal), std::move(diagnostics));
  app.state->solve_dispatch().unregister_call(call_id);
  if (!emitted) {
    (void)emit_terminal(*app.events, call_id, app.state->world_epoch(),
                        SolveTerminal::error(std::string(fallback_prefix) + emitted.error().message));
  }
}

}  // namespace

std::optional<state::ReadStamp> read_stamp(state::AppState& st, sql::Connection& conn) {
  state::ReadStamp s;
  s.own_changes = static_cast<std::int64_t>(::sqlite3_total_changes64(conn.handle()));
  auto data_version = conn.query_scalar<std::int64_t>("PRAGMA data_version");
  auto schema_version = conn.query_scalar<std::int64_t>("PRAGMA schema_version");
  if (!data_version || !schema_version) return std::nullopt;
  s.data_version = *data_version;
  s.schema_version = *schema_version;
  s.world_epoch = st.world_epoch();
  s.shape_epoch = st.shape_epoch();
  s.schema_epoch = st.schema_epoch().load();
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t seconds = cascade::eval::today_clock_seconds();
  // Rounds down to whole days, so that seconds before the epoch do not fall into day 0: -1 and
  // -86400 give day -1, -86401 gives -2, and 90000 gives 1. With the day in the stamp, stamps from
  // before and after midnight differ.
  s.today = seconds < 0 ? -1 - (-1 - seconds) / kSecondsPerDay : seconds / kSecondsPerDay;
  return s;
}

bool solve_read_reuse_off() noexcept {
  if (g_solve_read_reuse_override >= 0) return g_solve_read_reuse_override != 0;
  return base::switches::on(base::switches::Switch::SolveReadReuseOff);
}

SolveReadReuseOffScope::SolveReadReuseOffScope(bool off) noexcept : previous_(g_solve_read_reuse_override) {
  g_solve_read_reuse_override = off ? 1 : 0;
}
// Puts back the value found at construction and not -1, so an inner scope ends with the outer
// one's choice still in force. Scopes have to end in reverse order.
SolveReadReuseOffScope::~SolveReadReuseOffScope() { g_solve_read_reuse_override = previous_; }

base::TaskPool& solve_pool() {
  // Built on first use, which the language makes thread-safe, and shared by the handles that bring
  // no pool of their own.
  static base::TaskPool pool(8, base::kBigStackBytes, "qw-solve", base::TaskPool::Scheduling::Background);
  return pool;
}

// Hands the emit error back, where emit_batch drops it, so that finish_solve_call can try once
// more with an error terminal.
std::expected<void, EmitError> emit_terminal(EventSink& sink, state::CallId call_id, std::uint64_t world_epoch,
                                             SolveTerminal terminal, std::optional<SolveDiagnosticsDto> diagnostics) {
  return emit_event(sink, SolveStreamEvent{SolveStreamEvent::Terminal{call_id, world_epoch, std::move(terminal),
                                                                      std::move(diagnostics)}});
}

void attach_worker_connections_for_path(SolveContext& ctx, const std::string& path) {
  // The callback owns its copy of the path, so it may be called after the caller's string is gone,
  // and copies of the callback share that one string.
  auto shared_path = std::make_shared<const std::string>(path);
  ctx.worker_connections = [shared_path]() -> std::optional<sql::Connection> {
    return cascade::solver::open_sibling_read_connection(*shared_path);
  };
}

void attach_worker_connections_from_state(SolveContext& ctx, state::AppState& state) {
  // Without a project path the context's opener is left as it was.
  if (auto path = state.project_path()) attach_worker_connections_for_path(ctx, *path);
}

// The whole solve runs inside with_db, and batches are emitted from there too, so a slow sink
// keeps the connection busy for longer. The lambda itself returns success, so an error seen by the
// caller comes from with_db.
QwResult<void> solve_cells_locked(const SolveApp& app, const state::CancelFlag& flag, state::CallId call_id,
                                  std::uint64_t world_epoch, const std::vector<CellTarget>& targets,
                                  const SolveBatcher::Emit& emit) {
  state::AppState& st = *app.state;
  return st.with_db([&](sql::Connection& conn) -> QwResult<void> {
    ProjectSolveContext ctx(call_id, conn, flag);
    SolveSetup setup(st, conn);
    setup.install(ctx);
    attach_worker_connections_from_state(ctx, st);
    SolveBatcher batcher(call_id, world_epoch, app.now);
    SolveRequest request{targets};
    (void)app.solve(ctx, request, [&](cascade::lang::ExportedChange c) { batcher.push(std::move(c), emit); });
    // The flag is read after the walk: a cancel during it drops the buffered tail, while batches
    // already emitted stay emitted.
    batcher.finish(emit, ctx.cancelled());
    return {};
  });
}

// Takes the spreadsheet first and the connection inside it, and holds both until the solve is over
// and its context has been kept or dropped. Code that needs both has to nest them in the same
// order.
QwResult<ViewportLockedOutcome> solve_viewport_locked(const SolveApp& app, const state::CancelFlag& flag,
                                                      state::CallId call_id, const std::vector<CellTarget>& targets,
                                                      const ViewportCellIndex& index, Clock::time_point lock_requested,
                                                      double spawn_gap_ms, double pre_lock_ms) {
  state::AppState& st = *app.state;
  return st.with_spreadsheet([&](const state::Spreadsheet&) -> QwResult<ViewportLockedOutcome> {
    return st.with_db([&](sql::Connection& conn) -> QwResult<ViewportLockedOutcome> {
      SolveDiagnosticsDto d;
      d.spawn_gap_ms = spawn_gap_ms;
      d.pre_lock_ms = pre_lock_ms;
      d.lock_wait_ms = solve_task_ms_since(lock_requested, Clock::now());
      // Read once both are held, so the stamp on the batches belongs to the data this solve reads
      // and not to the moment of the request.
      const std::uint64_t epoch = st.world_epoch();
      // The wait may have been long, so the flag is tested again before any work. The outcome then
      // has an epoch but no diagnostics.
      if (flag->load()) return ViewportLockedOutcome{epoch, std::nullopt};
      const auto build_start = Clock::now();
      // The context of the last viewport solve when nothing it read has
      // changed since: its frozen layouts, read cells and computed values
      // answer again without a read.
      const bool reuse = !viewport_reuse_off();
      const std::optional<state::ReadStamp> stamp = reuse ? read_stamp(st, conn) : std::nullopt;
      state::KeptViewportContext::Taken taken;
      if (stamp) taken = st.kept_viewport().take(*stamp);
      std::shared_ptr<ProjectSolveContext> ctx = std::move(taken.ctx);
      if (ctx) {
        // A kept context still has the id of the call that made it, and its flag was cleared
        // before it was stored, so both are set for this call.
        ctx->call_id = call_id;
        ctx->cancel = flag;
      } else {
        ctx = std::make_shared<ProjectSolveContext>(call_id, conn, flag);
        // Totals over most of a large sheet compute most of it: it is read
        // in one pass, as a snapshot of the totals reads it.
        ctx->read_sheets_under_columns = reuse;
      }
      // Needed for a reused context too: it was stored without a shape provider or an opener for
      // worker connections.
      SolveSetup setup(st, conn);
      setup.install(*ctx);
      attach_worker_connections_from_state(*ctx, st);
      d.ctx_build_ms = solve_task_ms_since(build_start, Clock::now());
      SolveBatcher batcher(call_id, epoch, app.now);
      SolveBatcher::Emit emit = [&](SolveBatchEvent b) { emit_viewport_batch(*app.events, index, std::move(b)); };
      SolveRequest request{targets};
      const std::uint64_t logged_before = base::log::records_written();
      // Starts the measure at zero for this solve, as a reused context may still hold the depth of
      // an earlier one; that depth is already counted in taken.chain_depth.
      ctx->serial.deepest = 0;
      bool solver_failed = false;
      const SolverOutcome outcome = app.solve(*ctx, request, [&](cascade::lang::ExportedChange c) {
        // Such an error goes to the client as an ordinary cell value and does not fail the call;
        // it only bars the context from being kept.
        if (c.value.is_error() && c.value.as_error().kind() == cascade::lang::FormulaError::Kind::Solver) {
          solver_failed = true;
        }
        batcher.push(std::move(c), emit);
      });
      batcher.finish(emit, ctx->cancelled());
      // Copied now, because the context may be moved away below and the figures are still needed
      // after that.
      const auto s = ctx->diagnostics();
      // What a fresh context would compute the same way is kept: a solve
      // that wrote a log line (computed again, a cell writes it again), met
      // a cycle (whose values depend on where the walk entered it) or a cell
      // it could not compute, or that was cut short, leaves nothing. Chains
      // of memoised cells grow from solve to solve; while they stay well
      // short of the depth limit, no cell a fresh solve would refuse as too
      // deep can answer from the memo. A solve answered from the memo alone
      // computed nothing and leaves the chains as they were; the cells
      // computed ahead in row blocks carry chains of their own, up to the
      // blocks' height.
      const std::uint32_t chain_depth = taken.chain_depth + ctx->serial.deepest +
                                        (ctx->row_block_cells > 0 ? cascade::solver::kMaxBlockHeight : 0);
      // Depth adds up over reuses: a taken depth of 30 and a deepest of 12, with no row-block
      // cells, make 42, and the next solve that takes this context starts from 42. Once the sum
      // reaches half of kMaxComputeDepth the context is not stored, and the next viewport solve
      // begins with a new one at no inherited depth.
      if (stamp && outcome.status == SolverOutcome::Status::Complete && !ctx->cancelled() && !solver_failed &&
          !ctx->cycle_flag.load() && chain_depth < cascade::solver::kMaxComputeDepth / 2 &&
          base::log::records_written() == logged_before) {
        // These three belong to this call. The shape provider lives in a local that ends with this
        // lambda, so the pointer must be cleared before the context outlives it.
        ctx->shape_provider = nullptr;
        ctx->worker_connections = nullptr;
        ctx->cancel.reset();
        // Stored under the stamp read before the solve: if another connection committed in the
        // meantime, the next stamp has a different data_version and does not match.
        st.kept_viewport().keep(std::move(ctx), *stamp, chain_depth);
      }
      // The solver counts in nanoseconds, so 2500000 becomes 2.5 ms.
      d.solver_total_ms = static_cast<double>(s.solver_total) / 1'000'000.0;
      d.solver_prewalk_ms = static_cast<double>(s.solver_prewalk) / 1'000'000.0;
      d.closure_cells = saturate_u32(s.closure_cells);
      d.columns_scanned = saturate_u32(s.columns_scanned);
      d.rows_scanned = saturate_u32(s.rows_scanned);
      d.scan_exceptions = saturate_u32(s.scan_exceptions);
      d.scan_rehydrations = saturate_u32(s.scan_rehydrations);
      d.scan_shards = saturate_u32(s.scan_shards);
      d.kernel_lanewise = saturate_u32(s.kernel_lanewise);
      d.kernel_array_fallback = saturate_u32(s.kernel_array_fallback);
      d.per_cell_sql_fallbacks = saturate_u32(s.per_cell_sql_fallbacks);
      return ViewportLockedOutcome{epoch, d};
    });
  });
}

bool viewport_reuse_off() noexcept {
  if (g_viewport_reuse_override >= 0) return g_viewport_reuse_override != 0;
  return base::switches::on(base::switches::Switch::ViewportReuseOff);
}

ViewportReuseOffScope::ViewportReuseOffScope(bool off) noexcept : previous_(g_viewport_reuse_override) {
  g_viewport_reuse_override = off ? 1 : 0;
}
ViewportReuseOffScope::~ViewportReuseOffScope() { g_viewport_reuse_override = previous_; }

// Makes one target per sheet, in order of sheet id because the map is sorted, with the cells of a
// sheet in request order. Cells on sheets b, a, b give a target for a with one cell and then one
// for b with two. Repeated cells are passed on as they are.
std::vector<CellTarget> group_viewport_cells(const std::vector<ViewportCell>& cells) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_sheet;
  for (const auto& c : cells) by_sheet[c.sheet_id].emplace_back(c.row_id, c.col_id);
  std::vector<CellTarget> out;
  out.reserve(by_sheet.size());
  for (auto& [sheet, pairs] : by_sheet) out.push_back(CellTarget{CellTarget::Cells{sheet, std::move(pairs)}});
  return out;
}

// Makes one target per sheet in the order the sheets first appear: keys on b, a, b give b with two
// cells and then a with one.
std::vector<CellTarget> group_cells_by_first_sheet(const std::vector<cascade::lang::CellKey>& cells) {
  std::vector<CellTarget> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& c : cells) {
    // The map holds positions and not pointers, since out may move its elements as it grows. The
    // size before the push is the slot that the new target will get.
    auto [it, inserted] = at.try_emplace(c.sheet_id, out.size());
    if (inserted) out.push_back(CellTarget{CellTarget::Cells{c.sheet_id, {}}});
    std::get<CellTarget::Cells>(out[it->second].v).cells.emplace_back(c.row_id, c.col);
  }
  return out;
}

void solve_cells_impl(const SolveApp& app, state::CallId call_id, std::vector<CellTarget> targets) {
  constexpr std::string_view kFallback = "solve_cells spawn task failed: ";
  state::AppState& st = *app.state;
  // Declared first so that it is released last, after the solve and the terminal.
  state::SolveDispatch::FileHold hold(st.solve_dispatch());
  state::CancelFlag flag = st.solve_dispatch().register_call(call_id);
  // A call may be cancelled before it gets here. It still owes the client a terminal, so it ends
  // through the same path as a finished one.
  if (flag->load()) {
    finish_solve_call(app, call_id, st.world_epoch(), SolveTerminal::cancelled(), std::nullopt, kFallback);
    return;
  }
  const std::uint64_t epoch = st.world_epoch();
  SolveTerminal terminal;
  // Nothing may escape from here: an exception becomes an error terminal, so the client gets an
  // answer and the id is unregistered.
  try {
    auto r = solve_cells_locked(app, flag, call_id, epoch, targets,
                                [&](SolveBatchEvent b) { emit_batch(*app.events, std::move(b)); });
    // An error is reported even when the flag is set as well; a cancel counts only if the solve
    // itself returned without one.
    terminal = !r                ? SolveTerminal::error("solve_cells failed: " + r.error().message())
               : flag->load() ? SolveTerminal::cancelled()
                              : SolveTerminal::ok();
  } catch (...) {
    terminal = SolveTerminal::error("solve_cells failed: " + solve_task_fault_text(std::current_exception()));
  }
  finish_solve_call(app, call_id, epoch, std::move(terminal), std::nullopt, kFallback);
}

// Answers a viewport request with batches keyed by position in request.cells. The list has to stay
// unchanged throughout, since both the index and the targets are built from it and the client
// reads positions against it.
void solve_viewport_impl(const SolveApp& app, state::CallId call_id, SolveViewportRequest request,
                         Clock::time_point accepted) {
  constexpr std::string_view kFallback = "solve_viewport spawn task failed: ";
  const auto started = Clock::now();
  const double spawn_gap_ms = solve_task_ms_since(accepted, started);
  state::AppState& st = *app.state;
  state::SolveDispatch::FileHold hold(st.solve_dispatch());
  // Preemption is registered under the sheet of the first cell alone, so a request over sheets a
  // and b that starts with a counts for a. An empty request has no first cell and registers
  // plainly.
  state::CancelFlag flag = request.cells.empty()
                               ? st.solve_dispatch().register_call(call_id)
                               : st.solve_dispatch().register_call_preempting(call_id, request.cells.front().sheet_id);
  if (flag->load()) {
    finish_solve_call(app, call_id, st.world_epoch(), SolveTerminal::cancelled(), std::nullopt, kFallback);
    return;
  }
  // A placeholder that each path below replaces: a solve that returned gives the epoch it read
  // under the locks, a failed one takes the current epoch.
  std::uint64_t epoch = 0;
  SolveTerminal terminal;
  std::optional<SolveDiagnosticsDto> diagnostics;
  try {
    ViewportCellIndex index(request.cells);
    const auto targets = group_viewport_cells(request.cells);
    const double pre_lock_ms = solve_task_ms_since(started, Clock::now());
    // Taken after the preparation time is closed, so that preparing and waiting for the locks are
    // not counted twice.
    const auto lock_requested = Clock::now();
    auto r = solve_viewport_locked(app, flag, call_id, targets, index, lock_requested, spawn_gap_ms, pre_lock_ms);
    if (r) {
      epoch = r->world_epoch;
      diagnostics = std::move(r->diagnostics);
      // A cancelled solve keeps the diagnostics it came back with; they are absent if it was
      // stopped before it began.
      terminal = flag->load() ? SolveTerminal::cancelled() : SolveTerminal::ok();
    } else {
      epoch = st.world_epoch();
      terminal = SolveTerminal::error("solve_viewport failed: " + r.error().message());
    }
  } catch (...) {
    epoch = st.world_epoch();
    diagnostics.reset();
    terminal = SolveTerminal::error("solve_viewport failed: " + solve_task_fault_text(std::current_exception()));
  }
  finish_solve_call(app, call_id, epoch, std::move(terminal), std::move(diagnostics), kFallback);
}

// Sends finished changes as a single non-partial batch, whatever their number, and then the
// terminal. The flag is read once, before the batch, so a cancel seen here withholds all values,
// and one that comes later no longer alters the outcome. Batch and terminal share one epoch
// reading.
void emit_changes_as_stream(const SolveApp& app, state::CallId call_id, const state::CancelFlag& flag,
                            std::vector<cascade::lang::ExportedChange> changes) {
  state::AppState& st = *app.state;
  const std::uint64_t epoch = st.world_epoch();
  if (flag->load()) {
    (void)emit_terminal(*app.events, call_id, epoch, SolveTerminal::cancelled());
  } else {
    if (!changes.empty()) {
      (void)emit_event(*app.events, SolveStreamEvent{SolveBatchEvent{call_id, false, epoch, std::move(changes)}});
    }
    (void)emit_terminal(*app.events, call_id, epoch, SolveTerminal::ok());
  }
  st.solve_dispatch().unregister_call(call_id);
}

// Closes an accepted call that has nothing to solve: the client still waits for a terminal, and
// the id has to be released.
void emit_ok_terminal(const SolveApp& app, state::CallId call_id) {
  (void)emit_terminal(*app.events, call_id, app.state->world_epoch(), SolveTerminal::ok());
  app.state->solve_dispatch().unregister_call(call_id);
}

void run_user_solve(const SolveApp& app, state::CallId call_id, state::CancelFlag flag,
                    std::vector<cascade::lang::CellKey> cells) {
  state::AppState& st = *app.state;
  // First, so that it ends after the connections below are closed.
  state::SolveDispatch::FileHold hold(st.solve_dispatch());
  // Every early exit goes through here, once and as the last step, so a call that stops early
  // still gets its terminal and gives up its id.
  auto end_with = [&](SolveTerminal terminal) {
    (void)emit_terminal(*app.events, call_id, st.world_epoch(), std::move(terminal));
    st.solve_dispatch().unregister_call(call_id);
  };
  if (flag->load()) return end_with(SolveTerminal::cancelled());
  if (cells.empty()) return end_with(SolveTerminal::ok());
  const auto path = st.project_path();
  if (!path) return end_with(SolveTerminal::error("cold edit solve aborted — no project open (state.project_path is None)"));
  const bool reuse = !solve_read_reuse_off();
  state::ReadConnectionSlot::Lease lease;
  if (reuse) lease = st.solve_read_connection().take(*path);
  // A leased connection is moved out and used again; otherwise one is opened without a pin,
  // because the transaction below provides it.
  sql::Result<sql::Connection> conn = lease.conn ? sql::Result<sql::Connection>(std::move(*lease.conn))
                                                 : cascade::solver::open_sibling_read_connection_unpinned(*path);
  if (!conn) {
    return end_with(SolveTerminal::error("cold edit solve aborted — failed to open sibling read connection against " +
                                         *path + ": " + conn.error().message));
  }
  // The walk's reads see one snapshot; the pin ends before the connection is kept.
  std::optional<sql::Transaction> pin;
  // A deferred transaction fixes its snapshot at the first read, not at BEGIN. If it cannot start,
  // the solve goes on, and separate reads may then see different commits.
  if (auto begin = sql::Transaction::begin(*conn); !begin) {
    base::log::warn(kSolveLogTarget,
                    "cold edit solve: BEGIN DEFERRED failed for call_id {} ({}); walk proceeds without snapshot pin",
                    call_id, begin.error().message);
  } else {
    pin.emplace(std::move(*begin));
  }
  // Changes are collected here and not streamed, so a solve that faults halfway sends no values,
  // only its error terminal.
  std::vector<cascade::lang::ExportedChange> changes;
  bool faulted = false;
  try {
    const auto targets = group_cells_by_first_sheet(cells);
    // Context and shapes live inside the try block because both refer to the connection: they are
    // gone before it is moved into the slot.
    ProjectSolveContext ctx(call_id, *conn, flag);
    SolveSetup setup(st, *conn);
    setup.install(ctx);
    attach_worker_connections_for_path(ctx, *path);
    SolveRequest request{targets};
    auto outcome = app.solve(ctx, request, [&](cascade::lang::ExportedChange c) { changes.push_back(std::move(c)); });
    faulted = outcome.status == SolverOutcome::Status::Failed;
  } catch (...) {
    faulted = true;
  }
  // Has to come before the test below, which would otherwise find the pin's own transaction open
  // and refuse to keep the connection.
  pin.reset();
  // Kept only in a clean state: out of any transaction and not after a fault.
  if (reuse && !faulted && !conn->in_transaction()) {
    st.solve_read_connection().give_back(*path, lease.generation, std::move(*conn));
  }
  if (faulted) return end_with(SolveTerminal::error("internal panic in cold edit solve kernel"));
  // Sent after the connection went back, so a slow sink does not keep the next edit solve from
  // using it.
  emit_changes_as_stream(app, call_id, flag, std::move(changes));
}

// Registers the call before anything is queued, so the id in the reply can be cancelled even while
// its task waits. Events may reach the client ahead of this reply, since the task can start at
// once, or even run right here when the pool refuses it.
SolveAccepted enqueue_solve(const SolveApp& app, std::vector<cascade::lang::CellKey> cells, bool needs_solve) {
  state::AcceptedCall call = app.state->solve_dispatch().register_new_call();
  if (needs_solve) {
    // The handle is captured by value, as the caller's copy may be gone when the task starts; what
    // its pointers refer to must outlive the task.
    submit_solve_task(app, [app, id = call.id, flag = call.flag, cells = std::move(cells)]() mutable {
      run_user_solve(app, id, std::move(flag), std::move(cells));
    });
  } else {
    submit_solve_task(app, [app, id = call.id] { emit_ok_terminal(app, id); });
  }
  return SolveAccepted{call.id, app.state->world_epoch()};
}

}  // namespace qw::app::spreadsheet
