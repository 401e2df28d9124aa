/*
 * Stores, finds and deletes the cells of worksheet_cells, keyed by sheet, row and column id, each
 * with a raw text and an optional tree blob. The free functions run one kind of statement on the
 * given connection and hand back a value, a vector or a series of visits; the first database error
 * ends the call. The SQL texts and builders at the top fix the parameter numbers and column order
 * that the binding and decoding code further down relies on, so the two sides must change
 * together. Searches come in an ordered form with a limit, an ordered prefix that reports each
 * cell's outcome, and SearchRest, which is prepared once and can be run over several rowid ranges.
 * Visitors that receive views or row objects may use them only until the statement steps on.
 */
#include "cascade/record_ops/cell_table.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"

namespace qw::cascade::record_ops::cell_table {

namespace sql = base::sql;

namespace {

// The many-row insert of cells (write_each_row): sheet, row, column, raw,
// tree per cell; with the tail, a stored cell takes the new raw and tree.
constexpr std::string_view kInsertCellsHead =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES";
// Values bound per cell: it has to equal the number of columns in the head above and the binds p
// to p + 4 in upsert_cell_records.
constexpr int kInsertCellsWidth = 5;
constexpr std::string_view kInsertCellsReplacingTail =
    " ON CONFLICT(worksheet_id, row_id, col_id) DO UPDATE SET raw = excluded.raw, ast_blob = excluded.ast_blob";
// The stored cells of one row in any sheet (sheet id, row id, column id, raw,
// tree): row ?1.
constexpr std::string_view kCellsOfRowSql =
    "SELECT worksheet_id, row_id, col_id, raw, ast_blob\n"
    "             FROM worksheet_cells WHERE row_id = ?1";
// A column's stored cells whose raw is not empty (row id, raw): sheet ?1,
// column ?2.
constexpr std::string_view kNonEmptyInColumnSql =
    "SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2 AND raw != ''";
// The row ids of a column's stored cells (row id): sheet ?1, column ?2; and
// of those whose raw is ?3.
constexpr std::string_view kRowsWithCellInColumnSql =
    "SELECT row_id FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2";
// An empty ?3 finds stored cells whose raw is empty; a row with no stored cell in the column is
// not found by it.
constexpr std::string_view kRowsWithRawInColumnSql =
    "SELECT row_id FROM worksheet_cells\n"
    "             WHERE worksheet_id = ?1 AND col_id = ?2 AND raw = ?3";
// Every stored cell, or one sheet's (?1), in key order (sheet id, row id,
// column id, raw).
constexpr std::string_view kSearchScanAllSql =
    "SELECT worksheet_id, row_id, col_id, raw\n"
    "                 FROM worksheet_cells\n"
    "                 ORDER BY worksheet_id, row_id, col_id";
constexpr std::string_view kSearchScanSheetSql =
    "SELECT worksheet_id, row_id, col_id, raw\n"
    "                 FROM worksheet_cells\n"
    "                 WHERE worksheet_id = ?1\n"
    "                 ORDER BY worksheet_id, row_id, col_id";
// The table's lowest and highest rowid (NULL, NULL: empty).
constexpr std::string_view kRowidSpanSql =
    "SELECT (SELECT min(rowid) FROM worksheet_cells), (SELECT max(rowid) FROM worksheet_cells)";
// The sheet's stored cells in key order (row id, column id, raw, tree): ?1.
constexpr std::string_view kSheetCellsInKeyOrderSql =
    "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells\n         WHERE worksheet_id = ?1\n"
    "         ORDER BY row_id, col_id";
// The same without the trees (row id, column id, raw): ?1.
constexpr std::string_view kSheetTextsInKeyOrderSql =
    "SELECT row_id, col_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 ORDER BY row_id, col_id";
// The sheet's cells that have a tree (row id, column id, tree): ?1.
constexpr std::string_view kSheetTreesSql =
    "SELECT row_id, col_id, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND ast_blob IS NOT NULL";
// The cells that have a tree (sheet id, row id, column id, raw, tree): of the
// sheet ?1, or of every sheet.
constexpr std::string_view kFormulaCellsOfSheetSql =
    "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM "
    "worksheet_cells WHERE worksheet_id = ?1 AND ast_blob IS NOT NULL";
constexpr std::string_view kFormulaCellsSql =
    "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE ast_blob "
    "IS NOT NULL";

// The sheet's stored cells in `cols` columns (row id, column id, raw): the
// sheet, then the column ids, each bound by position.
std::string cells_in_columns_sql(std::size_t cols) {
  // Plain question marks are numbered from left to right, so the sheet is 1 and the columns start
  // at 2: with two columns the text ends in "IN (?,?)" and they are bound at 2 and 3.
  std::string text =
      "SELECT row_id, col_id, raw FROM worksheet_cells\n"
      "                 WHERE worksheet_id = ? AND col_id IN (";
  // Zero columns leave "IN ()", which SQLite accepts and which matches no cell.
  for (std::size_t i = 0; i < cols; ++i) text += i == 0 ? "?" : ",?";
  text += ')';
  return text;
}

// The stored cells (raw, row id, column id, tree) of `rows` rows of a sheet,
// narrowed to `cols` columns when given: sheet ?1, then the row ids, then the
// column ids. The raw comes first, so a stored value of the wrong type fails
// as the one-cell read does.
std::string cells_of_rows_sql(std::size_t rows, std::optional<std::size_t> cols) {
  // A plain "?" takes the number after the highest one used so far, so the ids follow ?1 without a
  // gap. For two rows and one column, the sheet is 1, the rows are 2 and 3, and the column is 4.
  std::string text =
      "SELECT raw, row_id, col_id, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id IN (";
  for (std::size_t i = 0; i < rows; ++i) text += i == 0 ? "?" : ", ?";
  text += ")";
  // An absent count and a count of zero differ: absent leaves the rows whole, while zero adds "IN
  // ()" and so matches nothing.
  if (cols) {
    text += " AND col_id IN (";
    for (std::size_t i = 0; i < *cols; ++i) text += i == 0 ? "?" : ", ?";
    text += ")";
  }
  return text;
}

// `test` as a condition on `raw`, its operand bound as parameter `param`.
std::string raw_test_sql(const RawTest& test, int param) {
  // The three instr and LIKE forms use the bound operand. instr gives a position counted from 1,
  // or 0 when the text is not found, hence the "> 0".
  switch (test.kind) {
    case RawTest::Kind::Bytes: return fmt::format("instr(raw, ?{}) > 0", param);
    case RawTest::Kind::Folded: return fmt::format("instr(lower(raw), ?{}) > 0", param);
    // The doubled backslash is C++ escaping; SQLite sees a single one, the character that
    // like_literal puts in front of the wildcards.
    case RawTest::Kind::Like: return fmt::format("raw LIKE ?{} ESCAPE '\\'", param);
    // This kind has no operand, so its text holds no parameter `param` and the callers skip that
    // bind. In search_prefix_sql, where the other numbers stop at ?2, binding ?3 would be out of
    // range.
    case RawTest::Kind::Function: break;
  }
  // The function has to be registered on the connection before the statement is prepared, or
  // SQLite rejects the text.
  return fmt::format("{}(raw)", kSearchRegexFunction);
}

// The cells that pass the test (its operand ?1), at most ?2 of them; one
// sheet's (?3) when `one_sheet`.
std::string search_matching_sql(const RawTest& test, bool one_sheet) {
  // The limit counts cells that pass, taken in key order. Explicit numbers keep the operand at ?1
  // and the limit at ?2 whether or not the sheet condition is there.
  std::string text = "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells WHERE ";
  text += raw_test_sql(test, 1);
  if (one_sheet) text += " AND worksheet_id = ?3";
  text += " ORDER BY worksheet_id, row_id, col_id LIMIT ?2";
  return text;
}

// The first ?1 cells (one sheet's, ?2, when `one_sheet`) with the test's
// outcome (its operand ?3) as a fifth column.
std::string search_prefix_sql(const RawTest& test, bool one_sheet) {
  // Here the test is a result column and not a condition, so the limit counts the cells looked at.
  // With ?1 = 100 and three matches among the first 100 cells, 100 rows come back and three of
  // them have a true fifth column.
  std::string text = "SELECT worksheet_id, row_id, col_id, raw, ";
  text += raw_test_sql(test, 3);
  text += " FROM worksheet_cells";
  if (one_sheet) text += " WHERE worksheet_id = ?2";
  text += " ORDER BY worksheet_id, row_id, col_id LIMIT ?1";
  return text;
}

// The cells that pass the test (its operand ?3) in no set order: one sheet's
// (?2) through its key range, or the whole table in storage order,
// optionally one rowid range of it (?4 .. ?5).
std::string search_rest_sql(const RawTest& test, bool one_sheet, bool rowid_range) {
  // The numbers follow search_prefix_sql, with the sheet at ?2 and the operand at ?3, so ?1 does
  // not occur in this text.
  std::string text = "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells";
  if (one_sheet) {
    text += " WHERE worksheet_id = ?2 AND ";
  } else {
    // NOT INDEXED keeps SQLite from walking an index and looking up each row from there. It still
    // lets the rowid bounds below narrow the scan, since rowid is the table's own key.
    text += " NOT INDEXED WHERE ";
    // The range exists only for the whole table. With one sheet the flag adds nothing, and ?4 and
    // ?5 are not there to be bound.
    if (rowid_range) text += "rowid >= ?4 AND rowid <= ?5 AND ";
  }
  text += raw_test_sql(test, 3);
  return text;
}

// `pattern` for LIKE ... ESCAPE '\': the escape character first, so the
// escapes added for % and _ are not doubled.
std::string like_literal(std::string_view pattern) {
  // The outer % signs let the text stand anywhere in the raw. An empty pattern becomes "%%", which
  // matches any text.
  std::string out = "%";
  for (char c : pattern) {
    // Each character is escaped as it is copied, in one pass: 50%\x becomes %50\%\\x%, where the
    // inner percent sign and the backslash stand for themselves.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Decoder shared by the two queries that select row_id as their single column.
Result<std::string> row_id_of(const sql::Statement& s) { return sql::checked::text(s, 0); }

// Two texts per row, handed on as they are stepped.
Result<void> each_pair(Connection& conn, std::string_view text, std::string_view a, std::string_view b,
                       const CellVisit& visit) {
  // The query must select the key first and the raw second. The visitor receives strings of its
  // own that it may keep, and it cannot stop the scan; if a later row fails to read, the visits
  // before it have already happened.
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

// Works on a sorted copy, so the caller's list keeps its order. An empty list runs no statement
// and gives 0. No transaction is opened here: when a later chunk fails, undoing the earlier ones
// is up to a transaction held by the caller.
Result<std::int64_t> remove_all(Connection& conn, std::span<const CellIds> cells) {
  // Three values a key, well under SQLite's limit on a statement's values.
  constexpr std::size_t kKeysPerStatement = 1000;
  // In key order, each statement deletes from a run of neighbouring pages,
  // which it journals once, instead of from pages all over the table.
  std::vector<CellIds> sorted(cells.begin(), cells.end());
  // The comparison takes the same order, sheet then row then column, as the key named in the
  // DELETE.
  std::sort(sorted.begin(), sorted.end(), [](const CellIds& a, const CellIds& b) {
    return std::tie(a.sheet, a.row, a.col) < std::tie(b.sheet, b.row, b.col);
  });
  std::int64_t removed = 0;
  for (std::size_t at = 0; at < sorted.size(); at += kKeysPerStatement) {
    // The last chunk takes what is left: 2500 keys give chunks of 1000, 1000 and 500, of which the
    // first two share one cached statement and the third is prepared for this call alone.
    const std::span<const CellIds> chunk =
        std::span<const CellIds>(sorted).subspan(at, std::min(kKeysPerStatement, sorted.size() - at));
    // The keys go in a subquery over VALUES, whose every key seeks the index.
    std::string sql =
        "DELETE FROM worksheet_cells WHERE (worksheet_id, row_id, col_id) IN (SELECT column1, column2, column3 FROM "
        "(VALUES ";
    // One group of three per key, so the text depends only on the chunk's size, and full chunks
    // produce the same text for the statement cache to find.
    for (std::size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "(?,?,?)" : ",(?,?,?)";
    sql += "))";
    // Only full chunks come again: a shorter last one is not kept. A single
    // key (an undo of one cell) takes the one-cell delete, kept prepared.
    QW_ASSIGN_OR_RETURN(auto st, chunk.size() == 1                   ? conn.prepare_cached(kDeleteCellSql)
                                 : chunk.size() == kKeysPerStatement ? conn.prepare_cached(sql)
                                                                     : conn.prepare(sql));
    // Numbering runs on across the keys: the first takes 1 to 3, the second 4 to 6. The order
    // sheet, row, column fits both the VALUES columns and the one-cell delete, which remove()
    // binds in the same way.
    int index = 1;
    for (const CellIds& c : chunk) {
      for (std::string_view part : {c.sheet, c.row, c.col}) QW_TRY(st.bind_static(index++, part));
    }
    QW_ASSIGN_OR_RETURN(auto n, st.execute());
    removed += n;
  }
  return removed;
}

Result<std::int64_t> write_raw_with_blob(Connection& conn, std::string_view sheet, std::string_view row,
                                         std::string_view col, std::string_view raw,
                                         std::optional<sql::BlobView> blob) {
  return conn.execute(kWriteRawWithBlobSql, sheet, row, col, raw, blob);
}

// No stored cell gives an absent result, while a stored cell with an empty raw gives an empty
// string, so callers can tell the two apart.
Result<std::optional<std::string>> raw_at(Connection& conn, std::string_view sheet, std::string_view row,
                                          std::string_view col) {
  return conn.query_optional<std::string>(
      "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet, row, col);
}

// There are two levels of absence: the outer optional is empty when no cell is stored at the key,
// and `tree` is empty when the cell is there but its tree is NULL. The query has to return the raw
// first and the tree second.
Result<std::optional<RawAndTree>> raw_and_tree_at(Connection& conn, std::string_view sheet, std::string_view row,
                                                  std::string_view col) {
  return conn.query_optional<RawAndTree>(kRawAndTreeAtSql, [](const sql::Statement& s) -> Result<RawAndTree> {
    RawAndTree out;
    QW_ASSIGN_OR_RETURN(out.raw, sql::checked::text(s, 0));
    QW_ASSIGN_OR_RETURN(out.tree, s.get<std::optional<sql::Blob>>(1));
    return out;
  }, sheet, row, col);
}

// Counts stored cells, including those whose raw is empty, so it can be greater than the number of
// cells that show data.
Result<std::int64_t> count_in_sheet(Connection& conn, std::string_view sheet) {
  return conn.query_scalar<std::int64_t>("SELECT count(*) FROM worksheet_cells WHERE worksheet_id = ?1", sheet);
}

// The visitor's key is the column id. Cells with an empty raw are visited too, and they come in no
// set order.
Result<void> each_in_row(Connection& conn, std::string_view sheet, std::string_view row, const CellVisit& visit) {
  return each_pair(conn, "SELECT col_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2", sheet,
                   row, visit);
}

// The counterpart of each_in_row with the row id as key. It also visits empty raws, which
// each_non_empty_in_column leaves out.
Result<void> each_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                            const CellVisit& visit) {
  return each_pair(conn, "SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2", sheet,
                   col, visit);
}

// The range is half open, taking the lower bound and leaving out the upper, and it compares row
// ids, not row positions. The caller must bind by the same flags: with both bounds the upper one
// is ?4, but on its own it is ?3.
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
  // With no bound the shared column query serves, so just the sheet and the column are bound.
  return kColumnCellsSql;
}

// Key number i, counted from 0, takes parameters 3i + 1 to 3i + 3, so two keys need six values. At
// least one key is required, because an empty VALUES list is a syntax error. Keys with no stored
// cell give no row and the order is not set, so match the results by the ids they carry.
std::string cells_at_keys_sql(std::size_t keys) {
  std::string sql =
      "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE (worksheet_id, row_id, col_id) "
      "IN (SELECT column1, column2, column3 FROM (VALUES ";
  for (std::size_t i = 0; i < keys; ++i) sql += i == 0 ? "(?,?,?)" : ",(?,?,?)";
  sql += "))";
  return sql;
}

// max() over an empty table is NULL; coalesce turns that into 0 so that the column can be read as
// a plain integer.
Result<std::int64_t> rowid_bound(Connection& conn) {
  return conn.query_row<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM worksheet_cells",
                                      [](const sql::Statement& s) { return s.get<std::int64_t>(0); });
}

// There is no conflict clause, so a key that is already stored makes this fail, where
// upsert_cell_records would overwrite the cell. An absent tree is stored as NULL.
Result<std::int64_t> insert(Connection& conn, std::string_view sheet, std::string_view row, std::string_view col,
                            std::string_view raw, const std::optional<std::vector<std::uint8_t>>& tree) {
  return conn.execute(
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5)", sheet,
      row, col, raw, tree);
}

// The given rowid decides where the cell comes in a scan by rowid. The insert fails when the rowid
// or the cell's key is already taken.
Result<std::int64_t> insert_with_rowid(Connection& conn, std::int64_t rowid, std::string_view sheet,
                                       std::string_view row, std::string_view col, std::string_view raw,
                                       std::optional<sql::BlobView> tree) {
  return conn.execute(
      "INSERT INTO worksheet_cells (rowid, worksheet_id, row_id, col_id, raw, ast_blob) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      rowid, sheet, row, col, raw, tree);
}

// Updates a stored cell and leaves its raw alone. Where no cell is stored at the key nothing is
// written, and no cell is created.
Result<std::int64_t> set_tree(Connection& conn, std::string_view sheet, std::string_view row, std::string_view col,
                              sql::BlobView tree) {
  return conn.execute(
      "UPDATE worksheet_cells SET ast_blob = ?4 WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet, row,
      col, tree);
}

// The first number is the sheet's row count times its column count, the size of the full grid and
// not the number of stored cells: 200 rows and 5 columns give 1000 even if ten cells are stored.
// The second covers the whole table, not just this sheet. One statement reads both, so they
// describe the same state of the database.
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

// The text changes with the number of columns, so it is prepared for this call and not cached. An
// empty list visits nothing.
Result<void> each_in_columns(Connection& conn, std::string_view sheet, std::span<const std::string> cols,
                             const KeyedTextVisit& visit) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(cells_in_columns_sql(cols.size())));
  QW_TRY(st.bind(1, sheet));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Parameter 1 is the sheet, so column i, counted from 0, is bound at i + 2.
    QW_TRY(st.bind(static_cast<int>(i) + 2, cols[i]));
  }
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return {};
    QW_ASSIGN_OR_RETURN(auto row, sql::checked::text(st, 0));
    QW_ASSIGN_OR_RETURN(auto col, sql::checked::text(st, 1));
    QW_ASSIGN_OR_RETURN(auto raw, sql::checked::text(st, 2));
    visit(std::move(row), std::move(col), std::move(raw));
  }
}

