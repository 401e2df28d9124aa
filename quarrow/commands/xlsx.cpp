#include "quarrow/commands/xlsx.hpp"

#include <xlsxwriter.h>
#include <zip.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/loads.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/db/worksheets/scope_resolver.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"

namespace qw::app::commands {
namespace {

namespace lang = cascade::lang;
namespace xlsx = cascade::xlsx;
using cascade::engine::SheetLayout;
using lang::CellValue;
using lang::FormulaError;

constexpr std::string_view kFileInUse =
    "The export file is open in another program (usually Excel). Close it and export again.";

// How many rows a sheet writes between two looks at the stop flag.
constexpr std::uint32_t kRowsBetweenStopChecks = 256;

// Unicode characters of `s` (UTF-8), and its first `n` of them.
std::size_t xlsx_name_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) (void)base::unicode::next_code_point(s, pos);
  return n;
}

std::string xlsx_name_prefix(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)base::unicode::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::string_view strip_sheet_name_apostrophes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

QwError xlsx_writer_error(lxw_error e) { return describe_xlsx_error(lxw_strerror(e)); }

QwResult<void> xlsx_checked(lxw_error e) {
  if (e != LXW_NO_ERROR) return std::unexpected(xlsx_writer_error(e));
  return {};
}

// The writer counts columns in 16 bits; anything past its last column is
// refused with its own text, as a column past 16,384 is.
QwResult<lxw_col_t> xlsx_column(std::uint32_t col) {
  if (col > LXW_COL_MAX - 1) return std::unexpected(xlsx_writer_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
  return static_cast<lxw_col_t>(col);
}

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

// The value a formula cell shows before the spreadsheet recomputes it. An
// error only this program knows (#CYCLE! ...) leaves it to the spreadsheet.
XlsxFormulaResult xlsx_formula_result_of(const CellValue& v) {
  if (v.is_number() && std::isfinite(v.as_number())) return v.as_number();
  if (v.is_text()) return std::string(v.as_text());
  if (v.is_error()) {
    const std::string_view literal = xlsx_error_literal(v.as_error().kind());
    if (!literal.empty()) return XlsxErrorResult{std::string(literal.substr(1))};
  }
  return std::monostate{};
}

// Each formula's tree, worked out once per distinct stored tree or raw: the
// stored tree when the cell has one that decodes, else the raw parsed; none
// when neither gives one.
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

// Layouts by sheet id, seen by the translation and the parser.
class XlsxLayouts final : public lang::LayoutLookup {
 public:
  const lang::LayoutView* find(std::string_view sheet_id) const override {
    const auto it = map.find(sheet_id);
    return it == map.end() ? nullptr : &it->second;
  }
  cascade::engine::IdMap<SheetLayout> map;
};

}  // namespace

// ------------------------------------------------------------ sheet names

std::string replace_xlsx_forbidden_chars(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']') c = '_';
  }
  return out;
}

std::string sanitize_xlsx_sheet_name(std::string_view name) {
  const std::string replaced = replace_xlsx_forbidden_chars(name);
  const std::string_view stripped = strip_sheet_name_apostrophes(replaced);
  if (stripped.empty()) return "Sheet";
  if (base::ascii_iequals(stripped, "history")) return "History_";
  if (xlsx_name_chars(stripped) <= kXlsxSheetNameMax) return std::string(stripped);
  // A cut may end in an apostrophe, which a sheet name may not.
  return std::string(strip_sheet_name_apostrophes(xlsx_name_prefix(stripped, kXlsxSheetNameMax)));
}

