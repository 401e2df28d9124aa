#include "cascade/verbs/default_formula_shift.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/try.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;

std::string print_on(const engine::Engine& engine, const std::string& sheet, const lang::Expr& tree) {
  lang::PrintContext pc;
  const lang::LayoutView* home = engine.find(sheet);
  pc.home = home != nullptr ? home : &lang::empty_layout();
  pc.layouts = &engine;
  std::string out = "=";
  lang::append_expr(out, tree, pc);
  return out;
}

}  // namespace

std::expected<DefaultFormulaShift, VerbError> DefaultFormulaShift::bind(Bracket& b) {
  DefaultFormulaShift shift;
  const auto kind = b.driver().kind;
  if (kind == BracketDriver::Kind::UndoReplay || kind == BracketDriver::Kind::Hydrate) return shift;
  const engine::Engine& engine = b.engine();
  QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                      VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
  if (formulas.empty()) return shift;
  // One reading context for every formula: the layouts do not change while binding.
  const std::shared_ptr<const engine::AllColumnDisplays> displays = engine.all_col_displays();
  const auto ctx = ro::ColdWalkContext::from_engine(engine, *displays);
  for (ro::ColdWalkCell& f : formulas) {
    auto tree = ro::formula_tree_of_cell(f, ctx);
    // A formula that does not parse names no cell: it stays as typed.
    if (!tree || !*tree) continue;
    std::string printed = print_on(engine, f.worksheet_id, **tree);
    shift.formulas_.push_back(
        Bound{std::move(f.worksheet_id), std::move(f.col_id), std::move(f.raw), std::move(printed), std::move(**tree)});
  }
  return shift;
}

VerbResult DefaultFormulaShift::store(Bracket& b) const {
  std::set<std::string> sheets;
  for (const Bound& f : formulas_) {
    std::string after = print_on(b.engine(), f.sheet, f.tree);
    if (after == f.printed) continue;
    // A column the change deleted takes its default with it; the column's
    // own snapshot gives the default back when the delete is undone.
    QW_ASSIGN_OR_RETURN(auto stands, ro::column_exists_on_sheet(b.connection(), f.sheet, f.col_id), read_failed(_));
    if (!stands) continue;
    ro::inverse::UpdateColumnMetadata undo{f.col_id, {}, {}, {}, {}};
    undo.old_default_formula.emplace(f.stored);
    b.push_inverse(std::move(undo));
    if (auto r = ro::column_table::set_default_formula(b.connection(), f.col_id, after); !r) {
      b.inverses().pop_back();
      return std::unexpected(busy_or_gap(r.error(), "_set_default_formula"));
    }
    sheets.insert(f.sheet);
  }
  for (const std::string& sheet : sheets) {
    QW_TRY(ro::sheet_table::raise_generation(b.connection(), sheet), busy_or_gap(_, "_raise_generation"));
  }
  return {};
}

std::expected<DefaultFormulaTexts, VerbError> DefaultFormulaTexts::read(Bracket& b) {
  QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                      VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
  DefaultFormulaTexts out;
  out.texts_.reserve(formulas.size());
  for (ro::ColdWalkCell& f : formulas) out.texts_.emplace_back(std::move(f.col_id), std::move(f.raw));
  return out;
}

VerbResult DefaultFormulaTexts::record_changed(Bracket& b, std::size_t rename_inverse,
                                               std::vector<ro::ColdWalkCell> cells) const {
  std::vector<ro::InverseOp> restores;
  restores.reserve(cells.size());
  for (ro::ColdWalkCell& c : cells) {
    restores.emplace_back(ro::inverse::restore_cell(
        lang::CellKey(std::move(c.worksheet_id), std::move(c.row_id), std::move(c.col_id)), std::move(c.raw),
        std::move(c.ast_blob)));
  }
  std::unordered_map<std::string, std::string> now;
  if (!texts_.empty()) {
    QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                        VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
    for (ro::ColdWalkCell& f : formulas) now.emplace(std::move(f.col_id), std::move(f.raw));
  }
  // The walk rewrites a formula into a formula: every default it changed is read again.
  for (const auto& [col_id, stored] : texts_) {
    const auto it = now.find(col_id);
    if (it == now.end() || it->second == stored) continue;
    ro::inverse::UpdateColumnMetadata undo{col_id, {}, {}, {}, {}};
    undo.old_default_formula.emplace(stored);
    restores.emplace_back(std::move(undo));
  }
  auto& inverses = b.inverses();
  inverses.insert(inverses.begin() + static_cast<std::ptrdiff_t>(std::min(rename_inverse, inverses.size())),
                  std::make_move_iterator(restores.begin()), std::make_move_iterator(restores.end()));
  return {};
}

}  // namespace qw::cascade::verbs