// EXISTS yields one row whether or not a cell is found, which is what query_row needs, and it
// stops at the first match. Stored cells with an empty raw do not count as data.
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

// The value is read without a type check because a rowid is an integer and never NULL.
Result<std::optional<std::int64_t>> rowid_at(Connection& conn, std::string_view sheet, std::string_view row,
                                             std::string_view col) {
  return conn.query_optional<std::int64_t>(
      "SELECT rowid FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
      [](const sql::Statement& s) { return s.int64_at(0); }, sheet, row, col);
}

// Absent when no cell has this rowid, for instance because the cell has been deleted since the
// rowid was read.
Result<std::optional<std::string>> raw_at_rowid(Connection& conn, std::int64_t rowid) {
  return conn.query_optional<std::string>("SELECT raw FROM worksheet_cells WHERE rowid = ?1",
                                          [](const sql::Statement& s) { return sql::checked::text(s, 0); }, rowid);
}

// The query names no sheet, so one row id can bring back cells of several sheets; each result
// therefore carries its sheet id.
Result<std::vector<KeyedCell>> cells_of_row(Connection& conn, std::string_view row) {
  return conn.query_all<KeyedCell>(
      kCellsOfRowSql,
      [](const sql::Statement& s) -> Result<KeyedCell> {
        KeyedCell cell;
        QW_ASSIGN_OR_RETURN(cell.sheet_id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(cell.row_id, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(cell.col_id, sql::checked::text(s, 2));
        QW_ASSIGN_OR_RETURN(cell.raw, sql::checked::text(s, 3));
        QW_ASSIGN_OR_RETURN(cell.ast_blob, s.get<std::optional<sql::Blob>>(4));
        return cell;
      },
      row);
}

// The visitor gets views into the statement's current row. They end at the next step, so anything
// it keeps must be copied.
Result<void> each_non_empty_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                                      const TextVisit& visit) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kNonEmptyInColumnSql));
  QW_TRY(st.bind_all(sheet, col));
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return {};
    QW_ASSIGN_OR_RETURN(auto row, sql::checked::text_view(st, 0));
    QW_ASSIGN_OR_RETURN(auto raw, sql::checked::text_view(st, 1));
    visit(row, raw);
  }
}

