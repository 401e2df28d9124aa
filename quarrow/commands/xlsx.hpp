// XLSX export: chosen worksheets written into one workbook that computes by
// itself. Each worksheet becomes a sheet with its column labels in row 1 and
// one row per worksheet row below; user formulas are restated as workbook
// formulas (cascade/xlsx), literals keep their type, and cells fed by markups
// carry their computed values.
//
// The read happens at one point in time on a connection of its own
// (with_export_read); nothing of it touches the formula engine. The workbook
// is built during the read (its rows held in memory, or on the faster road
// streamed to an anonymous temporary file) and saved after it: the writer
// fills a temporary file beside the destination, which is then fsynced and
// renamed over it, so a failed export leaves the destination as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/engine/scope_resolver.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/switches.hpp"
#include "cascade/xlsx/formula.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"

struct lxw_workbook;
struct lxw_worksheet;

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {
struct SnapshotCell;
}  // namespace qw::app::spreadsheet

namespace qw::app::commands {

struct XlsxExportRequest {
  std::vector<std::string> worksheet_ids;  // workbook sheet order
  std::string path;
};
constexpr auto json_record(base::json::tag_t<XlsxExportRequest>) {
  using R = XlsxExportRequest;
  namespace json = base::json;
  return json::record("XlsxExportRequest", json::field("worksheetIds", &R::worksheet_ids),
                      json::field("path", &R::path));
}

// ------------------------------------------------------------ sheet names

inline constexpr std::size_t kXlsxSheetNameMax = 31;

// Each of * / : ? [ \ ] becomes "_".
std::string replace_xlsx_forbidden_chars(std::string_view text);
// Forbidden characters replaced, edge apostrophes removed, "" -> "Sheet",
// "history" in any ASCII case -> "History_", cut to 31 characters (edge
// apostrophes removed again after the cut).
std::string sanitize_xlsx_sheet_name(std::string_view name);
// Every worksheet's name in the workbook. Requested sheets, in request order,
// get unique names compared in Unicode upper case: a name already given,
// suffixed ones included, gets "_n" with n raised until the name is free, the
// base cut so the whole stays within 31 characters. Sheets not requested,
// after them in project order, get their sanitized name, suffixed the same
// way when it is one already given: a formula's reference into a sheet left
// out never names a sheet of the workbook.
cascade::lang::NameMap assign_unique_sheet_names(std::span<const db::Worksheet> sheets,
                                                       std::span<const std::string> requested_ids);

// ---------------------------------------------------------------- writing

// Io "xlsx: <text>", or the file-in-use text when the writer's text says the
// file is locked by another program.
QwError describe_xlsx_error(std::string_view writer_text);

// An error a workbook knows ("#DIV/0!" ...), as a formula's cached result.
struct XlsxErrorResult {
  std::string text;
  friend bool operator==(const XlsxErrorResult&, const XlsxErrorResult&) = default;
};

// What a spreadsheet shows for a formula before it recomputes it: a number,
// a text, an error, or nothing (the spreadsheet computes it on load).
using XlsxFormulaResult = std::variant<std::monostate, double, std::string, XlsxErrorResult>;

// One sheet of the workbook, rows and columns counted from 0.
class XlsxSheetWriter {
 public:
  [[nodiscard]] virtual QwResult<void> string(std::uint32_t row, std::uint32_t col, std::string_view text) = 0;
  [[nodiscard]] virtual QwResult<void> number(std::uint32_t row, std::uint32_t col, double value) = 0;
  [[nodiscard]] virtual QwResult<void> boolean(std::uint32_t row, std::uint32_t col, bool value) = 0;
  // `formula` starts with "=".
  [[nodiscard]] virtual QwResult<void> formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                               const XlsxFormulaResult& result) = 0;

 protected:
  ~XlsxSheetWriter() = default;
};

// Number (NaN as the string "#NUM!", an infinity as the string "#DIV/0"),
// text, boolean; Empty writes nothing; the six errors a workbook knows as
// formulas yielding them ("=#REF!" ...) with that error as their result,
// #CYCLE!, #DUPLICATE! and #SOLVER! as strings.
[[nodiscard]] QwResult<void> write_cell_value(XlsxSheetWriter& sheet, std::uint32_t row, std::uint32_t col,
                                              const cascade::lang::CellValue& value);

