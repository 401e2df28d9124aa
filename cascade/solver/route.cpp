#include "cascade/solver/route.hpp"

#include <chrono>

namespace qw::cascade::solver {

namespace {

void apply_slab(SolveContext& ctx, ColumnSlab slab, std::uint32_t slot, CellIdSet& closure, KeyQueue& remaining) {
  ++ctx.columns_scanned;
  ctx.rows_scanned += slab.kinds.size() + slab.exception_positions.size();
  ctx.scan_exceptions += slab.exception_positions.size();
  for (const SlabException& e : slab.exceptions) {
    if (closure.insert(e.id).second) remaining.push_back(e.id);
    ctx.prefetch.try_emplace(e.id, StoredCell{e.raw, e.ast_blob});
  }
  ctx.slabs.insert_or_assign(slot, std::move(slab));
  ctx.visited_columns.insert(slot);
}

}  // namespace

base::sql::Result<void> route_column_scans(SolveContext& ctx, const std::vector<ScanCandidate>& candidates,
                                           CellIdSet& closure, KeyQueue& remaining) {
  const auto start = std::chrono::steady_clock::now();
  auto scanned = scan_columns_serial(*ctx.connection, ctx.cancel.get(), candidates);
  if (!scanned) return std::unexpected(scanned.error());
  ctx.scan_wall_ns += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  for (auto& [slab, slot] : *scanned) apply_slab(ctx, std::move(slab), slot, closure, remaining);
  return {};
}

}  // namespace qw::cascade::solver