// Rows whose cell has an empty raw are included; a row with no stored cell in the column is
// missing from the list.
Result<std::vector<std::string>> rows_with_cell_in_column(Connection& conn, std::string_view sheet,
                                                          std::string_view col) {
  return conn.query_all<std::string>(kRowsWithCellInColumnSql, row_id_of, sheet, col);
}

// Compares the whole raw, not a part of it.
Result<std::vector<std::string>> rows_with_raw_in_column(Connection& conn, std::string_view sheet,
                                                         std::string_view col, std::string_view raw) {
  return conn.query_all<std::string>(kRowsWithRawInColumnSql, row_id_of, sheet, col, raw);
}

// Runs the general column query and picks the cells with a tree here, not in SQL. An error
// returned by the visitor ends the scan and is passed on.
Result<void> each_formula_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                                    const FormulaVisit& visit) {
  return conn.for_each_row(
      kColumnCellsSql,
      [&](const sql::Statement& s) -> Result<void> {
        // The tree is read before the texts, so a cell without one is skipped before its row id
        // and raw are checked, and a bad value there cannot fail the scan.
        QW_ASSIGN_OR_RETURN(auto tree, s.get<std::optional<sql::Blob>>(2));
        if (!tree) return {};
        QW_ASSIGN_OR_RETURN(auto row, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto raw, sql::checked::text(s, 1));
        return visit(std::move(row), std::move(raw), *tree);
      },
      sheet, col);
}

