#include "quarrow/commands/xlsx_sheet_cells.hpp"

#include <algorithm>
#include <cmath>

#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/solver/compute.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"

namespace qw::app::commands {
namespace {

namespace lang = cascade::lang;
namespace xlsx = cascade::xlsx;
using cascade::engine::SheetLayout;
using lang::CellValue;
using lang::FormulaError;

std::string_view xlsx_error_literal(FormulaError::Kind kind) {
  switch (kind) {
    case FormulaError::Kind::Ref: return "=#REF!";
    case FormulaError::Kind::DivZero: return "=#DIV/0!";
    case FormulaError::Kind::Name: return "=#NAME?";
    case FormulaError::Kind::Value: return "=#VALUE!";
    case FormulaError::Kind::NA: return "=#N/A";
    case FormulaError::Kind::Num: return "=#NUM!";
    default: return {};
  }
}

// The value a formula cell shows before the spreadsheet recomputes it. A
// number past the float range is the error a spreadsheet gives for it; an
// error only this program knows (#CYCLE! ...) leaves it to the spreadsheet.
XlsxFormulaResult xlsx_formula_result_of(const CellValue& v) {
  if (v.is_number()) {
    if (std::isfinite(v.as_number())) return v.as_number();
    return XlsxErrorResult{"#NUM!"};
  }
  if (v.is_text()) return std::string(v.as_text());
  if (v.is_bool()) return XlsxBoolResult{v.as_bool()};
  if (v.is_error()) {
    const std::string_view literal = xlsx_error_literal(v.as_error().kind());
    if (!literal.empty()) return XlsxErrorResult{std::string(literal.substr(1))};
  }
  return std::monostate{};
}

}  // namespace

// Each formula's tree, worked out once per distinct stored tree or raw: the
// stored tree when the cell has one that decodes, else the raw parsed; none
// when neither gives one. Not in the unnamed namespace: the rows writer's
// translation, a named class, holds one.
class XlsxFormulaTrees {
 public:
  explicit XlsxFormulaTrees(const lang::ParseContext& pc) : pc_(pc) {}

  // `blob` is the grid's copy: equal trees share one address.
  const lang::Expr* of(const std::string& raw, const std::vector<std::uint8_t>* blob) {
    if (blob != nullptr) {
      auto found = stored_.find(blob);
      if (found == stored_.end()) {
        auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*blob));
        found = stored_.emplace(blob, tree ? std::optional<lang::Expr>(std::move(*tree)) : std::nullopt).first;
      }
      if (found->second) return &*found->second;
    }
    auto found = parsed_.find(raw);
    if (found == parsed_.end()) {
      auto tree = lang::parse_formula(std::string_view(raw).substr(1), pc_);
      found = parsed_.emplace(raw, tree ? std::optional<lang::Expr>(std::move(*tree)) : std::nullopt).first;
    }
    return found->second ? &*found->second : nullptr;
  }

 private:
  const lang::ParseContext& pc_;
  std::unordered_map<const std::vector<std::uint8_t>*, std::optional<lang::Expr>> stored_;  // by the grid's copy
  std::unordered_map<std::string, std::optional<lang::Expr>> parsed_;  // by raw
};

QwResult<void> write_cell_value(XlsxSheetWriter& sheet, std::uint32_t row, std::uint32_t col, const CellValue& value) {
  switch (value.kind()) {
    case CellValue::Kind::Number: {
      const double d = value.as_number();
      if (std::isnan(d)) return sheet.string(row, col, "#NUM!");
      if (std::isinf(d)) return sheet.string(row, col, "#DIV/0");
      return sheet.number(row, col, d);
    }
    case CellValue::Kind::Text: return sheet.string(row, col, value.as_text());
    case CellValue::Kind::Bool: return sheet.boolean(row, col, value.as_bool());
    case CellValue::Kind::Empty: return {};
    case CellValue::Kind::Error: {
      const FormulaError::Kind kind = value.as_error().kind();
      const std::string_view literal = xlsx_error_literal(kind);
      if (!literal.empty()) return sheet.formula(row, col, literal, XlsxErrorResult{std::string(literal.substr(1))});
      return sheet.string(row, col, FormulaError::display_text(kind));
    }
  }
  return {};
}

XlsxSheetCells::XlsxSheetCells(const SheetLayout& layout, std::span<const db::WorksheetColumn> columns)
    : layout_(&layout), columns_(columns), ncols_(columns.size()), places_(std::size_t{layout.row_count()} * columns.size(), 0) {
  // At most one cell per place; what stays unused is never touched.
  cells_.reserve(places_.size());
  col_at_.reserve(ncols_);
  for (std::size_t c = 0; c < ncols_; ++c) col_at_.emplace(columns[c].id, c);
}

