/*
 * Answers reads of stored cells and column defaults by handing the caller's connection and ids to
 * the table functions of `cascade::record_ops`, which do the actual lookup. Each function returns
 * early with the lower layer's failure or passes the value on as a `QwResult`. The functions share
 * no state and can be called in any order.
 */
#include "quarrow/db/worksheets/cells.hpp"

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"

namespace qw::app::db {

namespace sql = base::sql;

QwResult<std::optional<std::string>> read_cell_raw(sql::Connection& conn, std::string_view sheet_id,
                                                   std::string_view row_id, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto raw, cascade::record_ops::cell_table::raw_at(conn, sheet_id, row_id, col_id));
  return raw;
}

QwResult<std::vector<SheetCellRow>> list_sheet_cells(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::cell_table::sheet_cells_in_key_order(conn, sheet_id));
  return rows;
}

QwResult<std::optional<SheetCellRow>> read_sheet_cell(sql::Connection& conn, std::string_view sheet_id,
                                                      std::string_view row_id, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto cell, cascade::record_ops::cell_table::raw_and_tree_at(conn, sheet_id, row_id, col_id));
  if (!cell) return std::nullopt;
  // The lookup yields only the raw text and the tree, so the ids are copied from the arguments to
  // give the same row shape as `list_sheet_cells`.
  return SheetCellRow{std::string(row_id), std::string(col_id), std::move(cell->raw), std::move(cell->tree)};
}

QwResult<std::vector<SheetFormulaBlob>> list_sheet_formula_blobs(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::cell_table::sheet_trees(conn, sheet_id));
  return rows;
}

QwResult<std::vector<FormulaCell>> list_formula_cells(sql::Connection& conn, std::optional<std::string_view> sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, cascade::record_ops::cell_table::formula_cells(conn, sheet_id));
  return rows;
}

QwResult<std::optional<std::string>> read_column_default_formula(sql::Connection& conn, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto formula, cascade::record_ops::column_table::default_formula(conn, col_id));
  // The result is an optional inside an optional. The outer one must be tested before the inner,
  // and the inner before its text, because each test dereferences the one before it.
  if (!formula || !*formula || (*formula)->empty()) return std::optional<std::string>();
  return std::move(*formula);
}

}  // namespace qw::app::db
