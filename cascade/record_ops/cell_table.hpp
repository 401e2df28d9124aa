// The statements on `worksheet_cells` that run outside the record operations,
// and the ones they share: each is written here once, and every caller (the
// record operations, the verbs, the solver, the application's stores) runs it
// through these functions or names its text from here. They hand back the
// database layer's error untouched, so each caller keeps naming a failure in
// its own words. Text columns are read by the one checked rule
// (base/sql_text.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops::cell_table {

using base::sql::Connection;
template <typename T>
using Result = base::sql::Result<T>;

// Deletes one stored cell: sheet ?1, row ?2, column ?3. The flush holds this
// statement prepared for its batches.
inline constexpr std::string_view kDeleteCellSql =
    "DELETE FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3";
// Returns the number of rows changed (0: no such cell).
[[nodiscard]] Result<std::int64_t> remove(Connection& conn, std::string_view sheet, std::string_view row,
                                          std::string_view col);

// One stored cell's key, as views into ids the caller keeps.
struct CellIds {
  std::string_view sheet, row, col;
};
// Deletes the stored cells `cells` names, many to a statement: with foreign
// keys on, each delete opens a statement journal of its own, which costs a
// one-cell delete more than the delete itself. Returns the number deleted.
[[nodiscard]] Result<std::int64_t> remove_all(Connection& conn, std::span<const CellIds> cells);

// Stores one cell's raw text and formula tree (NULL: none): sheet ?1, row
// ?2, column ?3, raw ?4, tree ?5. The flush holds this statement prepared.
inline constexpr std::string_view kWriteRawWithBlobSql =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5) ON "
    "CONFLICT(worksheet_id, row_id, col_id) DO UPDATE SET raw = excluded.raw, ast_blob = excluded.ast_blob";
// Returns the number of rows changed.
[[nodiscard]] Result<std::int64_t> write_raw_with_blob(Connection& conn, std::string_view sheet, std::string_view row,
                                                       std::string_view col, std::string_view raw,
                                                       std::optional<base::sql::BlobView> blob);

// The stored raw text of one cell; none when no cell is stored.
[[nodiscard]] Result<std::optional<std::string>> raw_at(Connection& conn, std::string_view sheet,
                                                        std::string_view row, std::string_view col);

// One cell's stored raw with the formula tree beside it (none: no tree).
struct RawAndTree {
  std::string raw;
  std::optional<std::vector<std::uint8_t>> tree;
};
// The stored raw and tree of one cell; none when no cell is stored.
[[nodiscard]] Result<std::optional<RawAndTree>> raw_and_tree_at(Connection& conn, std::string_view sheet,
                                                                std::string_view row, std::string_view col);

// Receives one stored cell of a row (column id, raw) or of a column (row id,
// raw), in no set order.
using CellVisit = std::function<void(std::string key, std::string raw)>;
// Every stored cell of the sheet's row.
[[nodiscard]] Result<void> each_in_row(Connection& conn, std::string_view sheet, std::string_view row,
                                       const CellVisit& visit);
// Every stored cell of the sheet's column.
[[nodiscard]] Result<void> each_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                                          const CellVisit& visit);

// ---- the solver's reads
// The solver's hot loops hold these prepared (prepare_cached) and step them
// themselves, reading the columns in the order listed; only the text is here.

// One stored cell (raw, tree): sheet ?1, row ?2, column ?3.
inline constexpr std::string_view kRawAndTreeAtSql =
    "SELECT raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3";

// A column's stored cells (row id, raw, tree), in no set order: sheet ?1,
// column ?2.
inline constexpr std::string_view kColumnCellsSql =
    "SELECT row_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2";
// The same, narrowed to row ids at or after a lower bound and/or before an
// upper one: the lower bound binds ?3, the upper ?3 alone or ?4 after a lower.
[[nodiscard]] std::string_view column_cells_in_range_sql(bool lower, bool upper);

// A sheet's stored cells (row id, column id, raw, tree), in no set order:
// sheet ?1. The table scan's unary plus keeps SQLite off the indexes, so the
// table is read in rowid order, page after page, and rows of other sheets
// are skipped by the filter; it pays when the sheet fills much of the table.
inline constexpr std::string_view kSheetCellsByTableScanSql =
    "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE +worksheet_id = ?1";
// One shard of the table scan: rowids ?2 to ?3 inclusive, found by seek.
inline constexpr std::string_view kSheetCellsInRowidRangeSql =
    "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE +worksheet_id = ?1 AND rowid >= ?2 AND "
    "rowid <= ?3";
// The same read through the sheet's index.
inline constexpr std::string_view kSheetCellsByIndexSql =
    "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1";