// Tests in C++ and not in SQL, walking one sheet or the whole table in key order. `keep` sees the
// matching cells and ends the scan by returning false: if it does so at the tenth match, that cell
// has been handed over and the call still succeeds.
Result<void> search_scan(Connection& conn, std::optional<std::string_view> sheet,
                         const std::function<bool(const std::string& raw)>& matches,
                         const std::function<bool(SearchCell cell)>& keep) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(sheet ? kSearchScanSheetSql : kSearchScanAllSql));
  if (sheet) {
    QW_TRY(st.bind_all(*sheet));
  }
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return {};
    // The raw comes first so that a cell that does not match costs one text; its three ids are
    // read only after a match.
    QW_ASSIGN_OR_RETURN(auto raw, st.get<std::string>(3));
    if (!matches(raw)) continue;
    SearchCell cell;
    QW_ASSIGN_OR_RETURN(cell.sheet_id, sql::checked::text(st, 0));
    QW_ASSIGN_OR_RETURN(cell.row_id, sql::checked::text(st, 1));
    QW_ASSIGN_OR_RETURN(cell.col_id, sql::checked::text(st, 2));
    cell.raw = std::move(raw);
    if (!keep(std::move(cell))) return {};
  }
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> rowid_span(Connection& conn) {
  // Each end has its own subquery because SQLite can go straight to the end of the table for a
  // lone min or max, but scans when both stand in one query. The two ends are inclusive, like ?4
  // and ?5 in search_rest_sql.
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(kRowidSpanSql));
  QW_ASSIGN_OR_RETURN(auto has, st.step());
  if (!has || st.is_null(0) || st.is_null(1)) return std::nullopt;
  return std::pair{st.int64_at(0), st.int64_at(1)};
}

