#include "cascade/verbs/default_formula_shift.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/try.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;

// What the parser binds a "#REF!" form's column to.
constexpr std::string_view kGoneId = "#REF!";

std::string print_on(const lang::LayoutLookup& layouts, const std::string& sheet, const lang::Expr& tree) {
  lang::PrintContext pc;
  const lang::LayoutView* home = layouts.find(sheet);
  pc.home = home != nullptr ? home : &lang::empty_layout();
  pc.layouts = &layouts;
  std::string out = "=";
  lang::append_expr(out, tree, pc);
  return out;
}

// A reference to a column the change deleted, bound by id, as the text will
// hold it: the "#REF!" form, which reads back as a column no sheet has. A
// whole column or a column of the formula's own sheet prints by its name,
// which would otherwise bind again to whatever column bears it later (or to
// none, a name error), where the cell holding the same text computes #REF!.
void mark_gone_columns(lang::Expr& tree, const lang::LayoutLookup& layouts, const std::string& home_sheet) {
  const auto gone = [&](const std::string& sheet, const std::string& col_id) {
    if (col_id == kGoneId) return false;
    const lang::LayoutView* layout = layouts.find(sheet);
    return layout != nullptr && !layout->column_index(col_id);
  };
  lang::visit_preorder(tree, [&](lang::Expr& e) {
    if (auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
      auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&x->data->target.v);
      if (w != nullptr && w->col.is_bound() && gone(x->data->sheet_id, w->col.id())) {
        *w = lang::CrossTarget::WholeColumn{lang::ColBinding::bound(std::string(kGoneId)), false, {}};
      }
    } else if (auto* s = std::get_if<lang::Expr::StructuredRef>(&e.node)) {
      if (s->col_id && gone(home_sheet, *s->col_id)) {
        s->col_id = std::string(kGoneId);
        s->col_name = lang::written_key(kGoneId);
        s->display_name = std::string(kGoneId);
      }
    }
    return lang::Walk::Descend;
  });
}

}  // namespace

// The layouts, sheet names and column labels a default is read and printed
// on. Layouts are the engine's, and for a sheet the engine does not hold (the
// agent's engine holds only the sheets its change set edits, the desktop's
// those it has shown) the file's, read when first asked for: the verb changes
// only sheets the engine holds. Names and labels are the file's as stored,
// read again once the change stands.
class DefaultFormulaShift::FileLayouts final : public lang::LayoutLookup {
 public:
  FileLayouts(const engine::Engine& engine, base::sql::Connection& conn) : engine_(&engine), conn_(&conn) {
    names_ = engine.sheets_by_name();
    // Without the file's names a formula naming another sheet is left as typed.
    if (auto stored = engine::read_sheet_ids(conn)) {
      for (auto& [name, id] : *stored) names_.emplace(name, id);
    }
  }
  // The engine as it stands after the verb's change: the columns are read again.
  void look_at(const engine::Engine& engine) {
    engine_ = &engine;
    labels_.clear();
    columns_by_name_.clear();
  }

  // A default of `sheet` read as the solver reads it, with the labels as
  // stored; none when it does not parse.
  std::optional<lang::Expr> parse(const std::string& sheet, const std::string& text) {
    if (text.empty() || text.front() != '=') return std::nullopt;
    auto tokens = lang::tokenize(std::string_view(text).substr(1));
    if (!tokens) return std::nullopt;
    read_columns();
    lang::ParseContext pc;
    const lang::LayoutView* home = find(sheet);
    pc.home = home != nullptr ? home : &lang::empty_layout();
    pc.layouts = this;
    pc.sheet_ids = &names_;
    pc.labels = &labels_;
    if (auto it = labels_.find(sheet); it != labels_.end()) pc.home_labels = &it->second;
    // A bracket reference to a column of its own sheet holds the column's id,
    // found by its label (an unlabelled column by its id).
    if (auto it = columns_by_name_.find(sheet); it != columns_by_name_.end()) pc.home_col_ids = &it->second;
    auto tree = lang::parse(*tokens, pc);
    if (!tree) return std::nullopt;
    return std::move(*tree);
  }

  const lang::LayoutView* find(std::string_view sheet_id) const override {
    if (const lang::LayoutView* held = engine_->find(sheet_id)) return held;
    auto it = stored_.find(sheet_id);
    if (it == stored_.end()) {
      std::optional<engine::SheetLayout> layout;
      auto rows = engine::row_ids_in_order(*conn_, sheet_id, engine::IdText::AsStored);
      auto cols = engine::column_ids_in_order(*conn_, sheet_id, engine::IdText::AsStored);
      if (rows && cols) layout.emplace(std::move(*rows), std::move(*cols));
      it = stored_.emplace(std::string(sheet_id), std::move(layout)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  // Every sheet's column labels and its columns by name, once per look.
  void read_columns() {
    if (!labels_.empty() || names_.empty()) return;
    for (const auto& [name, id] : names_) {
      if (labels_.contains(id)) continue;
      auto shape = engine::read_sheet_shape(*conn_, id, engine::ShapeParts::columns_only());
      if (!shape) {
        labels_.emplace(id, lang::NameMap{});
        continue;
      }
      lang::NameMap by_name = std::move(shape->column_by_label);
      for (const engine::ShapeColumn& c : shape->columns) engine::index_unlabelled(by_name, c.label, c.id);
      labels_.emplace(id, std::move(shape->display_labels));
      columns_by_name_.emplace(id, std::move(by_name));
    }
  }

  const engine::Engine* engine_;
  base::sql::Connection* conn_;
  lang::NameMap names_;
  mutable std::map<std::string, std::optional<engine::SheetLayout>, std::less<>> stored_;
  lang::LabelsBySheet labels_;           // sheet id -> (column id -> label as stored)
  lang::LabelsBySheet columns_by_name_;  // sheet id -> (name -> column id)
};


std::expected<DefaultFormulaShift, VerbError> DefaultFormulaShift::bind(Bracket& b) {
  DefaultFormulaShift shift;
  const auto kind = b.driver().kind;
  if (kind == BracketDriver::Kind::UndoReplay || kind == BracketDriver::Kind::Hydrate) return shift;
  const engine::Engine& engine = b.engine();
  QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                      VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
  if (formulas.empty()) return shift;
  shift.layouts_ = std::make_shared<FileLayouts>(engine, b.connection());
  for (ro::ColdWalkCell& f : formulas) {
    auto tree = shift.layouts_->parse(f.worksheet_id, f.raw);
    // A formula that does not parse names no cell: it stays as typed.
    if (!tree) continue;
    shift.formulas_.push_back(
        Bound{std::move(f.worksheet_id), std::move(f.col_id), std::move(f.raw), std::move(*tree)});
  }
  return shift;
}

VerbResult DefaultFormulaShift::store(Bracket& b) const {
  if (formulas_.empty()) return {};
  const engine::Engine& engine = b.engine();
  layouts_->look_at(engine);
  std::set<std::string> sheets;
  for (const Bound& f : formulas_) {
    lang::Expr now = f.tree;
    mark_gone_columns(now, *layouts_, f.sheet);
    // The text kept as typed while it still reads what it read: compared by
    // what it binds to, not by its print, since a whole column prints by its
    // name whatever letters it stands at now.
    if (auto again = layouts_->parse(f.sheet, f.stored); again && *again == now) continue;
    std::string after = print_on(*layouts_, f.sheet, now);
    if (after == f.stored) continue;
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
