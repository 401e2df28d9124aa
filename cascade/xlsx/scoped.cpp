#include "cascade/xlsx/scoped.hpp"

#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "cascade/eval/column_aggregate.hpp"
#include "cascade/eval/scoped_call.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/printer.hpp"

namespace qw::cascade::xlsx {
namespace {

using lang::Expr;

constexpr std::string_view kValueError = "#VALUE!";
constexpr std::string_view kRefError = "#REF!";
// The precedence of "*": from here up a sum of terms needs parentheses.
constexpr std::uint8_t kWrapSumsFrom = 4;

bool is_sum_name(std::string_view name) { return base::ascii_iequals(name, "sum"); }

std::string join_terms(const std::vector<std::string>& terms, std::uint8_t min_prec) {
  if (terms.empty()) return "0";
  std::string out;
  const bool wrap = terms.size() >= 2 && min_prec >= kWrapSumsFrom;
  if (wrap) out += '(';
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += '+';
    out += terms[i];
  }
  if (wrap) out += ')';
  return out;
}

std::string column_aggregate(const Expr::ScopedCall& call, const std::string& col_name, const XlsxFormulaContext& ctx,
                             std::uint8_t min_prec) {
  const auto kind = scoped_aggregate_kind(call.fn_name);
  if (!kind) return std::string(kValueError);
  const lang::ScopeSet scope = lang::ScopeSet::from_filters(call.scope);
  const auto targets = ctx.scope_resolver->resolve(ctx.sheet_id, scope, lang::written_key(col_name));
  if (!targets) return resolver_error_literal(targets.error());
  std::vector<std::string> ranges;
  ranges.reserve(targets->size());
  for (const engine::ScopedColumn& t : *targets) {
    const lang::LayoutView* layout = ctx.layouts->find(t.sheet_id);
    if (layout == nullptr) continue;
    const auto pos = layout->column_index(t.column_id);
    if (!pos) continue;
    std::string range = quote_sheet_name(t.sheet_id, *ctx.sheet_names) + "!";
    append_data_rows(range, column_letters(std::uint64_t{*pos} + 1), layout->row_count());
    ranges.push_back(std::move(range));
  }
  return join_column_aggregates(*kind, ranges, min_prec);
}

// A column the formula named on its own sheet that is gone since: the engine
// answers #REF!, and the label resolved on the other sheets would sum them.
bool names_deleted_home_column(const Expr& arg, const XlsxFormulaContext& ctx) {
  const lang::LayoutView* home = ctx.layouts->find(ctx.sheet_id);
  if (home == nullptr) return false;
  return !lang::visit_preorder(arg, [&](const Expr& x) {
    if (const auto* s = std::get_if<Expr::StructuredRef>(&x.node); s != nullptr && s->col_id) {
      if (!home->column_index(*s->col_id)) return lang::Walk::Stop;
    }
    // A nested scoped call binds its own rows.
    return x.kind() == Expr::Kind::ScopedCall ? lang::Walk::Skip : lang::Walk::Descend;
  });
}

}  // namespace

std::optional<ScopedAggregateKind> scoped_aggregate_kind(std::string_view fn_name) {
  const std::string upper = lang::written_key(fn_name);
  if (upper == "SUM") return ScopedAggregateKind::Sum;
  if (upper == "COUNT") return ScopedAggregateKind::Count;
  if (upper == "MIN") return ScopedAggregateKind::Min;
  if (upper == "MAX") return ScopedAggregateKind::Max;
  return std::nullopt;
}

std::string join_column_aggregates(ScopedAggregateKind kind, std::span<const std::string> ranges,
                                   std::uint8_t min_prec) {
  if (ranges.empty()) return "0";
  if (kind == ScopedAggregateKind::Min || kind == ScopedAggregateKind::Max) {
    std::string out = kind == ScopedAggregateKind::Min ? "MIN(" : "MAX(";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) out += ',';
      out += ranges[i];
    }
    out += ')';
    return out;
  }
  const std::string_view fn = kind == ScopedAggregateKind::Sum ? "SUM(" : "COUNT(";
  std::vector<std::string> terms;
  terms.reserve(ranges.size());
  for (const std::string& r : ranges) terms.push_back(std::string(fn) + r + ")");
  return join_terms(terms, min_prec);
}

std::string resolver_error_literal(const engine::ScopeResolveError& e) {
  return std::string(eval::scope_error_value(e).as_error().display());
}