// A key already stored is updated in place and keeps its rowid, so its position in a rowid scan
// does not change. write_each_row asks for the values through the callback, with `i` as the cell's
// index in the input.
Result<void> upsert_cell_records(Connection& conn, std::size_t count, const CellRecordAt& cell_at) {
  return write_each_row(conn, kInsertCellsHead, kInsertCellsWidth, kInsertCellsReplacingTail, count,
                        [&](sql::Statement& st, int p, std::size_t i) -> sql::Result<void> {
                          // `p` is the first of this cell's five parameters, and the binds must
                          // follow the column order of the insert head.
                          const CellRecord c = cell_at(i);
                          QW_TRY(st.bind_static(p, c.sheet));
                          QW_TRY(st.bind_static(p + 1, c.row));
                          QW_TRY(st.bind_static(p + 2, c.col));
                          QW_TRY(st.bind_static(p + 3, c.raw));
                          // An absent tree is bound as NULL, and the replacing tail copies that
                          // too: writing a plain raw over a cell that had a tree clears the old
                          // tree.
                          if (c.tree) return st.bind(p + 4, *c.tree);
                          return st.bind_null(p + 4);
                        });
}

// Reads from the row the statement stands on now, so this and the two methods below are usable
// only during the visit. Columns 0 and 1 hold the ids, 2 the raw and 3 the tree.
Result<std::string> TableOrderCell::raw() const { return st_.get<std::string>(2); }