// What the translation of every sheet's formulas reads: built once per
// export; the maps are keyed by worksheet id unless said otherwise.
struct XlsxProjectView {
  const cascade::lang::LayoutLookup* layouts = nullptr;  // every worksheet
  const cascade::xlsx::SheetColumns* label_index = nullptr;  // upper label -> column id (the label rule)
  const cascade::lang::LabelsBySheet* display_labels = nullptr;  // column id -> trimmed label
  const cascade::lang::NameMap* sheet_ids = nullptr;     // upper sheet name -> id, every worksheet
  const cascade::xlsx::PromotedByName* promoted = nullptr;
  const cascade::lang::NameMap* sheet_names = nullptr;   // every worksheet: id -> workbook name
  const cascade::engine::ScopeResolver* scope_resolver = nullptr;
  // The stored formula trees of the exported sheets' cells: a formula is
  // translated from the tree the engine computes, its raw parsed only when
  // it has none (a column default, a text that does not parse). Read by the
  // snapshot form of write_sheet_to_workbook; a grid holds its own.
  const cascade::engine::IdMap<spreadsheet::SheetFormulaBlobs>* stored_trees = nullptr;
  // Set once the program is ending: a sheet being written stops at its next
  // rows with export_stopped.
  ExportStop stop = nullptr;
};

// A sheet's snapshot by row and column position, filled cell by cell as the
// snapshot streams in, holding only raw text, value and stored formula tree
// of each cell. The layout and the columns must outlive it. A cell whose row
// the layout or whose column the column list does not know is dropped; a
// later cell of the same place replaces an earlier one.
class XlsxSheetCells {
 public:
  struct Cell {
    std::string raw;
    cascade::lang::CellValue value;
    std::uint32_t tree = 0;  // 0: none, else 1 + index in trees_
  };
  XlsxSheetCells(const cascade::engine::SheetLayout& layout, std::span<const db::WorksheetColumn> columns);
  void put(std::string_view row_id, std::string_view col_id, std::string raw, cascade::lang::CellValue value);
  // A streamed snapshot cell with its stored tree, placed once: at the
  // positions it carries when the ids there match.
  void put(spreadsheet::SnapshotCell&& cell);
  // The stored tree of a cell put before; one copy is kept of equal trees (a
  // column of one formula holds one). Nothing for a place without a cell.
  void put_tree(std::string_view row_id, std::string_view col_id, std::span<const std::uint8_t> tree);
  // The cell at row position `row` and column index `col`; nullptr for none.
  const Cell* at(std::uint32_t row, std::size_t col) const {
    const std::uint32_t i = places_[std::size_t{row} * ncols_ + col];
    return i == 0 ? nullptr : &cells_[i - 1];
  }
  // The stored tree of `cell`; nullptr for none. Equal trees give one address.
  const std::vector<std::uint8_t>* tree(const Cell& cell) const {
    return cell.tree == 0 ? nullptr : &trees_[cell.tree - 1];
  }

 private:
  std::optional<std::size_t> place(std::string_view row_id, std::string_view col_id);
  void put_tree_at(std::size_t at, std::span<const std::uint8_t> tree);

  const cascade::engine::SheetLayout* layout_;
  std::span<const db::WorksheetColumn> columns_;
  std::size_t ncols_;
  std::unordered_map<std::string_view, std::size_t> col_at_;
  std::vector<std::uint32_t> places_;  // rows x columns: 0 none, else 1 + index in cells_
  std::vector<Cell> cells_;
  std::vector<std::vector<std::uint8_t>> trees_;
  std::unordered_map<std::string_view, std::uint32_t> tree_at_;  // bytes (in trees_) -> 1 + index
  std::optional<std::uint32_t> last_row_;  // the position of the row put last
};

// Header of labels, then every row of the layout with its cells: user
// columns from their text (formulas translated from their stored tree at
// workbook row k + 2, a text without one that does not parse as a string,
// literals by their type), other columns from their computed value.
[[nodiscard]] QwResult<void> write_sheet_to_workbook(XlsxSheetWriter& sheet,
                                                     std::span<const db::WorksheetColumn> columns,
                                                     const cascade::engine::SheetLayout& layout,
                                                     const XlsxSheetCells& cells, std::string_view sheet_id,
                                                     const XlsxProjectView& project);
