// The statements on `worksheet_columns` that run outside the record operations,
// and the ones they share: each is written here once, and every caller (the
// record operations, the verbs, the application's stores and commands) runs it
// through these functions or names its text from here. They hand back the
// database layer's error untouched, so each caller keeps naming a failure in
// its own words. Text columns are read by the one checked rule
// (base/sql_text.hpp).
//
// A column is addressed by its id, which is unique across sheets; positions
// are the stored 0-based ones. Writes return the number of rows changed (0:
// no such column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops::column_table {

using base::sql::Connection;
template <typename T>
using Result = base::sql::Result<T>;

// ---- reads
// Some sheet has a column with this id.
[[nodiscard]] Result<bool> id_taken(Connection& conn, std::string_view col_id);
// The sheet has a column with this id.
[[nodiscard]] Result<bool> on_sheet(Connection& conn, std::string_view sheet, std::string_view col_id);
// The sheet's column ids in position order (the engine's reader, by the checked rule).
[[nodiscard]] Result<std::vector<std::string>> ids_in_order(Connection& conn, std::string_view sheet);
// (column id, text as stored) of the sheet's columns whose default formula is
// present and not empty, in no set order.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> default_formulas(Connection& conn,
                                                                                        std::string_view sheet);
// Some column of the project has a default formula present and not empty.
[[nodiscard]] Result<bool> any_default_formula(Connection& conn);
// The stored position of the sheet's column; none when the sheet has no such column.
[[nodiscard]] Result<std::optional<std::int64_t>> position_on_sheet(Connection& conn, std::string_view sheet,
                                                                    std::string_view col_id);
// The stored default formula (NULL as absent); none when there is no such column.
[[nodiscard]] Result<std::optional<std::optional<std::string>>> default_formula(Connection& conn,
                                                                                std::string_view col_id);

// The column's settings that a metadata edit changes; none when there is no such column.
struct Metadata {
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
};
[[nodiscard]] Result<std::optional<Metadata>> metadata(Connection& conn, std::string_view col_id);

// Which sheet holds the column and at which stored position; none when no
// sheet has it.
struct Location {
  std::string sheet;
  std::int32_t position = 0;
};
[[nodiscard]] Result<std::optional<Location>> location(Connection& conn, std::string_view col_id);

// (column id, stored source text) of every column of the sheet, in no set order.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> sources(Connection& conn,
                                                                               std::string_view sheet);

// ---- writes (one statement each)
[[nodiscard]] Result<std::int64_t> set_default_formula(Connection& conn, std::string_view col_id,
                                                       const std::optional<std::string>& formula);
[[nodiscard]] Result<std::int64_t> set_label(Connection& conn, std::string_view col_id,
                                             const std::optional<std::string>& label);
[[nodiscard]] Result<std::int64_t> set_position(Connection& conn, std::string_view col_id, std::int32_t position);
// Width in pixels; absent stores NULL.
[[nodiscard]] Result<std::int64_t> set_width(Connection& conn, std::string_view col_id,
                                             std::optional<std::int64_t> width);
// `stored` is the wrap mode's stored name.
[[nodiscard]] Result<std::int64_t> set_wrap(Connection& conn, std::string_view col_id, std::string_view stored);
// Deletes the column's row (its cells go with it by the foreign key).
[[nodiscard]] Result<std::int64_t> remove(Connection& conn, std::string_view col_id);

// ---- sizing (width and wrap)
// A column's sizing as stored: its width in pixels (NULL: automatic width)
// and the stored name of its wrap mode, left for each caller to check.
struct Sizing {
  std::string id;
  std::optional<std::int64_t> width_px;
  std::string wrap_mode;
  friend bool operator==(const Sizing&, const Sizing&) = default;
};
// Every column of the sheet, or only the one `only` names, in position order.
// A row's wrap mode is read first, then its id and width.
[[nodiscard]] Result<std::vector<Sizing>> sizing(Connection& conn, std::string_view sheet,
                                                 std::optional<std::string_view> only = std::nullopt);

// ---- the worksheet store's reads and writes

// One stored column without its sizing; its source is the stored text, for
// the caller to parse.
struct StoredColumn {
  std::string id;
  std::string worksheet_id;
  std::optional<std::string> label;
  std::string source;
  std::optional<std::string> default_formula;
  bool is_key = false;  // a stored non-zero flag
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  std::int32_t position = 0;
};
// Reads one result row of the column read (id, sheet id, label, source,
// default formula, key flag, format, decimals, position): the source first,
// then the others in that order.
[[nodiscard]] Result<StoredColumn> decode_column(const base::sql::Statement& s);
// The sheet's columns in position order.
[[nodiscard]] Result<std::vector<StoredColumn>> columns_in_order(Connection& conn, std::string_view sheet);

// The settings an upsert carries over, as stored (the position 0-based).
struct UpsertSettings {
  std::int32_t position = 0;
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
};
// None when there is no such column.
[[nodiscard]] Result<std::optional<UpsertSettings>> upsert_settings(Connection& conn, std::string_view col_id);

// (id, stored position) of every column of the sheet, in no set order.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::int32_t>>> ids_and_positions(Connection& conn,
                                                                                       std::string_view sheet);
// (id, label as stored) of the sheet's columns in position order.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::optional<std::string>>>> labels_in_order(
    Connection& conn, std::string_view sheet);
// The sheet's present, non-empty labels in position order.
[[nodiscard]] Result<std::vector<std::string>> labels(Connection& conn, std::string_view sheet);
// Stores a column, or replaces every setting but the sheet of the column that
// has this id. `source` is the stored text of its source.
[[nodiscard]] Result<std::int64_t> upsert(Connection& conn, std::string_view id, std::string_view sheet,
                                          const std::optional<std::string>& label, std::string_view source,
                                          const std::optional<std::string>& default_formula, bool is_key,
                                          const std::optional<std::string>& format,
                                          std::optional<std::int32_t> decimals, std::int32_t position);

}  // namespace qw::cascade::record_ops::column_table