lang::NameMap assign_unique_sheet_names(std::span<const db::Worksheet> sheets,
                                        std::span<const std::string> requested_ids) {
  lang::NameMap names;
  std::unordered_map<std::string_view, const db::Worksheet*> by_id;
  for (const db::Worksheet& w : sheets) {
    by_id.insert_or_assign(w.id, &w);
    names.insert_or_assign(w.id, sanitize_xlsx_sheet_name(w.name));
  }
  std::unordered_set<std::string> taken;                // sheet keys of the names given so far
  std::unordered_map<std::string, std::uint64_t> counts;  // per sheet key of a base
  for (const std::string& id : requested_ids) {
    const auto sheet = by_id.find(id);
    if (sheet == by_id.end()) continue;
    std::string base = sanitize_xlsx_sheet_name(sheet->second->name);
    std::string key = lang::sheet_key(base);
    std::string name;
    if (!taken.contains(key)) {
      counts[key] = 1;
      name = std::move(base);
    } else {
      std::uint64_t n = counts[key];
      for (;;) {
        ++n;
        const std::string suffix = "_" + std::to_string(n);
        name = xlsx_name_prefix(base, kXlsxSheetNameMax - suffix.size()) + suffix;
        if (!taken.contains(lang::sheet_key(name))) break;
      }
      counts[key] = n;
    }
    // A suffixed name counts as a base of its own: "A", "A", "A_2" gives
    // "A", "A_2", "A_2_2".
    std::string name_key = lang::sheet_key(name);
    counts.try_emplace(name_key, 1);
    taken.insert(std::move(name_key));
    names.insert_or_assign(id, std::move(name));
  }
  // A sheet left out keeps its name in the formulas that reach into it, but
  // never one the workbook holds (its sanitized name, or a variant in case
  // only, may be an exported sheet's): such a reference would read the wrong
  // sheet. It takes the next free suffix, and is then taken itself.
  const std::unordered_set<std::string_view> requested(requested_ids.begin(), requested_ids.end());
  for (const db::Worksheet& w : sheets) {
    if (requested.contains(w.id)) continue;
    std::string name = names.at(w.id);
    std::string key = lang::sheet_key(name);
    if (taken.contains(key)) {
      std::uint64_t n = counts[key];
      std::string suffixed;
      for (;;) {
        ++n;
        const std::string suffix = "_" + std::to_string(n);
        suffixed = xlsx_name_prefix(name, kXlsxSheetNameMax - suffix.size()) + suffix;
        if (!taken.contains(lang::sheet_key(suffixed))) break;
      }
      counts[key] = n;
      name = std::move(suffixed);
      key = lang::sheet_key(name);
      names.insert_or_assign(w.id, name);
    }
    counts.try_emplace(key, 1);
    taken.insert(std::move(key));
  }
  return names;
}

// ---------------------------------------------------------------- writing

QwError describe_xlsx_error(std::string_view writer_text) {
  if (writer_text.find("os error 32") != std::string_view::npos ||
      writer_text.find("being used by another process") != std::string_view::npos) {
    return QwError::Io(std::string(kFileInUse));
  }
  return QwError::Io("xlsx: " + std::string(writer_text));
}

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

QwResult<void> write_sheet_to_workbook(XlsxSheetWriter& sheet, std::span<const db::WorksheetColumn> columns,
                                       const SheetLayout& layout, const XlsxSheetCells& grid,
                                       std::string_view sheet_id, const XlsxProjectView& project) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    QW_TRY(sheet.string(0, static_cast<std::uint32_t>(c), columns[c].label.value_or(std::string())));
  }
  const std::size_t ncols = columns.size();

  // The parser sees this sheet's labels; the translation its label index.
  static const lang::NameMap kNoLabels;
  static const xlsx::SheetColumns kNoSheets;
  const auto sheet_map = [&](const lang::LabelsBySheet* maps) -> const lang::NameMap& {
    if (maps == nullptr) return kNoLabels;
    const auto it = maps->find(sheet_id);
    return it == maps->end() ? kNoLabels : it->second;
  };
  const lang::NameMap& home_labels = sheet_map(project.display_labels);
  const lang::NameMap& home_index = sheet_map(project.label_index);

  const lang::LayoutLookup& layouts = project.layouts != nullptr ? *project.layouts : lang::empty_layout_lookup();
  const lang::NameMap& sheet_ids = project.sheet_ids != nullptr ? *project.sheet_ids : kNoLabels;
  lang::ParseContext pc = lang::ParseContext::for_export(layout, layouts, sheet_ids);
  pc.home_labels = &home_labels;
  pc.home_col_ids = &home_index;

  xlsx::XlsxFormulaContext tc;
  tc.layout = &layout;
  tc.columns = &home_index;
  tc.layouts = &layouts;
  tc.sheet_columns = project.label_index != nullptr ? project.label_index : &kNoSheets;
  tc.promoted = project.promoted;
  tc.sheet_names = project.sheet_names != nullptr ? project.sheet_names : &kNoLabels;
  tc.sheet_id = sheet_id;
  tc.scope_resolver = project.scope_resolver;

  // A column's cells mostly repeat one formula: work out each tree once.
  XlsxFormulaTrees trees(pc);

  for (std::uint32_t k = 0; k < layout.row_count(); ++k) {
    if (k % kRowsBetweenStopChecks == 0 && export_stop_requested(project.stop)) {
      return std::unexpected(export_stopped());
    }
    for (std::size_t c = 0; c < ncols; ++c) {
      const XlsxSheetCells::Cell* cell = grid.at(k, c);
      if (cell == nullptr) continue;
      const auto col = static_cast<std::uint32_t>(c);
      QwResult<void> r;
      if (!columns[c].source.is_user()) {
        r = write_cell_value(sheet, k + 1, col, cell->value);
      } else if (cell->raw.empty()) {
        continue;
      } else if (cell->raw.front() == '=') {
        const lang::Expr* tree = trees.of(cell->raw, grid.tree(*cell));
        if (tree != nullptr) {
          tc.row = k + 2;
          r = sheet.formula(k + 1, col, xlsx::to_xlsx_stored_formula(*tree, tc),
                            xlsx_formula_result_of(cell->value));
        } else {
          r = sheet.string(k + 1, col, cell->raw);
        }
      } else {
        r = write_cell_value(sheet, k + 1, col, cascade::solver::parse_literal_value(cell->raw));
      }
      QW_TRY(r);
    }
  }
  return {};
}

