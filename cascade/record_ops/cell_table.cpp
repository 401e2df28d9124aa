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

}  // namespace qw::cascade::record_ops::cell_table
