/*
 * Supplies the parser's lookups with in-memory layouts, shared empty defaults and the step that
 * turns positions into ids. A layout indexes its ids once, at construction, so position to id is a
 * vector access and id to position a hash lookup. The context builders keep addresses of what they
 * are given and leave the other members on the empty defaults, so a lookup there finds nothing
 * instead of meeting a null pointer.
 */
#include "cascade/lang/parse_context.hpp"

#include <algorithm>

namespace qw::cascade::lang {

SimpleLayout::SimpleLayout(std::vector<std::string> row_ids, std::vector<std::string> column_ids)
    : rows_(std::move(row_ids)), cols_(std::move(column_ids)) {
  row_pos_.reserve(rows_.size());
  // `emplace` ignores a key already present, so a repeated id keeps its first position: "a", "b",
  // "a" indexes a as 0 and b as 1.
  for (std::uint32_t i = 0; i < rows_.size(); ++i) row_pos_.emplace(rows_[i], i);
  col_pos_.reserve(cols_.size());
  for (std::uint32_t i = 0; i < cols_.size(); ++i) col_pos_.emplace(cols_[i], i);
}

std::optional<std::uint32_t> SimpleLayout::row_index(std::string_view id) const {
  auto it = row_pos_.find(id);
  if (it == row_pos_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> SimpleLayout::column_index(std::string_view id) const {
  auto it = col_pos_.find(id);
  if (it == col_pos_.end()) return std::nullopt;
  return it->second;
}

const LayoutView* SimpleLayoutMap::find(std::string_view sheet_id) const {
  auto it = map_.find(sheet_id);
  return it == map_.end() ? nullptr : &it->second;
}

void SimpleLayoutMap::insert(std::string sheet_id, SimpleLayout layout) {
  // A second insert under the same id replaces the layout in place, so a pointer from `find` then
  // sees the new one.
  map_.insert_or_assign(std::move(sheet_id), std::move(layout));
}

// Function-local statics: built once, thread-safe, never changed afterwards.
const LayoutView& empty_layout() {
  static const SimpleLayout kEmpty;
  return kEmpty;
}

const LayoutLookup& empty_layout_lookup() {
  static const SimpleLayoutMap kEmpty;
  return kEmpty;
}

bool sheet_gone(const NameMap* sheet_ids, std::string_view sheet_id) {
  if (sheet_ids == nullptr) return false;
  // Ids are the map's values, not its keys, so this scans every entry. A given but empty map
  // reports any sheet as gone.
  return std::none_of(sheet_ids->begin(), sheet_ids->end(), [&](const auto& kv) { return kv.second == sheet_id; });
}

const NameMap& empty_name_map() {
  static const NameMap kEmpty;
  return kEmpty;
}

const LabelsBySheet& empty_labels() {
  static const LabelsBySheet kEmpty;
  return kEmpty;
}

ParseContext ParseContext::for_home_sheet(const LayoutView& home) {
  ParseContext ctx;
  ctx.home = &home;
  return ctx;
}

ParseContext ParseContext::for_export(const LayoutView& home, const LayoutLookup& layouts,
                                      const NameMap& sheet_ids) {
  ParseContext ctx;
  ctx.home = &home;
  ctx.layouts = &layouts;
  ctx.sheet_ids = &sheet_ids;
  return ctx;
}

namespace {

template <typename Part>
void bind_into(Part& part, const LayoutView& layout, std::uint32_t row, std::uint32_t col, bool row_abs,
               bool col_abs) {
  // Row and column are decided separately, so one may be bound and the other not. With 5 rows, row
  // 4 takes the last id and row 5 is kept as position 6.
  if (row < layout.row_count()) {
    part.row.v.template emplace<0>().id = layout.row_id(row);
  } else {
    part.row.v.template emplace<1>().position = row + 1;
  }
  if (col < layout.column_count()) {
    part.col.v.template emplace<0>().id = layout.column_id(col);
  } else {
    part.col.v.template emplace<1>().position = col + 1;
  }
  part.row_abs = row_abs;
  part.col_abs = col_abs;
}

}  // namespace

void bind_cell_into(RefPart& out, const LayoutView& layout, std::uint32_t row, std::uint32_t col, bool row_abs,
                    bool col_abs) {
  bind_into(out, layout, row, col, row_abs, col_abs);
}

void bind_cell_into(CrossRef& out, const LayoutView& layout, std::uint32_t row, std::uint32_t col, bool row_abs,
                    bool col_abs) {
  bind_into(out, layout, row, col, row_abs, col_abs);
}

}  // namespace qw::cascade::lang