// ---------------------------------------------------------------- workbook

class XlsxWorkbook::Sheet final : public XlsxSheetWriter {
 public:
  Sheet(lxw_worksheet* ws, lxw_format* plain) : ws_(ws), plain_(plain) {}

  QwResult<void> string(std::uint32_t row, std::uint32_t col, std::string_view text) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    // The writer drops a cell of empty text unless it has a format; with the
    // plain one it stays in the sheet as an empty cell (the header of a
    // column without a label keeps its place).
    if (text.empty()) return xlsx_checked(worksheet_write_blank(ws_, row, c, plain_));
    const std::string owned(text);  // the writer reads a C string
    return xlsx_checked(worksheet_write_string(ws_, row, c, owned.c_str(), nullptr));
  }
  QwResult<void> number(std::uint32_t row, std::uint32_t col, double value) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    return xlsx_checked(worksheet_write_number(ws_, row, c, value, nullptr));
  }
  QwResult<void> boolean(std::uint32_t row, std::uint32_t col, bool value) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    return xlsx_checked(worksheet_write_boolean(ws_, row, c, value ? 1 : 0, nullptr));
  }
  QwResult<void> formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                         const XlsxFormulaResult& result) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    const std::string owned(formula);
    // Without a stored result a spreadsheet that does not recompute on load
    // would show 0; an empty text result makes it compute the cell instead.
    if (const double* d = std::get_if<double>(&result)) {
      return xlsx_checked(worksheet_write_formula_num(ws_, row, c, owned.c_str(), nullptr, *d));
    }
    const char* cached = "";
    if (const std::string* text = std::get_if<std::string>(&result)) cached = text->c_str();
    if (const XlsxErrorResult* error = std::get_if<XlsxErrorResult>(&result)) {
      // Written as a text result; the saved part is marked an error cell.
      cached = error->text.c_str();
      error_cells_.push_back(lang::a1_address(row, col));
    }
    return xlsx_checked(worksheet_write_formula_str(ws_, row, c, owned.c_str(), nullptr, cached));
  }

  // The A1 addresses of the cells whose result is an error, in write order.
  std::vector<std::string> take_error_cells() { return std::move(error_cells_); }

 private:
  lxw_worksheet* ws_;
  lxw_format* plain_;
  std::vector<std::string> error_cells_;
};

namespace {

// One entry of an open archive, whole.
QwResult<std::string> xlsx_read_entry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr || zip_stat_index(z, index, 0, &st) != 0) {
    if (f != nullptr) zip_fclose(f);
    return std::unexpected(describe_xlsx_error(zip_strerror(z)));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.size));
  const zip_int64_t n = zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(describe_xlsx_error("short read"));
  return out;
}

