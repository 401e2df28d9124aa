#include "cascade/eval/cross_sheet_ref.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cascade/eval/evaluator.hpp"
#include "cascade/lang/builtins.hpp"

namespace qw::cascade::eval {
namespace {

using lang::ColBinding;
using lang::CrossRef;
using lang::CrossTarget;

EvalValue unbound_column(const ColBinding& col) {
  return EvalValue::error(
      FormulaError::name(fmt::format("column {} out of range", lang::column_number_letters(col.position()))));
}

EvalValue read_cell_ref(std::string_view sheet, const CrossRef& ref, const Context& ctx) {
  const engine::SheetLayout& layout = layout_of_sheet(ctx.layouts, sheet);
  // A row or column that is gone breaks the cell even where the other part
  // lay past the sheet's end.
  if (names_lost_cell(layout, ref.row, ref.col)) return EvalValue::error(FormulaError::ref());
  // So does its sheet, wherever the cell lay.
  if ((!ref.row.is_bound() || !ref.col.is_bound()) && sheet_deleted(ctx, sheet)) {
    return EvalValue::error(FormulaError::ref());
  }
  if (!ref.row.is_bound()) {
    return EvalValue::error(FormulaError::name(fmt::format("row {} out of range", ref.row.position())));
  }
  if (!ref.col.is_bound()) return unbound_column(ref.col);
  if (auto v = ctx.read_cell(sheet, ref.row.id(), ref.col.id())) return EvalValue(std::move(*v));
  return EvalValue(CellValue::empty());
}

EvalValue read_range(std::string_view sheet, const CrossTarget::Range& range, const Context& ctx) {
  const CrossRef& a = range.start;
  const CrossRef& b = range.end;
  // An end that names no row or column of the sheet (deleted, or never
  // there) breaks the range as it breaks one on the home sheet: the shown
  // text and the workbook say #REF!, and so does the value.
  if (!a.row.is_bound() || !a.col.is_bound() || !b.row.is_bound() || !b.col.is_bound()) {
    return EvalValue::error(FormulaError::ref());
  }
  const engine::SheetLayout& layout = layout_of_sheet(ctx.layouts, sheet);
  const auto r1 = layout.row_index(a.row.id());
  const auto c1 = layout.column_index(a.col.id());
  const auto r2 = layout.row_index(b.row.id());
  const auto c2 = layout.column_index(b.col.id());
  if (!r1 || !c1 || !r2 || !c2) return EvalValue::error(FormulaError::ref());
  const std::uint32_t top = std::min(*r1, *r2), bottom = std::max(*r1, *r2);
  const std::uint32_t left = std::min(*c1, *c2), right = std::max(*c1, *c2);
  const std::uint32_t rows = bottom - top + 1;
  const std::uint32_t cols = right - left + 1;

  std::vector<CellValue> values;
  const std::uint64_t cells = std::uint64_t{rows} * cols;
  if (cells <= kRangeReserveLimit) values.reserve(static_cast<std::size_t>(cells));
  // Where the binder froze this very layout, positions name the cells: a
  // range over a large sheet is read without looking up each cell's ids.
  if (ctx.cells.is_memo() && ctx.binder != nullptr) {
    if (const auto k = ctx.binder->sheet_index(sheet)) {
      const engine::BoundSheet& bound = ctx.binder->sheets()[*k];
      if (bound.layout.get() == &layout) {
        for (std::uint32_t r = top; r <= bottom; ++r) {
          for (std::uint32_t c = left; c <= right; ++c) {
            const CellValue* v = ctx.find_cell_by_id(engine::CellId::framed(bound.base_slot + c, r));
            values.push_back(v ? *v : CellValue::empty());
          }
        }
        return EvalValue::range(std::move(values), rows, cols);
      }
    }
  }
  const auto row_ids = layout.rows_between(top, bottom);
  const auto col_ids = layout.columns_between(left, right);
  for (const std::string& row : row_ids) {
    for (const std::string& col : col_ids) {
      auto v = ctx.read_cell(sheet, row, col);
      values.push_back(v ? std::move(*v) : CellValue::empty());
    }
  }
  return EvalValue::range(std::move(values), rows, cols);
}

}  // namespace

EvalValue evaluate_cross_sheet_ref(std::string_view sheet_id, const CrossTarget& target, const Context& ctx) {
  if (const auto* cell = std::get_if<CrossTarget::Cell>(&target.v)) return read_cell_ref(sheet_id, cell->ref, ctx);
  if (const auto* range = std::get_if<CrossTarget::Range>(&target.v)) return read_range(sheet_id, *range, ctx);
  const auto& whole = std::get<CrossTarget::WholeColumn>(target.v);
  if (!whole.col.is_bound()) {
    return sheet_deleted(ctx, sheet_id) ? EvalValue::error(FormulaError::ref()) : unbound_column(whole.col);
  }
  if (!layout_of_sheet(ctx.layouts, sheet_id).contains_column(whole.col.id())) {
    return EvalValue::error(FormulaError::ref());
  }
  std::vector<CellValue> values = read_column_cells(ctx, sheet_id, whole.col.id());
  const auto n = static_cast<std::uint32_t>(values.size());
  return EvalValue::range(std::move(values), n, 1);
}

}  // namespace qw::cascade::eval
