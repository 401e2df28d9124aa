#include "cascade/lang/parse_context.hpp"

#include "base/unicode.hpp"

namespace qw::cascade::lang {

SimpleLayout::SimpleLayout(std::vector<std::string> row_ids, std::vector<std::string> column_ids)
    : rows_(std::move(row_ids)), cols_(std::move(column_ids)) {
  row_pos_.reserve(rows_.size());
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

std::string canonical_name(std::string_view name) {
  namespace uc = base::unicode;
  std::string out;
  out.reserve(name.size());
  bool prev_white = false;
  std::size_t i = 0;
  std::size_t run_start = 0;  // start of the current run of non-white characters
  auto flush_run = [&](std::size_t end) {
    if (end <= run_start) return;
    const std::string_view run = name.substr(run_start, end - run_start);
    if (uc::is_ascii(run)) {
      for (char c : run) out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
    } else {
      out.append(uc::to_upper(run));
    }
  };
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t cp = uc::next_code_point(name, i);
    if (uc::is_white_space(cp)) {
      flush_run(start);
      if (!out.empty() && !prev_white) out.push_back('_');
      prev_white = true;
      run_start = i;
    } else {
      prev_white = false;
    }
  }
  flush_run(name.size());
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

namespace {

template <typename Part>
void bind_into(Part& part, const LayoutView& layout, std::uint32_t row, std::uint32_t col, bool row_abs,
               bool col_abs) {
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