// Looks at the stored type without fetching the value. NULL gives false, and so does a value of
// another type.
bool TableOrderCell::tree_is_blob() const { return st_.column_type(3) == sql::Type::Blob; }

Result<std::optional<sql::Blob>> TableOrderCell::tree() const { return st_.get<std::optional<sql::Blob>>(3); }

// Has three outcomes: true when the sheet was read to its end, false at the first cell whose row
// or column id is not stored as text, and an error when the database or the visitor fails. On
// false the cells before it have already been visited, so the caller must not take their results
// as the whole sheet.
Result<bool> each_sheet_cell_in_table_order(Connection& conn, std::string_view sheet, const TableOrderVisit& visit) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kSheetCellsByTableScanSql));
  QW_TRY(st.bind(1, sheet));
  // One object serves the whole loop and shows whichever row the statement is on; a visitor that
  // keeps it would later see another cell.
  const TableOrderCell cell(st);
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return true;
    if (st.column_type(0) != sql::Type::Text || st.column_type(1) != sql::Type::Text) return false;
    QW_TRY(visit(cell));
  }
}

// Key order sorts by the ids themselves, which need not be the order in which the rows and columns
// are laid out.
Result<std::vector<SheetCell>> sheet_cells_in_key_order(Connection& conn, std::string_view sheet) {
  return conn.query_all<SheetCell>(
      kSheetCellsInKeyOrderSql,
      [](const sql::Statement& s) -> Result<SheetCell> {
        SheetCell cell;
        QW_ASSIGN_OR_RETURN(cell.row_id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(cell.col_id, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(cell.raw, s.get<std::string>(2));
        QW_ASSIGN_OR_RETURN(cell.ast_blob, s.get<std::optional<sql::Blob>>(3));
        return cell;
      },
      sheet);
}

// Hands out views that last until the next step, so no strings are built for cells the visitor
// does not keep. An error from the visitor stops the scan.
Result<void> each_sheet_text_in_key_order(Connection& conn, std::string_view sheet, const TextsVisit& visit) {
  return conn.for_each_row(
      kSheetTextsInKeyOrderSql,
      [&](const sql::Statement& s) -> Result<void> {
        QW_ASSIGN_OR_RETURN(auto row, sql::checked::text_view(s, 0));
        QW_ASSIGN_OR_RETURN(auto col, sql::checked::text_view(s, 1));
        QW_ASSIGN_OR_RETURN(auto raw, sql::checked::text_view(s, 2));
        return visit(row, col, raw);
      },
      sheet);
}

Result<std::vector<SheetTree>> sheet_trees(Connection& conn, std::string_view sheet) {
  return conn.query_all<SheetTree>(
      kSheetTreesSql,
      [](const sql::Statement& s) -> Result<SheetTree> {
        SheetTree out;
        QW_ASSIGN_OR_RETURN(out.row_id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(out.col_id, sql::checked::text(s, 1));
        // Read as a plain blob and not an optional, because the query has already left out the
        // NULL trees.
        QW_ASSIGN_OR_RETURN(out.ast_blob, s.get<sql::Blob>(2));
        return out;
      },
      sheet);
}

// An absent sheet means the cells of all sheets. One decoder fits both queries since they select
// the same five columns in the same order; a change to one list needs the same change in the
// other.
Result<std::vector<FormulaCell>> formula_cells(Connection& conn, std::optional<std::string_view> sheet) {
  const auto decode = [](const sql::Statement& s) -> Result<FormulaCell> {
    FormulaCell out;
    QW_ASSIGN_OR_RETURN(out.sheet_id, sql::checked::text(s, 0));
    QW_ASSIGN_OR_RETURN(out.row_id, sql::checked::text(s, 1));
    QW_ASSIGN_OR_RETURN(out.col_id, sql::checked::text(s, 2));
    QW_ASSIGN_OR_RETURN(out.raw, sql::checked::text(s, 3));
    QW_ASSIGN_OR_RETURN(out.ast_blob, s.get<sql::Blob>(4));
    return out;
  };
  return sheet ? conn.query_all<FormulaCell>(kFormulaCellsOfSheetSql, decode, *sheet)
               : conn.query_all<FormulaCell>(kFormulaCellsSql, decode);
}

// Picks the SQL form and prepares its operand to suit: a case-sensitive pattern stays as it is,
// while "ab" without case becomes the LIKE pattern "%ab%".
RawTest RawTest::holding(std::string_view pattern, bool case_sensitive) {
  if (case_sensitive) return RawTest{Kind::Bytes, std::string(pattern)};
  // LIKE reads its pattern only up to a NUL character, so a pattern holding
  // one would match every cell. Such a pattern is matched by instr on text
  // whose 26 ASCII letters lower() has folded, the letters LIKE folds.
  if (pattern.find('\0') != std::string_view::npos) {
    // In this form the SQL lowers the raw alone, so the operand must be lowered here; left as it
    // was, a pattern with a capital letter would never match.
    std::string folded(pattern);
    for (char& c : folded) c = base::ascii_lower(c);
    return RawTest{Kind::Folded, std::move(folded)};
  }
  return RawTest{Kind::Like, like_literal(pattern)};
}

// The statement is cached by its text, which means one per pair of row and column counts. A raw
// that does not read is no failure of the call: the visitor gets that cell's result, error
// included, and decides, while the other cells still arrive.
Result<void> each_cell_of_rows(Connection& conn, std::string_view sheet, std::span<const std::string_view> rows,
                               std::optional<std::span<const std::string_view>> cols, const RowsCellVisit& visit) {
  QW_ASSIGN_OR_RETURN(
      auto st, conn.prepare_cached(cells_of_rows_sql(rows.size(), cols ? std::optional(cols->size()) : std::nullopt)));
  int index = 1;
  auto bound = st.bind_static(index++, sheet);
  // The loops stop at the first failed bind, so `bound` still holds that error below. The order
  // must be the builder's: sheet, rows, then columns.
  for (std::size_t i = 0; bound && i < rows.size(); ++i) bound = st.bind_static(index++, rows[i]);
  for (std::size_t i = 0; bound && cols && i < cols->size(); ++i) bound = st.bind_static(index++, (*cols)[i]);
  if (!bound) {
    // The cached statement outlives this call, so each return from here on resets it first and the
    // next user of the same text starts afresh.
    st.reset();
    return std::unexpected(std::move(bound.error()));
  }
  for (;;) {
    auto has = st.step();
    if (!has) {
      st.reset();
      return std::unexpected(std::move(has.error()));
    }
    if (!*has) break;
    // Both ids are views into the current row and end at the next step. They are taken without a
    // type check.
    const std::string_view row = st.text_at(1);
    const std::string_view col = st.text_at(2);
    auto tree = st.get<std::optional<sql::Blob>>(3);
    // The raw goes on as an unopened result. A tree that is NULL or does not read reaches the
    // visitor as absent.
    visit(row, col, sql::checked::text(st, 0), tree && *tree ? std::move(*tree) : std::nullopt);
  }
  st.reset();
  return {};
}

// Gives at most `limit` passing cells, the first in key order. SQLite takes a negative limit as no
// limit.
Result<std::vector<SearchCell>> search_matching(Connection& conn, const RawTest& test, std::int64_t limit,
                                                std::optional<std::string_view> sheet) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(search_matching_sql(test, sheet.has_value())));
  // The function form has no operand in its text, so there is nothing to bind at 1.
  if (test.kind != RawTest::Kind::Function) {
    QW_TRY(st.bind(1, test.operand));
  }
  QW_TRY(st.bind(2, limit));
  if (sheet) {
    QW_TRY(st.bind(3, *sheet));
  }
  std::vector<SearchCell> out;
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return out;
    SearchCell cell;
    QW_ASSIGN_OR_RETURN(cell.sheet_id, sql::checked::text(st, 0));
    QW_ASSIGN_OR_RETURN(cell.row_id, sql::checked::text(st, 1));
    QW_ASSIGN_OR_RETURN(cell.col_id, sql::checked::text(st, 2));
    QW_ASSIGN_OR_RETURN(cell.raw, st.get<std::string>(3));
    out.push_back(std::move(cell));
  }
}

