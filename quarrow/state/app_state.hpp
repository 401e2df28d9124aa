// AppState: the one shared state of the desktop program. Built once at
// start-up with no project open, it lives until the process ends and is
// reached from every thread through a shared reference.
//
// It holds the open project's connections (project, watcher, preferences), the
// Spreadsheet (undo stacks and formula engine) behind a read-write lock, the
// project path, the watcher and render-server handles, seven caches, the world,
// shape and schema epochs, the last external-change counter acted on, the
// registry of running solves, the typed events' registry, and the lock that
// serialises opening, creating and closing a project.
//
// Locks, always in this order: project_op_lock -> the engine lock -> a
// connection lock -> leaf locks (trace log). No cache lock is taken while any
// of these is held. Every lock marks itself poisoned when an exception leaves
// a section holding it (the engine lock only when held for writing); the next
// taker logs the lock's text at error level under "quarrow_lib::state" and
// acts by the lock's rule: the connection runners drop their connection and
// answer LockPoisoned, the engine runners answer LockPoisoned, the others carry
// on with the value. Replacing a connection (set_db, set_watcher_db) or
// resetting the Spreadsheet (reset_spreadsheet) clears the lock's mark, since
// the value it guards is then new; this is how closing a project, or opening
// one over a project a fault left poisoned, recovers from the fault.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "base/poison_rw_mutex.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/damaged_file.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/caches.hpp"
#include "quarrow/state/kept_viewport.hpp"
#include "quarrow/state/runners.hpp"
#include "quarrow/state/services.hpp"
#include "quarrow/state/solve_registry.hpp"
#include "quarrow/trace.hpp"

namespace qw::app {
class TypedEventRegistry;
}  // namespace qw::app

namespace qw::app::state {

// The engine lock's value (state/spreadsheet.hpp): only the units that run an
// operation on it need its definition, and it brings in the whole engine.
struct Spreadsheet;

namespace detail {
template <typename R>
inline constexpr bool is_qw_result = false;
template <typename T>
inline constexpr bool is_qw_result<std::expected<T, QwError>> = true;
// `*value`, seen as depending on `Op`: a runner template reaches the engine
// lock through it, so the lock's type is completed only where a runner is
// instantiated. (A pointer, not a reference: naming the lock object in a
// call would complete its type for argument-dependent lookup.)
template <typename Op, typename T>
T& dependent_on(T* value) {
  return *value;
}
// What a write's operation answers, whether it takes the write or not.
template <typename F, typename S>
struct write_result {
  using type = std::invoke_result_t<F&, S&>;
};
template <typename F, typename S>
requires std::is_invocable_v<F&, S&, db::WriteTx&>
struct write_result<F, S> {
  using type = std::invoke_result_t<F&, S&, db::WriteTx&>;
};
template <typename F, typename S>
using write_result_t = typename write_result<F, S>::type;
}  // namespace detail

class AppState {
 public:
  using Connection = base::sql::Connection;
  using ProjectOpGuard = base::PoisonMutex<std::monostate>::Guard;

