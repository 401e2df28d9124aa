/*
 * Gathers the numbers of all sheets in a scope into one list of doubles and folds that list at the
 * end. Both entry points pass gate, check the shape of the argument, resolve the sheets and then
 * read one cache entry per sheet through append_entry. When a kernel entry has to be computed,
 * kernel_column tries the recursive walk of lanes_at and otherwise classifies what the evaluator
 * returns. The cache, counters and notes belong to the Context and are shared between calls.
 */
#include "cascade/eval/scoped_aggregate.hpp"

#include <string>
#include <utility>

#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/eval/scoped_call.hpp"
#include "cascade/lang/builtins.hpp"

namespace qw::cascade::eval {
namespace {

using lang::BinaryOp;
using lang::Expr;

LaneValue unsupported() { return LaneValue{}; }
LaneValue lane_scalar(double d) { return LaneValue{LaneValue::Kind::Scalar, {}, d}; }
LaneValue lanes(std::vector<double> v) { return LaneValue{LaneValue::Kind::Lanes, std::move(v), 0.0}; }

double apply(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Add:
      return a + b;
    case BinaryOp::Sub:
      return a - b;
    case BinaryOp::Mul:
      return a * b;
    // Only Div gets here, because lanes_at admits just the four operators. combine has already
    // refused zero divisors.
    default:
      return a / b;
  }
}

// Only a divisor comparing equal to zero is refused; a NaN divisor is not.
bool any_zero(const std::vector<double>& v) {
  for (double d : v) {
    if (d == 0.0) return true;
  }
  return false;
}

// Neither operand may be Unsupported; lanes_at returns before calling in that case. The operands
// are taken by value, and a list operand's storage is reused for the result.
LaneValue combine(BinaryOp op, LaneValue lhs, LaneValue rhs) {
  const bool div = op == BinaryOp::Div;
  using K = LaneValue::Kind;
  if (lhs.kind == K::Scalar && rhs.kind == K::Scalar) {
    // Plain division would give an infinity or NaN here. Refusing leaves it to the evaluator to
    // produce the #DIV/0! error.
    if (div && rhs.scalar == 0.0) return unsupported();
    return lane_scalar(apply(op, lhs.scalar, rhs.scalar));
  }
  if (lhs.kind == K::Scalar) {
    // One zero refuses the whole list, since a list of doubles has no way to hold an error in a
    // single position.
    if (div && any_zero(rhs.lanes)) return unsupported();
    for (double& r : rhs.lanes) r = apply(op, lhs.scalar, r);
    return rhs;
  }
  if (rhs.kind == K::Scalar) {
    if (div && rhs.scalar == 0.0) return unsupported();
    for (double& l : lhs.lanes) l = apply(op, l, rhs.scalar);
    return lhs;
  }
  if (lhs.lanes.size() != rhs.lanes.size()) return unsupported();
  if (div && any_zero(rhs.lanes)) return unsupported();
  for (std::size_t i = 0; i < lhs.lanes.size(); ++i) lhs.lanes[i] = apply(op, lhs.lanes[i], rhs.lanes[i]);
  return lhs;
}

LaneValue lanes_at(const Expr& e, const engine::KernelRow& row, const Context& ctx, std::uint32_t depth) {
  // Too deep a tree is not an error here; the evaluator gets the kernel instead.
  if (depth > kMaxEvalDepth) return unsupported();
  switch (e.kind()) {
    case Expr::Kind::Number:
      return lane_scalar(std::get<Expr::Number>(e.node).value);
    case Expr::Kind::StructuredRef: {
      const auto& s = std::get<Expr::StructuredRef>(e.node);
      // Kernels arrive rewritten by to_kernel, which clears both marks. A reference that still has
      // one is not a plain column looked up by label.
      if (s.this_row || s.col_id) return unsupported();
      auto it = row.columns.find(s.col_name);
      if (it == row.columns.end()) return unsupported();
      const ColumnEntry& entry = cached_column(ctx, row.sheet_id, it->second);
      const auto* column = std::get_if<NumericColumn>(&entry);
      // An error entry has no numbers to offer. Booleans are refused because arithmetic would
      // count them as 1 or 0, while the cached list leaves them out.
      if (column == nullptr || column->booleans != 0) return unsupported();
      // Every row must hold a number, else positions would not line up.
      const std::uint32_t rows = layout_of_sheet(ctx.layouts, row.sheet_id).row_count();
      // With a blank in the second of three rows the list would hold two numbers, and the third
      // row's number would be paired with the second row of another column.
      if (static_cast<std::uint32_t>(column->numbers.size()) != rows) return unsupported();
      // The list is copied out of the cache on purpose: combine overwrites its operands in place
      // and would otherwise corrupt the entry for later readers.
      return lanes(column->numbers);
    }
    case Expr::Kind::Binary: {
      const auto& b = std::get<Expr::Binary>(e.node);
      if (b.op != BinaryOp::Add && b.op != BinaryOp::Sub && b.op != BinaryOp::Mul && b.op != BinaryOp::Div) {
        return unsupported();
      }
      LaneValue lhs = lanes_at(*b.lhs, row, ctx, depth + 1);
      if (lhs.kind == LaneValue::Kind::Unsupported) return lhs;
      LaneValue rhs = lanes_at(*b.rhs, row, ctx, depth + 1);
      if (rhs.kind == LaneValue::Kind::Unsupported) return rhs;
      return combine(b.op, std::move(lhs), std::move(rhs));
    }
    default:
      return unsupported();
  }
}

// Numbers of an evaluated kernel, classified like a column scan.
std::expected<NumericColumn, FormulaError> classify(const EvalValue& v) {
  NumericColumn out;
  auto take = [&out](const CellValue& c) -> std::optional<FormulaError> {
    switch (c.kind()) {
      case CellValue::Kind::Number:
        out.numbers.push_back(c.as_number());
        break;
      case CellValue::Kind::Bool:
        ++out.booleans;
        ++out.non_numeric;
        break;
      case CellValue::Kind::Text:
      case CellValue::Kind::Empty:
        ++out.non_numeric;
        break;
      case CellValue::Kind::Error:
        return c.as_error();
    }
    return std::nullopt;
  };
  if (v.is_scalar()) {
    if (auto e = take(v.scalar())) return std::unexpected(std::move(*e));
    return out;
  }
  out.numbers.reserve(v.range().values.size());
  for (const CellValue& c : v.range().values) {
    if (auto e = take(c)) return std::unexpected(std::move(*e));
  }
  return out;
}

// The common first step of both roads.
std::optional<AggregateKind> gate(std::string_view fn_name, std::span<const Expr> args, const Context& ctx) {
  // try_scoped_kernel_aggregate dereferences the cache without another test, so this check has to
  // come first.
  if (ctx.usable_column_cache() == nullptr) return std::nullopt;
  const auto kind = aggregate_kind(fn_name);
  if (!kind || args.size() != 1) return std::nullopt;
  return kind;
}

// Appends an entry's numbers; an error entry ends the fold (none for COUNT).
std::optional<std::optional<CellValue>> append_entry(const ColumnEntry& entry, AggregateKind kind,
                                                     std::vector<double>& all) {
  if (const auto* column = std::get_if<NumericColumn>(&entry)) {
    all.insert(all.end(), column->numbers.begin(), column->numbers.end());
    return std::nullopt;
  }
  // The outer optional says stop, the inner one is the answer to return. A plain nullopt here
  // would mean "carry on"; this engaged but empty value makes the caller decline.
  if (kind == AggregateKind::Count) return std::optional<CellValue>();
  return std::optional<CellValue>(CellValue::error(std::get<FormulaError>(entry)));
}

}  // namespace