Result<std::string_view> SearchRow::raw() const {
  // A text value is returned directly as a view, without a copy. For another type the string read
  // is made for its error; if it succeeds, the view below is still what is returned. The view ends
  // at the next step.
  if (st_.column_type(3) != sql::Type::Text) {
    auto checked = st_.get<std::string>(3);
    QW_TRY(checked);
  }
  return st_.text_at(3);
}

// The key's three parts are views into the current row; copy them to keep the key past the visit.
Result<SearchKey> SearchRow::key() const {
  QW_ASSIGN_OR_RETURN(auto sheet, sql::checked::text_view(st_, 0));
  QW_ASSIGN_OR_RETURN(auto row, sql::checked::text_view(st_, 1));
  QW_ASSIGN_OR_RETURN(auto col, sql::checked::text_view(st_, 2));
  return SearchKey{sheet, row, col};
}

// Only the rows of search_prefix have this fifth column. Rows from SearchRest have four, and being
// there already means that they passed.
Result<bool> SearchRow::passed() const { return st_.get<bool>(4); }

// `rows` limits the cells looked at, not the matches, so the visitor also sees cells that failed
// the test and asks passed() about them. Returning false ends the walk early without an error.
Result<void> search_prefix(Connection& conn, const RawTest& test, std::int64_t rows,
                           std::optional<std::string_view> sheet, const SearchRowVisit& visit) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(search_prefix_sql(test, sheet.has_value())));
  QW_TRY(st.bind(1, rows));
  if (sheet) {
    QW_TRY(st.bind(2, *sheet));
  }
  // The operand stays at 3 even when no sheet is given and ?2 is missing from the text.
  if (test.kind != RawTest::Kind::Function) {
    QW_TRY(st.bind(3, test.operand));
  }
  const SearchRow row(st);
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return {};
    QW_ASSIGN_OR_RETURN(auto more, visit(row));
    if (!more) return {};
  }
}