// The stored cells (sheet id, row id, column id, raw, tree) of `keys` (at
// least one) keys, each bound as three values (sheet, row, column) in turn from ?1. The keys
// go in a subquery over VALUES: SQLite answers a plain list of row values by
// scanning the whole table once per statement, but seeks the index for each
// key of a subquery.
[[nodiscard]] std::string cells_at_keys_sql(std::size_t keys);

// The number of the sheet's stored cells, counted through its index.
[[nodiscard]] Result<std::int64_t> count_in_sheet(Connection& conn, std::string_view sheet);

// The largest rowid (0: no cell), an upper bound of the table's row count
// found by a seek rather than a count.
[[nodiscard]] Result<std::int64_t> rowid_bound(Connection& conn);

// ---- the application's reads and writes
// One stored cell's rowid; none when the cell is not stored.
[[nodiscard]] Result<std::optional<std::int64_t>> rowid_at(Connection& conn, std::string_view sheet,
                                                           std::string_view row, std::string_view col);
// One stored cell's raw by its rowid; none when no cell has it.
[[nodiscard]] Result<std::optional<std::string>> raw_at_rowid(Connection& conn, std::int64_t rowid);
// Stores a new cell under a chosen rowid, refused by the key when it is
// stored already.
[[nodiscard]] Result<std::int64_t> insert_with_rowid(Connection& conn, std::int64_t rowid, std::string_view sheet,
                                                     std::string_view row, std::string_view col,
                                                     std::string_view raw, std::optional<base::sql::BlobView> tree);
// Inserts one cell, refused by the key when it is stored already.
[[nodiscard]] Result<std::int64_t> insert(Connection& conn, std::string_view sheet, std::string_view row,
                                          std::string_view col, std::string_view raw,
                                          const std::optional<std::vector<std::uint8_t>>& tree);
// Stores the formula tree of a stored cell, leaving its raw text.
[[nodiscard]] Result<std::int64_t> set_tree(Connection& conn, std::string_view sheet, std::string_view row,
                                            std::string_view col, base::sql::BlobView tree);

// The sheet's rows x columns grid (stored rows times stored columns) and
// rowid_bound's bound, read together.
[[nodiscard]] Result<std::pair<std::int64_t, std::int64_t>> grid_and_rowid_bound(Connection& conn,
                                                                                 std::string_view sheet);

// The stored cells of one row in any sheet, in no set order.
struct KeyedCell {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
  std::optional<std::vector<std::uint8_t>> ast_blob;
};
[[nodiscard]] Result<std::vector<KeyedCell>> cells_of_row(Connection& conn, std::string_view row);
// Hands each of a column's stored cells whose raw is not empty to `visit`
// (row id, raw) as views valid for that call, in no set order.
using TextVisit = std::function<void(std::string_view row, std::string_view raw)>;
[[nodiscard]] Result<void> each_non_empty_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                                                    const TextVisit& visit);
// The row ids of a column's stored cells, and of those whose raw is `raw`,
// in no set order.
[[nodiscard]] Result<std::vector<std::string>> rows_with_cell_in_column(Connection& conn, std::string_view sheet,
                                                                        std::string_view col);
[[nodiscard]] Result<std::vector<std::string>> rows_with_raw_in_column(Connection& conn, std::string_view sheet,
                                                                       std::string_view col, std::string_view raw);
// Hands each of a column's stored cells that has a formula tree to `visit`
// (row id, raw, tree), in no set order; a failure of `visit` stops the walk
// and is handed back. The tree is read first: a cell without one is passed
// over unread.
using FormulaVisit = std::function<Result<void>(std::string row, std::string raw, const base::sql::Blob& tree)>;
[[nodiscard]] Result<void> each_formula_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                                                  const FormulaVisit& visit);

// Hands the stored cells of `rows` (at least one) rows of a sheet, narrowed
// to the columns `cols` when given (at least one), to `visit` in no set
// order: the row and column ids as stored (the bound ids they matched, so
// read unchecked), the raw by the checked text rule (a raw stored as another
// type hands `visit` that failure, so the caller fails only where it looks),
// and the tree (none when absent or not a blob). The ids are bound without a
// copy and the statement is held prepared: its text depends on the counts.
using RowsCellVisit = std::function<void(std::string_view row, std::string_view col, Result<std::string> raw,
                                         std::optional<base::sql::Blob> tree)>;
[[nodiscard]] Result<void> each_cell_of_rows(Connection& conn, std::string_view sheet,
                                             std::span<const std::string_view> rows,
                                             std::optional<std::span<const std::string_view>> cols,
                                             const RowsCellVisit& visit);

