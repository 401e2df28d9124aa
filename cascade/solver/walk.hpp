// The dependency walk: before a formula is evaluated, every cell it can read
// is computed into the thread's memo: single references, ranges, whole
// columns, cells and columns of other sheets, the key and value columns of
// lookup sheets read through dot calls, and the columns a scoped call reaches
// (as far as the scoped-lookup cache knows them).
//
// Guarantees:
// - The first error result of a computation ends the walk and is returned
//   unchanged; cells computed before it stay memoised.
// - Names and ids that do not resolve are not errors: nothing is computed for
//   them and the evaluator decides what they read as.
// - A column or range is recorded in the thread's done set only after all its
//   cells computed; later references to it cost one set lookup.
#pragma once

#include <expected>
#include <string_view>

#include "cascade/lang/expr.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

using WalkResult = std::expected<void, FormulaError>;

[[nodiscard]] WalkResult walk_dependencies(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                                           std::string_view sheet_id, std::string_view row_id,
                                           const lang::Expr& expr);

// Every cell of the rectangle between two corners of `sheet_id`, row by row.
[[nodiscard]] WalkResult walk_range(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                                    std::string_view sheet_id, const lang::RefPart& start, const lang::RefPart& end);

// Every cell of one column (only the formula cells when it has a slab).
[[nodiscard]] WalkResult compute_column(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                                        std::string_view sheet_id, std::string_view col_id);

// The lookup columns of every dot call inside `expr` (through unary, binary,
// call and dot-call nodes only).
[[nodiscard]] WalkResult walk_lookup_calls(SolveContext& ctx, const CellReadConnection& conn, ComputeState& state,
                                           const lang::Expr& expr);

}  // namespace qw::cascade::solver
