/*
 * Parses the input as a formula and evaluates the tree twice over the same cell values, once
 * through each cell view, and reports a failure when the two results differ. One static Sheet
 * fills both maps from a single table and then serves later runs unchanged. It lends the parser
 * and the evaluator pointers to its own members, so it has to outlive the contexts it hands out.
 * Text that does not parse ends the run without a failure.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cascade/eval/context.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/parser.hpp"
#include "fuzz/targets.hpp"

namespace qw::fuzz {

namespace eval = cascade::eval;
namespace engine = cascade::engine;
namespace lang = cascade::lang;
using lang::CellValue;

namespace {

// A sheet of 6 rows and 4 columns labelled QTY, PRICE, NOTE and TOTAL, with
// numbers, texts, booleans, an error and empty cells, held in both views.
class Sheet {
 public:
  static constexpr const char* kId = "sheet-1";

  Sheet() {
    std::vector<std::string> rows;
    std::vector<std::string> cols = {"col-a", "col-b", "col-c", "col-d"};
    for (int i = 1; i <= 6; ++i) rows.push_back("row-" + std::to_string(i));
    layout_ = std::make_shared<const engine::SheetLayout>(rows, cols);
    layouts_.emplace(kId, layout_);
    binder_.add_sheet(kId, layout_);
    const char* labels[] = {"QTY", "PRICE", "NOTE", "TOTAL"};
    for (int i = 0; i < 4; ++i) labels_.emplace(labels[i], cols[static_cast<std::size_t>(i)]);
    const CellValue values[6][4] = {
        {CellValue::number(1), CellValue::number(10), CellValue::text("abc"), CellValue::text("12%")},
        {CellValue::number(2), CellValue::number(-20.5), CellValue::text(""), CellValue::number(1e300)},
        {CellValue::number(3), CellValue::number(30), CellValue::boolean(true), CellValue::text("7")},
        {CellValue::empty(), CellValue::number(40), CellValue::number(2.5), CellValue::text(" 3 ")},
        {CellValue::error(lang::FormulaError::na()), CellValue::number(0), CellValue::empty(),
         CellValue::text("é\"x")},
        {CellValue::text("x"), CellValue::number(60), CellValue::text("7"), CellValue::boolean(false)},
    };
    for (std::uint32_t r = 0; r < 6; ++r) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // An empty cell goes into neither map, so here both views have to answer for a missing
        // entry: row-4 of col-a and row-5 of col-c.
        if (values[r][c].is_empty()) continue;
        memo_[binder_.cell_id(kId, rows[r], cols[c])] = values[r][c];
        single_[lang::CellKey(kId, rows[r], cols[c])] = values[r][c];
      }
    }
  }

  lang::ParseContext parse_context() const {
    lang::ParseContext pc = lang::ParseContext::for_home_sheet(*layout_);
    pc.home_col_ids = &labels_;
    return pc;
  }

  eval::Context context(bool memo, std::uint32_t row) const {
    eval::Context ctx(memo ? eval::CellsView::memo(memo_) : eval::CellsView::single(single_));
    ctx.sheet_id = kId;
    // The row is an index from 0 and is not checked here; the caller keeps it below 6.
    ctx.row_id = layout_->rows()[row];
    ctx.layouts = &layouts_;
    ctx.column_labels = &labels_;
    ctx.binder = &binder_;
    return ctx;
  }

 private:
  std::shared_ptr<const engine::SheetLayout> layout_;
  eval::Layouts layouts_;
  engine::Binder binder_;
  eval::Memo memo_;
  eval::SingleCells single_;
  lang::NameMap labels_;
};

bool same_cell(const CellValue& a, const CellValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number();
    const double y = b.as_number();
    // NaN is unequal even to itself, so two NaNs are matched by hand. The sign test below then
    // tells 0.0 from -0.0, which == takes as equal.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

bool same(const eval::EvalValue& a, const eval::EvalValue& b) {
  if (a.is_scalar() != b.is_scalar()) return false;
  if (a.is_scalar()) return same_cell(a.scalar(), b.scalar());
  const auto& x = a.range();
  const auto& y = b.range();
  // The count of values is compared as well as the shape, because the loop indexes both ranges by
  // the size of the first.
  if (x.rows != y.rows || x.cols != y.cols || x.values.size() != y.values.size()) return false;
  for (std::size_t i = 0; i < x.values.size(); ++i) {
    if (!same_cell(x.values[i], y.values[i])) return false;
  }
  return true;
}

}  // namespace

Failure eval_target(std::span<const std::uint8_t> input) {
  static const Sheet sheet;
  // Built after the sheet, since it keeps a pointer to the sheet's labels.
  static const lang::ParseContext pc = sheet.parse_context();
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto tree = lang::parse_formula(text, pc);
  if (!tree) return std::nullopt;
  // The input's length picks the row, so the same bytes give the same run: 13 bytes give 13 % 6 =
  // 1, which is row-2.
  const std::uint32_t row = static_cast<std::uint32_t>(text.size() % 6);
  const eval::EvalValue via_memo = eval::evaluate(*tree, sheet.context(true, row));
  const eval::EvalValue via_single = eval::evaluate(*tree, sheet.context(false, row));
  if (!same(via_memo, via_single)) return "the cell views disagree on " + excerpt(text);
  return std::nullopt;
}

}  // namespace qw::fuzz
