// Read queries of the verbs: small reads of the worksheet tables and of the
// engine from which the structural verbs decide what they may do and what
// their inverse records must hold. Each runs one fixed statement, never
// writes, and reports every failure as a text that starts with the read's own
// name ("count_columns: " + the database error; a missing row that the read
// requires gives the prefix + "Query returned no rows").
//
// Every read fails with RecordOpError: `Database` carrying that text, `Json`
// or `Unusable` for a stored value or layout position it cannot use, and
// `SheetNotFound` from `read_sheet_header`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/record_op_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;

struct SheetHeader {
  std::string name;
  std::string kind;  // as stored: "live" or "custom"
  std::optional<std::string> content_hash;
  bool is_lookup_table = false;
  bool operator==(const SheetHeader&) const = default;
};

struct RowIdentity {
  std::string row_id;
  lang::RowSource source = lang::RowSource::User;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  bool operator==(const RowIdentity&) const = default;
};

// The one record of a stored column's identity (everything but its position,
// size and wrapping). The undo snapshots of a column hold the same fields.
struct ColumnIdentity {
  std::string id;
  lang::ColumnSource source;
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  bool operator==(const ColumnIdentity&) const = default;
};

// ---- stored enumerations: each parsed here, with the read's leniency.
enum class Leniency {
  Strict,   // a text that does not parse fails the read
  Lenient,  // a text that does not parse takes the fallback (user)
};
// `source` of worksheet_rows: "engine.markup" or "user". Strict fails with
// "invalid row source: " + the text.
[[nodiscard]] RecordOpResult<lang::RowSource> decode_row_source(std::string_view stored, Leniency leniency);
// `source` of worksheet_columns (ColumnSource JSON). Strict fails with
// `prefix` + the JSON reader's text.
[[nodiscard]] RecordOpResult<lang::ColumnSource> decode_column_source(std::string_view stored, Leniency leniency,
                                                                  std::string_view prefix);

// ---- row decoders, one per record, over the columns in the order named.
// id, source, label, default_formula, is_key, format, decimals from column
// `first` on; the source left as stored text.
[[nodiscard]] base::sql::Result<std::pair<ColumnIdentity, std::string>> decode_column_identity(
    const base::sql::Statement& s, int first);

// A failed multi-row read: "<name> prepare: ", "<name> query: " (binding) or
// "<name>" + `row_step` (stepping or decoding a row) + the database text, by
// the step the wrapper reports.
RecordOpError multi_row_failure(std::string_view name, const base::sql::Error& e,
                               std::string_view row_step = " collect: ");

[[nodiscard]] RecordOpResult<std::uint32_t> count_columns(Connection& conn, std::string_view sheet);
// Columns whose source kind is engine or engine_tag.
[[nodiscard]] RecordOpResult<std::uint32_t> engine_column_count(Connection& conn, std::string_view sheet);
[[nodiscard]] RecordOpResult<bool> sheet_id_exists(Connection& conn, std::string_view sheet);
// Another sheet (any kind) has this name, compared with SQLite's ASCII-only UPPER.
[[nodiscard]] RecordOpResult<bool> sheet_name_exists(Connection& conn, std::string_view name,
                                                 std::string_view exclude_sheet);
[[nodiscard]] RecordOpResult<bool> column_exists_on_sheet(Connection& conn, std::string_view sheet,
                                                      std::string_view col_id);
[[nodiscard]] RecordOpResult<std::string> read_sheet_kind(Connection& conn, std::string_view sheet);
[[nodiscard]] RecordOpResult<std::string> read_sheet_name(Connection& conn, std::string_view sheet);
[[nodiscard]] RecordOpResult<bool> is_sheet_promoted(Connection& conn, std::string_view sheet);
[[nodiscard]] RecordOpResult<SheetHeader> read_sheet_header(Connection& conn, std::string_view sheet);
[[nodiscard]] RecordOpResult<std::optional<std::string>> read_column_label(Connection& conn, std::string_view col_id);
// None for a column id that does not exist.
[[nodiscard]] RecordOpResult<std::optional<lang::ColumnSource>> read_column_source(Connection& conn,
                                                                               std::string_view col_id);
[[nodiscard]] RecordOpResult<std::string> read_promoted_key_column(Connection& conn, std::string_view sheet);
// The column at 1-based `position` (SQL position - 1).
[[nodiscard]] RecordOpResult<ColumnIdentity> read_column_identity(Connection& conn, std::string_view sheet,
                                                              std::uint32_t position);
// The row at 1-based `position` of the engine layout; a row SQL lacks falls
// back to the engine's row provenance.
[[nodiscard]] RecordOpResult<RowIdentity> read_row_identity(const engine::Engine& engine, Connection& conn,
                                                        std::string_view sheet, std::uint32_t position);

// (column id, default formula) in position order.
[[nodiscard]] RecordOpResult<std::vector<std::pair<std::string, std::optional<std::string>>>> list_columns(
    Connection& conn, std::string_view sheet);
// Column id -> default formula, only the present and non-empty ones.
std::unordered_map<std::string, std::string> default_formula_map(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& columns);

// The new label collides with another column's label (`lang::collision_keys`),
// or takes the label key of the id of a column without a label. NULL labels
// and `exclude_col` are ignored.
[[nodiscard]] RecordOpResult<bool> column_name_collides(Connection& conn, std::string_view sheet,
                                                    std::string_view new_label, std::string_view exclude_col);

// How many leading layout rows are engine-projected rows with no user row behind them.
std::uint32_t engine_region_len(const engine::Engine& engine, std::string_view sheet);

}  // namespace qw::cascade::record_ops
