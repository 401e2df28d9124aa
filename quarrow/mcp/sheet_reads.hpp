// Read-only worksheet reads for the agent server: a custom sheet whole
// (sheet, columns, rows, stored cells), the rows of a custom sheet whose cell
// in one column has a given raw text (rows that show the column's default
// formula included), and a substring search over the stored cells of every
// sheet or of one.
//
// Live sheets are refused by the two sheet-shaped reads: their rows are
// projected from markups, not stored. Nothing here opens a transaction, so a
// read of several statements sees what was committed as each one started.
// Ids and raw texts are compared as bytes. Database failures are `Database`
// with the database layer's text; failures of the shared worksheet readers
// pass through unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::mcp {

// One stored cell of a read sheet (its formula tree is not carried).
struct RawCell {
  std::string row_id;
  std::string col_id;
  std::string raw;
  friend bool operator==(const RawCell&, const RawCell&) = default;
};
constexpr auto json_record(base::json::tag_t<RawCell>) {
  namespace json = base::json;
  return json::record("RawCell", json::field("rowId", &RawCell::row_id), json::field("colId", &RawCell::col_id),
                      json::field("raw", &RawCell::raw));
}

struct SheetReadPayload {
  db::Worksheet sheet;
  std::vector<db::WorksheetColumn> columns;  // by position
  std::vector<db::WorksheetRow> rows;        // by position
  std::vector<RawCell> cells;                // by row id, then column id, as bytes
  friend bool operator==(const SheetReadPayload&, const SheetReadPayload&) = default;
};
constexpr auto json_record(base::json::tag_t<SheetReadPayload>) {
  namespace json = base::json;
  using P = SheetReadPayload;
  return json::record("SheetReadPayload", json::field("sheet", &P::sheet), json::field("columns", &P::columns),
                      json::field("rows", &P::rows), json::field("cells", &P::cells));
}

struct CellSearchHit {
  std::string sheet_id;
  std::string row_id;
  std::string col_id;
  std::string raw;
  friend bool operator==(const CellSearchHit&, const CellSearchHit&) = default;
};
constexpr auto json_record(base::json::tag_t<CellSearchHit>) {
  namespace json = base::json;
  using H = CellSearchHit;
  return json::record("CellSearchHit", json::field("sheetId", &H::sheet_id), json::field("rowId", &H::row_id),
                      json::field("colId", &H::col_id), json::field("raw", &H::raw));
}

struct CellSearchResult {
  std::vector<CellSearchHit> cells;  // at most `limit`
  bool truncated = false;            // more than `limit` cells matched
  friend bool operator==(const CellSearchResult&, const CellSearchResult&) = default;
};
constexpr auto json_record(base::json::tag_t<CellSearchResult>) {
  namespace json = base::json;
  return json::record("CellSearchResult", json::field("cells", &CellSearchResult::cells),
                      json::field("truncated", &CellSearchResult::truncated));
}

// The text that refuses a live sheet, naming its id.
std::string live_sheet_read_refusal(std::string_view sheet_id);

// A stored raw text must reach the agent as stored: one that is not UTF-8
// could only be answered altered (the JSON writer shows it with U+FFFD), so
// the read fails instead, naming the cell as a user finds it: InvalidArgument
// "serialize read payload: cell in sheet '<name>', column '<label>', row <n>
// holds text that is not valid UTF-8", the row counted from 1 in position
// order. A column without a label, or a row or column the sheet no longer
// lists, is named by its id. Failures of the name lookups pass through.
[[nodiscard]] QwResult<void> check_stored_raw_utf8(base::sql::Connection& conn, std::string_view sheet_id,
                                                   std::string_view row_id, std::string_view col_id,
                                                   std::string_view raw);

// The custom sheet with its columns, rows and stored cells (not filtered
// against the rows or columns). WorksheetNotFound; InvalidArgument for a live
// sheet or a cell whose raw text is not UTF-8 (check_stored_raw_utf8).
[[nodiscard]] QwResult<SheetReadPayload> read_sheet_payload(base::sql::Connection& conn, std::string_view sheet_id);

// The custom sheet's rows, in position order, whose cell in `where_col_id`
// has exactly the raw text `where_raw`: stored cells, plus every row without
// a stored cell there when the column's default formula (looked up by the
// column id alone) is that text. A column id that names nothing is no error.
[[nodiscard]] QwResult<std::vector<db::WorksheetRow>> query_sheet_rows(base::sql::Connection& conn,
                                                                        std::string_view sheet_id,
                                                                        std::string_view where_col_id,
                                                                        std::string_view where_raw);

// Stored cells whose raw text contains `pattern`, by sheet id, row id, column
// id; at most `limit` of them. Case-sensitive: byte-exact. Otherwise the
// pattern is matched literally with SQLite's LIKE, which folds the 26 ASCII
// letters only.
[[nodiscard]] QwResult<CellSearchResult> search_cells_substring(base::sql::Connection& conn,
                                                                std::string_view pattern,
                                                                const std::optional<std::string>& sheet_id,
                                                                bool case_sensitive, std::size_t limit);

}  // namespace qw::app::mcp
