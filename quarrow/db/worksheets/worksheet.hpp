// Worksheet store, bottom layer: the plain reads and small writes on
// `worksheets`, `worksheet_columns` and `worksheet_rows` that every other
// worksheet operation builds on.
//
// Reads take the caller's project connection, writes the caller's write
// (their transaction); each prepares its fixed statement through the
// connection's statement cache and opens no unit of its own: a caller that
// needs several calls to be atomic nests them in a savepoint. Failures of the
// database layer come back as `Database` with the layer's text; a list read of
// a sheet id that names no sheet is empty, not an error. Records are decoded
// by the mappings of db/worksheets/rows.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// ---------------------------------------------------------------- sheets

// WorksheetNotFound carrying the id when no sheet has it.
[[nodiscard]] QwResult<Worksheet> get_worksheet(base::sql::Connection& conn, std::string_view sheet_id);
// Every sheet, in creation order.
[[nodiscard]] QwResult<std::vector<Worksheet>> list_worksheets(base::sql::Connection& conn);
// Reads the sheet first (WorksheetNotFound, nothing written), then stores the
// order (NULL when absent) and touches updated_at.
[[nodiscard]] QwResult<void> set_worksheet_tree_order(WriteTx& tx, std::string_view sheet_id,
                                                      std::optional<std::int32_t> tree_order);

// --------------------------------------------------------------- columns

// The sheet's columns in position order; a source text that does not parse is user.
[[nodiscard]] QwResult<std::vector<WorksheetColumn>> list_worksheet_columns(base::sql::Connection& conn,
                                                                            std::string_view sheet_id);
// The same, but the first source text that is not a ColumnSource fails the
// whole read with SerializeError (the JSON reader's message).
[[nodiscard]] QwResult<std::vector<WorksheetColumn>> list_worksheet_columns_wide(base::sql::Connection& conn,
                                                                                 std::string_view sheet_id);
[[nodiscard]] QwResult<std::vector<WorksheetColumnSizing>> list_column_sizing(base::sql::Connection& conn,
                                                                              std::string_view sheet_id);
// Stored position -> column id, for callers that look a column up by place.
// Columns sharing a position: the last one read wins.
[[nodiscard]] QwResult<std::unordered_map<std::int32_t, std::string>> column_ids_by_position(
    base::sql::Connection& conn, std::string_view sheet_id);
// `cascade::lang::preflight_key(label)` -> column id: the edit preflight's own
// index (trimmed, lower-cased); absent and blank labels are left out; among
// labels that share a key the lowest position wins.
[[nodiscard]] QwResult<std::unordered_map<std::string, std::string>> column_label_index(base::sql::Connection& conn,
                                                                                       std::string_view sheet_id);
// Inserts the column, or updates every field of an existing id except its
// sheet and its sizing (width_px, wrap_mode), which stay.
[[nodiscard]] QwResult<void> upsert_worksheet_column(WriteTx& tx, const WorksheetColumn& column);

// The stored fields of one column as the structural verbs address it: the
// position is 1-based (stored position + 1). Absent when no column has the id.
struct ColumnForUpsert {
  std::int32_t position = 0;  // 1-based
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  friend bool operator==(const ColumnForUpsert&, const ColumnForUpsert&) = default;
};
[[nodiscard]] QwResult<std::optional<ColumnForUpsert>> read_column_for_upsert(base::sql::Connection& conn,
                                                                              std::string_view column_id);

// Labels of the sheet's columns that are present and not empty, in position order.
[[nodiscard]] QwResult<std::vector<std::string>> list_sheet_labels(base::sql::Connection& conn,
                                                                   std::string_view sheet_id);
// True when the column holds at least one cell whose raw text is not empty.
[[nodiscard]] QwResult<bool> column_has_data(base::sql::Connection& conn, std::string_view sheet_id,
                                             std::string_view column_id);

// ------------------------------------------------------------------ rows

// The stored rows in position order (no live projection). Every row is read
// first, then each source text is converted; the first bad one fails the read.
[[nodiscard]] QwResult<std::vector<WorksheetRow>> list_worksheet_rows(base::sql::Connection& conn,
                                                                      std::string_view sheet_id);
// Rows with a pinned height only, in position order.
[[nodiscard]] QwResult<std::vector<WorksheetRowSizing>> list_row_sizing(base::sql::Connection& conn,
                                                                        std::string_view sheet_id);
// Stored row ids in position order.
[[nodiscard]] QwResult<std::vector<std::string>> list_sheet_row_ids(base::sql::Connection& conn,
                                                                    std::string_view sheet_id);
// Stored rows of the sheet, and those of them projected from markups.
[[nodiscard]] base::sql::Result<std::int64_t> count_sheet_rows(base::sql::Connection& conn, std::string_view sheet_id);
[[nodiscard]] base::sql::Result<std::int64_t> count_engine_markup_rows(base::sql::Connection& conn,
                                                                      std::string_view sheet_id);

// ------------------------------------------------------- small sheet reads

// (id, name) of the promoted sheets, by name without regard to ASCII case.
[[nodiscard]] QwResult<std::vector<std::pair<std::string, std::string>>> list_lookup_sheets(
    base::sql::Connection& conn);
// The database's current date, "YYYY-MM-DD".
[[nodiscard]] QwResult<std::string> read_today(base::sql::Connection& conn);

struct SheetKindAndHash {
  std::string kind;
  std::optional<std::string> content_hash;
};
// The no-row condition is the database layer's (Error::is_no_rows), left to the caller.
[[nodiscard]] base::sql::Result<SheetKindAndHash> read_sheet_kind_and_hash(base::sql::Connection& conn,
                                                                          std::string_view sheet_id);

}  // namespace qw::app::db