// ---- the search's statements. Each reads (sheet id, row id, column id,
// raw) in key order unless said, and keeps the raws that pass a RawTest.

// The name under which the caller adds, to the connection a search runs on,
// the one-argument SQL function (of the raw; nonzero: a match) that a
// RawTest::by_function search calls.
inline constexpr const char* kSearchRegexFunction = "qw_search_regex";

// Which raws a search keeps.
struct RawTest {
  enum class Kind : std::uint8_t {
    Bytes,     // holds `operand` byte for byte
    Folded,    // with its 26 ASCII letters folded, holds `operand` (folded too)
    Like,      // matches `operand` as a LIKE pattern escaped by backslashes
    Function,  // passes kSearchRegexFunction; no operand
  };
  Kind kind = Kind::Function;
  std::string operand;  // bound as the statement's value; empty for Function

  // The raws holding `pattern`: byte for byte when `case_sensitive`, else
  // with the 26 ASCII letters folded (LIKE's folding).
  [[nodiscard]] static RawTest holding(std::string_view pattern, bool case_sensitive);
  [[nodiscard]] static RawTest by_function() { return RawTest{}; }
};

// One cell a search scan met; its raw as stored (not checked as UTF-8).
struct SearchCell {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
};
// Every stored cell, or one sheet's, in key order, for a matcher the caller
// applies: `matches` sees each raw, and each cell it keeps goes to `keep`,
// which answers whether the scan goes on. The statement is prepared for this
// call only, so a scan stopped early leaves no cached statement half stepped.
[[nodiscard]] Result<void> search_scan(Connection& conn, std::optional<std::string_view> sheet,
                                       const std::function<bool(const std::string& raw)>& matches,
                                       const std::function<bool(SearchCell cell)>& keep);
// The first `limit` cells in key order that pass `test`, of one sheet when
// given; the ids checked as text, the raw as stored. Prepared for this call
// only: the text varies with the test and the filter.
[[nodiscard]] Result<std::vector<SearchCell>> search_matching(Connection& conn, const RawTest& test,
                                                              std::int64_t limit,
                                                              std::optional<std::string_view> sheet);

// A search cell's key as views into the row being read.
struct SearchKey {
  std::string_view sheet, row, col;
};
// The row a search statement stands on, read as the caller asks; views stay
// valid until the next step.
class SearchRow {
 public:
  explicit SearchRow(const base::sql::Statement& st) : st_(st) {}
  // The raw as text without a copy; any other storage class fails as the
  // checked read does. Its bytes are taken as stored, not checked as UTF-8.
  [[nodiscard]] Result<std::string_view> raw() const;
  // The key, each id checked as text.
  [[nodiscard]] Result<SearchKey> key() const;
  // search_prefix's rows only: whether the raw passed the test.
  [[nodiscard]] Result<bool> passed() const;

 private:
  const base::sql::Statement& st_;
};
// Steps the first `rows` cells in key order (of one sheet when given), every
// one with whether it passes `test`, handing each to `visit` until it answers
// false. Prepared for this call only.
using SearchRowVisit = std::function<Result<bool>(const SearchRow& row)>;
[[nodiscard]] Result<void> search_prefix(Connection& conn, const RawTest& test, std::int64_t rows,
                                         std::optional<std::string_view> sheet, const SearchRowVisit& visit);

// The cells that pass `test`, in no set order: one sheet's through its key
// range, which costs what the sheet holds, not what the table holds; or the
// whole table in storage order, which skips the lookup from the key index
// into the table for every row, optionally one rowid range at a time.
// Prepared once; each run binds its values afresh.
class SearchRest {
 public:
  [[nodiscard]] static Result<SearchRest> prepare(Connection& conn, RawTest test,
                                                  std::optional<std::string> sheet, bool rowid_ranges);
  // Steps the statement to its end over the rowids `range` (inclusive; given
  // exactly when prepared for ranges), handing each row to `visit`; a
  // failure of `visit` stops the run and is handed back.
  [[nodiscard]] Result<void> run(std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                 const std::function<Result<void>(const SearchRow& row)>& visit);

 private:
  SearchRest(base::sql::Statement st, RawTest test, std::optional<std::string> sheet)
      : st_(std::move(st)), test_(std::move(test)), sheet_(std::move(sheet)) {}
  base::sql::Statement st_;
  RawTest test_;
  std::optional<std::string> sheet_;
};
// The table's lowest and highest rowid; none when it is empty.
[[nodiscard]] Result<std::optional<std::pair<std::int64_t, std::int64_t>>> rowid_span(Connection& conn);

// ---- the worksheet store's reads