// The same from a snapshot held whole.
[[nodiscard]] QwResult<void> write_sheet_to_workbook(XlsxSheetWriter& sheet,
                                                     std::span<const db::WorksheetColumn> columns,
                                                     const cascade::engine::SheetLayout& layout,
                                                     std::span<const cascade::lang::CellSnapshot> cells,
                                                     std::string_view sheet_id, const XlsxProjectView& project);

// A workbook being built. It is written only by `save`; dropping it unsaved
// writes nothing at the destination.
//
// `rows_in_order`: the sheets are written one after the other, each row by
// row in increasing order (as write_sheet_to_workbook does), so the writer
// keeps only the row under way in memory and the rest in an anonymous
// temporary file, with strings inline in their cells instead of in the
// workbook's shared table; a reader sees the same cells. A write to a row
// above the one under way is refused. Otherwise every cell is held in memory
// until `save`.
class XlsxWorkbook {
 public:
  // The workbook that `save` will put at `destination`.
  [[nodiscard]] static QwResult<XlsxWorkbook> create(const std::string& destination, bool rows_in_order = false);
  XlsxWorkbook(XlsxWorkbook&& other) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&& other) noexcept;
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;
  ~XlsxWorkbook();

  // A new last sheet; a name the writer refuses fails through describe_xlsx_error.
  [[nodiscard]] QwResult<XlsxSheetWriter*> add_sheet(const std::string& name);
  // Writes the file beside the destination, fsyncs it and renames it over
  // the destination; the workbook is spent either way. A formula whose
  // result is an error is stored as an error cell (t="e"), which the writer
  // cannot write itself: its sheet's part is rewritten before the rename.
  // `stop` set before the rename gives export_stopped, the file beside the
  // destination removed.
  [[nodiscard]] QwResult<void> save(ExportStop stop = nullptr);

 private:
  class Sheet;
  XlsxWorkbook(lxw_workbook* workbook, std::string temp, std::string destination);

  lxw_workbook* workbook_ = nullptr;
  std::string temp_;
  std::string destination_;
  std::vector<std::unique_ptr<Sheet>> sheets_;
};

// The read and build of one export on `conn` (inside with_export_read): every
// worksheet's columns and layout, the requested ones solved, the promoted
// sheets, the names; then the workbook with one sheet per requested id.
// `described_road` (on under QW_FAST_ROADS_OFF) solves every cell through the
// key batches and holds the whole workbook in memory until it is saved; the
// faster road writes its rows in order (XlsxWorkbook::create) and each sheet
// as soon as it is solved, after the promoted sheets and names are read and
// the workbook made. The cells of the workbook and the log lines are the same
// on both, and so is the error of a read, a solve or a write that fails
// alone.
// Once `stop` is set the build ends early: its statements fail with
// SQLite's interrupt at their next steps, a sheet being written with
// export_stopped. The caller asks `stop` before it reads the error.
[[nodiscard]] QwResult<XlsxWorkbook> build_xlsx_workbook(base::sql::Connection& conn,
                                                         const XlsxExportRequest& request,
                                                         bool described_road = cascade::solver::fast_roads_off(),
                                                         ExportStop stop = nullptr);

// Validates the request (at least one id, no id twice), reads and builds the
// workbook at one point in time, then saves it to the request's path. Once
// the program is ending (the state's long_work_stop) it stops at its next
// statement or rows with export_stopped, leaving no temporary file and the
// destination as it was.
[[nodiscard]] QwResult<void> export_xlsx(state::AppState& app, const std::optional<std::string>& project_path,
                                         const XlsxExportRequest& request, const ExportMidway& midway = {},
                                         bool described_road = cascade::solver::fast_roads_off());

// worksheets_export_xlsx: the project's path is taken now, the export runs as
// one task on the blocking pool (the handle's export_midway once the workbook
// is built).
[[nodiscard]] BlockingWork<void> worksheets_export_xlsx(state::AppState& app, AppHandle& handle,
                                                        XlsxExportRequest request);

}  // namespace qw::app::commands

// The writers are built once, in xlsx.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::XlsxExportRequest&);
}  // namespace qw::base::json
