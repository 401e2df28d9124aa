// The prefetch pre-walk: before any cell is computed, follows the targets'
// formulas and everything they read, round by round, and reads the stored
// cells they need in bulk (batched reads by key, whole columns cell by cell
// or scanned into slabs), loading layouts and column kinds on the way.
//
// Guarantees:
// - Every cell is queued at most once per call and every rectangle or whole
//   column is expanded at most once per solve, so the work is proportional to
//   what the formulas read.
// - It only reads. A database error ends it with that error; whatever was
//   prefetched stays, and the computation reads the rest cell by cell.
// - Success also covers a cancelled solve and the round cap (logged as an
//   error line): both only leave more to read later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/lang/expr.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/request.hpp"
#include "cascade/solver/walk.hpp"  // resolve_dot_call_target

namespace qw::cascade::solver {

inline constexpr std::uint32_t kPrefetchMaxRounds = 1024;
inline constexpr std::size_t kPrefetchBatchSize = 500;

[[nodiscard]] base::sql::Result<void> prefetch_prewalk(SolveContext& ctx, std::span<const CellTarget> targets);

}  // namespace qw::cascade::solver