  // No project open, empty caches, every counter 0. `pending` is the table of
  // waiting render requests the render server shares (none: an empty table).
  explicit AppState(std::shared_ptr<PendingRenders> pending = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // ---------------------------------------------------------------- slots
  // Drops the held connection and installs `conn` (or none).
  void set_db(std::optional<Connection> conn);
  // Whether a project connection is held; LockPoisoned (connection dropped)
  // when the lock was poisoned.
  [[nodiscard]] QwResult<bool> is_project_open();
  // Whether a fault left the lock of the project connection, the watcher
  // connection or the Spreadsheet poisoned. Takes no lock.
  bool project_locks_poisoned() const;
  void set_user_db(Connection conn);
  void set_watcher_db(std::optional<Connection> conn);
  std::optional<std::string> project_path();
  void set_project_path(std::optional<std::string> path);
  // Held for the whole of a project open, create, close or current.
  ProjectOpGuard lock_project_op();
  // Stores the handle; replacing a stored one logs a leak (the older task is
  // neither stopped nor awaited).
  void set_watch_handle(std::optional<WatchHandle> handle);
  std::optional<WatchHandle> take_watch_handle();
  // Before the user interface has taken the open path, keeps `path` (replacing
  // any) and returns none; afterwards hands `path` straight back.
  std::optional<std::string> stash_open_path(std::string path);
  // Latches the user interface as ready and takes the kept path out.
  std::optional<std::string> take_open_path();
  void set_render_server(std::unique_ptr<RenderServer> server);
  std::unique_ptr<RenderServer> take_render_server();
  // The whole-file check of the open project; replacing one stops it first.
  void set_file_check(std::unique_ptr<db::FileCheck> check);
  // Waits for the open project's check to end; none when no check runs.
  std::optional<db::FileCheck::Outcome> wait_for_file_check();

  // ------------------------------------- the project a command began in
  // Which open of a project is the current one: it changes whenever the
  // project or watcher connection is replaced or the engine reset (an open,
  // a close, a hand-over from a second launch).
  using ProjectToken = state::ProjectToken;
  [[nodiscard]] ProjectToken project_token() const { return {this, project_generation_.load()}; }
  // While one lives, every connection runner of the token's state called on
  // this thread refuses (project_closed_error) once the project open when
  // the token was taken is no longer the open one, so that a command's later
  // steps never write into a project opened after it began. A command that
  // works in several steps takes its token where it starts and binds it
  // around its work. Bindings nest; the innermost rules. A binding to no
  // token lifts the outer one: an open, create or close moves the project
  // itself, and its own steps are never refused for it.
  class ProjectBinding {
   public:
    explicit ProjectBinding(std::optional<ProjectToken> token) : token_(token), outer_(bound_project_) {
      bound_project_ = token_ ? &*token_ : nullptr;
    }
    ProjectBinding(const ProjectBinding&) = delete;
    ProjectBinding& operator=(const ProjectBinding&) = delete;
    ~ProjectBinding() { bound_project_ = outer_; }

   private:
    std::optional<ProjectToken> token_;
    const ProjectToken* outer_;
  };
  // The token bound on this thread, none outside a binding: work handed to
  // another thread takes it along and binds it there.
  [[nodiscard]] static std::optional<ProjectToken> bound_token() {
    if (bound_project_ == nullptr) return std::nullopt;
    return *bound_project_;
  }
  // WorkStopped, kProjectClosedText.
  [[nodiscard]] static QwError project_closed_error();
  [[nodiscard]] static bool is_project_closed(const QwError& error);
  // Test support: runs on the calling thread at the start of every call of a
  // project or watcher connection runner, with no lock of this state held
  // and no binding in force (its own runner calls run it not again). Set
  // before the calls it watches, never while one runs.
  void set_runner_hook_for_test(std::function<void()> hook) { runner_hook_for_test_ = std::move(hook); }

  // -------------------------------------------------------------- runners
  // Each returns the operation's own result unchanged, or its own failure:
  // LockPoisoned for a poisoned lock (the operation does not run), and for the
  // connection runners NoProjectOpen for an empty slot. The operation returns
  // std::expected<T, QwError>. A connection runner's operation that failed
  // after one of its statements was refused busy fails with DatabaseBusy
  // (busy_project_error): another program holds the file. A project
  // connection runner called on the thread of a desktop write, from inside
  // it, throws std::logic_error: the write holds the connection's lock, and
  // its operation reaches the file through the db::WriteTx it was handed.
  template <typename F>
  [[nodiscard]] auto with_db(F&& op) {
    refuse_inside_write("with_db");
    before_runner();
    return run_connection(db_, Runner::Db, std::forward<F>(op));
  }
  template <typename F>
  [[nodiscard]] auto with_db_mut(F&& op) {
    refuse_inside_write("with_db_mut");
    before_runner();
    return run_connection(db_, Runner::DbMut, std::forward<F>(op));
  }
  // A write of its own on the project connection, handed to `op` as a
  // db::WriteTx: BEGIN IMMEDIATE, no catch-up, COMMIT when `op` succeeds.
  // Inside a desktop write, a unit of it is `db::in_savepoint` of the write.
  template <typename F>
  [[nodiscard]] auto with_db_write(F&& op) -> std::invoke_result_t<F&, db::WriteTx&> {
    using R = std::invoke_result_t<F&, db::WriteTx&>;
    refuse_inside_write("with_db_write");
    before_runner();
    return run_connection(db_, Runner::DbMut, [&](Connection& conn) -> R { return db::in_own_write(conn, op); });
  }
  template <typename F>
  [[nodiscard]] auto with_watcher_db(F&& op) {
    before_runner();
    return run_connection(watcher_db_, Runner::WatcherDb, std::forward<F>(op));
  }
  // The preferences connection; an absent one is LockPoisoned.
  template <typename F>
  [[nodiscard]] auto with_user_db(F&& op) {
    return user_db_.run(std::forward<F>(op));
  }
  // Whether the operation a connection runner runs on this thread has met the
  // file's refusal: a statement of it refused busy (another program holds the
  // file). The runners answer such a failure themselves (DatabaseBusy),
  // whatever the layers between made of it; those layers log nothing of it
  // as a fault.
  [[nodiscard]] static bool operation_refused_by_file();
  // The Spreadsheet under the read lock (shared with other readers).
  template <typename F>
  [[nodiscard]] auto with_spreadsheet(F&& op) -> std::invoke_result_t<F&, const Spreadsheet&> {
    using R = std::invoke_result_t<F&, const Spreadsheet&>;
    static_assert(detail::is_qw_result<R>, "a runner operation returns QwResult<T>");
    auto guard = detail::dependent_on<F>(spreadsheet_.get()).read();
    if (guard.was_poisoned()) {
      report_poisoned(Runner::Spreadsheet);
      return std::unexpected(QwError::LockPoisoned());
    }
    // Read under the engine's lock, which its reset holds.
    if (bound_to_another_project()) return std::unexpected(project_closed_error());
    return op(*guard);
  }
  // The Spreadsheet under the write lock, for a write of the desktop: one
  // write transaction of the project file, never on a layout older than the
  // file (with no catch-up installed there is nothing to bring in step; with
  // no project open the operation runs on the engine alone). The write is a
  // db::WriteTx (quarrow/db/write_tx.hpp): its BEGIN
  // IMMEDIATE takes the file's write lock first (waiting the busy timeout
  // for another program's write, and refused busy only when it cannot be
  // had), which it holds until its COMMIT; under it the external-change
  // counter is read, a change another program committed since the last
  // refresh is caught up (the engine and undo history of the sheets it
  // changed reloaded from the file), and the operation runs. An operation
  // taking `(Spreadsheet&, db::WriteTx&)` is handed the write; what it calls
  // writes through it, and nests units as its savepoints. The write commits
  // what the operation's released units left standing, also when the
  // operation fails further on. Every step the operation takes is on the
  // write's connection, inside the write's one transaction (a BEGIN there
  // fails): no other program commits between the catch-up and the write,
  // nor between two steps of it. An exception out of the operation poisons
  // the engine lock and rolls the write back; the connection, left with no
  // transaction, stays. A change the operation makes outside the write's
  // transaction (after SQLite ended it under an interrupted statement) is
  // refused. A refresh made here is announced once the locks are released.
  template <typename F>
  [[nodiscard]] auto with_spreadsheet_mut(F&& op) -> detail::write_result_t<F, Spreadsheet> {
    before_runner();
    return run_write(std::nullopt, op);
  }
  // The same for a write that names its columns by position on
  // `at.sheet_id`: when the catch-up changes that sheet's column layout
  // the position no longer names the column the user saw, so the write is
  // refused (DatabaseBusy, kStaleLayoutText) and writes nothing.
  struct ColumnsByPosition {
    std::string_view sheet_id;
  };
  template <typename F>
  [[nodiscard]] auto with_spreadsheet_mut(ColumnsByPosition at, F&& op) -> detail::write_result_t<F, Spreadsheet> {
    before_runner();
    return run_write(at.sheet_id, op);
  }
  // The Spreadsheet under the write lock as it stands, with no catch-up: for
  // the reset and reload that bring it in step with the file.
  template <typename F>
  [[nodiscard]] auto with_spreadsheet_reload(F&& op) -> std::invoke_result_t<F&, Spreadsheet&> {
    using R = std::invoke_result_t<F&, Spreadsheet&>;
    static_assert(detail::is_qw_result<R>, "a runner operation returns QwResult<T>");
    auto guard = detail::dependent_on<F>(spreadsheet_.get()).write();
    if (guard.was_poisoned()) {
      report_poisoned(Runner::SpreadsheetMut);
      return std::unexpected(QwError::LockPoisoned());
    }
    if (bound_to_another_project()) return std::unexpected(project_closed_error());
    return op(*guard);
  }

  // Bringing a desktop write in step with what another program committed.
  // `reload` brings the Spreadsheet in step with the file (a Spreadsheet
  // that was reset, or one stale in what the other program changed), on the
  // connection of the write lock; `announce` runs once the write's locks are
  // released, and announces a refresh made there (take_caught_up) as the
  // watcher announces its own. The project open installs both from its
  // services; the close takes them out. Without them a write is the same
  // transaction with nothing to catch up (engine-only fixtures run so).
  using ExternalCatchUp = std::function<QwResult<void>(AppState&)>;
  using MetadataReload = std::function<QwResult<void>(Spreadsheet&, Connection&)>;
  void set_external_catch_up(ExternalCatchUp announce, MetadataReload reload = {});
  // The last refresh a desktop write made and nobody has announced yet.
  struct CaughtUp {
    std::int64_t seq = 0;
    std::uint64_t world_epoch = 0;
  };
  std::optional<CaughtUp> take_caught_up();
  // Test support: run in a desktop write between its catch-up and its
  // operation, inside its write transaction, on the write's connection. Set
  // before the writes it watches, never while one runs.
  void set_write_gap_for_test(std::function<void(Connection&)> gap) { write_gap_for_test_ = std::move(gap); }
  // Test support: without project services, how a write whose COMMIT failed
  // loads the engine again (none: it is left reset), as the services' reload
  // does for the program. Set before the writes it serves, never while one runs.
  void set_reload_for_test(MetadataReload reload) { reload_for_test_ = std::move(reload); }
  // Replaces the Spreadsheet with a fresh one under the write lock, also when
  // the lock was poisoned (logged with the with_spreadsheet_mut text): the
  // value is then new, so the mark is cleared. Only an open, create or close
  // resets it, so every token taken before is stale from here on: a command
  // bound to one never reads the emptied engine, nor the next project's.
  void reset_spreadsheet();

  // --------------------------------------------------------------- epochs
  std::uint64_t world_epoch() const { return world_epoch_.load(); }
  // Notes the reason in the trace log (when one is installed) and returns the
  // new epoch. Two concurrent bumps return two different values.
  std::uint64_t bump_world_epoch(WorldReason reason);
  std::uint64_t shape_epoch() const { return shape_epoch_.load(); }
  // Advances the shape epoch; logs "shape_epoch bump → N (reason)" at debug
  // level. A write raises it once it has committed, so that a solve that sees
  // the new epoch reads the rows the write committed.
  void bump_shape_epoch(ShapeReason reason);
  // Advanced by 1 (atomic add) by the property-schema and key-ledger writes.
  std::atomic<std::uint64_t>& schema_epoch() { return schema_epoch_; }
  // The last value of the external-change counter this program has acted on.
  std::atomic<std::int64_t>& last_external_change_seq() { return last_external_change_seq_; }
  // Set once the program is ending (never cleared): long work on the blocking
  // pool (a folder import, a change-set revert) stops at its next step, or
  // its next statement, so that closing is not kept waiting for it.
  const std::atomic<bool>& long_work_stop() const { return long_work_stop_; }
  void stop_long_work() { long_work_stop_.store(true); }

  // ------------------------------------------------------- shared members
  StateCaches& caches() { return caches_; }
  SolveDispatch& solve_dispatch() { return solve_dispatch_; }
  // Cleared whenever the project connection or path is replaced.
  ReadConnectionSlot& solve_read_connection() { return solve_read_connection_; }
  // Emptied whenever the project connection is replaced.
  KeptViewportContext& kept_viewport() { return kept_viewport_; }
  const StopFlag& watch_stop() const { return watch_stop_; }
  const std::shared_ptr<PendingRenders>& pending_renders() const { return pending_renders_; }
  RecorderSlot& trace_log() { return trace_log_; }
  // The typed events' registry: empty until `mount_typed_events` fills it.
  const std::shared_ptr<TypedEventRegistry>& event_registry() const { return event_registry_; }

 private:
  struct ExternalSync {
    ExternalCatchUp announce;
    MetadataReload reload;
  };
  std::shared_ptr<const ExternalSync> external_sync();
  static QwError stale_layout_error();

  // Inside a desktop write's transaction: reads the counter, and catches up
  // when it is ahead. `seen_columns` is the layout of the sheet the write
  // names columns of by position, as the user saw it.
  [[nodiscard]] QwResult<void> bring_in_step(Spreadsheet& sheet, const ExternalSync& sync, Connection& conn,
                                             std::optional<std::string_view> positional_sheet,
                                             const std::optional<std::vector<std::string>>& seen_columns);
  // The layout of `sheet_id` the engine holds; none when it has not loaded it.
  static std::optional<std::vector<std::string>> column_order(const Spreadsheet& sheet, std::string_view sheet_id);
  // Before a write's COMMIT: what of the file the engine now matches, so that
  // the next catch-up reloads only what another program changed after it.
  static void note_in_step_after_write(Spreadsheet& sheet, Connection& conn);
  // After a write's COMMIT failed: the engine is loaded again from the file,
  // and the undo history too unless the write `stopped` (WorkStopped).
  void reload_after_failed_commit(Spreadsheet& sheet, const MetadataReload& reload, Connection& conn, bool stopped);

  // Throws std::logic_error naming `runner` when this thread runs a desktop
  // write of this state: the runner would wait for the lock the write holds.
  void refuse_inside_write(std::string_view runner) const;
  // Marks the thread that runs a desktop write of this state, for as long as
  // the write holds the project connection.
  class WriteThreadScope {
   public:
    explicit WriteThreadScope(std::atomic<std::thread::id>& slot) : slot_(&slot) {
      slot_->store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    WriteThreadScope(const WriteThreadScope&) = delete;
    WriteThreadScope& operator=(const WriteThreadScope&) = delete;
    ~WriteThreadScope() { slot_->store(std::thread::id(), std::memory_order_relaxed); }

   private:
    std::atomic<std::thread::id>* slot_;
  };

  // A connection runner's operation on this thread, from before it runs:
  // what operation_refused_by_file asks of the innermost one.
  class RunnerScope {
   public:
    RunnerScope(const Connection& conn, std::uint64_t busy_before);
    RunnerScope(const RunnerScope&) = delete;
    RunnerScope& operator=(const RunnerScope&) = delete;
    ~RunnerScope();
    bool refused_busy() const { return conn_->busy_failures() != busy_before_; }

   private:
    const Connection* conn_;
    std::uint64_t busy_before_;
    RunnerScope* outer_;
  };
  static thread_local RunnerScope* current_runner_;

  // The binding in force on this thread, none outside a command's work.
  static thread_local const ProjectToken* bound_project_;
  bool bound_to_another_project() const {
    const ProjectToken* bound = bound_project_;
    return bound != nullptr && bound->state == this && bound->generation != project_generation_.load();
  }
  void before_runner() {
    if (runner_hook_for_test_) run_runner_hook();
  }
  void run_runner_hook();

  template <typename F>
  auto run_write(std::optional<std::string_view> positional_sheet, F& op) -> detail::write_result_t<F, Spreadsheet> {
    using R = detail::write_result_t<F, Spreadsheet>;
    static_assert(detail::is_qw_result<R>, "a runner operation returns QwResult<T>");
    const std::shared_ptr<const ExternalSync> sync = external_sync();
    std::optional<R> result;
    {
      auto guard = detail::dependent_on<F>(spreadsheet_.get()).write();
      if (guard.was_poisoned()) {
        report_poisoned(Runner::SpreadsheetMut);
        return std::unexpected(QwError::LockPoisoned());
      }
      Spreadsheet& sheet = *guard;
      // What the user addressed: the layout before any catch-up.
      std::optional<std::vector<std::string>> seen_columns;
      if (positional_sheet) seen_columns = column_order(sheet, *positional_sheet);
      // A fault of the operation poisons the engine lock; the connection's
      // is not, as its transaction is rolled back on the way out.
      std::exception_ptr fault;
      bool connected = false;
      result.emplace(run_connection(db_, Runner::DbMut, [&](Connection& conn) -> R {
        connected = true;
        const WriteThreadScope on_this_thread(write_thread_);
        // Without project services (engine-only fixtures) there is nothing
        // to catch up with, and the write is otherwise the same.
        db::WriteTx::CatchUp catch_up;
        if (sync) {
          catch_up = [&](Connection& c) { return bring_in_step(sheet, *sync, c, positional_sheet, seen_columns); };
        }
        QW_ASSIGN_OR_RETURN(auto tx, db::WriteTx::begin(conn, catch_up));
        if (write_gap_for_test_) write_gap_for_test_(conn);
        std::optional<R> done;
        try {
          if constexpr (std::is_invocable_v<F&, Spreadsheet&, db::WriteTx&>) {
            done.emplace(op(sheet, *tx));
          } else {
            done.emplace(op(sheet));
          }
        } catch (...) {
          fault = std::current_exception();
          return std::unexpected(QwError::LockPoisoned());
        }
        R r = std::move(*done);
        if (sync) note_in_step_after_write(sheet, conn);
        if (auto committed = tx->commit(); !committed) {
          reload_after_failed_commit(sheet, sync ? sync->reload : reload_for_test_, conn,
                                     !r && r.error().kind() == QwError::Kind::WorkStopped);
          if (r) return std::unexpected(std::move(committed.error()));
        }
        return r;
      }));
      if (fault) std::rethrow_exception(fault);
      // With no project open there is no file to write: an operation on the
      // engine alone still runs, as it always has.
      if constexpr (!std::is_invocable_v<F&, Spreadsheet&, db::WriteTx&>) {
        if (!connected && !result->has_value() && result->error().kind() == QwError::Kind::NoProjectOpen) {
          return op(sheet);
        }
      }
    }
    if (sync && sync->announce) {
      // Announcing is never the write's failure: a failed one is logged by it.
      (void)sync->announce(*this);
    }
    return std::move(*result);
  }

  template <typename F>
  auto run_connection(base::PoisonMutex<std::optional<Connection>>& slot, Runner runner, F&& op)
      -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_qw_result<R>, "a runner operation returns QwResult<T>");
    auto guard = slot.lock();
    if (guard.was_poisoned()) {
      report_poisoned(runner);
      guard->reset();
      return std::unexpected(QwError::LockPoisoned());
    }
    // Read under the slot's lock, which its replacement holds.
    if (bound_to_another_project()) return std::unexpected(project_closed_error());
    if (!guard->has_value()) return std::unexpected(QwError::NoProjectOpen());
    return run_on(**guard, op);
  }

