// Snapshot captures for undo (a deleted sheet, row or column with its cells)
// and the row mappers of the engine's multi-row catalogue queries. Captures
// read the database only, never the engine, and change nothing; a failure
// names the capture and step ("capture_sheet_snapshot rows query: ...") and
// returns no partial snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/verb_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;

// A fixed number of statements whatever the sheet's size: columns, all cells,
// rows, then the layout and blobs (capture_sheet_layout).
std::expected<SheetSnapshot, VerbError> capture_sheet_snapshot(Connection& conn, std::string_view sheet,
                                                               std::string name, std::string kind,
                                                               std::optional<std::string> content_hash,
                                                               bool is_lookup_table);
// Column id -> raw of one row.
std::expected<CellMap, CascadeError> capture_row_cells(Connection& conn, std::string_view sheet,
                                                       std::string_view row_id);
// Row id -> raw of one column.
std::expected<CellMap, CascadeError> capture_column_cells(Connection& conn, std::string_view sheet,
                                                          std::string_view col_id);
// The layout and AST blobs a snapshot needs besides its cells: column widths
// and wraps, row heights and (for one row) link mode and cell format, and the
// blobs of the cells that have one. Filled into the snapshot in place, by
// its ids; capture_sheet_snapshot calls the sheet's. A row with no stored
// entry keeps those members absent. Failures: "<capture>: " + the database
// error.
[[nodiscard]] std::expected<void, CascadeError> capture_sheet_layout(Connection& conn, std::string_view sheet,
                                                                     SheetSnapshot& snap);
[[nodiscard]] std::expected<void, CascadeError> capture_row_layout(Connection& conn, std::string_view sheet,
                                                                   RowSnapshot& row);
[[nodiscard]] std::expected<void, CascadeError> capture_column_layout(Connection& conn, std::string_view sheet,
                                                                      ColumnSnapshot& col);
// The whole snapshot of the row or column at a 1-based layout position, as a
// delete verb records it: identity (read_row_identity / read_column_identity),
// cells, then layout and blobs. The first failure is returned.
[[nodiscard]] std::expected<RowSnapshot, CascadeError> capture_row_snapshot(const engine::Engine& engine,
                                                                            Connection& conn,
                                                                            std::string_view sheet,
                                                                            std::uint32_t position);
[[nodiscard]] std::expected<ColumnSnapshot, CascadeError> capture_column_snapshot(Connection& conn,
                                                                                  std::string_view sheet,
                                                                                  std::uint32_t position);
// The position-ordered labelled-columns statement, prepared outside the cache.
base::sql::Result<base::sql::Statement> ordered_labels_statement(Connection& conn);

// Row mappers (first failing column read fails the row).
namespace rows {
using base::sql::Result;
using base::sql::Statement;
// (id text, label text)
Result<std::pair<std::string, std::string>> id_label(const Statement& s);
// (id text, name text): all sheets, promoted sheets
Result<std::pair<std::string, std::string>> sheet_id_name(const Statement& s);
// (id text, optional label, is_key 64-bit)
Result<std::tuple<std::string, std::optional<std::string>, std::int64_t>> column_with_key(const Statement& s);
// (id text)
Result<std::string> single_id(const Statement& s);
// (id text, optional label)
Result<std::pair<std::string, std::optional<std::string>>> column_label(const Statement& s);
// (id text, source JSON text, optional default formula)
Result<std::tuple<std::string, std::string, std::optional<std::string>>> column_source_default(const Statement& s);
}  // namespace rows

}  // namespace qw::cascade::record_ops