// The writer stores every text-result formula as <c r="A1" t="str">; the
// cells listed (in the order they were written, which is the part's order)
// become error cells, their cached "#DIV/0!" read as that error.
std::string xlsx_mark_error_cells_in(std::string_view xml, std::span<const std::string> cells) {
  std::string out;
  out.reserve(xml.size());
  std::size_t from = 0;
  for (const std::string& at : cells) {
    const std::string open = "<c r=\"" + at + "\" t=\"str\">";
    const std::size_t hit = xml.find(open, from);
    if (hit == std::string_view::npos) continue;
    out.append(xml.substr(from, hit - from));
    out.append("<c r=\"").append(at).append("\" t=\"e\">");
    from = hit + open.size();
  }
  out.append(xml.substr(from));
  return out;
}

// Rewrites the worksheet parts of the saved file that hold error results.
QwResult<void> xlsx_mark_error_cells(const std::string& path, const std::vector<std::vector<std::string>>& by_sheet) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    QwError failure = describe_xlsx_error(zip_error_strerror(&e));
    zip_error_fini(&e);
    return std::unexpected(std::move(failure));
  }
  std::vector<std::string> parts;  // alive until the archive is closed
  parts.reserve(by_sheet.size());
  for (std::size_t i = 0; i < by_sheet.size(); ++i) {
    if (by_sheet[i].empty()) continue;
    const std::string name = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
    const zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
    auto xml = index < 0 ? QwResult<std::string>(std::unexpected(describe_xlsx_error("no part " + name)))
                         : xlsx_read_entry(z, static_cast<zip_uint64_t>(index));
    if (!xml) {
      zip_discard(z);
      return std::unexpected(std::move(xml.error()));
    }
    const std::string& part = parts.emplace_back(xlsx_mark_error_cells_in(*xml, by_sheet[i]));
    zip_source_t* src = zip_source_buffer(z, part.data(), part.size(), 0);
    if (src == nullptr || zip_file_replace(z, static_cast<zip_uint64_t>(index), src, 0) != 0) {
      if (src != nullptr) zip_source_free(src);
      QwError failure = describe_xlsx_error(zip_strerror(z));
      zip_discard(z);
      return std::unexpected(std::move(failure));
    }
  }
  if (zip_close(z) != 0) {
    QwError failure = describe_xlsx_error(zip_strerror(z));
    zip_discard(z);
    return std::unexpected(std::move(failure));
  }
  return {};
}

}  // namespace

XlsxWorkbook::XlsxWorkbook(lxw_workbook* workbook, std::string temp, std::string destination)
    : workbook_(workbook), temp_(std::move(temp)), destination_(std::move(destination)) {}

XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&& other) noexcept
    : workbook_(std::exchange(other.workbook_, nullptr)),
      temp_(std::move(other.temp_)),
      destination_(std::move(other.destination_)),
      sheets_(std::move(other.sheets_)) {}

XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&& other) noexcept {
  if (this != &other) {
    if (workbook_ != nullptr) lxw_workbook_free(workbook_);
    workbook_ = std::exchange(other.workbook_, nullptr);
    temp_ = std::move(other.temp_);
    destination_ = std::move(other.destination_);
    sheets_ = std::move(other.sheets_);
  }
  return *this;
}

XlsxWorkbook::~XlsxWorkbook() {
  // Freed without being written: an unsaved workbook leaves no file.
  if (workbook_ != nullptr) lxw_workbook_free(workbook_);
}

QwResult<XlsxWorkbook> XlsxWorkbook::create(const std::string& destination, bool rows_in_order) {
  QW_ASSIGN_OR_RETURN(auto temp, export_temp_path(destination), describe_xlsx_error(_.detail()));
  lxw_workbook_options options{};
  options.constant_memory = rows_in_order ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(temp.c_str(), &options);
  if (wb == nullptr) return std::unexpected(describe_xlsx_error(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)));
  return XlsxWorkbook(wb, std::move(temp), destination);
}

QwResult<XlsxSheetWriter*> XlsxWorkbook::add_sheet(const std::string& name) {
  if (const lxw_error e = workbook_validate_sheet_name(workbook_, name.c_str()); e != LXW_NO_ERROR) {
    return std::unexpected(xlsx_writer_error(e));
  }
  lxw_worksheet* ws = workbook_add_worksheet(workbook_, name.c_str());
  if (ws == nullptr) return std::unexpected(xlsx_writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED));
  sheets_.push_back(std::make_unique<Sheet>(ws, workbook_add_format(workbook_)));
  return sheets_.back().get();
}

