// Scoped calls: a built-in function applied to columns gathered from several
// sheets at once. SUM.project([:Qty]) adds the Qty column of every sheet in
// scope; SUM.live([:Qty]*[:Price]) adds, over every live sheet that has both
// columns, the row-by-row products (a kernel: a per-row expression evaluated
// once per sheet over whole columns).
//
// Which sheets a scope covers comes from the context's scope cache (filled by
// the solver before evaluation) or, without one, from its scope resolver. A
// resolution that failed shows as its error value (#NAME? or #VALUE!), never as
// an empty column. Kernel rows come in ascending sheet-id order; plain scoped
// columns keep the resolver's order.
//
// The fast roads for SUM/MIN/MAX/AVERAGE/COUNT (scoped_aggregate.hpp) are
// tried first; everything else is evaluated generically here.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "cascade/engine/scope_resolver.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

CellValue evaluate_scoped_call(std::string_view fn_name, const lang::ScopeSet& scope,
                               std::span<const lang::Expr> args, const Context& ctx);

// The pairs for one label: from the scope cache when the context has one (an
// uncached key gives none), else from the resolver, else none.
[[nodiscard]] engine::ScopeResolution resolve_scoped_column(const Context& ctx, const lang::ScopeSet& scope,
                                                            std::string_view label);

// The sheets a kernel over `labels` runs on: from the scope cache when the
// context has one, else from its resolver, else none.
[[nodiscard]] std::expected<std::vector<engine::KernelRow>, engine::ScopeResolveError> kernel_rows_for(
    const Context& ctx, const lang::ScopeSet& scope, std::span<const std::string> labels);

// A copy of `e` in which every structured reference names its column by label
// only (whole column, no column id), so a kernel reads the same columns on
// every sheet and equal kernels write equal JSON.
lang::Expr to_kernel(const lang::Expr& e);

// Evaluates a kernel on one sheet: structured references read that sheet's
// whole columns, so arithmetic between them is element-wise.
EvalValue evaluate_in_kernel_row(const lang::Expr& kernel, const engine::KernelRow& row, const Context& ctx);

// #NAME? "Unknown field '…'" for an unknown field; #VALUE! with the error's
// text otherwise.
CellValue scope_error_value(const engine::ScopeResolveError& e);

}  // namespace qw::cascade::eval
