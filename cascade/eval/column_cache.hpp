// The numeric column cache of one solve: what whole-column aggregates and
// scoped kernels computed for a column (or a kernel on a sheet), so that every
// later aggregate of the solve folds the stored numbers instead of scanning
// the column again.
//
// Guarantees:
// - Entries are added, never changed or removed, while evaluations run; a
//   reference to an entry stays valid for the cache's life (refresh, erase
//   and clear run between evaluations).
// - An error that stopped a scan is cached like a numeric result.
// - Shared mode: the cache's mutex is held only for the lookup and for the
//   insert, never for the computation; when two threads compute the same key
//   the first insert wins and both use the entry in the map.
// - Local mode takes no lock: one thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cascade/lang/types.hpp"

namespace qw::cascade::eval {

// Who may use a context's cache: one thread (Local), the solver's worker
// threads behind the mutex (Shared), or nobody (None: no aggregate fast path).
enum class ColumnCacheMode : std::uint8_t { Local = 0, Shared = 1, None = 2 };

// What one scan of a column keeps.
struct NumericColumn {
  std::vector<double> numbers;    // every Number cell, in row order
  std::uint64_t booleans = 0;     // Bool cells
  std::uint64_t non_numeric = 0;  // Text, Bool and Empty cells (Bool counts in both)
  bool operator==(const NumericColumn&) const = default;
};

struct ColumnCacheKey {
  enum class Kind : std::uint8_t { Column, Kernel };
  Kind kind = Kind::Column;
  std::string sheet_id;
  std::string detail;  // the column id, or the JSON text of a rewritten kernel

  static ColumnCacheKey column(std::string sheet_id, std::string column_id) {
    return {Kind::Column, std::move(sheet_id), std::move(column_id)};
  }
  static ColumnCacheKey kernel(std::string sheet_id, std::string kernel_text) {
    return {Kind::Kernel, std::move(sheet_id), std::move(kernel_text)};
  }
  bool operator==(const ColumnCacheKey&) const = default;
};

struct ColumnCacheKeyHash {
  std::size_t operator()(const ColumnCacheKey& k) const noexcept;
};

// A scan's result: the numbers, or the error that stopped it.
using ColumnEntry = std::variant<NumericColumn, lang::FormulaError>;

class ColumnCache {
 public:
  ColumnCache() = default;
  ColumnCache(const ColumnCache&) = delete;
  ColumnCache& operator=(const ColumnCache&) = delete;

  // The entry for `key`; on a miss `compute()` runs (outside the lock in
  // Shared mode) and its result is inserted unless another thread got there
  // first. Precondition: mode is Local or Shared.
  const ColumnEntry& get_or_compute(ColumnCacheMode mode, const ColumnCacheKey& key,
                                    const std::function<ColumnEntry()>& compute);

  // Entries held; takes the lock.
  std::size_t size() const;
  // Drops every entry; takes the lock. Only while no evaluation uses the cache.
  void clear();
  // The entry for `key` or nullptr; takes the lock.
  const ColumnEntry* find(const ColumnCacheKey& key) const;
  // Replaces each entry for which `fresh` gives a new one (the cells it was
  // gathered from have changed). Takes the lock; only while no evaluation
  // uses the cache.
  void refresh(const std::function<std::optional<ColumnEntry>(const ColumnCacheKey&)>& fresh);
  // Drops the entry for `key`, if any. Takes the lock; only while no
  // evaluation uses the cache.
  void erase(const ColumnCacheKey& key);

 private:
  mutable std::mutex mu_;
  std::unordered_map<ColumnCacheKey, ColumnEntry, ColumnCacheKeyHash> map_;
};

}  // namespace qw::cascade::eval
