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

// Queues what one formula of (sheet, row) reads. `needs_cells` false: the
// expression is an aggregation's operand that can read a column from a slab.
[[nodiscard]] base::sql::Result<void> prewalk_expr(SolveContext& ctx, std::string_view sheet_id,
                                                   std::string_view row_id, const lang::Expr& expr,
                                                   KeyQueue& remaining, CellIdSet& closure, bool needs_cells);

// Queues the rectangle between two corners (either order); nothing when a
// corner is unbound or outside the frozen layout.
[[nodiscard]] base::sql::Result<void> expand_range_ref(SolveContext& ctx, std::string_view sheet_id,
                                                       const lang::RefPart& start, const lang::RefPart& end,
                                                       KeyQueue& remaining, CellIdSet& closure);

// Marks a whole column for a slab scan or per-cell reads (rehydrating a slab
// a cell-by-cell reader needs), or queues its cells.
[[nodiscard]] base::sql::Result<void> expand_column_ref(SolveContext& ctx, KeyQueue& remaining, CellIdSet& closure,
                                                        std::string_view sheet_id, std::string_view col_id,
                                                        bool needs_cells);

// The lookup columns of the dot calls inside a scoped call's expression argument.
[[nodiscard]] base::sql::Result<void> prewalk_dot_calls(SolveContext& ctx, const lang::Expr& expr,
                                                        KeyQueue& remaining, CellIdSet& closure);

}  // namespace qw::cascade::solver
