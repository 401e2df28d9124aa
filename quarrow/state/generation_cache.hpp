// A map of shared values behind its own read-write lock, guarded by a
// generation counter: every invalidation or clear adds 1 under the write
// lock, and a store succeeds only with the generation its filler read before
// it computed the value, so a value computed from invalidated data is refused.
//
// The lock is held for one map operation only. A poisoned lock is logged at
// error level under "quarrow_lib::state", naming the cache and the operation
// (`op`, the caller's own name); a lookup then reports a miss, every other
// operation goes on with the map.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/poison_rw_mutex.hpp"
#include "quarrow/log_targets.hpp"

namespace qw::app::state {

template <typename Map>
class GenerationCache {
 public:
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;  // a shared pointer; empty is a miss

  // `name` is the cache's name in the log ("AppState.dup_key_cache").
  explicit GenerationCache(std::string_view name) : name_(name) {}

  std::uint64_t generation() const { return generation_.load(); }

  Value get(const Key& key, std::string_view op) const {
    auto g = map_.read();
    if (g.was_poisoned()) {
      base::log::error(kStateLogTarget, "{} RwLock poisoned in {}; treating as empty", name_, op);
      return nullptr;
    }
    auto it = g->find(key);
    return it == g->end() ? nullptr : it->second;
  }

  // Stores only when `generation` is still current; true when stored.
  bool store(Key key, Value value, std::uint64_t generation, std::string_view op) {
    auto g = write(op);
    if (generation != generation_.load()) return false;
    (*g)[std::move(key)] = std::move(value);
    return true;
  }

  // Moves the generation on and lets `erase` take entries from the map.
  template <typename Erase>
  void invalidate_with(std::string_view op, Erase&& erase) {
    auto g = write(op);
    generation_.fetch_add(1);
    erase(*g);
  }
  void invalidate(const Key& key, std::string_view op) {
    invalidate_with(op, [&](Map& map) { map.erase(key); });
  }
  void clear(std::string_view op) {
    invalidate_with(op, [](Map& map) { map.clear(); });
  }

 private:
  auto write(std::string_view op) {
    auto g = map_.write();
    if (g.was_poisoned()) base::log::error(kStateLogTarget, "{} RwLock poisoned in {}; recovering", name_, op);
    return g;
  }

  std::string_view name_;
  base::PoisonRwMutex<Map> map_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qw::app::state
