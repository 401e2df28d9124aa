// The single statements on `worksheet_cells` that more than one part of the
// program runs: each is written here once, and every caller (the record
// operations, the verbs, the application's stores) runs it through these
// functions. They hand back the database layer's error untouched, so each
// caller keeps naming a failure in its own words. Text columns are read by
// the one checked rule (base/sql_text.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Receives one stored cell of a row (column id, raw) or of a column (row id,
// raw), in no set order.
using CellVisit = std::function<void(std::string key, std::string raw)>;
// Every stored cell of the sheet's row.
[[nodiscard]] Result<void> each_in_row(Connection& conn, std::string_view sheet, std::string_view row,
                                       const CellVisit& visit);
// Every stored cell of the sheet's column.
[[nodiscard]] Result<void> each_in_column(Connection& conn, std::string_view sheet, std::string_view col,
                                          const CellVisit& visit);

}  // namespace qw::cascade::record_ops::cell_table
