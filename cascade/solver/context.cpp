/*
 * Implements the out-of-line parts of a solve's shared state: setting it up, asking for scoped
 * columns, hashing rectangles, sharing formula trees and taking the final counter snapshot. Tree
 * lookups take a shared lock and insertions an exclusive one over three indexes guarded by the
 * same mutex. A lookup that misses returns null, and the caller is expected to build the tree and
 * insert it under the matching key.
 */
#include "cascade/solver/context.hpp"

#include <fmt/core.h>

#include "base/debug_text.hpp"

namespace qw::cascade::solver {

std::size_t RangeKeyHash::operator()(const RangeKey& k) const noexcept {
  std::uint64_t h = k.sheet_slot;
  // Multiplying after each xor makes field order count, so rows 1 to 2 and columns 3 to 4 hash
  // apart from the swapped rectangle in practice. Products carry only upwards, hence the final
  // shift that folds high bits into the low ones.
  for (std::uint32_t v : {k.row_lo, k.row_hi, k.col_lo, k.col_hi}) h = (h ^ v) * 0x100000001B3ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

const lang::LayoutView* LayoutsLookup::find(std::string_view sheet_id) const {
  auto it = layouts_->find(sheet_id);
  return it == layouts_->end() ? nullptr : it->second.get();
}


SolveContext::SolveContext(std::uint32_t id, base::sql::Connection& conn) : call_id(id), connection(&conn) {
  // A file that cannot be read leaves the map empty; the loads report the failure.
  if (auto names = engine::read_sheet_ids(conn)) sheet_names = std::move(*names);
}

SolveContext::SolveContext(std::uint32_t id, base::sql::Connection& conn, std::shared_ptr<std::atomic<bool>> flag)
    : SolveContext(id, conn) {
  // Set in the body because a delegating constructor cannot initialise members as well. A null
  // flag means the solve is never cancelled.
  cancel = std::move(flag);
}

std::optional<std::vector<engine::ScopedColumn>> SolveContext::provide_scope(std::string_view sheet_id,
                                                                           const lang::ScopeSet& scope,
                                                                           std::string_view name) {
  if (!scope_provider) return std::nullopt;
  auto answer = scope_provider->resolve(sheet_id, scope, name);
  // A failure is kept too, so that the scoped call shows it instead of
  // reading the scope as empty.
  scope_cache.insert_or_assign(engine::ScopeKey::make(sheet_id, scope, name), answer);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

SolveDiagnostics SolveContext::diagnostics() const {
  SolveDiagnostics d;
  d.solver_total = solver_total;
  d.solver_prewalk = solver_prewalk;
  // The size at the time of the call, not a running count.
  d.closure_cells = prefetch.size();
  d.columns_scanned = columns_scanned;
  d.rows_scanned = rows_scanned;
  d.scan_exceptions = scan_exceptions;
  d.scan_rehydrations = scan_rehydrations;
  d.scan_wall_ns = scan_wall_ns;
  d.parallel_scans_applied = parallel_scans_applied;
  d.coherence_guard_fires = coherence_guard_fires;
  d.scan_shards = scan_shards;
  d.covered_read_shards = covered_read_shards;
  d.row_block_cells = row_block_cells;
  d.kernel_lanewise = kernel_counters.lane_evaluations.load(std::memory_order_relaxed);
  d.kernel_array_fallback = kernel_counters.array_fallbacks.load(std::memory_order_relaxed);
  d.per_cell_sql_fallbacks = serial.per_cell_sql_reads;
  return d;
}

FormulaTrees::Tree FormulaTrees::find_blob(std::string_view bytes) const {
  std::shared_lock lock(mutex_);
  auto it = by_blob_.find(bytes);
  return it == by_blob_.end() ? nullptr : it->second;
}

void FormulaTrees::insert_blob(std::string_view bytes, Tree tree) {
  std::unique_lock lock(mutex_);
  // Two threads may miss and decode the same bytes; the first entry stays and the later tree is
  // not stored.
  by_blob_.try_emplace(std::string(bytes), std::move(tree));
}

FormulaTrees::Tree FormulaTrees::find_copy(const SharedBlob& blob) const {
  if (!blob.copy()) return nullptr;
  std::shared_lock lock(mutex_);
  auto it = by_copy_.find(blob.copy().get());
  return it == by_copy_.end() ? nullptr : it->second.second;
}

void FormulaTrees::insert_copy(const SharedBlob& blob, Tree tree) {
  if (!blob.copy()) return;
  std::unique_lock lock(mutex_);
  // The entry owns the copy whose address is its key.
  by_copy_.try_emplace(blob.copy().get(), blob.copy(), std::move(tree));
}

std::string FormulaTrees::raw_key(std::string_view sheet_id, std::string_view raw) {
  std::string key;
  key.reserve(sheet_id.size() + 1 + raw.size());
  // The separator keeps sheet "a" with raw "bc" apart from sheet "ab" with raw "c".
  key.append(sheet_id).push_back('\0');
  key.append(raw);
  return key;
}

FormulaTrees::Tree FormulaTrees::find_raw(std::string_view sheet_id, std::string_view raw) const {
  // Built before locking, so the allocation does not lengthen the time the lock is held.
  const std::string key = raw_key(sheet_id, raw);
  std::shared_lock lock(mutex_);
  auto it = by_raw_.find(key);
  return it == by_raw_.end() ? nullptr : it->second;
}

void FormulaTrees::insert_raw(std::string_view sheet_id, std::string_view raw, Tree tree) {
  std::string key = raw_key(sheet_id, raw);
  std::unique_lock lock(mutex_);
  by_raw_.try_emplace(std::move(key), std::move(tree));
}

std::string sql_error_debug(const base::sql::Error& e) {
  return fmt::format("SqlError {{ code: {}, message: {} }}", e.code, base::debug_quote(e.message));
}

}  // namespace qw::cascade::solver
