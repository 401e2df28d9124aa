/*
 * Keeps computed column entries in one hash map, looked up and filled by get_or_compute. Its Local
 * mode touches the map without the mutex; Shared mode and the other map methods lock it. Entries
 * are handed out by reference or pointer, which stays valid as the map grows because unordered_map
 * doesn't move its elements on a rehash.
 */
#include "cascade/eval/column_cache.hpp"

#include <string_view>

#include "cascade/engine/fatal.hpp"

namespace qw::cascade::eval {

std::size_t ColumnCacheKeyHash::operator()(const ColumnCacheKey& k) const noexcept {
  const std::hash<std::string_view> h;
  std::size_t x = h(k.sheet_id);
  // The shifts make the mix depend on order, so swapping sheet_id and detail generally gives
  // another hash.
  x ^= h(k.detail) + 0x9E3779B97F4A7C15ull + (x << 6) + (x >> 2);
  return x ^ static_cast<std::size_t>(k.kind);
}

const ColumnEntry& ColumnCache::get_or_compute(ColumnCacheMode mode, const ColumnCacheKey& key,
                                               const std::function<ColumnEntry()>& compute) {
  if (mode == ColumnCacheMode::Local) {
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    ColumnEntry fresh = compute();
    return map_.try_emplace(key, std::move(fresh)).first->second;
  }
  if (mode != ColumnCacheMode::Shared) engine::fatal("ColumnCache used with mode None");
  {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
  }
  // No lock is held here, so compute may itself use this cache without deadlocking on the
  // non-recursive mutex.
  ColumnEntry fresh = compute();
  std::lock_guard lock(mu_);
  // try_emplace keeps an entry another thread inserted meanwhile.
  return map_.try_emplace(key, std::move(fresh)).first->second;
}

std::size_t ColumnCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void ColumnCache::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

void ColumnCache::refresh(const std::function<std::optional<ColumnEntry>(const ColumnCacheKey&)>& fresh) {
  // fresh runs under this lock, so it must not call a locking method of the same cache.
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : map_) {
    if (auto e = fresh(key)) entry = std::move(*e);
  }
}

void ColumnCache::erase(const ColumnCacheKey& key) {
  std::lock_guard lock(mu_);
  map_.erase(key);
}

const ColumnEntry* ColumnCache::find(const ColumnCacheKey& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace qw::cascade::eval