LaneValue kernel_lanes(const Expr& e, const engine::KernelRow& row, const Context& ctx) {
  return lanes_at(e, row, ctx, 0);
}

std::expected<NumericColumn, FormulaError> kernel_column(const Expr& kernel, const engine::KernelRow& row,
                                                         const Context& ctx) {
  // The second test keeps the precondition of kernel_lanes.
  if (ctx.kernel_counters != nullptr && ctx.usable_column_cache() != nullptr) {
    LaneValue lv = kernel_lanes(kernel, row, ctx);
    // A Scalar result is not taken either: a kernel of literals alone goes to the evaluator and is
    // tallied as a fallback.
    if (lv.kind == LaneValue::Kind::Lanes) {
      ctx.kernel_counters->lane_evaluations.fetch_add(1, std::memory_order_relaxed);
      NumericColumn out;
      out.numbers = std::move(lv.lanes);
      return out;
    }
    ctx.kernel_counters->array_fallbacks.fetch_add(1, std::memory_order_relaxed);
  }
  return classify(evaluate_in_kernel_row(kernel, row, ctx));
}

std::optional<CellValue> try_scoped_aggregate(std::string_view fn_name, const lang::ScopeSet& scope,
                                              std::span<const Expr> args, const Context& ctx) {
  const auto kind = gate(fn_name, args, ctx);
  if (!kind) return std::nullopt;
  const lang::AggregateArg cls = lang::aggregate_column_arg(args[0]);
  const auto* column = std::get_if<lang::AggregateArg::Column>(&cls.v);
  if (column == nullptr) return std::nullopt;
  // With neither source, resolve_scoped_column answers an empty list, which could not be told from
  // a scope without matching columns.
  if (ctx.scope_cache == nullptr && ctx.scope_resolver == nullptr) return std::nullopt;
  auto pairs = resolve_scoped_column(ctx, scope, column->col_name);
  if (!pairs) return std::nullopt;  // the generic road shows the error

  std::vector<double> all;
  for (const engine::ScopedColumn& p : *pairs) {
    if (auto stop = append_entry(cached_column(ctx, p.sheet_id, p.column_id), *kind, all)) return *stop;
  }
  // Folding once over the joined list gives each number the same weight: sheets holding {1,2,3}
  // and {10} average 4, not the 6 that averaging per sheet would give.
  return fold_aggregate(*kind, all);
}

