// The statements on `worksheet_cells` that more than one part of the program
// runs, and the solver's reads: each is written here once, and every caller
// (the record operations, the verbs, the solver, the application's stores)
// runs it through these functions or names its text from here. They hand back the database layer's error untouched, so each
// caller keeps naming a failure in its own words. Text columns are read by
// the one checked rule (base/sql_text.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace qw::cascade::record_ops::cell_table