std::optional<std::size_t> XlsxSheetCells::place(std::string_view row_id, std::string_view col_id) {
  // A snapshot hands a row's cells over one after the other: its position is
  // looked up once.
  if (!last_row_ || layout_->row_id(*last_row_) != row_id) last_row_ = layout_->row_index(row_id);
  const auto col = col_at_.find(col_id);
  if (!last_row_ || col == col_at_.end()) return std::nullopt;
  return std::size_t{*last_row_} * ncols_ + col->second;
}

void XlsxSheetCells::put(std::string_view row_id, std::string_view col_id, std::string raw, CellValue value) {
  const auto at = place(row_id, col_id);
  if (!at) return;
  cells_.push_back({std::move(raw), std::move(value)});
  places_[*at] = static_cast<std::uint32_t>(cells_.size());
}

void XlsxSheetCells::put(spreadsheet::SnapshotCell&& cell) {
  std::optional<std::size_t> at;
  if (cell.row_position < layout_->row_count() && cell.col_position < ncols_ &&
      layout_->row_id(cell.row_position) == cell.row_id && columns_[cell.col_position].id == cell.col_id) {
    at = std::size_t{cell.row_position} * ncols_ + cell.col_position;
  } else {
    at = place(cell.row_id, cell.col_id);
  }
  if (!at) return;
  cells_.push_back({std::move(cell.raw), std::move(cell.value)});
  places_[*at] = static_cast<std::uint32_t>(cells_.size());
  if (cell.tree != nullptr) put_tree_at(*at, *cell.tree);
}

void XlsxSheetCells::put_tree(std::string_view row_id, std::string_view col_id, std::span<const std::uint8_t> tree) {
  const auto at = place(row_id, col_id);
  if (!at || places_[*at] == 0) return;
  put_tree_at(*at, tree);
}

void XlsxSheetCells::put_tree_at(std::size_t at, std::span<const std::uint8_t> tree) {
  const std::string_view bytes(reinterpret_cast<const char*>(tree.data()), tree.size());
  auto found = tree_at_.find(bytes);
  if (found == tree_at_.end()) {
    // The copy's bytes stay where they are when trees_ grows.
    const std::vector<std::uint8_t>& kept = trees_.emplace_back(tree.begin(), tree.end());
    found = tree_at_.emplace(std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size()),
                             static_cast<std::uint32_t>(trees_.size())).first;
  }
  cells_[places_[at] - 1].tree = found->second;
}

QwResult<void> write_sheet_to_workbook(XlsxSheetWriter& sheet, std::span<const db::WorksheetColumn> columns,
                                       const SheetLayout& layout, std::span<const lang::CellSnapshot> cells,
                                       std::string_view sheet_id, const XlsxProjectView& project) {
  const spreadsheet::SheetFormulaBlobs* stored = nullptr;
  if (project.stored_trees != nullptr) {
    if (const auto it = project.stored_trees->find(sheet_id); it != project.stored_trees->end()) stored = &it->second;
  }
  XlsxSheetCells grid(layout, columns);
  for (const lang::CellSnapshot& s : cells) {
    grid.put(s.key.row_id, s.key.col, s.raw, s.value);
    const std::vector<std::uint8_t>* tree = stored != nullptr ? stored->find(s.key.row_id, s.key.col) : nullptr;
    if (tree != nullptr) grid.put_tree(s.key.row_id, s.key.col, *tree);
  }
  return write_sheet_to_workbook(sheet, columns, layout, grid, sheet_id, project);
}

// What the translation of one sheet's formulas holds: the parser's context,
// the translation's, and each distinct tree worked out once.
struct XlsxSheetRowsWriter::Translation {
  Translation(const SheetLayout& layout, std::string_view sheet_id, const XlsxProjectView& project)
      : home_labels(sheet_map(project.display_labels, sheet_id)),
        home_index(sheet_map(project.label_index, sheet_id)),
        layouts(project.layouts != nullptr ? *project.layouts : lang::empty_layout_lookup()),
        pc(lang::ParseContext::for_export(layout, layouts, project.sheet_ids != nullptr ? *project.sheet_ids
                                                                                          : no_labels())),
        trees(pc) {
    // The parser sees this sheet's labels; the translation its label index.
    pc.home_labels = &home_labels;
    pc.home_col_ids = &home_index;
    static const xlsx::SheetColumns kNoSheets;
    tc.layout = &layout;
    tc.columns = &home_index;
    tc.layouts = &layouts;
    tc.sheet_columns = project.label_index != nullptr ? project.label_index : &kNoSheets;
    tc.promoted = project.promoted;
    tc.sheet_names = project.sheet_names != nullptr ? project.sheet_names : &no_labels();
    tc.sheet_id = sheet_id;
    tc.scope_resolver = project.scope_resolver;
  }
  static const lang::NameMap& no_labels() {
    static const lang::NameMap kNoLabels;
    return kNoLabels;
  }
  static const lang::NameMap& sheet_map(const lang::LabelsBySheet* maps, std::string_view sheet_id) {
    if (maps == nullptr) return no_labels();
    const auto it = maps->find(sheet_id);
    return it == maps->end() ? no_labels() : it->second;
  }

