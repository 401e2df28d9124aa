// The statements on `worksheets` that run outside the record operations, and
// the ones they share: each is written here once, and every caller (the record
// operations, the verbs, the application's stores and commands) runs it through
// these functions or names its text from here. They hand back the database
// layer's error untouched, so each caller keeps naming a failure in its own
// words. Text columns are read by the one checked rule (base/sql_text.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops::sheet_table {

using base::sql::Connection;
template <typename T>
using Result = base::sql::Result<T>;

// Raising a sheet's generation tells the solver's readers that its stored
// cells changed. The flush holds this statement prepared for its batches.
inline constexpr std::string_view kRaiseGenerationSql =
    "UPDATE worksheets SET generation = generation + 1 WHERE id = ?1";
// Returns the number of rows changed (0: no such sheet).
[[nodiscard]] Result<std::int64_t> raise_generation(Connection& conn, std::string_view sheet);
// Raises it by `by` at once: a run of cell writes that each would raise it.
[[nodiscard]] Result<std::int64_t> raise_generation_by(Connection& conn, std::string_view sheet, std::int64_t by);

// ---- writes
// A new sheet, created and updated now.
[[nodiscard]] Result<std::int64_t> insert(Connection& conn, std::string_view id, std::string_view name,
                                          std::string_view kind, std::optional<std::string_view> content_hash,
                                          bool is_lookup_table);

// ---- reads
[[nodiscard]] Result<bool> exists(Connection& conn, std::string_view sheet);
// The sheet's name; none when there is no such sheet.
[[nodiscard]] Result<std::optional<std::string>> name(Connection& conn, std::string_view sheet);
// Whether the sheet is promoted (a stored non-zero flag); none when there is no such sheet.
[[nodiscard]] Result<std::optional<bool>> is_lookup_table(Connection& conn, std::string_view sheet);
// Some sheet has this name, compared with SQLite's ASCII-only UPPER.
[[nodiscard]] Result<bool> name_taken(Connection& conn, std::string_view name);
// Every sheet's name, in no set order.
[[nodiscard]] Result<std::vector<std::string>> names(Connection& conn);
// The live sheet of a drawing; none when the drawing has none.
[[nodiscard]] Result<std::optional<std::string>> live_sheet_of(Connection& conn, std::string_view content_hash);
// The drawing has a live sheet.
[[nodiscard]] Result<bool> has_live_sheet(Connection& conn, std::string_view content_hash);
// The sheet exists and is a live sheet.
[[nodiscard]] Result<bool> is_live(Connection& conn, std::string_view sheet);
// Every live sheet's id, in no set order.
[[nodiscard]] Result<std::vector<std::string>> live_sheet_ids(Connection& conn);
// The drawing of every live sheet, in content-hash order.
[[nodiscard]] Result<std::vector<std::string>> live_hashes(Connection& conn);
// A sheet with this name (SQLite's ASCII-only UPPER); none when no sheet has it.
[[nodiscard]] Result<std::optional<std::string>> id_named(Connection& conn, std::string_view name);
// The sheet's generation; none when there is no such sheet.
[[nodiscard]] Result<std::optional<std::int64_t>> generation(Connection& conn, std::string_view sheet);
struct IdAndName {
  std::string id;
  std::string name;
};
// Every promoted sheet (a stored flag of 1), in no set order.
[[nodiscard]] Result<std::vector<IdAndName>> promoted(Connection& conn);
// A sheet's generation and name: what tells another program's change to it.
struct Stamp {
  std::string id;
  std::int64_t generation = 0;
  std::string name;
};
// Every sheet's stamp, in no set order.
[[nodiscard]] Result<std::vector<Stamp>> stamps(Connection& conn);

// Where a field's values are kept: on the drawing's document, or on the
// drawing version itself.
enum class FieldOwner { Document, Version };
// The sheets of the drawings whose field at the JSON path `path` holds
// `value`: a number compares as a number, a text as text. In no set order.
[[nodiscard]] Result<std::vector<std::string>> ids_where_field(Connection& conn, FieldOwner owner,
                                                               std::string_view path,
                                                               std::variant<double, std::string_view> value);

// ---- the worksheet store's reads and writes

// One stored sheet.
struct StoredSheet {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> content_hash;
  bool is_lookup_table = false;  // a stored non-zero flag
  std::optional<std::int32_t> tree_order;
  std::string created_at;
  std::string updated_at;
};
// Reads one result row of the sheet reads (id, name, kind, content hash,
// lookup flag, tree order, created at, updated at), the columns checked in
// that order. A failure after the id names the sheet: a name another program
// stored as bytes that are not UTF-8 cannot be shown, so the error says
// which sheet holds it.
[[nodiscard]] Result<StoredSheet> decode_sheet(const base::sql::Statement& s);
// The sheet; no row (Error::is_no_rows) when there is no such sheet.
[[nodiscard]] Result<StoredSheet> by_id(Connection& conn, std::string_view sheet);
// Every sheet in creation order.
[[nodiscard]] Result<std::vector<StoredSheet>> all_by_creation(Connection& conn);
// The live sheet of the drawing; no row when it has none.
[[nodiscard]] Result<StoredSheet> live_of_hash(Connection& conn, std::string_view content_hash);
// The sheet's kind and drawing; no row when there is no such sheet.
[[nodiscard]] Result<std::pair<std::string, std::optional<std::string>>> kind_and_hash(Connection& conn,
                                                                                      std::string_view sheet);
// (id, kind) of the sheets whose ids the JSON array `ids_json` lists, in no
// set order.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> kinds_of_listed(Connection& conn,
                                                                                      std::string_view ids_json);

// Every sheet's id, and those of one kind, in no set order.
[[nodiscard]] Result<std::vector<std::string>> ids(Connection& conn);
[[nodiscard]] Result<std::vector<std::string>> ids_of_kind(Connection& conn, std::string_view kind);
// Every promoted sheet (a stored flag of 1) in name order, by SQLite's NOCASE.
[[nodiscard]] Result<std::vector<IdAndName>> promoted_by_name(Connection& conn);
// A live sheet other than `sheet` has this drawing.
[[nodiscard]] Result<bool> live_hash_taken_by_other(Connection& conn, std::string_view content_hash,
                                                    std::string_view sheet);

// These writes also stamp the sheet's update time.
[[nodiscard]] Result<std::int64_t> set_name(Connection& conn, std::string_view sheet, std::string_view name);
[[nodiscard]] Result<std::int64_t> set_content_hash(Connection& conn, std::string_view sheet,
                                                    std::string_view content_hash);
[[nodiscard]] Result<std::int64_t> set_tree_order(Connection& conn, std::string_view sheet,
                                                  std::optional<std::int32_t> tree_order);
[[nodiscard]] Result<std::int64_t> mark_lookup_table(Connection& conn, std::string_view sheet);
// Puts back when a restored sheet was made (its update time is left as is).
[[nodiscard]] Result<std::int64_t> set_created_at(Connection& conn, std::string_view sheet,
                                                  std::string_view created_at);

}  // namespace qw::cascade::record_ops::sheet_table
