/*
 * Hands out cancel flags for running solves, counts the tasks that hold the project file, and
 * keeps one read connection between solves. A call registers, shares its flag with the solve and
 * unregisters at its end; a newer call on the same key sets the older one's flag. The read
 * connection goes out on a lease whose generation decides whether it may come back.
 */
#include "quarrow/state/solve_registry.hpp"

#include <unordered_map>

namespace qw::app::state {

namespace {
std::atomic<CallId> g_next_call_id{1};
}  // namespace

CallId mint_call_id() { return g_next_call_id.fetch_add(1, std::memory_order_relaxed); }

CancelFlag SolveDispatch::flag_for(Maps& maps, CallId id) {
  auto [it, inserted] = maps.calls.try_emplace(id);
  if (inserted) it->second = std::make_shared<std::atomic<bool>>(false);
  return it->second;
}

AcceptedCall SolveDispatch::register_new_call() {
  CallId id = mint_call_id();
  return {id, register_call(id)};
}

CancelFlag SolveDispatch::register_call(CallId id) {
  auto guard = maps_.lock();
  return flag_for(*guard, id);
}

CancelFlag SolveDispatch::register_call_preempting(CallId id, std::string_view key) {
  auto guard = maps_.lock();
  Maps& maps = *guard;
  auto [it, inserted] = maps.by_key.try_emplace(std::string(key), id);
  if (!inserted) {
    CallId previous = it->second;
    it->second = id;
    // Registering the same id again must not cancel it: with the key held by call 5, call 5 leaves
    // the flag alone and call 6 sets it.
    if (previous != id) {
      if (auto old = maps.calls.find(previous); old != maps.calls.end()) old->second->store(true);
    }
  }
  return flag_for(maps, id);
}

void SolveDispatch::unregister_call(CallId id) {
  auto guard = maps_.lock();
  guard->calls.erase(id);
  // A key already taken over by a newer call holds that call's id and so stays.
  std::erase_if(guard->by_key, [id](const auto& entry) { return entry.second == id; });
}

bool SolveDispatch::cancel(CallId id) {
  auto guard = maps_.lock();
  auto it = guard->calls.find(id);
  if (it == guard->calls.end()) return false;
  it->second->store(true);
  return true;
}

void SolveDispatch::cancel_all() {
  auto guard = maps_.lock();
  for (auto& [id, flag] : guard->calls) flag->store(true);
}

SolveDispatch::FileHold::FileHold(SolveDispatch& dispatch) : dispatch_(dispatch) {
  std::lock_guard lock(dispatch_.holds_mu_);
  ++dispatch_.holds_;
}

SolveDispatch::FileHold::~FileHold() {
  {
    std::lock_guard lock(dispatch_.holds_mu_);
    --dispatch_.holds_;
  }
  dispatch_.released_.notify_all();
}

bool SolveDispatch::wait_until_file_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(holds_mu_);
  return released_.wait_for(lock, limit, [&] { return holds_ == 0; });
}

ReadConnectionSlot::Lease ReadConnectionSlot::take(std::string_view path) {
  std::optional<base::sql::Connection> dropped;  // closed after the lock is released
  auto guard = kept_.lock();
  Lease lease{std::nullopt, guard->generation};
  if (!guard->conn) return lease;
  if (guard->path == path) {
    lease.conn = std::move(guard->conn);
  } else {
    dropped = std::move(guard->conn);
  }
  // A moved-from optional still counts as holding a value, so it must be reset for the slot to
  // read as empty.
  guard->conn.reset();
  return lease;
}

void ReadConnectionSlot::give_back(std::string_view path, std::uint64_t generation, base::sql::Connection conn) {
  // Declared before the guard and so destroyed after it: a refused connection closes outside the
  // lock.
  std::optional<base::sql::Connection> dropped(std::move(conn));
  auto guard = kept_.lock();
  // A lease of generation 3 is refused once `clear` has made it 4, as the connection may belong to
  // a replaced project.
  if (guard->generation != generation || guard->conn) return;
  guard->path = std::string(path);
  guard->conn = std::move(dropped);
  dropped.reset();
}

void ReadConnectionSlot::clear() {
  std::optional<base::sql::Connection> dropped;
  auto guard = kept_.lock();
  ++guard->generation;
  dropped = std::move(guard->conn);
  guard->conn.reset();
}

bool ReadConnectionSlot::holds_connection() { return kept_.lock()->conn.has_value(); }

}  // namespace qw::app::state