std::optional<lang::Expr> rewrite_kernel_for_sheet(const lang::Expr& kernel, std::string_view sheet_id,
                                                   const lang::NameMap& columns, const XlsxFormulaContext& ctx) {
  const lang::LayoutView* layout = ctx.layouts->find(sheet_id);
  Expr out = kernel;
  // A work list, not recursion: kernels may be long operator chains. Only
  // leaves are replaced, which the walk allows.
  const bool complete = lang::visit_preorder(out, [&](Expr& e) {
    const auto* s = std::get_if<Expr::StructuredRef>(&e.node);
    if (s == nullptr) return lang::Walk::Descend;
    const auto col = columns.find(s->col_name);
    if (col == columns.end() || layout == nullptr || !layout->column_index(col->second)) return lang::Walk::Stop;
    lang::CrossSheetRefData data;
    data.sheet_id = std::string(sheet_id);
    // The sheet's first and last rows, bound: a position the sheet covers,
    // kept unbound, would read as a place it has grown over.
    const std::uint32_t rows = layout->row_count();
    const auto row_at = [&](std::uint32_t position) {
      return rows > 0 ? lang::RowBinding::bound(layout->row_id(position - 1)) : lang::RowBinding::unbound(position);
    };
    lang::CrossRef first{row_at(1), lang::ColBinding::bound(col->second), true, true};
    lang::CrossRef last{rows > 0 ? row_at(rows) : lang::RowBinding::unbound(0), lang::ColBinding::bound(col->second),
                        true, true};
    data.target.v = lang::CrossTarget::Range{std::move(first), std::move(last)};
    e = Expr(Expr::CrossSheetRef{lang::Box<lang::CrossSheetRefData>(std::move(data))});
    return lang::Walk::Skip;
  });
  if (!complete) return std::nullopt;
  return out;
}

std::string translate_scoped_kernel(const Expr::ScopedCall& call, const lang::Expr& arg, const XlsxFormulaContext& ctx,
                                    std::uint8_t min_prec, XlsxNames names) {
  const std::string& tested = call.display_fn.empty() ? call.fn_name : call.display_fn;
  if (!is_sum_name(tested) && !is_sum_name(call.fn_name)) return std::string(kValueError);
  const lang::ScopeSet scope = lang::ScopeSet::from_filters(call.scope);
  std::vector<std::string> labels;
  eval::collect_structured_refs(arg, labels);
  const auto rows = engine::resolve_kernel_rows(ctx.scope_resolver, ctx.sheet_id, scope, labels);
  if (!rows) return resolver_error_literal(rows.error());
  std::vector<std::string> terms;
  for (const engine::KernelRow& row : *rows) {
    const lang::LayoutView* layout = ctx.layouts->find(row.sheet_id);
    if (layout == nullptr || layout->row_count() == 0) continue;
    const auto rewritten = rewrite_kernel_for_sheet(arg, row.sheet_id, row.columns, ctx);
    if (!rewritten) continue;
    std::string term = "SUMPRODUCT(";
    append_translated(term, *rewritten, ctx, 0, names);
    term += ')';
    terms.push_back(std::move(term));
  }
  return join_terms(terms, min_prec);
}

std::string translate_scoped_fallback(const Expr::ScopedCall& call, std::span<const lang::Expr> args,
                                      const XlsxFormulaContext& ctx, XlsxNames names) {
  std::string out = call.display_fn.empty() ? call.fn_name : call.display_fn;
  out += lang::scope_text(call.scope);
  out += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    append_translated(out, args[i], ctx, 0, names);
  }
  out += ')';
  return out;
}

std::string translate_scoped_call(const Expr::ScopedCall& call, const XlsxFormulaContext& ctx, std::uint8_t min_prec,
                                  XlsxNames names) {
  if (ctx.scope_resolver == nullptr || call.args.size() != 1) {
    return translate_scoped_fallback(call, call.args, ctx, names);
  }
  const Expr& arg = call.args.front();
  if (names_deleted_home_column(arg, ctx)) return std::string(kRefError);
  const lang::AggregateArg cls = lang::aggregate_column_arg(arg);
  if (const auto* column = std::get_if<lang::AggregateArg::Column>(&cls.v)) {
    return column_aggregate(call, column->col_name, ctx, min_prec);
  }
  if (std::holds_alternative<lang::AggregateArg::Refused>(cls.v)) return std::string(kValueError);
  if (std::holds_alternative<lang::AggregateArg::Kernel>(cls.v)) {
    return translate_scoped_kernel(call, arg, ctx, min_prec, names);
  }
  return translate_scoped_fallback(call, std::span<const Expr>(&arg, 1), ctx, names);
}

}  // namespace qw::cascade::xlsx
