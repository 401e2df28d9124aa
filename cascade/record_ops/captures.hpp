// Snapshot captures for undo: a deleted sheet, row or column with its cells.
// Captures read the database only, never the engine, and change nothing; a
// failure names the capture and step ("capture_sheet_snapshot rows query:
// ...") and returns no partial snapshot. Stored sources are read leniently
// here (a text that does not parse is captured as a user source), so a
// damaged row or column can still be deleted and restored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/verb_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;

// Three statements whatever the sheet's size: columns, all cells, rows.
[[nodiscard]] std::expected<SheetSnapshot, VerbError> capture_sheet_snapshot(Connection& conn, std::string_view sheet,
                                                                             std::string name, std::string kind,
                                                                             std::optional<std::string> content_hash,
                                                                             bool is_lookup_table);
// Column id -> raw of one row.
[[nodiscard]] std::expected<CellMap, CascadeError> capture_row_cells(Connection& conn, std::string_view sheet,
                                                                     std::string_view row_id);
// Row id -> raw of one column.
[[nodiscard]] std::expected<CellMap, CascadeError> capture_column_cells(Connection& conn, std::string_view sheet,
                                                                        std::string_view col_id);

}  // namespace qw::cascade::record_ops