Result<SearchRest> SearchRest::prepare(Connection& conn, RawTest test, std::optional<std::string> sheet,
                                       bool rowid_ranges) {
  // The text must be built before the next line moves the test and the sheet away. Both are kept
  // because run() binds them again each time.
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(search_rest_sql(test, sheet.has_value(), rowid_ranges)));
  return SearchRest(std::move(st), std::move(test), std::move(sheet));
}

// Visits the passing cells in no set order. Ranges include both ends, so a table with rowids 1 to
// 1000 can be covered once by runs over (1, 500) and (501, 1000).
Result<void> SearchRest::run(std::optional<std::pair<std::int64_t, std::int64_t>> range,
                             const std::function<Result<void>(const SearchRow& row)>& visit) {
  // An earlier run may have stopped partway on a visitor's error, and SQLite refuses to bind to a
  // statement that is still stepping, so the reset comes before the binds.
  st_.reset();
  if (sheet_) {
    QW_TRY(st_.bind(2, *sheet_));
  }
  if (test_.kind != RawTest::Kind::Function) {
    QW_TRY(st_.bind(3, test_.operand));
  }
  // Give a range just when the statement was prepared with rowid_ranges and no sheet; otherwise
  // its text has no ?4 and ?5 to take the bounds.
  if (range) {
    QW_TRY(st_.bind(4, range->first));
    QW_TRY(st_.bind(5, range->second));
  }
  const SearchRow row(st_);
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st_.step());
    if (!has) return {};
    QW_TRY(visit(row));
  }
}

}  // namespace qw::cascade::record_ops::cell_table
