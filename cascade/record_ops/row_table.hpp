// The statements on `worksheet_rows` that run outside the record operations
// (the application's stores, commands and the agent server), and the ones they
// share: each is written here once, and every caller runs it through these
// functions or names its text from here. They hand back the database layer's
// error untouched, so each caller keeps naming a failure in its own words. Text
// columns are read by the one checked rule (base/sql_text.hpp). The record
// operations that keep the engine in step with the rows are in rows.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops::row_table {

using base::sql::Connection;
template <typename T>
using Result = base::sql::Result<T>;

// ---- reads
// Whether the sheet stores the row: sheet ?1, row ?2. The flush holds this
// statement prepared for its batches.
inline constexpr std::string_view kStoredSql =
    "SELECT 1 FROM worksheet_rows WHERE worksheet_id = ?1 AND id = ?2 LIMIT 1";
[[nodiscard]] Result<bool> stored(Connection& conn, std::string_view sheet, std::string_view row);

// The sheet that holds the row; none when no sheet does.
[[nodiscard]] Result<std::optional<std::string>> sheet_of(Connection& conn, std::string_view row);

// The number of the sheet's rows, and of those the markups project.
[[nodiscard]] Result<std::int64_t> count_in_sheet(Connection& conn, std::string_view sheet);
[[nodiscard]] Result<std::int64_t> count_markup_rows(Connection& conn, std::string_view sheet);

// Both counts of every sheet that has rows, in no set order.
struct SheetCounts {
  std::string sheet;
  std::int64_t total = 0;
  std::int64_t markup = 0;
};
[[nodiscard]] Result<std::vector<SheetCounts>> counts_by_sheet(Connection& conn);

// The ids of the sheet's markup rows, in no set order.
[[nodiscard]] Result<std::vector<std::string>> markup_row_ids(Connection& conn, std::string_view sheet);

// (id, stored position) of every row of the sheet, in no set order. The text
// is the sheet-shape reader's (cascade/record_ops/sheet_shape.hpp).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::int64_t>>> ids_and_positions(Connection& conn,
                                                                                       std::string_view sheet);

// ---- reads a caller decodes into its own record, stepping the statement
// itself and reading the columns in the order listed.

// The sheet's rows in position order (id, markup id, session id, source):
// sheet ?1.
inline constexpr std::string_view kIdentitiesInOrderSql =
    "SELECT id, markup_id, session_id, source FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position ASC";

// The rows linked to a markup (id, sheet id, markup id, session id, link
// mode, source, position, cell format, height): markup ?1.
inline constexpr std::string_view kLinkedToMarkupSql =
    "SELECT id, worksheet_id, markup_id, session_id, link_mode, source,\n"
    "                    position, cell_format, height_px\n"
    "             FROM worksheet_rows WHERE markup_id = ?1 AND link_mode = 'linked'";

// The sheet's markup rows with their markup details (row id, markup id,
// session id, page, markup type, data, created at, updated at), in no set
// order: sheet ?1.
inline constexpr std::string_view kMarkupRowsWithDetailSql =
    "SELECT r.id, r.markup_id, r.session_id, d.page, d.markup_type, d.data, d.created_at, d.updated_at FROM "
    "worksheet_rows r JOIN markup_detail d ON d.row_id = r.id WHERE r.worksheet_id = ?1 AND r.source = "
    "'engine.markup'";

// The markup a row carries with its extrusion (markup id, height, wall
// thickness); no row when the row has no markup: row ?1.
inline constexpr std::string_view kMarkupExtrusionOfRowSql =
    "SELECT m.id, m.markup_height, m.markup_wall_thickness FROM worksheet_rows wr JOIN markups m ON m.id = "
    "wr.markup_id WHERE wr.id = ?1 AND wr.markup_id IS NOT NULL";

// ---- writes (one statement each; each returns the number of rows changed)

// Moves one row of a sheet; returns the number of rows changed.
[[nodiscard]] Result<std::int64_t> set_position_on_sheet(Connection& conn, std::string_view sheet,
                                                         std::string_view row, std::int32_t position);

// A row with every stored member.
[[nodiscard]] Result<std::int64_t> insert(Connection& conn, std::string_view id, std::string_view sheet,
                                          const std::optional<std::string>& markup_id,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& link_mode, std::string_view source,
                                          std::int64_t position, const std::optional<std::string>& cell_format,
                                          std::optional<std::int64_t> height_px);

// Puts back the members of a user row that the structural edits do not set.
[[nodiscard]] Result<std::int64_t> set_link_format_and_height(Connection& conn, std::string_view id,
                                                              const std::optional<std::string>& markup_id,
                                                              const std::optional<std::string>& link_mode,
                                                              const std::optional<std::string>& cell_format,
                                                              std::optional<std::int64_t> height_px);
// The same for a markup row, whose link stays as projected.
[[nodiscard]] Result<std::int64_t> set_format_and_height(Connection& conn, std::string_view id,
                                                         const std::optional<std::string>& cell_format,
                                                         std::optional<std::int64_t> height_px);

// Deletes the rows linked to the markup (their cells go with them).
[[nodiscard]] Result<std::int64_t> remove_linked_to_markup(Connection& conn, std::string_view markup_id);

// Stores `data` as the markup detail of every row that carries the markup.
[[nodiscard]] Result<std::int64_t> set_markup_detail_data(Connection& conn, std::string_view markup_id,
                                                          std::string_view data);

// ---- the worksheet store's reads and writes

// The sheet's rows in position order, for a caller that decodes them into its
// own record reading (id, sheet id, markup id, session id, link mode, source,
// position, cell format): sheet ?1.
inline constexpr std::string_view kRowsInOrderSql =
    "SELECT id, worksheet_id, markup_id, session_id, link_mode, source, position, cell_format\n"
    "         FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
// The sheet's rows with a pinned height in position order (id, height): ?1.
inline constexpr std::string_view kPinnedHeightsInOrderSql =
    "SELECT id, height_px FROM worksheet_rows\n"
    "         WHERE worksheet_id = ?1 AND height_px IS NOT NULL ORDER BY position";

// A row without a pinned height.
[[nodiscard]] Result<std::int64_t> insert_unsized(Connection& conn, std::string_view id, std::string_view sheet,
                                                  const std::optional<std::string>& markup_id,
                                                  const std::optional<std::string>& session_id,
                                                  const std::optional<std::string>& link_mode,
                                                  std::string_view source, std::int32_t position,
                                                  const std::optional<std::string>& cell_format);

}  // namespace qw::cascade::record_ops::row_table
