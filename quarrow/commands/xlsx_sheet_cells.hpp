// One exported worksheet written into a workbook sheet: its cells gathered
// by position as the snapshot streams in, then written row by row, formulas
// translated to workbook formulas and values by their type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cascade/engine/layout.hpp"
#include "cascade/engine/scope_resolver.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/xlsx/formula.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/commands/xlsx_workbook.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"

namespace qw::app::spreadsheet {
struct SnapshotCell;
}  // namespace qw::app::spreadsheet

namespace qw::app::commands {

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

// How many rows a sheet writes between two looks at the stop flag.
inline constexpr std::uint32_t kXlsxRowsBetweenStopChecks = 256;

// One worksheet written into its sheet cell by cell, as write_sheet_to_workbook
// writes it: the header first, then the cells by row position (a row's cells
// in any order), each written as it is given, so no grid of the sheet is held.
class XlsxSheetRowsWriter {
 public:
  XlsxSheetRowsWriter(XlsxSheetWriter& sheet, std::span<const db::WorksheetColumn> columns,
                      const cascade::engine::SheetLayout& layout, std::string_view sheet_id,
                      const XlsxProjectView& project);
  ~XlsxSheetRowsWriter();
  XlsxSheetRowsWriter(const XlsxSheetRowsWriter&) = delete;
  XlsxSheetRowsWriter& operator=(const XlsxSheetRowsWriter&) = delete;

  // Row 0: each column's label, an empty string for none.
  [[nodiscard]] QwResult<void> header();
  // The cell at row position `row` and column index `col`, with its stored
  // tree (equal trees at one address) or none.
  [[nodiscard]] QwResult<void> cell(std::uint32_t row, std::size_t col, const std::string& raw,
                                    const cascade::lang::CellValue& value, const std::vector<std::uint8_t>* tree);

 private:
  struct Translation;
  XlsxSheetWriter& sheet_;
  std::span<const db::WorksheetColumn> columns_;
  std::unique_ptr<Translation> translation_;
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

}  // namespace qw::app::commands
