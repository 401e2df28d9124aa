// Column scans: one indexed SQL scan reads a column's stored cells (or the
// cells of one row-id range of it) into a ColumnSlab instead of one query per
// cell. Literal cells become lanes; formula cells become exceptions, computed
// later one by one.
//
// Guarantees:
// - Only rows that the frozen layout holds are kept; an orphan row is skipped
//   with a debug line.
// - Cancellation is not a failure: the scan reads the flag once every 4096
//   rows and returns the partial slab; the caller checks the flag before using
//   any slab.
// - A database failure returns the binding's error and nothing of the slab.
// - A stored raw that is not text, or not UTF-8 (a file another program
//   wrote: the cells table stores text only), fails neither the scan nor the
//   solve. The cell is listed with the formula cells, marked unreadable, and
//   computes to the same #SOLVER! as when a point read or a read by key meets
//   it (stored_cell_at).
//
// Threads: the parallel scan runs these functions on several workers at once,
// each with a connection of its own. The layout they read is shared and must
// not change while they run; the cancel flag is the only other shared state.
// A slab is a plain value owned by whoever made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/slab.hpp"

namespace qw::cascade::solver {

// The stored raw at result column `col` of the current row, or why it is not
// one: "non-text raw " and the stored value's debug form (Blob([1, 2])), or
// "non-utf8 raw". The view lives until the statement moves on.
std::expected<std::string_view, std::string> stored_raw_at(const base::sql::Statement& st, int col);

// The stored cell of the current row, raw at `raw_col` and AST blob at
// `blob_col`; an unreadable raw gives a cell marked with the reason (and no
// raw). Every reader of stored cells decodes through here, so the same cell
// reads the same on every route. Fails only when the blob column holds
// something other than bytes or NULL.
[[nodiscard]] base::sql::Result<StoredCell> stored_cell_at(const base::sql::Statement& st, int raw_col,
                                                           int blob_col);

// Appends the lane of a literal cell's value at row position `row`.
void append_literal_lane(ColumnSlab& slab, const lang::CellValue& v, std::uint32_t row);

// One column to scan.
struct ScanCandidate {
  std::string sheet_id;
  std::string col_id;
  engine::LayoutHandle layout;  // frozen for the solve
  std::uint32_t column_slot = 0;
};

// Rows with `row_id` >= lower (when given) and < upper (when given), both
// compared as text in byte order.
[[nodiscard]] base::sql::Result<ColumnSlab> scan_column_range_to_slab(
    base::sql::Connection& conn, const std::atomic<bool>* cancel, std::string_view sheet_id, std::string_view col_id,
    std::uint32_t column_slot, const engine::SheetLayout& layout, std::optional<std::string_view> lower,
    std::optional<std::string_view> upper);

// The whole column.
[[nodiscard]] base::sql::Result<ColumnSlab> scan_column_to_slab(base::sql::Connection& conn,
                                                                const std::atomic<bool>* cancel,
                                                                std::string_view sheet_id, std::string_view col_id,
                                                                std::uint32_t column_slot,
                                                                const engine::SheetLayout& layout);

// Scans every candidate in turn on `conn`; returns (slab, column slot) pairs
// ordered by (sheet_id, col_id) in byte order, or the first error met.
[[nodiscard]] base::sql::Result<std::vector<std::pair<ColumnSlab, std::uint32_t>>> scan_columns_serial(
    base::sql::Connection& conn, const std::atomic<bool>* cancel, const std::vector<ScanCandidate>& candidates);

}  // namespace qw::cascade::solver
