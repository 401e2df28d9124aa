/*
 * Builds what a formula is parsed or printed against, reading sheet names and shapes from the
 * project file on demand and keeping them. Both context_for and name_as_now go through load, which
 * fills the shapes and the label index together, so a sheet found in one is in the other. A
 * context points into this object's members, so it is usable only while the world lives and stays
 * in place.
 */
#include "quarrow/spreadsheet/parse_world.hpp"

#include <utility>

#include "base/try.hpp"
#include "cascade/lang/names.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"

namespace qw::app::spreadsheet {

namespace lang = cascade::lang;
namespace eng = cascade::engine;

// g++ 12 at -O2 reports freeing a non-heap object when it inlines the destructor of
// an unused error string inside std::expected; the object is on the heap.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
QwResult<lang::ParseContext> ParseWorld::context_for(const std::string& home, std::span<const lang::Token> tokens) {
  if (!names_) {
    QW_ASSIGN_OR_RETURN(auto names, eng::read_sheet_ids(*conn_));
    names_ = std::move(names);
  }
  // Either fails or leaves an entry for home, which is why the lookup below is dereferenced
  // unchecked.
  QW_TRY(load(home));
  // "Sheet!..." names a sheet whose layout and labels bind the reference.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const lang::Token& t = tokens[i];
    if (tokens[i + 1].kind != lang::TokenKind::Bang) continue;
    if (t.kind != lang::TokenKind::Ident && t.kind != lang::TokenKind::QuotedName) continue;
    auto id = names_->find(t.text);
    if (id == names_->end()) continue;  // the parser reports the unknown sheet
    QW_TRY(load(id->second));
  }
  const eng::SheetShape& shape = *shapes_.find(home)->second;
  lang::ParseContext ctx;
  ctx.home = shape.layout.get();
  ctx.layouts = this;
  ctx.sheet_ids = &*names_;
  ctx.home_labels = &shape.display_labels;
  ctx.labels = &labels_;
  ctx.home_col_ids = &shape.column_by_label;
  return ctx;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

QwResult<void> ParseWorld::load(std::string_view sheet_id) {
  if (shapes_.contains(sheet_id)) return {};
  QW_ASSIGN_OR_RETURN(auto shape, eng::read_sheet_shape(*conn_, sheet_id, eng::ShapeParts::all()));
  // Held by pointer so that the layout and label addresses an earlier context took stay valid when
  // later loads grow the map.
  auto held = std::make_shared<const eng::SheetShape>(std::move(shape));
  labels_.insert_or_assign(std::string(sheet_id), held->display_labels);
  shapes_.emplace(std::string(sheet_id), std::move(held));
  return {};
}

// A missing sheet is remembered as an empty optional and so is looked up once; other failures are
// not remembered, and a later call reads again. The returned pointer survives later insertions,
// since unordered_map keeps its elements in place.
QwResult<const std::optional<std::string>*> ParseWorld::sheet_name(const std::string& sheet_id) {
  if (auto it = sheet_names_.find(sheet_id); it != sheet_names_.end()) return &it->second;
  std::optional<std::string> name;
  if (auto sheet = db::get_worksheet(*conn_, sheet_id)) {
    name = std::move(sheet->name);
  } else if (sheet.error().kind() != QwError::Kind::WorksheetNotFound) {
    return std::unexpected(std::move(sheet.error()));
  }
  return &sheet_names_.emplace(sheet_id, std::move(name)).first->second;
}

QwResult<void> ParseWorld::name_as_now(lang::Expr& tree, const std::string& home) {
  QW_TRY(load(home));
  // Null when the sheet is not loaded or the column has no label; callers then keep the name the
  // tree holds.
  const auto label_of = [&](const std::string& sheet, const std::string& col_id) -> const std::string* {
    const auto s = labels_.find(sheet);
    if (s == labels_.end()) return nullptr;
    const auto c = s->second.find(col_id);
    return c == s->second.end() ? nullptr : &c->second;
  };
  // The visitor can only steer the walk, so the first error is carried out here. Nodes visited
  // before it keep their new names.
  std::optional<QwError> failed;
  lang::visit_preorder(tree, [&](lang::Expr& e) {
    if (auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
      lang::CrossSheetRefData& d = *x->data;
      auto name = sheet_name(d.sheet_id);
      if (name) {
        // A load failure is folded into name, so one check below covers both reads.
        if (auto r = load(d.sheet_id); !r) name = std::unexpected(std::move(r.error()));
      }
      if (!name) {
        failed = std::move(name.error());
        return lang::Walk::Stop;
      }
      if (!**name) return lang::Walk::Descend;
      // A name typed in another case still names the sheet: kept as typed.
      if (std::string key = lang::sheet_key(***name); key != d.sheet_name) {
        d.sheet_name = std::move(key);
        d.display_sheet = ***name;
      }
      // A column written by letters holds its label; one without a label, its id.
      auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&d.target.v);
      // A display text equal to the id is left alone: a column c7 written as "c7" stays so even if
      // it has since gained a label.
      if (w != nullptr && w->col.is_bound() && !w->display_col.empty() && w->display_col != w->col.id()) {
        const std::string* label = label_of(d.sheet_id, w->col.id());
        if (label != nullptr && lang::written_key(*label) != lang::written_key(w->display_col)) w->display_col = *label;
      }
    } else if (auto* s = std::get_if<lang::Expr::StructuredRef>(&e.node)) {
      // A reference with no column id is not bound, so it gets no label and is left as it is.
      const std::string* label = s->col_id ? label_of(home, *s->col_id) : nullptr;
      if (label != nullptr && lang::written_key(*label) != s->col_name) {
        lang::LabelForms forms = lang::label_forms(*label);
        s->col_name = std::move(forms.written);
        s->display_name = std::move(forms.supplied);
      }
    }
    return lang::Walk::Descend;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// Never loads: a sheet that neither context_for nor load has brought in gives null, even if the
// file holds it.
const lang::LayoutView* ParseWorld::find(std::string_view sheet_id) const {
  auto it = shapes_.find(sheet_id);
  return it == shapes_.end() ? nullptr : it->second->layout.get();
}

}  // namespace qw::app::spreadsheet
