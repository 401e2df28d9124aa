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
    if (previous != id) {
      if (auto old = maps.calls.find(previous); old != maps.calls.end()) old->second->store(true);
    }
  }
  return flag_for(maps, id);
}

void SolveDispatch::unregister_call(CallId id) {
  auto guard = maps_.lock();
  guard->calls.erase(id);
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

}  // namespace qw::app::state