QwResult<void> XlsxWorkbook::save(ExportStop stop) {
  lxw_workbook* wb = std::exchange(workbook_, nullptr);
  if (wb == nullptr) return std::unexpected(describe_xlsx_error("the workbook was already saved"));
  std::vector<std::vector<std::string>> error_cells;
  bool any_error_cell = false;
  for (const auto& sheet : sheets_) {
    any_error_cell |= !error_cells.emplace_back(sheet->take_error_cells()).empty();
  }
  sheets_.clear();
  bool closed = false;
  std::optional<QwError> writer_failure;
  auto saved = write_export_atomic_via(temp_, destination_, [&]() -> QwResult<void> {
    closed = true;
    // workbook_close writes the file and frees the workbook, failed or not.
    auto r = xlsx_checked(workbook_close(wb));
    if (r && any_error_cell) r = xlsx_mark_error_cells(temp_, error_cells);
    if (!r) writer_failure = r.error();
    return r;
  }, stop);
  if (!closed) lxw_workbook_free(wb);
  if (saved) return {};
  if (writer_failure) return std::unexpected(std::move(*writer_failure));
  if (export_stop_requested(stop)) return std::unexpected(std::move(saved.error()));
  return std::unexpected(describe_xlsx_error(saved.error().detail()));
}

// ------------------------------------------------------------------ export

