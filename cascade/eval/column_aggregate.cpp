/*
 * Answers SUM, MIN, MAX, AVERAGE and COUNT over one whole column from a cached list of its
 * numbers. try_column_aggregate matches the function name and resolves the single argument to a
 * sheet and column, cached_column scans on a miss through collect_numeric_column, and
 * fold_aggregate reduces the list. The scan tries the slab, then the memo cells of the column's
 * slot, and without a slot reads cell by cell through the context. An empty optional from
 * try_column_aggregate hands the call back undecided; it is not an error.
 */
#include "cascade/eval/column_aggregate.hpp"

#include <algorithm>
#include <utility>

#include "cascade/eval/fold_kernel.hpp"

namespace qw::cascade::eval {
namespace {

using lang::Expr;

// Adds one value to the scan; false (with the error stored) on an error cell.
bool take(const CellValue& v, NumericColumn& out, std::optional<FormulaError>& error) {
  switch (v.kind()) {
    case CellValue::Kind::Number:
      out.numbers.push_back(v.as_number());
      return true;
    case CellValue::Kind::Bool:
      ++out.booleans;
      ++out.non_numeric;
      return true;
    case CellValue::Kind::Text:
    case CellValue::Kind::Empty:
      ++out.non_numeric;
      return true;
    case CellValue::Kind::Error:
      // The caller must stop at the first false, otherwise a later error would overwrite this one.
      error = v.as_error();
      return false;
  }
  return true;
}

struct ColumnTarget {
  std::string_view sheet;
  std::string_view col;
};

// The column a single aggregate argument names, when this road can take it.
std::optional<ColumnTarget> column_target(const Expr& arg, const Context& ctx) {
  if (const auto* x = std::get_if<Expr::CrossSheetRef>(&arg.node)) {
    const lang::CrossSheetRefData& data = *x->data;
    const auto* whole = std::get_if<lang::CrossTarget::WholeColumn>(&data.target.v);
    if (whole == nullptr || !whole->col.is_bound()) return std::nullopt;
    // A bound id can name a column the sheet's layout doesn't contain; returning none leaves that
    // case to the ordinary evaluation.
    if (!layout_of_sheet(ctx.layouts, data.sheet_id).contains_column(whole->col.id())) return std::nullopt;
    return ColumnTarget{data.sheet_id, whole->col.id()};
  }
  if (const auto* s = std::get_if<Expr::StructuredRef>(&arg.node)) {
    // A this-row reference means one cell, not the column, so it must not be folded as a whole.
    if (s->this_row) return std::nullopt;
    if (s->col_id) {
      if (!layout_of_sheet(ctx.layouts, ctx.sheet_id).contains_column(*s->col_id)) return std::nullopt;
      return ColumnTarget{ctx.sheet_id, *s->col_id};
    }
    auto it = ctx.column_labels->find(s->col_name);
    if (it == ctx.column_labels->end()) return std::nullopt;
    return ColumnTarget{ctx.sheet_id, it->second};
  }
  return std::nullopt;
}

}  // namespace

std::optional<AggregateKind> aggregate_kind(std::string_view name) {
  if (name == "SUM") return AggregateKind::Sum;
  if (name == "MIN") return AggregateKind::Min;
  if (name == "MAX") return AggregateKind::Max;
  if (name == "AVERAGE") return AggregateKind::Average;
  if (name == "COUNT") return AggregateKind::Count;
  return std::nullopt;
}

void collect_structured_refs(const Expr& e, std::vector<std::string>& names) {
  lang::visit_preorder(e, [&names](const Expr& x) {
    if (x.kind() == Expr::Kind::StructuredRef) {
      const std::string& name = std::get<Expr::StructuredRef>(x.node).col_name;
      // The linear search keeps names unique in first-seen order: Qty, Price, Qty gives Qty,
      // Price.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // A nested scoped call's arguments are its own rows' business.
    return x.kind() == Expr::Kind::ScopedCall ? lang::Walk::Skip : lang::Walk::Descend;
  });
}

std::expected<NumericColumn, FormulaError> collect_numeric_column(std::string_view sheet, std::string_view col,
                                                                  const Context& ctx) {
  NumericColumn out;
  std::optional<FormulaError> error;
  const auto slot = column_slot(ctx.cells, ctx.binder, sheet, col);
  if (slot && ctx.slabs != nullptr) {
    // The slab may decline even when there is a slot; the scan then falls through with out still
    // empty, since nothing has been taken yet.
    if (auto values = ctx.slabs->slab_values(*slot, ctx)) {
      for (const CellValue& v : *values) {
        if (!take(v, out, error)) return std::unexpected(std::move(*error));
      }
      return out;
    }
  }
  const engine::SheetLayout& layout = layout_of_sheet(ctx.layouts, sheet);
  if (slot) {
    const std::uint32_t n = layout.row_count();
    out.numbers.reserve(n);
    // The lambda can only answer false, so the error that take stored is returned after the walk.
    ctx.cells.memo_cells().for_each_in_column(
        *slot, n, [&](std::uint32_t, const CellValue& v) { return take(v, out, error); });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
  for (const std::string& row : layout.rows()) {
    auto v = ctx.read_cell(sheet, row, col);
    // A row with no value is skipped and counted nowhere, unlike an Empty cell, which take adds to
    // non_numeric.
    if (v && !take(*v, out, error)) return std::unexpected(std::move(*error));
  }
  return out;
}

// The empty list is answered without calling the fold kernels. For {2, 4, 9}: SUM is 15, MIN 2,
// MAX 9, AVERAGE 15 / 3 = 5 and COUNT 3.
CellValue fold_aggregate(AggregateKind kind, std::span<const double> numbers) {
  const auto n = numbers.size();
  switch (kind) {
    case AggregateKind::Sum:
      return CellValue::number(n == 0 ? 0.0 : fold_sum(numbers));
    case AggregateKind::Min:
      return CellValue::number(n == 0 ? 0.0 : fold_min(numbers));
    case AggregateKind::Max:
      return CellValue::number(n == 0 ? 0.0 : fold_max(numbers));
    case AggregateKind::Average:
      if (n == 0) return CellValue::error(FormulaError::div_zero());
      return CellValue::number(fold_sum(numbers) / static_cast<double>(n));
    case AggregateKind::Count:
      return CellValue::number(static_cast<double>(n));
  }
  return CellValue::number(0.0);
}

const ColumnEntry& cached_column(const Context& ctx, std::string_view sheet, std::string_view col) {
  // A scan's error becomes an entry as well, so later aggregates of that column don't scan it
  // again. The result refers into the cache and must not be used after the entry is erased or the
  // cache cleared.
  return ctx.usable_column_cache()->get_or_compute(
      ctx.column_cache_mode, ColumnCacheKey::column(std::string(sheet), std::string(col)), [&]() -> ColumnEntry {
        auto scanned = collect_numeric_column(sheet, col, ctx);
        if (!scanned) return std::move(scanned.error());
        return std::move(*scanned);
      });
}

std::optional<CellValue> try_column_aggregate(std::string_view name, std::span<const Expr> args,
                                              const Context& ctx) {
  // Has to be tested before cached_column, which dereferences this pointer without a check.
  if (ctx.usable_column_cache() == nullptr) return std::nullopt;
  const auto kind = aggregate_kind(name);
  if (!kind || args.size() != 1) return std::nullopt;
  const auto target = column_target(args[0], ctx);
  if (!target) return std::nullopt;

  const ColumnEntry& entry = cached_column(ctx, target->sheet, target->col);
  if (const auto* column = std::get_if<NumericColumn>(&entry)) return fold_aggregate(*kind, column->numbers);
  // For cells 1, #DIV/0!, 3 the entry is the error: SUM, MIN, MAX and AVERAGE return it, while
  // COUNT goes on to answer 2 from the slab.
  if (*kind != AggregateKind::Count) return CellValue::error(std::get<FormulaError>(entry));
  // COUNT skips error cells: count the slab's numbers, or let the ordinary
  // COUNT walk the column.
  if (ctx.slabs == nullptr) return std::nullopt;
  const auto slot = column_slot(ctx.cells, ctx.binder, target->sheet, target->col);
  if (!slot) return std::nullopt;
  const auto counted = ctx.slabs->slab_number_count(*slot, ctx);
  if (!counted) return std::nullopt;
  return CellValue::number(static_cast<double>(*counted));
}

}  // namespace qw::cascade::eval
