// Test support: a few sheets registered in an Engine, their cells held in both
// cell views (the solver's Memo over CellIds and the Single map over id
// texts), and formulas parsed and evaluated as a solve would.
//
// Sheet `id` gets rows "<id>-r1" ... and columns "<id>-c1" ... with the given
// labels; formulas name other sheets by name and columns by label.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "tests/cascade/support/cell_values.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/engine/identity.hpp"
#include "cascade/eval/context.hpp"
#include "cascade/eval/evaluator.hpp"
#include "cascade/eval/operators.hpp"
#include "cascade/lang/parser.hpp"

namespace qw::test_support {

using cascade::eval::CellValue;
using cascade::eval::EvalValue;
using cascade::lang::FormulaError;


// "#VALUE!(detail)", "\"text\"", "<Empty>", "[2x1: 1 2]".
inline std::string show(const CellValue& c) {
  if (c.is_error()) return std::string(c.as_error().display()) + "(" + c.as_error().message() + ")";
  if (c.is_text()) return "\"" + std::string(c.as_text()) + "\"";
  if (c.is_empty()) return "<Empty>";
  return cascade::eval::to_text(c);
}
inline std::string show(const EvalValue& v) {
  if (v.is_scalar()) return show(v.scalar());
  std::string s = "[" + std::to_string(v.range().rows) + "x" + std::to_string(v.range().cols) + ":";
  for (const auto& c : v.range().values) s += " " + show(c);
  return s + "]";
}

class Workbook {
 public:
  // Registers a sheet; must come before any cell of it is set.
  void add_sheet(const std::string& id, const std::string& name, std::uint32_t rows,
                 const std::vector<std::string>& labels) {
    std::vector<std::string> row_ids, col_ids;
    for (std::uint32_t i = 1; i <= rows; ++i) row_ids.push_back(id + "-r" + std::to_string(i));
    cascade::lang::NameMap by_label, by_id;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      col_ids.push_back(id + "-c" + std::to_string(i + 1));
      by_label.emplace(base::unicode::to_upper(labels[i]), col_ids.back());
      by_id.emplace(col_ids.back(), labels[i]);
    }
    engine_.set_rows(id, std::move(row_ids));
    engine_.set_columns(id, std::move(col_ids));
    engine_.register_sheet(base::unicode::to_upper(name), id);
    binder_.add_sheet(id, engine_.layout_handle(id));
    col_ids_[id] = std::move(by_label);
    labels_[id] = std::move(by_id);
  }

  const std::string& row_id(const std::string& sheet, std::uint32_t pos) const {
    return engine_.find_layout(sheet)->rows()[pos];
  }
  const std::string& col_id(const std::string& sheet, std::string_view label) const {
    return col_ids_.at(sheet).find(base::unicode::to_upper(label))->second;
  }

  // Sets the cell at 0-based row `pos` of the column labelled `label`.
  void set(const std::string& sheet, std::uint32_t pos, std::string_view label, CellValue v) {
    const std::string& r = row_id(sheet, pos);
    const std::string& c = col_id(sheet, label);
    memo_[binder_.cell_id(sheet, r, c)] = v;
    single_[cascade::lang::CellKey(sheet, r, c)] = std::move(v);
  }
  // Sets a whole column from row 0 on.
  void set_column(const std::string& sheet, std::string_view label, const std::vector<CellValue>& values) {
    for (std::uint32_t i = 0; i < values.size(); ++i) set(sheet, i, label, values[i]);
  }

  cascade::lang::Expr parse(const std::string& home, std::string_view text) const {
    cascade::lang::ParseContext pc;
    pc.home = engine_.find_layout(home);
    pc.layouts = &engine_;
    pc.sheet_ids = &engine_.sheets_by_name();
    pc.home_labels = &labels_.at(home);
    pc.labels = &labels_;
    pc.home_col_ids = &col_ids_.at(home);
    auto e = cascade::lang::parse_formula(text, pc);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
    return e ? std::move(*e) : cascade::lang::Expr::number(0);
  }

  // A context for `home` as the solver builds one, without caches or hooks.
  cascade::eval::Context context(const std::string& home, bool memo, std::uint32_t row = 0) const {
    cascade::eval::Context ctx(memo ? cascade::eval::CellsView::memo(memo_)
                                    : cascade::eval::CellsView::single(single_));
    ctx.sheet_id = col_ids_.find(home)->first;  // a view of our own copy, not the caller's
    ctx.row_id = row_id(home, row);
    ctx.layouts = &engine_.layouts();
    ctx.column_labels = &col_ids_.at(home);
    ctx.binder = &binder_;
    ctx.promoted_sheets = &engine_.promoted_sheets();
    return ctx;
  }

  cascade::engine::Engine& engine() { return engine_; }
  const cascade::engine::Binder& binder() const { return binder_; }

 private:
  cascade::engine::Engine engine_;
  cascade::engine::Binder binder_;
  cascade::eval::Memo memo_;
  cascade::eval::SingleCells single_;
  cascade::lang::LabelsBySheet labels_;                 // sheet -> column id -> label
  std::map<std::string, cascade::lang::NameMap> col_ids_;  // sheet -> upper label -> column id
};

// Exact equality of values, with NaN equal to NaN and the sign of zero kept.
inline bool same_cell(const CellValue& a, const CellValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number(), y = b.as_number();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

}  // namespace qw::test_support
