// Snapshot captures for undo: a deleted sheet, row or column with its cells.
// Captures read the database only, never the engine, and change nothing; a
// failure is `Database` naming the capture and step ("capture_sheet_snapshot
// rows query: ...") and returns no partial snapshot. Stored sources are read leniently
// here (a text that does not parse is captured as a user source), so a
// damaged row or column can still be deleted and restored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/reads.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;

// A fixed number of statements whatever the sheet's size: columns, all cells,
// rows, then the layout and blobs (capture_sheet_layout).
[[nodiscard]] RecordOpResult<SheetSnapshot> capture_sheet_snapshot(Connection& conn, std::string_view sheet,
                                                                             std::string name, std::string kind,
                                                                             std::optional<std::string> content_hash,
                                                                             bool is_lookup_table);
// Column id -> raw of one row.
[[nodiscard]] RecordOpResult<CellMap> capture_row_cells(Connection& conn, std::string_view sheet,
                                                                     std::string_view row_id);
// Row id -> raw of one column.
[[nodiscard]] RecordOpResult<CellMap> capture_column_cells(Connection& conn, std::string_view sheet,
                                                                        std::string_view col_id);
// The layout and AST blobs a snapshot needs besides its cells: column widths
// and wraps, row heights and (for one row) link mode and cell format, and the
// blobs of the cells that have one. Filled into the snapshot in place, by
// its ids; capture_sheet_snapshot calls the sheet's. A row with no stored
// entry keeps those members absent. Failures: "<capture>: " + the database
// error.
[[nodiscard]] RecordOpResult<void> capture_sheet_layout(Connection& conn, std::string_view sheet,
                                                                     SheetSnapshot& snap);
[[nodiscard]] RecordOpResult<void> capture_row_layout(Connection& conn, std::string_view sheet,
                                                                   RowSnapshot& row);
[[nodiscard]] RecordOpResult<void> capture_column_layout(Connection& conn, std::string_view sheet,
                                                                      ColumnSnapshot& col);
// The whole snapshot of the row or column at a 1-based layout position, as a
// delete verb records it: identity (read_row_identity / read_column_identity),
// cells, then layout and blobs. The first failure is returned. A stored row
// is read in two statements (its entry, then its cells with their blobs);
// with QW_BULK_WRITE_OFF, and whenever a value there does not read, it takes
// the four statements the parts above run, whose failure is the one
// returned. A statement that fails fails the capture, named as the four
// statements name the one that plays its part.
[[nodiscard]] RecordOpResult<RowSnapshot> capture_row_snapshot(const engine::Engine& engine,
                                                                            Connection& conn,
                                                                            std::string_view sheet,
                                                                            std::uint32_t position);
// The snapshots of the rows at these positions, in list order, each result
// what capture_row_snapshot gives for its row, failure included.
[[nodiscard]] std::vector<RecordOpResult<RowSnapshot>> capture_row_snapshots(
    const engine::Engine& engine, Connection& conn, std::string_view sheet,
    const std::vector<std::uint32_t>& positions);
[[nodiscard]] RecordOpResult<ColumnSnapshot> capture_column_snapshot(Connection& conn,
                                                                                  std::string_view sheet,
                                                                                  std::uint32_t position);

}  // namespace qw::cascade::record_ops
