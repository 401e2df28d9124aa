// The fast roads of scoped SUM, MIN, MAX, AVERAGE and COUNT with one argument:
// a whole column (SUM.project([:Qty])) or a kernel (SUM.project([:Qty]*[:Price])).
// Both fold numbers kept in the solve's column cache instead of building
// ranges of cell values: a scoped column is scanned, and a kernel computed,
// once per sheet per solve, however many cells hold the same call. Kernels
// are cached under their rewritten JSON text, so differently written but
// equal kernels share entries.
//
// A kernel of + - * / over purely numeric columns and number literals is
// computed lane by lane on plain lists of doubles when the context carries
// kernel counters (the solver leaves them out under QW_KERNEL_LANES_OFF);
// anything else on a sheet (a text or boolean cell, a division by zero,
// another node kind) falls back to the evaluator on that sheet. The counters
// record each road taken.
//
// A context with kernel notes has every kernel entry it adds noted with its
// kernel and row, so that the solver can compute the entry again (the cells
// it read were not final: a reference cycle was open).
//
// Both roads answer none for what they do not handle (no cache, another
// function or argument shape, a failed resolution, a COUNT over an error);
// the generic scoped-call road then decides. Results equal the generic road's.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cascade/engine/scope_resolver.hpp"
#include "cascade/eval/column_cache.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

std::optional<CellValue> try_scoped_aggregate(std::string_view fn_name, const lang::ScopeSet& scope,
                                              std::span<const lang::Expr> args, const Context& ctx);

std::optional<CellValue> try_scoped_kernel_aggregate(std::string_view fn_name, const lang::ScopeSet& scope,
                                                     std::span<const lang::Expr> args, const Context& ctx);

// The numbers of a rewritten kernel on one sheet: lane by lane when allowed
// and possible, else through the evaluator (first error cell ends the walk).
[[nodiscard]] std::expected<NumericColumn, FormulaError> kernel_column(const lang::Expr& kernel,
                                                                       const engine::KernelRow& row,
                                                                       const Context& ctx);

// A kernel computed on lists of doubles: one number per row (Lanes), a
// constant (Scalar), or not computable this way (Unsupported).
struct LaneValue {
  enum class Kind : std::uint8_t { Lanes, Scalar, Unsupported };
  Kind kind = Kind::Unsupported;
  std::vector<double> lanes;
  double scalar = 0.0;
};

// Precondition: ctx.usable_column_cache() is not null (columns are read
// through it).
LaneValue kernel_lanes(const lang::Expr& e, const engine::KernelRow& row, const Context& ctx);

}  // namespace qw::cascade::eval
