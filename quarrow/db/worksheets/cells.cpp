#include "quarrow/db/worksheets/cells.hpp"

#include "base/sql_text.hpp"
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
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<SheetCellRow>(
      cascade::record_ops::cell_table::kSheetCellsInKeyOrderSql,
      [](const sql::Statement& s) -> sql::Result<SheetCellRow> {
        SheetCellRow row;
        QW_ASSIGN_OR_RETURN(row.row_id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(row.col_id, sql::checked::text(s, 1));
        // The raw as stored: the sheet's readers name a cell whose text is
        // not UTF-8 themselves, in their own words.
        QW_ASSIGN_OR_RETURN(row.raw, s.get<std::string>(2));
        QW_ASSIGN_OR_RETURN(row.ast_blob, s.get<std::optional<sql::Blob>>(3));
        return row;
      },
      sheet_id));
  return rows;
}

QwResult<std::optional<SheetCellRow>> read_sheet_cell(sql::Connection& conn, std::string_view sheet_id,
                                                      std::string_view row_id, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto cell, conn.query_optional<SheetCellRow>(
      cascade::record_ops::cell_table::kRawAndTreeAtSql,
      [&](const sql::Statement& s) -> sql::Result<SheetCellRow> {
        QW_ASSIGN_OR_RETURN(auto raw, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto blob, s.get<std::optional<sql::Blob>>(1));
        return SheetCellRow{std::string(row_id), std::string(col_id), std::move(raw), std::move(blob)};
      },
      sheet_id, row_id, col_id));
  return cell;
}

QwResult<std::vector<SheetFormulaBlob>> list_sheet_formula_blobs(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<SheetFormulaBlob>(
      cascade::record_ops::cell_table::kSheetTreesSql,
      [](const sql::Statement& s) -> sql::Result<SheetFormulaBlob> {
        SheetFormulaBlob out;
        QW_ASSIGN_OR_RETURN(out.row_id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(out.col_id, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(out.ast_blob, s.get<sql::Blob>(2));
        return out;
      },
      sheet_id));
  return rows;
}

QwResult<std::vector<FormulaCell>> list_formula_cells(sql::Connection& conn, std::optional<std::string_view> sheet_id) {
  const auto decode = [](const sql::Statement& s) -> sql::Result<FormulaCell> {
    FormulaCell out;
    QW_ASSIGN_OR_RETURN(out.sheet_id, sql::checked::text(s, 0));
    QW_ASSIGN_OR_RETURN(out.row_id, sql::checked::text(s, 1));
    QW_ASSIGN_OR_RETURN(out.col_id, sql::checked::text(s, 2));
    QW_ASSIGN_OR_RETURN(out.raw, sql::checked::text(s, 3));
    QW_ASSIGN_OR_RETURN(out.ast_blob, s.get<sql::Blob>(4));
    return out;
  };
  QW_ASSIGN_OR_RETURN(
      auto rows, sheet_id ? conn.query_all<FormulaCell>(cascade::record_ops::cell_table::kFormulaCellsOfSheetSql,
                                                        decode, *sheet_id)
                          : conn.query_all<FormulaCell>(cascade::record_ops::cell_table::kFormulaCellsSql, decode));
  return rows;
}

QwResult<std::optional<std::string>> read_column_default_formula(sql::Connection& conn, std::string_view col_id) {
  QW_ASSIGN_OR_RETURN(auto formula, cascade::record_ops::column_table::default_formula(conn, col_id));
  if (!formula || !*formula || (*formula)->empty()) return std::optional<std::string>();
  return std::move(*formula);
}

}  // namespace qw::app::db
