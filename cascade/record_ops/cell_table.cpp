#include "cascade/record_ops/cell_table.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"

namespace qw::cascade::record_ops::cell_table {

namespace sql = base::sql;

namespace {

// Two texts per row, handed on as they are stepped.
Result<void> each_pair(Connection& conn, std::string_view text, std::string_view a, std::string_view b,
                       const CellVisit& visit) {
  return conn.for_each_row(
      text,
      [&](const sql::Statement& s) -> sql::Result<void> {
        QW_ASSIGN_OR_RETURN(auto key, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto raw, sql::checked::text(s, 1));
        visit(std::move(key), std::move(raw));
        return {};
      },
      a, b);
}

}  // namespace

Result<std::int64_t> remove(Connection& conn, std::string_view sheet, std::string_view row, std::string_view col) {
  return conn.execute(kDeleteCellSql, sheet, row, col);
}

Result<std::int64_t> write_raw_with_blob(Connection& conn, std::string_view sheet, std::string_view row,
                                         std::string_view col, std::string_view raw,
                                         std::optional<sql::BlobView> blob) {
  return conn.execute(kWriteRawWithBlobSql, sheet, row, col, raw, blob);
}

Result<std::optional<std::string>> raw_at(Connection& conn, std::string_view sheet, std::string_view row,
                                          std::string_view col) {
  return conn.query_optional<std::string>(
      "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet, row, col);
}

Result<std::optional<RawAndTree>> raw_and_tree_at(Connection& conn, std::string_view sheet, std::string_view row,
                                                  std::string_view col) {
  return conn.query_optional<RawAndTree>(kRawAndTreeAtSql, [](const sql::Statement& s) -> Result<RawAndTree> {
    RawAndTree out;
    QW_ASSIGN_OR_RETURN(out.raw, sql::checked::text(s, 0));
    QW_ASSIGN_OR_RETURN(out.tree, s.get<std::optional<sql::Blob>>(1));
    return out;
  }, sheet, row, col);
}

Result<std::int64_t> count_in_sheet(Connection& conn, std::string_view sheet) {
  return conn.query_scalar<std::int64_t>("SELECT count(*) FROM worksheet_cells WHERE worksheet_id = ?1", sheet);
}

Result<void> each_in_row(Connection& conn, std::string_view sheet, std::string_view row, const CellVisit& visit) {
  return each_pair(conn, "SELECT col_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2", sheet,
                   row, visit);
}

Result<void> each_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                            const CellVisit& visit) {
  return each_pair(conn, "SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2", sheet,
                   col, visit);
}

std::string_view column_cells_in_range_sql(bool lower, bool upper) {
  if (lower && upper) {
    return "SELECT row_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2 AND row_id >= ?3 "
           "AND row_id < ?4";
  }
  if (lower) {
    return "SELECT row_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2 AND row_id >= ?3";
  }
  if (upper) {
    return "SELECT row_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2 AND row_id < ?3";
  }
  return kColumnCellsSql;
}

std::string cells_at_keys_sql(std::size_t keys) {
  std::string sql =
      "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE (worksheet_id, row_id, col_id) "
      "IN (SELECT column1, column2, column3 FROM (VALUES ";
  for (std::size_t i = 0; i < keys; ++i) sql += i == 0 ? "(?,?,?)" : ",(?,?,?)";
  sql += "))";
  return sql;
}

Result<std::int64_t> rowid_bound(Connection& conn) {
  return conn.query_row<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM worksheet_cells",
                                      [](const sql::Statement& s) { return s.get<std::int64_t>(0); });
}

Result<std::int64_t> insert(Connection& conn, std::string_view sheet, std::string_view row, std::string_view col,
                            std::string_view raw, const std::optional<std::vector<std::uint8_t>>& tree) {
  return conn.execute(
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5)", sheet,
      row, col, raw, tree);
}

