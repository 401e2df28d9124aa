// Cell store: the stored raw text of cells and the default formulas of
// columns, read from `worksheet_cells` and `worksheet_columns`.
//
// Plain functions over a connection the caller holds (the project connection
// inside the command runners, or a solve's read-only sibling). None opens a
// transaction or takes a lock. A missing row is an absent result, not a
// failure; database failures are `Database` with the database layer's text,
// without a function-name prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

// One stored cell of a sheet; its tree is absent for a cell without a formula.
using SheetCellRow = cascade::record_ops::cell_table::SheetCell;

// The stored raw text of one cell; an empty raw is a present, empty text.
[[nodiscard]] QwResult<std::optional<std::string>> read_cell_raw(base::sql::Connection& conn,
                                                                 std::string_view sheet_id, std::string_view row_id,
                                                                 std::string_view col_id);

// Every stored cell of a sheet, ordered by row id then column id as texts
// (not the sheet's row order). Fails as a whole on the first bad row.
[[nodiscard]] QwResult<std::vector<SheetCellRow>> list_sheet_cells(base::sql::Connection& conn,
                                                                   std::string_view sheet_id);

// One stored cell with its formula tree; absent when the cell is not stored.
[[nodiscard]] QwResult<std::optional<SheetCellRow>> read_sheet_cell(base::sql::Connection& conn,
                                                                    std::string_view sheet_id,
                                                                    std::string_view row_id, std::string_view col_id);

// The stored formula tree (AST blob) of every cell of a sheet that has one.
using SheetFormulaBlob = cascade::record_ops::cell_table::SheetTree;
[[nodiscard]] QwResult<std::vector<SheetFormulaBlob>> list_sheet_formula_blobs(base::sql::Connection& conn,
                                                                               std::string_view sheet_id);

// A stored cell with a formula tree, with its sheet.
using FormulaCell = cascade::record_ops::cell_table::FormulaCell;
// Every stored cell with a formula tree, of one sheet or (none) of every
// sheet, in no set order.
[[nodiscard]] QwResult<std::vector<FormulaCell>> list_formula_cells(base::sql::Connection& conn,
                                                                    std::optional<std::string_view> sheet_id);

// A column's default formula; NULL, empty and a missing column are all absent.
[[nodiscard]] QwResult<std::optional<std::string>> read_column_default_formula(base::sql::Connection& conn,
                                                                               std::string_view col_id);

}  // namespace qw::app::db