  // A connection runner's operation on the connection it lends.
  template <typename F>
  auto run_on(Connection& conn, F& op) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    const std::uint64_t busy_before = conn.busy_failures();
    const RunnerScope scope(conn, busy_before);
    R result = op(conn);
    // A fresh error value rather than assigning over `result`: g++ 12 at -O3
    // misreads that assignment's inlined string destructor as freeing a
    // non-heap pointer (-Wfree-nonheap-object).
    if (!result && conn.busy_failures() != busy_before) {
      return std::unexpected(busy_project_error(std::move(result.error())));
    }
    return result;
  }

  struct OpenPathSlot {
    std::optional<std::string> pending_open_path;
    bool fe_open_ready = false;
  };

  StopFlag watch_stop_;
  std::shared_ptr<PendingRenders> pending_renders_;
  base::PoisonMutex<std::optional<Connection>> db_;
  base::PoisonMutex<std::optional<std::string>> project_path_;
  db::UserDbSlot user_db_;
  std::unique_ptr<base::PoisonRwMutex<Spreadsheet>> spreadsheet_;  // never null
  base::PoisonMutex<std::optional<WatchHandle>> watch_handle_;
  base::PoisonMutex<OpenPathSlot> pending_open_path_;
  base::PoisonMutex<std::optional<Connection>> watcher_db_;
  StateCaches caches_;
  std::atomic<std::uint64_t> schema_epoch_{0};
  std::atomic<std::uint64_t> world_epoch_{0};
  std::atomic<std::uint64_t> shape_epoch_{0};
  RecorderSlot trace_log_;
  SolveDispatch solve_dispatch_;
  ReadConnectionSlot solve_read_connection_;
  KeptViewportContext kept_viewport_;
  std::atomic<std::int64_t> last_external_change_seq_{0};
  base::PoisonMutex<std::shared_ptr<const ExternalSync>> external_sync_;
  base::PoisonMutex<std::optional<CaughtUp>> caught_up_;
  // The thread that runs a desktop write of this state while one holds the
  // project connection, none otherwise: read only by refuse_inside_write.
  std::atomic<std::thread::id> write_thread_{};
  std::function<void(Connection&)> write_gap_for_test_;
  MetadataReload reload_for_test_;
  std::atomic<bool> long_work_stop_{false};
  // Advanced under the slot's lock whenever a project or watcher connection
  // is replaced, and under the engine's whenever it is reset.
  std::atomic<std::uint64_t> project_generation_{0};
  std::function<void()> runner_hook_for_test_;
  base::PoisonMutex<std::unique_ptr<RenderServer>> render_server_;
  base::PoisonMutex<std::unique_ptr<db::FileCheck>> file_check_;
  base::PoisonMutex<std::monostate> project_op_lock_;
  std::shared_ptr<TypedEventRegistry> event_registry_;
};

}  // namespace qw::app::state
