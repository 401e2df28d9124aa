// The expression evaluator: turns one parsed formula (lang::Expr) into a
// value, reading referenced cells through the Context and applying the
// operators, coercions and built-in functions. Every node kind is evaluated:
// calls are offered to the whole-column aggregate road first
// (column_aggregate.hpp); keyed lookups, cross-sheet references and scoped
// calls have their own modules (dot_call, cross_sheet_ref, scoped_call).
//
// Guarantees:
// - Errors are values: every failure is a Scalar error with its exact text.
//   An error on the left of a binary operator wins and the right side is not
//   evaluated; call arguments are all evaluated, left to right (no lazy IF).
// - The evaluator never computes another cell: every cell it reads must
//   already be in the context's view; a missing cell reads as absent.
// - Recursion is bounded: a tree deeper than kMaxEvalDepth evaluates to a
//   #VALUE! error instead of growing the stack further. Parsed trees are far
//   shallower (the parser's own bound), so this only guards trees built in code.
// - Nothing is kept between calls; any number of evaluations may run at once
//   over contexts nobody changes meanwhile.
#pragma once

#include <cstdint>

#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

inline constexpr std::uint32_t kMaxEvalDepth = 1100;

EvalValue evaluate(const lang::Expr& expr, const Context& ctx);

// Whether `value`, the value of call argument `arg`, is the error of a
// reference that names nothing any more (a deleted row, column or sheet, an
// unknown label) rather than a value read through it: a range written as one,
// or a single cell whose row or column has gone. A function that reads ranges
// gives that error whole (call_builtin's `broken_reference`), so a count or a
// lookup never passes over a reference the user's edit removed.
bool is_broken_reference(const lang::Expr& arg, const EvalValue& value, const Context& ctx);

// Whether a single cell of `layout` names a row or a column the layout no
// longer holds. A part kept by position (past the last row or column when the
// formula was written) names nothing to lose, until the sheet grows over that
// position: the formula never read what stands there now, and the position,
// printed, would name it; the other part still may be lost.
bool names_lost_cell(const engine::SheetLayout& layout, const lang::RowBinding& row, const lang::ColBinding& col);

// Number literals, structured references, and + - * / over such operands:
// what the lane-wise kernel path can compute.
bool is_simple_arithmetic(const lang::Expr& expr);

// Ranges above this many cells grow their value list as they read instead of
// reserving it up front.
inline constexpr std::uint64_t kRangeReserveLimit = 100'000;

}  // namespace qw::cascade::eval
