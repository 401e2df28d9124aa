/*
 * Evaluates a function call whose arguments are gathered from the sheets of a scope.
 * evaluate_scoped_call first looks for deleted columns, then offers the call to the two cached
 * roads, and builds the arguments for call_builtin only when both decline. The resolving and
 * rewriting helpers are shared with those roads, so both see the same sheets and the same kernels.
 * The prepared scope cache of the Context takes precedence over its live resolver.
 */
#include "cascade/eval/scoped_call.hpp"

#include <optional>
#include <string>
#include <utility>

#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/dispatch.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/eval/scoped_aggregate.hpp"
#include "cascade/lang/builtins.hpp"

namespace qw::cascade::eval {
namespace {

using lang::Expr;

// The result is one column of n rows; an empty list gives a 0 by 0 range.
EvalValue column_range(std::vector<CellValue> values) {
  const auto n = static_cast<std::uint32_t>(values.size());
  return EvalValue::range(std::move(values), n, n == 0 ? 0 : 1);
}

// A column the formula named on its own sheet that is gone since: its text
// shows #REF! there, and gathering the label from the other sheets of the
// scope would answer as if the formula still named it.
bool names_deleted_home_column(std::span<const Expr> args, const Context& ctx) {
  const engine::SheetLayout* home = find_layout(ctx.layouts, ctx.sheet_id);
  if (home == nullptr) return false;
  for (const Expr& arg : args) {
    // The walk reports false when it was stopped, which here means that a missing column was
    // found. References without a column id are passed over, as there is no id to look up.
    const bool whole = lang::visit_preorder(arg, [&](const Expr& x) {
      if (const auto* s = std::get_if<Expr::StructuredRef>(&x.node); s != nullptr && s->col_id) {
        if (!home->contains_column(*s->col_id)) return lang::Walk::Stop;
      }
      // A nested scoped call binds its own rows.
      return x.kind() == Expr::Kind::ScopedCall ? lang::Walk::Skip : lang::Walk::Descend;
    });
    if (!whole) return true;
  }
  return false;
}

}  // namespace

engine::ScopeResolution resolve_scoped_column(const Context& ctx, const lang::ScopeSet& scope,
                                              std::string_view label) {
  if (ctx.scope_cache != nullptr) {
    auto it = ctx.scope_cache->find(engine::ScopeKey::make(ctx.sheet_id, scope, label));
    // A missing key is read as "no columns" and the resolver is not asked, even if one is set. The
    // cache must therefore be filled for each scope and label before formulas are evaluated.
    if (it == ctx.scope_cache->end()) return std::vector<engine::ScopedColumn>{};
    return it->second;
  }
  if (ctx.scope_resolver != nullptr) return ctx.scope_resolver->resolve(ctx.sheet_id, scope, label);
  return std::vector<engine::ScopedColumn>{};
}

std::expected<std::vector<engine::KernelRow>, engine::ScopeResolveError> kernel_rows_for(
    const Context& ctx, const lang::ScopeSet& scope, std::span<const std::string> labels) {
  if (ctx.scope_cache != nullptr) return engine::cached_kernel_rows(labels, *ctx.scope_cache, ctx.sheet_id, scope);
  return engine::resolve_kernel_rows(ctx.scope_resolver, ctx.sheet_id, scope, labels);
}

Expr to_kernel(const Expr& e) {
  // The rewriting works on a copy, so the formula's own tree keeps its ids.
  Expr out = e;
  lang::visit_preorder(out, [](Expr& x) {
    if (x.kind() == Expr::Kind::StructuredRef) {
      auto& s = std::get<Expr::StructuredRef>(x.node);
      // A column id is tied to one sheet, and a this-row mark to the calling cell's row. With both
      // cleared, the label alone can be looked up on each sheet of the scope.
      s.this_row = false;
      s.col_id.reset();
    }
    // A nested scoped call binds its own rows.
    return x.kind() == Expr::Kind::ScopedCall ? lang::Walk::Skip : lang::Walk::Descend;
  });
  return out;
}

EvalValue evaluate_in_kernel_row(const Expr& kernel, const engine::KernelRow& row, const Context& ctx) {
  // The copy leaves the caller's context untouched while still pointing at the same caches and
  // counters. It also points into row.columns, so row must stay alive until evaluate returns.
  Context derived = ctx;
  derived.sheet_id = row.sheet_id;
  derived.column_labels = &row.columns;
  // The calling cell's row means nothing on another sheet, so both the row id and the hint are
  // dropped.
  derived.row_id = std::string_view();
  derived.row_hint.reset();
  return evaluate(kernel, derived);
}

CellValue scope_error_value(const engine::ScopeResolveError& e) {
  if (e.kind == engine::ScopeResolveError::Kind::UnknownField) return CellValue::error(FormulaError::name(e.text()));
  return CellValue::error(FormulaError::value(e.text()));
}

CellValue evaluate_scoped_call(std::string_view fn_name, const lang::ScopeSet& scope, std::span<const Expr> args,
                               const Context& ctx) {
  // This has to precede the cached roads, which look columns up by label and would answer from the
  // remaining sheets.
  if (names_deleted_home_column(args, ctx)) return CellValue::error(FormulaError::ref());
  if (auto v = try_scoped_aggregate(fn_name, scope, args, ctx)) return std::move(*v);
  if (auto v = try_scoped_kernel_aggregate(fn_name, scope, args, ctx)) return std::move(*v);

  Args values;
  values.reserve(args.size());
  std::optional<std::size_t> broken;
  for (const Expr& arg : args) {
    lang::AggregateArg cls = lang::aggregate_column_arg(arg);
    if (auto* column = std::get_if<lang::AggregateArg::Column>(&cls.v)) {
      auto pairs = resolve_scoped_column(ctx, scope, column->col_name);
      // The first scope that fails to resolve ends the call; later arguments are not evaluated.
      if (!pairs) return scope_error_value(pairs.error());
      std::vector<CellValue> cells;
      for (const engine::ScopedColumn& p : *pairs) {
        std::vector<CellValue> part = read_whole_column(ctx, p.sheet_id, p.column_id);
        cells.insert(cells.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
      // The sheets are stacked in resolved order into one argument: columns of 3 and 2 rows become
      // a single range of 5 rows.
      values.push_back(column_range(std::move(cells)));
    } else if (std::holds_alternative<lang::AggregateArg::Kernel>(cls.v)) {
      std::vector<std::string> labels;
      collect_structured_refs(arg, labels);
      auto rows = kernel_rows_for(ctx, scope, labels);
      if (!rows) return scope_error_value(rows.error());
      const Expr kernel = to_kernel(arg);
      std::vector<CellValue> cells;
      for (const engine::KernelRow& row : *rows) {
        EvalValue v = evaluate_in_kernel_row(kernel, row, ctx);
        if (v.is_scalar()) {
          // A kernel that yields a scalar adds one cell for the sheet, not one for each row.
          cells.push_back(std::move(v.scalar()));
        } else {
          auto& r = v.range().values;
          cells.insert(cells.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
        }
      }
      values.push_back(column_range(std::move(cells)));
    } else if (auto* refused = std::get_if<lang::AggregateArg::Refused>(&cls.v)) {
      return CellValue::error(FormulaError::value(refused->message));
    } else {
      values.push_back(evaluate(arg, ctx));
      // Only the first broken reference is remembered, by its position among the arguments. The
      // test reads values.back(), so it must follow the push.
      if (!broken && is_broken_reference(arg, values.back(), ctx)) broken = values.size() - 1;
    }
  }
  return call_builtin(fn_name, std::move(values), &ctx, broken);
}

}  // namespace qw::cascade::eval