  const lang::NameMap& home_labels;
  const lang::NameMap& home_index;
  const lang::LayoutLookup& layouts;
  lang::ParseContext pc;
  xlsx::XlsxFormulaContext tc;
  // A column's cells mostly repeat one formula: each tree is worked out once.
  XlsxFormulaTrees trees;
};

XlsxSheetRowsWriter::XlsxSheetRowsWriter(XlsxSheetWriter& sheet, std::span<const db::WorksheetColumn> columns,
                                         const SheetLayout& layout, std::string_view sheet_id,
                                         const XlsxProjectView& project)
    : sheet_(sheet), columns_(columns), translation_(std::make_unique<Translation>(layout, sheet_id, project)) {}

XlsxSheetRowsWriter::~XlsxSheetRowsWriter() = default;

QwResult<void> XlsxSheetRowsWriter::header() {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    QW_TRY(sheet_.string(0, static_cast<std::uint32_t>(c), columns_[c].label.value_or(std::string())));
  }
  return {};
}

QwResult<void> XlsxSheetRowsWriter::cell(std::uint32_t row, std::size_t col, const std::string& raw,
                                         const CellValue& value, const std::vector<std::uint8_t>* tree) {
  const auto at = static_cast<std::uint32_t>(col);
  if (!columns_[col].source.is_user()) return write_cell_value(sheet_, row + 1, at, value);
  if (raw.empty()) return {};
  if (raw.front() != '=') return write_cell_value(sheet_, row + 1, at, cascade::solver::parse_literal_value(raw));
  const lang::Expr* expr = translation_->trees.of(raw, tree);
  if (expr == nullptr) return sheet_.string(row + 1, at, raw);
  // No workbook formula computes what the program does here: the cell keeps
  // the program's value, which a recalculation cannot turn into another.
  translation_->tc.row = row + 2;
  if (!xlsx::workbook_takes_criteria_ranges(*expr, translation_->tc) || !xlsx::workbook_holds_its_literals(*expr)) {
    return write_cell_value(sheet_, row + 1, at, value);
  }
  // An error the program's criteria function met in a tested cell a
  // workbook's passes over: the cell keeps the error as its value.
  if (value.is_error() && !xlsx_error_literal(value.as_error().kind()).empty() &&
      xlsx::writes_plain_criteria_call(*expr, translation_->tc)) {
    return write_cell_value(sheet_, row + 1, at, value);
  }
  std::string text = xlsx::to_xlsx_stored_formula(*expr, translation_->tc);
  // A text literal holding a character XML cannot carry has no form in a
  // workbook formula (no escape reads in one): the cell keeps the program's
  // value, whose text the workbook's strings carry escaped.
  if (holds_non_xml_text(text)) return write_cell_value(sheet_, row + 1, at, value);
  if (xlsx::needs_array_formula(*expr)) return sheet_.array_formula(row + 1, at, text, xlsx_formula_result_of(value));
  return sheet_.formula(row + 1, at, text, xlsx_formula_result_of(value));
}

QwResult<void> write_sheet_to_workbook(XlsxSheetWriter& sheet, std::span<const db::WorksheetColumn> columns,
                                       const SheetLayout& layout, const XlsxSheetCells& grid,
                                       std::string_view sheet_id, const XlsxProjectView& project) {
  XlsxSheetRowsWriter rows(sheet, columns, layout, sheet_id, project);
  QW_TRY(rows.header());
  const std::size_t ncols = columns.size();
  for (std::uint32_t k = 0; k < layout.row_count(); ++k) {
    if (k % kXlsxRowsBetweenStopChecks == 0 && export_stop_requested(project.stop)) {
      return std::unexpected(export_stopped());
    }
    for (std::size_t c = 0; c < ncols; ++c) {
      const XlsxSheetCells::Cell* cell = grid.at(k, c);
      if (cell == nullptr) continue;
      QW_TRY(rows.cell(k, c, cell->raw, cell->value, grid.tree(*cell)));
    }
  }
  return {};
}

}  // namespace qw::app::commands
