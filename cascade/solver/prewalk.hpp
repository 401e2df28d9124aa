// The prefetch pre-walk: before any cell is computed, follows the targets'
// formulas and everything they read, round by round, and reads the stored
// cells they need in bulk (batched reads by key, whole columns cell by cell
// or scanned into slabs), loading layouts and column kinds on the way.
#pragma once

#include <span>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/request.hpp"

namespace qw::cascade::solver {

// Success also covers a cancelled solve and the round cap; an error is the
// first database failure met, and the solve then reads what is missing cell
// by cell.
[[nodiscard]] base::sql::Result<void> prefetch_prewalk(SolveContext& ctx, std::span<const CellTarget> targets);

}  // namespace qw::cascade::solver