Result<std::int64_t> insert_with_rowid(Connection& conn, std::int64_t rowid, std::string_view sheet,
                                       std::string_view row, std::string_view col, std::string_view raw,
                                       std::optional<sql::BlobView> tree) {
  return conn.execute(
      "INSERT INTO worksheet_cells (rowid, worksheet_id, row_id, col_id, raw, ast_blob) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      rowid, sheet, row, col, raw, tree);
}

Result<std::int64_t> set_tree(Connection& conn, std::string_view sheet, std::string_view row, std::string_view col,
                              sql::BlobView tree) {
  return conn.execute(
      "UPDATE worksheet_cells SET ast_blob = ?4 WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet, row,
      col, tree);
}

Result<std::pair<std::int64_t, std::int64_t>> grid_and_rowid_bound(Connection& conn, std::string_view sheet) {
  return conn.query_row<std::pair<std::int64_t, std::int64_t>>(
      "SELECT (SELECT count(*) FROM worksheet_rows WHERE worksheet_id = ?1) * "
      "(SELECT count(*) FROM worksheet_columns WHERE worksheet_id = ?1), "
      "(SELECT coalesce(max(rowid), 0) FROM worksheet_cells)",
      [](const sql::Statement& s) -> sql::Result<std::pair<std::int64_t, std::int64_t>> {
        QW_ASSIGN_OR_RETURN(auto grid, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(auto bound, s.get<std::int64_t>(1));
        return std::pair{grid, bound};
      },
      sheet);
}

std::string cells_of_rows_sql(std::size_t rows, std::optional<std::size_t> cols) {
  std::string text =
      "SELECT raw, row_id, col_id, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id IN (";
  for (std::size_t i = 0; i < rows; ++i) text += i == 0 ? "?" : ", ?";
  text += ")";
  if (cols) {
    text += " AND col_id IN (";
    for (std::size_t i = 0; i < *cols; ++i) text += i == 0 ? "?" : ", ?";
    text += ")";
  }
  return text;
}

std::string search_matching_sql(std::string_view test, bool one_sheet) {
  std::string text = "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells WHERE ";
  text += test;
  if (one_sheet) text += " AND worksheet_id = ?3";
  text += " ORDER BY worksheet_id, row_id, col_id LIMIT ?2";
  return text;
}

std::string search_prefix_sql(std::string_view test, bool one_sheet) {
  std::string text = "SELECT worksheet_id, row_id, col_id, raw, ";
  text += test;
  text += " FROM worksheet_cells";
  if (one_sheet) text += " WHERE worksheet_id = ?2";
  text += " ORDER BY worksheet_id, row_id, col_id LIMIT ?1";
  return text;
}

std::string search_rest_sql(std::string_view test, bool one_sheet, bool rowid_range) {
  std::string text = "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells";
  if (one_sheet) {
    text += " WHERE worksheet_id = ?2 AND ";
  } else {
    text += " NOT INDEXED WHERE ";
    if (rowid_range) text += "rowid >= ?4 AND rowid <= ?5 AND ";
  }
  text += test;
  return text;
}

std::string cells_in_columns_sql(std::size_t cols) {
  std::string text =
      "SELECT row_id, col_id, raw FROM worksheet_cells\n"
      "                 WHERE worksheet_id = ? AND col_id IN (";
  for (std::size_t i = 0; i < cols; ++i) text += i == 0 ? "?" : ",?";
  text += ')';
  return text;
}

Result<bool> column_has_data(Connection& conn, std::string_view sheet, std::string_view col) {
  return conn.query_row<bool>(
      "SELECT EXISTS(\n"
      "                SELECT 1 FROM worksheet_cells\n"
      "                WHERE worksheet_id = ?1 AND col_id = ?2 AND raw != ''\n"
      "                LIMIT 1\n"
      "             )",
      [](const sql::Statement& s) -> sql::Result<bool> {
        QW_ASSIGN_OR_RETURN(auto v, s.get<std::int64_t>(0));
        return v != 0;
      },
      sheet, col);
}

Result<std::optional<std::int64_t>> rowid_at(Connection& conn, std::string_view sheet, std::string_view row,
                                             std::string_view col) {
  return conn.query_optional<std::int64_t>(
      "SELECT rowid FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
      [](const sql::Statement& s) { return s.int64_at(0); }, sheet, row, col);
}

Result<std::optional<std::string>> raw_at_rowid(Connection& conn, std::int64_t rowid) {
  return conn.query_optional<std::string>("SELECT raw FROM worksheet_cells WHERE rowid = ?1",
                                          [](const sql::Statement& s) { return sql::checked::text(s, 0); }, rowid);
}

}  // namespace qw::cascade::record_ops::cell_table