std::optional<CellValue> try_scoped_kernel_aggregate(std::string_view fn_name, const lang::ScopeSet& scope,
                                                     std::span<const Expr> args, const Context& ctx) {
  const auto kind = gate(fn_name, args, ctx);
  if (!kind) return std::nullopt;
  const lang::AggregateArg cls = lang::aggregate_column_arg(args[0]);
  if (!std::holds_alternative<lang::AggregateArg::Kernel>(cls.v)) return std::nullopt;
  std::vector<std::string> labels;
  collect_structured_refs(args[0], labels);
  auto rows = kernel_rows_for(ctx, scope, labels);
  if (!rows) return std::nullopt;  // the generic road shows the error

  // Rewriting and serialising once before the loop is enough, because the text is the same for
  // each sheet and only the sheet id in the key differs.
  const Expr kernel = to_kernel(args[0]);
  const std::string kernel_text = lang::expr_to_json(kernel);
  ColumnCache& cache = *ctx.usable_column_cache();
  std::vector<double> all;
  for (const engine::KernelRow& row : *rows) {
    ColumnCacheKey key = ColumnCacheKey::kernel(row.sheet_id, kernel_text);
    const ColumnEntry& entry = cache.get_or_compute(ctx.column_cache_mode, key, [&]() -> ColumnEntry {
      // The note is pushed before the computation, so it is present even when that ends in an
      // error.
      if (ctx.kernel_notes != nullptr) ctx.kernel_notes->push_back(KernelEntryNote{key, kernel, row});
      auto computed = kernel_column(kernel, row, ctx);
      // The error becomes the entry itself, so a failing kernel is cached like a successful one.
      if (!computed) return std::move(computed.error());
      return std::move(*computed);
    });
    if (auto stop = append_entry(entry, *kind, all)) return *stop;
  }
  return fold_aggregate(*kind, all);
}

}  // namespace qw::cascade::eval
