// Scan routing: turns one pre-walk round's scan candidates into slabs, on the
// driver's connection or, for large work, on parallel read-only siblings
// guarded by the data generation, and applies them to the solve: the slab is
// stored for its column, its formula cells are queued for the pre-walk and
// prefetched, and the scan counters grow.
#pragma once

#include <vector>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/scan.hpp"

namespace qw::cascade::solver {

// On success every candidate has a slab in ctx.slabs and every formula cell
// of those slabs is in ctx.prefetch and queued (closure + remaining). A
// database error leaves the context as it was.
[[nodiscard]] base::sql::Result<void> route_column_scans(SolveContext& ctx, const std::vector<ScanCandidate>& candidates,
                                                         CellIdSet& closure, KeyQueue& remaining);

}  // namespace qw::cascade::solver