// One stored cell of a sheet.
struct SheetCell {
  std::string row_id;
  std::string col_id;
  std::string raw;
  std::optional<std::vector<std::uint8_t>> ast_blob;  // absent for a cell without a formula
  friend bool operator==(const SheetCell&, const SheetCell&) = default;
};
// The sheet's stored cells in key order (row id, then column id, as texts).
// The raw is as stored: the sheet's readers name a cell whose text is not
// UTF-8 themselves, in their own words.
[[nodiscard]] Result<std::vector<SheetCell>> sheet_cells_in_key_order(Connection& conn, std::string_view sheet);

// Hands the sheet's stored cells without their trees to `visit` (row id,
// column id, raw; every text checked) in key order, as views valid for that
// call; a failure of `visit` stops the walk and is handed back.
using TextsVisit = std::function<Result<void>(std::string_view row, std::string_view col, std::string_view raw)>;
[[nodiscard]] Result<void> each_sheet_text_in_key_order(Connection& conn, std::string_view sheet,
                                                        const TextsVisit& visit);

// One stored cell of a sheet read in table order, valid until the walk steps
// on. Its ids are text (the walk checks them before handing the cell over).
class TableOrderCell {
 public:
  explicit TableOrderCell(const base::sql::Statement& st) : st_(st) {}
  [[nodiscard]] std::string_view row_id() const { return st_.text_at(0); }
  [[nodiscard]] std::string_view col_id() const { return st_.text_at(1); }
  [[nodiscard]] Result<std::string> raw() const;
  // Whether the tree is stored as a blob, whose bytes tree_bytes() then
  // gives without a copy.
  [[nodiscard]] bool tree_is_blob() const;
  [[nodiscard]] std::span<const std::uint8_t> tree_bytes() const { return st_.blob_at(3); }
  // The tree, checked and copied: none for NULL.
  [[nodiscard]] Result<std::optional<base::sql::Blob>> tree() const;

 private:
  const base::sql::Statement& st_;
};
// Hands each stored cell of `sheet` to `visit` in table order: one pass over
// the table's pages, which pays when the sheet fills much of the table. False
// at the first cell whose ids are not both text (a key-order read orders
// those by their type): the caller then reads the sheet in key order. A
// failure of `visit` stops the walk and is handed back.
using TableOrderVisit = std::function<Result<void>(const TableOrderCell& cell)>;
[[nodiscard]] Result<bool> each_sheet_cell_in_table_order(Connection& conn, std::string_view sheet,
                                                          const TableOrderVisit& visit);

// The formula tree of one stored cell of a sheet.
struct SheetTree {
  std::string row_id;
  std::string col_id;
  std::vector<std::uint8_t> ast_blob;
};
// The sheet's cells that have a tree, in no set order.
[[nodiscard]] Result<std::vector<SheetTree>> sheet_trees(Connection& conn, std::string_view sheet);

// A stored cell with a formula tree, with its sheet.
struct FormulaCell {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
  std::vector<std::uint8_t> ast_blob;
};
// The cells that have a tree, of one sheet or (none) of every sheet, in no
// set order.
[[nodiscard]] Result<std::vector<FormulaCell>> formula_cells(Connection& conn, std::optional<std::string_view> sheet);

// Hands the sheet's stored cells in the columns `cols` (at least one) to
// `visit` (row id, column id, raw; every text checked), in no set order. The
// statement is prepared afresh: its text depends on the number of columns.
using KeyedTextVisit = std::function<void(std::string row, std::string col, std::string raw)>;
[[nodiscard]] Result<void> each_in_columns(Connection& conn, std::string_view sheet,
                                           std::span<const std::string> cols, const KeyedTextVisit& visit);

// One cell of a many-cell write, as it is stored. The texts and the tree's
// bytes must live until the write returns.
struct CellRecord {
  std::string_view sheet;
  std::string_view row;
  std::string_view col;
  std::string_view raw;
  std::optional<base::sql::BlobView> tree;
};
// Writes `count` cells, the i-th as `cell_at(i)` gives it, one per run of a
// many-row insert; a stored cell takes the new raw and tree. Opens no
// savepoint: a failure part-way leaves the earlier cells written.
using CellRecordAt = std::function<CellRecord(std::size_t i)>;
[[nodiscard]] Result<void> upsert_cell_records(Connection& conn, std::size_t count, const CellRecordAt& cell_at);

// Some stored cell of the sheet's column has a non-empty raw.
[[nodiscard]] Result<bool> column_has_data(Connection& conn, std::string_view sheet, std::string_view col);

}  // namespace qw::cascade::record_ops::cell_table
