/*
 * Implements the parts of the shared state that need no template: swapping values behind their
 * locks, the catch-up step of a desktop write and the recovery when its commit fails. A write
 * reaches `bring_in_step` under the engine and connection locks, which compares the file's counter
 * with the last one acted on, reloads when it is behind and leaves a record for the announcement
 * made after the locks are released. Replacing a connection or resetting the engine advances
 * `project_generation_` under the lock concerned, so work bound to an earlier project is refused.
 * Two thread-local pointers carry the current runner and project binding.
 */
#include "quarrow/state/app_state.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/sheet_stamps.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::state {

namespace log = base::log;

namespace {

// The render-request table used when the render server module supplies none.
class NoPendingRenders final : public PendingRenders {
 public:
  void cancel_pending_renders() override {}
};

}  // namespace

// ------------------------------------------------------------- WatchHandle

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over a `std::thread` that is still joinable terminates the process, so the old
    // task is let go first. It keeps running, as it does when a handle is destroyed.
    if (task_.joinable()) task_.detach();
    stop_ = std::move(other.stop_);
    task_ = std::move(other.task_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

WatchHandle::~WatchHandle() {
  // Dropping a handle leaves its task running.
  if (task_.joinable()) task_.detach();
}

void WatchHandle::stop_and_wait() {
  // The flag is set before the wake-up, so a task roused by the ring already finds the stop
  // request. Joining last means the task has ended on return; a second call finds nothing joinable
  // and does not wait.
  if (stop_) stop_->store(true);
  if (wake_) wake_->ring();
  if (task_.joinable()) task_.join();
}

// ---------------------------------------------------------------- AppState

AppState::AppState(std::shared_ptr<PendingRenders> pending)
    : watch_stop_(std::make_shared<std::atomic<bool>>(false)),
      pending_renders_(pending ? std::move(pending) : std::make_shared<NoPendingRenders>()),
      spreadsheet_(std::make_unique<base::PoisonRwMutex<Spreadsheet>>()),
      event_registry_(std::make_shared<TypedEventRegistry>()) {}

// Defined here because the header only forward-declares `Spreadsheet`, and destroying the
// `unique_ptr` that holds its lock needs the complete type.
AppState::~AppState() = default;

void AppState::set_external_catch_up(ExternalCatchUp announce, MetadataReload reload) {
  // Read before `announce` is moved from. Without an announcer nothing is installed, even if a
  // reload was given.
  const bool installed = static_cast<bool>(announce);
  auto slot = external_sync_.lock();
  *slot =
      installed ? std::make_shared<const ExternalSync>(ExternalSync{std::move(announce), std::move(reload)}) : nullptr;
}

// Hands out a shared copy, so a write already under way keeps its pair of callbacks alive when a
// project close replaces the slot.
std::shared_ptr<const AppState::ExternalSync> AppState::external_sync() { return *external_sync_.lock(); }

std::optional<AppState::CaughtUp> AppState::take_caught_up() { return std::exchange(*caught_up_.lock(), std::nullopt); }

QwError AppState::stale_layout_error() { return QwError::DatabaseBusy(std::string(kStaleLayoutText)); }

thread_local AppState::RunnerScope* AppState::current_runner_ = nullptr;
thread_local const AppState::ProjectToken* AppState::bound_project_ = nullptr;

QwError AppState::project_closed_error() { return QwError::WorkStopped(std::string(kProjectClosedText)); }

// The kind alone does not settle it, since work stopped at the end of the program is also
// `WorkStopped`; the text tells the two apart.
bool AppState::is_project_closed(const QwError& error) {
  return error.kind() == QwError::Kind::WorkStopped && error.detail() == kProjectClosedText;
}

void AppState::run_runner_hook() {
  static thread_local bool running = false;
  if (running) return;
  running = true;
  const ProjectToken* bound = std::exchange(bound_project_, nullptr);
  runner_hook_for_test_();
  bound_project_ = bound;
  running = false;
}

void AppState::refuse_inside_write(std::string_view runner) const {
  // Relaxed is enough: a thread finds its own id only where it stored it.
  if (write_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  throw std::logic_error(
      fmt::format("{} called inside a desktop write; the write's operation uses the write it was handed", runner));
}

// Scopes on one thread form a stack: each remembers the one it displaced and its destructor puts
// that back, so they must end in reverse order.
AppState::RunnerScope::RunnerScope(const Connection& conn, std::uint64_t busy_before)
    : conn_(&conn), busy_before_(busy_before), outer_(std::exchange(current_runner_, this)) {}

AppState::RunnerScope::~RunnerScope() { current_runner_ = outer_; }

bool AppState::operation_refused_by_file() { return current_runner_ != nullptr && current_runner_->refused_busy(); }

// The ids come in position order, so comparing two results detects a move as well as an insertion:
// a, b, c against a, c, b differs. A sheet not loaded gives none, which is distinct from a loaded
// sheet with no columns.
std::optional<std::vector<std::string>> AppState::column_order(const Spreadsheet& sheet, std::string_view sheet_id) {
  const cascade::engine::SheetLayout* layout = sheet.engine.find_layout(sheet_id);
  if (layout == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(layout->column_count());
  for (std::uint32_t i = 0; i < layout->column_count(); ++i) out.push_back(layout->column_id(i));
  return out;
}

QwResult<void> AppState::bring_in_step(Spreadsheet& sheet, const ExternalSync& sync, Connection& conn,
                                       std::optional<std::string_view> positional_sheet,
                                       const std::optional<std::vector<std::string>>& seen_columns) {
  QW_ASSIGN_OR_RETURN(const std::int64_t seq, db::read_external_change_seq(conn));
  // With 4 as the last counter acted on, reading 4 returns at once, while reading 6 reloads and
  // then stores 6.
  if (seq <= last_external_change_seq_.load()) return {};
  // Solves of the old layout stop; they hold no engine lock now.
  solve_dispatch_.cancel_all();
  if (!sync.reload) sheet.reset();
  if (auto loaded = sync.reload ? sync.reload(sheet, conn) : QwResult<void>{}; !loaded) {
    // The engine is left reset; the next write tries again.
    log::warn(kStateLogTarget, "catching up with another program's change failed: {}", loaded.error().message());
    return std::unexpected(QwError::DatabaseBusy(std::string(kCatchUpFailedText)));
  }
  // Stored only after the reload succeeded. A failure above returns with the old value in place,
  // which is what makes the next write try again.
  last_external_change_seq_.store(seq);
  const std::uint64_t world = bump_world_epoch(WorldReason::External);
  bump_shape_epoch(ShapeReason::ExternalChangeRefresh);
  *caught_up_.lock() = CaughtUp{seq, world};
  // Checked after the counter and epochs have moved, so a refused write still leaves the engine in
  // step and its refresh ready to announce. A retry then starts from the new layout and passes,
  // unless another change arrives.
  if (positional_sheet && column_order(sheet, *positional_sheet) != seen_columns) {
    return std::unexpected(stale_layout_error());
  }
  return {};
}

void AppState::note_in_step_after_write(Spreadsheet& sheet, Connection& conn) { note_in_step(sheet, conn); }

void AppState::reload_after_failed_commit(Spreadsheet& sheet, const MetadataReload& reload, Connection& conn,
                                          bool stopped) {
  // Nothing of the write stands in the file, while the engine and the undo
  // history may hold it: they are the file's again. A write that stopped at
  // the end of the program has put its history back as it found it, which
  // is kept.
  solve_dispatch_.cancel_all();
  std::optional<cascade::UndoLifo> kept;
  // Moved aside because the reset and reload below replace the history along with the engine. It
  // is put back even when the reload fails.
  if (stopped) kept.emplace(std::move(sheet.undo));
  sheet.reset();
  if (reload) {
    if (auto loaded = reload(sheet, conn); !loaded) {
      log::warn(kStateLogTarget, "reloading after a failed commit failed: {}", loaded.error().message());
    }
  }
  if (kept) sheet.undo = std::move(*kept);
}

bool AppState::project_locks_poisoned() const {
  return db_.is_poisoned() || watcher_db_.is_poisoned() || spreadsheet_->is_poisoned();
}

void AppState::set_db(std::optional<Connection> conn) {
  // The kept read connection goes first: the project connection, closed last,
  // then folds the write-ahead log into the file.
  solve_read_connection_.clear();
  auto guard = db_.lock();
  if (guard.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.db mutex poisoned in set_db; replacing connection");
    db_.clear_poison();
  }
  *guard = std::move(conn);
  // Advanced while the connection's lock is held, because runners compare the generation under
  // that lock: none can pair the new connection with the old generation.
  project_generation_.fetch_add(1);
  // Under the connection's lock: a viewport solve keeps its context while
  // holding it, so none kept for the old connection can come after this.
  kept_viewport_.clear();
}

QwResult<bool> AppState::is_project_open() {
  auto guard = db_.lock();
  if (guard.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.db mutex poisoned in is_project_open; clearing connection");
    // The connection is dropped but the poison mark stays, so later calls keep answering
    // LockPoisoned until `set_db` installs a new value.
    guard->reset();
    return std::unexpected(QwError::LockPoisoned());
  }
  return guard->has_value();
}

void AppState::set_user_db(Connection conn) { user_db_.set(std::move(conn)); }

void AppState::set_watcher_db(std::optional<Connection> conn) {
  auto guard = watcher_db_.lock();
  if (guard.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.watcher_db mutex poisoned in set_watcher_db; replacing connection");
    watcher_db_.clear_poison();
  }
  *guard = std::move(conn);
  project_generation_.fetch_add(1);
}

std::optional<std::string> AppState::project_path() {
  auto guard = project_path_.lock();
  if (guard.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.project_path mutex poisoned in project_path; reading past");
  }
  return *guard;
}

void AppState::set_project_path(std::optional<std::string> path) {
  auto guard = project_path_.lock();
  if (guard.was_poisoned()) log::error(kStateLogTarget, "AppState.project_path mutex poisoned; replacing path");
  *guard = std::move(path);
  solve_read_connection_.clear();
}

AppState::ProjectOpGuard AppState::lock_project_op() {
  auto guard = project_op_lock_.lock();
  if (guard.was_poisoned()) log::error(kStateLogTarget, "AppState.project_op_lock poisoned; recovering");
  // The lock travels out with the guard, so the caller holds it for as long as it keeps the
  // returned value.
  return guard;
}

void AppState::set_watch_handle(std::optional<WatchHandle> handle) {
  auto guard = watch_handle_.lock();
  if (guard.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.watch_handle mutex poisoned in set_watch_handle; replacing");
  }
  if (guard->has_value() && handle.has_value()) {
    log::error(kStateLogTarget,
               "set_watch_handle: replacing an existing handle \xE2\x80\x94 caller forgot to shutdown the prior one "
               "(leak)");
  }
  *guard = std::move(handle);
}

std::optional<WatchHandle> AppState::take_watch_handle() {
  auto guard = watch_handle_.lock();
  if (guard.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.watch_handle mutex poisoned in take_watch_handle; clearing");
  }
  return std::exchange(*guard, std::nullopt);
}

std::optional<std::string> AppState::stash_open_path(std::string path) {
  auto guard = pending_open_path_.lock();
  if (guard.was_poisoned()) throw std::logic_error("open_path");
  // Stashing a then b before the interface is ready keeps only b, which `take_open_path` hands
  // over; a later c comes straight back to its caller.
  if (guard->fe_open_ready) return path;
  guard->pending_open_path = std::move(path);
  return std::nullopt;
}

std::optional<std::string> AppState::take_open_path() {
  auto guard = pending_open_path_.lock();
  if (guard.was_poisoned()) throw std::logic_error("open_path");
  // Latched under the same lock that releases the kept path, so a path arriving meanwhile is
  // either taken here or returned by `stash_open_path`, not left behind in the slot.
  guard->fe_open_ready = true;
  return std::exchange(guard->pending_open_path, std::nullopt);
}

void AppState::set_render_server(std::unique_ptr<RenderServer> server) {
  auto guard = render_server_.lock();
  *guard = std::move(server);
}

std::unique_ptr<RenderServer> AppState::take_render_server() {
  auto guard = render_server_.lock();
  // Ownership passes to the caller, so shutting the server down happens without this lock held.
  return std::exchange(*guard, nullptr);
}

void AppState::set_file_check(std::unique_ptr<db::FileCheck> check) {
  std::unique_ptr<db::FileCheck> old;
  {
    auto guard = file_check_.lock();
    old = std::exchange(*guard, std::move(check));
  }
  // Stopped outside the lock: a wait for it holds the lock meanwhile.
  old.reset();
}

std::optional<db::FileCheck::Outcome> AppState::wait_for_file_check() {
  auto guard = file_check_.lock();
  if (!*guard) return std::nullopt;
  // Waits with the lock held, which keeps `set_file_check` from swapping out and destroying the
  // check during the wait.
  return (*guard)->wait();
}

void AppState::reset_spreadsheet() {
  auto guard = spreadsheet_->write();
  if (guard.was_poisoned()) report_poisoned(Runner::SpreadsheetMut);
  guard->reset();
  // Advanced under the engine's write lock, so a reader that gets the lock afterwards sees the
  // emptied engine and the new generation together.
  project_generation_.fetch_add(1);
  // The value is new, so nothing half-updated survives the mark.
  spreadsheet_->clear_poison();
}

std::uint64_t AppState::bump_world_epoch(WorldReason reason) {
  if (auto trace = trace_log_.handle()) trace->note(reason_text(reason));
  // `fetch_add` returns the value before the addition: at 7 it yields 7 and the caller gets 8.
  // Loading the epoch again instead could pick up another thread's bump.
  return world_epoch_.fetch_add(1) + 1;
}

void AppState::bump_shape_epoch(ShapeReason reason) {
  std::uint64_t now = shape_epoch_.fetch_add(1) + 1;
  log::debug(kStateLogTarget, "shape_epoch bump \xE2\x86\x92 {} ({})", now, reason_text(reason));
}

}  // namespace qw::app::state
