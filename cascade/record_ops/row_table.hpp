// The statements on `worksheet_rows` that run outside the record operations
// (the application's stores, commands and the agent server), and the ones they
// share: each is written here once, and every caller runs it through these
// functions or names its text from here. They hand back the database layer's
// error untouched, so each caller keeps naming a failure in its own words. Text
// columns are read by the one checked rule (base/sql_text.hpp). The record
// operations that keep the engine in step with the rows are in rows.hpp.
#pragma once

#include <cstdint>
#include <functional>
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

// ---- reads the application decodes further

// One row's identity as stored; its source is the stored text, unchecked.
struct RowIdentity {
  std::string id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::string source;
};
// Hands the sheet's rows to `visit` in position order; a failure of `visit`
// stops the walk and is handed back. Every column of a row is read before
// the first bad one fails it.
using IdentityVisit = std::function<Result<void>(RowIdentity row)>;
[[nodiscard]] Result<void> each_identity_in_order(Connection& conn, std::string_view sheet,
                                                  const IdentityVisit& visit);

// A row linked to a markup, every stored member as stored.
struct LinkedRow {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;
  std::string source;
  std::int64_t position = 0;
  std::optional<std::string> cell_format;
  std::optional<std::int64_t> height_px;
};
// The rows linked to the markup, in no set order.
[[nodiscard]] Result<std::vector<LinkedRow>> linked_to_markup(Connection& conn, std::string_view markup_id);

// One markup row of a sheet with its markup detail, as views valid for the
// call that receives it. A row without a markup is a count series: only its
// data (the series' sidecar) is read. A markup row reads page, type, data and
// both times, in that order.
struct MarkupRowDetail {
  std::string_view row_id;
  std::optional<std::string_view> markup_id;
  std::optional<std::string_view> session_id;
  std::int32_t page = 0;
  std::string_view markup_type;
  std::string_view data;
  std::string_view created_at;
  std::string_view updated_at;
};
// Hands each of the sheet's markup rows with a markup detail to `visit`, in
// no set order.
using MarkupRowVisit = std::function<void(const MarkupRowDetail& row)>;
[[nodiscard]] Result<void> each_markup_row_with_detail(Connection& conn, std::string_view sheet,
                                                       const MarkupRowVisit& visit);

// The markup a row carries, with its extrusion.
struct MarkupExtrusion {
  std::string markup_id;
  std::optional<double> height;
  std::optional<double> wall_thickness;
};
// None when the row carries no markup (or there is no such row).
[[nodiscard]] Result<std::optional<MarkupExtrusion>> markup_extrusion_of_row(Connection& conn, std::string_view row);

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

// One stored row of a sheet without its pinned height; its source is the
// stored text, for the caller to parse.
struct StoredRow {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  std::optional<std::string> link_mode;
  std::string source;
  std::int32_t position = 0;
  std::optional<std::string> cell_format;
};
// Reads one result row of the stored-row read (id, sheet id, markup id,
// session id, link mode, source, position, cell format), the columns checked
// in that order.
[[nodiscard]] Result<StoredRow> decode_stored_row(const base::sql::Statement& s);
// The sheet's rows in position order.
[[nodiscard]] Result<std::vector<StoredRow>> rows_in_order(Connection& conn, std::string_view sheet);
// The same for every row but those of source 'engine.markup' (a source
// that is neither still comes, for its reader to refuse).
[[nodiscard]] Result<std::vector<StoredRow>> user_rows_in_order(Connection& conn, std::string_view sheet);

// The same, borrowed rather than copied: the texts last until the visit
// returns. Every column is checked as decode_stored_row checks it (the sheet
// and session ids too, though not handed on), with the same errors.
struct StoredRowView {
  std::string_view id;
  std::optional<std::string_view> markup_id;
  std::optional<std::string_view> link_mode;
  std::string_view source;
  std::int32_t position = 0;
  std::optional<std::string_view> cell_format;
};
using StoredRowVisit = std::function<void(const StoredRowView& row)>;
[[nodiscard]] Result<void> each_row_in_order(Connection& conn, std::string_view sheet, const StoredRowVisit& visit);

// A row's pinned height.
struct PinnedHeight {
  std::string row_id;
  std::optional<std::int32_t> height_px;
};
// Reads one result row of the pinned-height read (id, height).
[[nodiscard]] Result<PinnedHeight> decode_pinned_height(const base::sql::Statement& s);
// The sheet's rows with a pinned height, in position order.
[[nodiscard]] Result<std::vector<PinnedHeight>> pinned_heights_in_order(Connection& conn, std::string_view sheet);

// A row without a pinned height.
[[nodiscard]] Result<std::int64_t> insert_unsized(Connection& conn, std::string_view id, std::string_view sheet,
                                                  const std::optional<std::string>& markup_id,
                                                  const std::optional<std::string>& session_id,
                                                  const std::optional<std::string>& link_mode,
                                                  std::string_view source, std::int32_t position,
                                                  const std::optional<std::string>& cell_format);

}  // namespace qw::cascade::record_ops::row_table
