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
//   cells computed; later references to it cost one set lookup (while a
//   reference cycle may be open, a look at its open cells too: what reads
//   them joins them, CycleParts::read_open).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "cascade/lang/expr.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

using WalkResult = std::expected<void, FormulaError>;

// How a reference resolves against a solve's frozen layouts; shared by the
// pre-walk, which reads ahead, and this walk, which computes.

// The column a structured reference names on `sheet_id`: its stored id when
// the frozen layout holds it, else its label in the sheet's label index. A
// view of the reference's own id or of the label index, which a solve only
// adds to: no string is built per reference.
std::optional<std::string_view> structured_ref_column(const SolveContext& ctx, std::string_view sheet_id,
                                                 const lang::Expr::StructuredRef& ref);

// The rectangle between two corners of `sheet_id` (either order, positions
// in the frozen layout); none when a corner is unbound or not in the layout.
// The column positions `e` reads in its own row of `bs`, added to `out` in the
// order the walk meets them; false when it reads anything else (other rows,
// ranges, whole columns, other sheets, lookups, scopes). With `pure_calls`,
// a call of a built-in that is not a pure function of its arguments (one
// that folds ranges, looks up, or reads the clock) is something else too.
bool own_row_columns(const SolveContext& ctx, const engine::BoundSheet& bs, const lang::Expr& e,
                     std::vector<std::uint32_t>& out, bool pure_calls);

std::optional<RangeKey> range_rectangle(const SolveContext& ctx, std::string_view sheet_id, const lang::RefPart& start,
                                        const lang::RefPart& end);

// A cross-sheet range's corners in the form of a home range's.
std::pair<lang::RefPart, lang::RefPart> range_corners(const lang::CrossTarget::Range& range);

// The lookup sheet's id, key column and the named column, when the sheet has it.
struct DotCallTarget {
  std::string sheet_id;
  std::string key_col_id;
  std::string col_id;
  bool operator==(const DotCallTarget&) const = default;
};
std::optional<DotCallTarget> resolve_dot_call_target(std::string_view col_name, const engine::PromotedSheet& sheet);

// What a dot call looks up, by the promoted sheets loaded so far (none
// before they are loaded).
std::optional<DotCallTarget> dot_call_target(const SolveContext& ctx, const lang::Expr::DotCall& call);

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
