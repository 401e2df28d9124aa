#include "quarrow/spreadsheet/parse_world.hpp"

#include <utility>

#include "base/try.hpp"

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
  auto held = std::make_shared<const eng::SheetShape>(std::move(shape));
  labels_.insert_or_assign(std::string(sheet_id), held->display_labels);
  shapes_.emplace(std::string(sheet_id), std::move(held));
  return {};
}

const lang::LayoutView* ParseWorld::find(std::string_view sheet_id) const {
  auto it = shapes_.find(sheet_id);
  return it == shapes_.end() ? nullptr : it->second->layout.get();
}

}  // namespace qw::app::spreadsheet
