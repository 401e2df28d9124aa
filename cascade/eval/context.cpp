#include "cascade/eval/context.hpp"

#include "cascade/engine/fatal.hpp"

namespace qw::cascade::eval {

std::optional<std::vector<CellValue>> ColumnSlabs::slab_values(std::uint32_t, const Context&) const {
  return std::nullopt;
}

std::optional<std::uint64_t> ColumnSlabs::slab_number_count(std::uint32_t, const Context&) const {
  return std::nullopt;
}

const engine::Binder& Context::memo_binder() const {
  if (binder == nullptr) engine::fatal("CellsView::Memo requires Context.binder");
  return *binder;
}

std::optional<CellValue> Context::read_cell(std::string_view sheet, std::string_view row,
                                            std::string_view col) const {
  if (cells.is_memo()) {
    const auto id = memo_binder().lookup(sheet, row, col);
    if (!id) return std::nullopt;
    if (const CellValue* v = cells.memo_cells().find(*id)) return *v;
    return std::nullopt;
  }
  const SingleCells& map = cells.single_cells();
  auto it = map.find(lang::CellKey(sheet, row, col));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void Context::fail_read_by_id_on_single() {
  engine::fatal("read_cell_by_id: CellsView::Single is string-keyed — use Context::read_cell");
}

std::optional<CellValue> Context::read_cell_by_id(engine::CellId id) const {
  const CellValue* v = find_cell_by_id(id);
  if (v == nullptr) return std::nullopt;
  return *v;
}

const engine::SheetLayout* find_layout(const Layouts* layouts, std::string_view sheet) {
  if (layouts == nullptr) return nullptr;
  auto it = layouts->find(sheet);
  if (it == layouts->end() || !it->second) return nullptr;
  return it->second.get();
}

const engine::SheetLayout& layout_of_sheet(const Layouts* layouts, std::string_view sheet) {
  if (const engine::SheetLayout* l = find_layout(layouts, sheet)) return *l;
  static const engine::SheetLayout empty;  // built once, lives for the process
  return empty;
}

bool sheet_deleted(const Context& ctx, std::string_view sheet) { return lang::sheet_gone(ctx.sheet_ids, sheet); }

std::optional<std::uint32_t> column_slot(const CellsView& view, const engine::Binder* binder,
                                         std::string_view sheet, std::string_view col) {
  if (!view.is_memo() || binder == nullptr) return std::nullopt;
  return binder->column_slot(sheet, col);
}

std::vector<CellValue> read_whole_column(const Context& ctx, std::string_view sheet, std::string_view col) {
  if (ctx.slabs != nullptr) {
    if (const auto slot = column_slot(ctx.cells, ctx.binder, sheet, col)) {
      const std::uint32_t n = layout_of_sheet(ctx.layouts, sheet).row_count();
      if (auto values = ctx.slabs->column_from_slab(*slot, n, ctx)) return std::move(*values);
    }
  }
  return read_column_cells(ctx, sheet, col);
}

std::vector<CellValue> read_column_cells(const Context& ctx, std::string_view sheet, std::string_view col) {
  const engine::SheetLayout& layout = layout_of_sheet(ctx.layouts, sheet);
  std::vector<CellValue> out;
  if (const auto slot = column_slot(ctx.cells, ctx.binder, sheet, col)) {
    const std::uint32_t n = layout.row_count();
    // At most one value a row: grown once, not by doubling over fresh memory.
    out.reserve(n);
    ctx.cells.memo_cells().for_each_in_column(*slot, n, [&out](std::uint32_t, const CellValue& v) {
      // Numbers, the usual case, skip the general variant copy.
      if (v.is_number()) {
        out.push_back(CellValue::number(v.as_number()));
      } else {
        out.push_back(v);
      }
      return true;
    });
    return out;
  }
  for (const std::string& row : layout.rows()) {
    if (auto v = ctx.read_cell(sheet, row, col)) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace qw::cascade::eval