QwResult<XlsxWorkbook> build_xlsx_workbook(base::sql::Connection& conn, const XlsxExportRequest& request,
                                           bool described_road, ExportStop stop) {
  // At the end of the program the read's statements fail at their next steps.
  std::optional<base::sql::Connection::InterruptGuard> interrupt;
  if (stop != nullptr) interrupt.emplace(conn.interrupt_when(*stop));
  QW_ASSIGN_OR_RETURN(auto sheets, db::list_worksheets(conn));
  if (sheets.empty()) return std::unexpected(QwError::InvalidArgument("Project has no worksheets to export"));
  std::unordered_map<std::string_view, const db::Worksheet*> by_id;
  for (const db::Worksheet& w : sheets) by_id.insert_or_assign(w.id, &w);
  for (const std::string& id : request.worksheet_ids) {
    if (!by_id.contains(id)) return std::unexpected(QwError::WorksheetNotFound(id));
  }

  std::unordered_map<std::string, std::vector<db::WorksheetColumn>> columns;
  for (const db::Worksheet& w : sheets) {
    QW_ASSIGN_OR_RETURN(auto cols, db::list_worksheet_columns(conn, w.id));
    columns.insert_or_assign(w.id, std::move(cols));
  }

  const std::unordered_set<std::string_view> requested(request.worksheet_ids.begin(), request.worksheet_ids.end());
  XlsxLayouts layouts;
  // Each requested sheet's cells go straight into its grid as the solve
  // delivers them; no list of snapshots is kept. The sheets share one solve:
  // totals of a sheet exported before them take its computed cells.
  spreadsheet::SheetSnapshots solves(conn, nullptr, described_road, stop);
  const auto solve_into = [&](const std::string& sheet_id, XlsxSheetCells& grid) {
    return solves.stream(sheet_id, true, [&](spreadsheet::SnapshotCell&& cell) { grid.put(std::move(cell)); });
  };
  // The described road holds every requested sheet's grid until the workbook
  // is written; the faster road writes each sheet as soon as it is solved
  // (below), so no grid is held while the next sheet is solved.
  std::unordered_map<std::string, XlsxSheetCells> snapshots;
  for (const db::Worksheet& w : sheets) {
    QW_ASSIGN_OR_RETURN(auto layout, spreadsheet::read_sheet_layout_ids(conn, w.id));
    const SheetLayout& kept = layouts.map.insert_or_assign(w.id, std::move(layout)).first->second;
    if (described_road && requested.contains(w.id)) {
      XlsxSheetCells& grid =
          snapshots.insert_or_assign(w.id, XlsxSheetCells(kept, columns.at(w.id))).first->second;
      QW_TRY(solve_into(w.id, grid));
    }
  }

  QW_ASSIGN_OR_RETURN(auto promoted, cascade::solver::load_promoted_sheets(conn), QwError(_));

  // Label maps under the solver's label rule, so a reference lands on the
  // column the engine computes; sheet names as the parser looks them up.
  xlsx::SheetColumns label_index;
  lang::LabelsBySheet display_labels;
  for (const auto& [sheet_id, cols] : columns) {
    lang::NameMap& index = label_index[sheet_id];
    lang::NameMap& shown = display_labels[sheet_id];
    for (const db::WorksheetColumn& c : cols) {
      if (!c.label) continue;
      cascade::engine::index_label(index, *c.label, c.id);
      if (auto label = lang::display_label(*c.label)) shown.insert_or_assign(c.id, std::move(*label));
    }
    for (const db::WorksheetColumn& c : cols) cascade::engine::index_unlabelled(index, c.label, c.id);
  }
  lang::NameMap sheet_ids;
  for (const db::Worksheet& w : sheets) sheet_ids.insert_or_assign(lang::sheet_key(w.name), w.id);
  // Every sheet keeps a name in formulas, exported or not: a reference into a
  // sheet left out names that sheet, never one of the workbook's.
  const lang::NameMap sheet_names = assign_unique_sheet_names(sheets, request.worksheet_ids);

  const db::DbScopeResolver resolver(conn);
  const XlsxProjectView project{&layouts,  &label_index, &display_labels, &sheet_ids, &promoted,
                                &sheet_names, &resolver,  nullptr,         stop};

  auto workbook = XlsxWorkbook::create(request.path, !described_road);
  QW_TRY(workbook);
  std::unordered_map<std::string_view, XlsxSheetWriter*> writers;  // the faster road's, by sheet id
  for (const std::string& id : request.worksheet_ids) {
    const auto named = sheet_names.find(id);
    const std::string name =
        named != sheet_names.end() ? named->second : sanitize_xlsx_sheet_name(by_id.at(id)->name);
    QW_ASSIGN_OR_RETURN(auto sheet, workbook->add_sheet(name));
    if (!described_road) {
      writers.emplace(id, sheet);
      continue;
    }
    auto written = write_sheet_to_workbook(*sheet, columns.at(id), layouts.map.at(id), snapshots.at(id), id, project);
    QW_TRY(written);
  }
  // Sheets are solved in the same order on both roads; each writes its rows
  // in order into its own part of the workbook.
  if (!described_road) {
    for (const db::Worksheet& w : sheets) {
      if (!requested.contains(w.id)) continue;
      const SheetLayout& layout = layouts.map.at(w.id);
      XlsxSheetCells grid(layout, columns.at(w.id));
      QW_TRY(solve_into(w.id, grid));
      auto written = write_sheet_to_workbook(*writers.at(w.id), columns.at(w.id), layout, grid, w.id, project);
      QW_TRY(written);
    }
  }
  return workbook;
}

QwResult<void> export_xlsx(state::AppState& app, const std::optional<std::string>& project_path,
                           const XlsxExportRequest& request, const ExportMidway& midway, bool described_road) {
  if (request.worksheet_ids.empty()) {
    return std::unexpected(QwError::InvalidArgument("Export request must include at least one worksheet"));
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : request.worksheet_ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(QwError::InvalidArgument("Export request contains duplicate worksheet id: " + id));
    }
  }
  // A long export must not hold up the end of the program: it stops at its
  // next statement or rows, and no partial file is left.
  const ExportStop stop = &app.long_work_stop();
  auto workbook = spreadsheet::with_export_read(app, project_path, [&](base::sql::Connection& conn) {
    return build_xlsx_workbook(conn, request, described_road, stop);
  });
  if (export_stop_requested(stop)) return std::unexpected(export_stopped());
  QW_TRY(workbook);
  if (midway) midway();
  return workbook->save(stop);
}

BlockingWork<void> worksheets_export_xlsx(state::AppState& app, AppHandle& handle, XlsxExportRequest request) {
  return {kXlsxExportJoinText,
          [app = &app, handle = &handle, project_path = app.project_path(), request = std::move(request)] {
            return export_xlsx(*app, project_path, request, [handle] { handle->export_midway(); });
          }};
}

}  // namespace qw::app::commands

// The writers that xlsx.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::commands::XlsxExportRequest&);
}  // namespace qw::base::json
