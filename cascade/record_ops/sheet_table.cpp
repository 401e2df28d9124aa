/*
 * Runs fixed SQL statements on the worksheets table and turns their rows into plain values. Reads
 * come back in three forms: a count turned into a yes or no, an optional that is none when no row
 * matches, or a list; whole-sheet reads share one column list and decode_sheet. Writes return the
 * connection's count of changed rows. Nothing is kept between calls and no transaction is opened
 * here, so a check followed by a write, such as name_taken and then set_name, is one unit only
 * when the caller makes it so.
 */
#include "cascade/record_ops/sheet_table.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/decode.hpp"

namespace qw::cascade::record_ops::sheet_table {

namespace sql = base::sql;
using detail::take;

namespace {

// The select list decode_sheet reads, followed by each read's filter.
constexpr std::string_view kSheetByIdSql =
    "SELECT id, name, kind, content_hash, is_lookup_table, tree_order, created_at, updated_at\n"
    "         FROM worksheets WHERE id = ?1";
// Creation times written by insert have whole seconds, so sheets made within the same second tie
// here and SQLite promises no order between them.
constexpr std::string_view kSheetsByCreationSql =
    "SELECT id, name, kind, content_hash, is_lookup_table, tree_order, created_at, updated_at\n"
    "         FROM worksheets ORDER BY created_at";
constexpr std::string_view kLiveSheetOfHashSql =
    "SELECT id, name, kind, content_hash, is_lookup_table, tree_order, created_at, updated_at\n"
    "             FROM worksheets WHERE kind = 'live' AND content_hash = ?1";
// (kind, content hash) of the sheet ?1.
constexpr std::string_view kKindAndHashSql = "SELECT kind, content_hash FROM worksheets WHERE id = ?1";

// Any non-zero number reads as true, so a stored 2 counts as promoted here, while the lists of
// promoted sheets filter on exactly 1.
Result<bool> flag(const sql::Statement& s, int i) {
  QW_ASSIGN_OR_RETURN(auto v, s.get<int>(i));
  return v != 0;
}

// Reads column 0 alone, so a statement passed with this reader must select the wanted text first.
sql::Result<std::string> first_text(const sql::Statement& s) { return sql::checked::text(s, 0); }

}  // namespace

Result<std::int64_t> raise_generation(Connection& conn, std::string_view sheet) {
  return conn.execute(kRaiseGenerationSql, sheet);
}

// The amount is added as given: a generation of 7 raised by 3 becomes 10, as after three calls of
// raise_generation. An amount of 0 still counts the row as changed, because SQLite counts the rows
// an UPDATE matches and not those whose values differ. The update time stays as it was.
Result<std::int64_t> raise_generation_by(Connection& conn, std::string_view sheet, std::int64_t by) {
  return conn.execute("UPDATE worksheets SET generation = generation + ?2 WHERE id = ?1", sheet, by);
}

Result<std::int64_t> insert(Connection& conn, std::string_view id, std::string_view name, std::string_view kind,
                            std::optional<std::string_view> content_hash, bool is_lookup_table) {
  // The generation and tree order are not listed, so a new row takes the table's defaults for
  // them. SQLite holds 'now' steady within one statement step, so both times come out equal, in
  // UTC.
  return conn.execute(
      "INSERT INTO worksheets (id, name, kind, content_hash, is_lookup_table, created_at, updated_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now'))",
      id, name, kind, content_hash, static_cast<std::int32_t>(is_lookup_table ? 1 : 0));
}

Result<bool> exists(Connection& conn, std::string_view sheet) {
  // COUNT(*) gives a row even when nothing matches, so a missing sheet arrives as 0 and an error
  // means that the statement itself failed.
  QW_ASSIGN_OR_RETURN(auto n, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets WHERE id = ?1", sheet));
  return n > 0;
}

Result<std::optional<std::string>> name(Connection& conn, std::string_view sheet) {
  return conn.query_optional<std::string>("SELECT name FROM worksheets WHERE id = ?1", first_text, sheet);
}

Result<std::optional<bool>> is_lookup_table(Connection& conn, std::string_view sheet) {
  auto flag = conn.query_optional<std::int64_t>("SELECT is_lookup_table FROM worksheets WHERE id = ?1",
                                                [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, sheet);
  // Two layers are peeled off in order: first a failed read returns its error, then an empty
  // optional means no such sheet. Only after both may the stored number be read.
  QW_TRY(flag);
  if (!*flag) return std::optional<bool>();
  return std::optional<bool>(**flag != 0);
}

// Both sides are folded, so "Pumps" clashes with "PUMPS", but "é" does not clash with "É". No
// sheet is left out of the count: a sheet about to change only the case of its own name finds
// itself here.
Result<bool> name_taken(Connection& conn, std::string_view name) {
  QW_ASSIGN_OR_RETURN(auto n,
                      conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets WHERE UPPER(name) = UPPER(?1)", name));
  return n > 0;
}

Result<std::vector<std::string>> names(Connection& conn) {
  return conn.query_all<std::string>("SELECT name FROM worksheets", first_text);
}

Result<std::optional<std::string>> live_sheet_of(Connection& conn, std::string_view content_hash) {
  return conn.query_optional<std::string>("SELECT id FROM worksheets WHERE kind = 'live' AND content_hash = ?1",
                                          first_text, content_hash);
}

Result<bool> has_live_sheet(Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto n, conn.query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM worksheets WHERE kind = 'live' AND content_hash = ?1", content_hash));
  return n > 0;
}

// False covers both a missing sheet and a sheet of another kind; exists tells them apart.
Result<bool> is_live(Connection& conn, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto n,
                      conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets WHERE id = ?1 AND kind = 'live'", sheet));
  return n > 0;
}

// Live sheets without a content hash are left out, so this list can be shorter than ids_of_kind
// for 'live'.
Result<std::vector<std::string>> live_sheet_ids(Connection& conn) {
  return conn.query_all<std::string>("SELECT id FROM worksheets WHERE kind = 'live' AND content_hash IS NOT NULL",
                                     first_text);
}

// The hashes are not made distinct: one held by two live sheets would be listed twice.
Result<std::vector<std::string>> live_hashes(Connection& conn) {
  return conn.query_all<std::string>(
      "SELECT content_hash FROM worksheets WHERE kind = 'live' AND content_hash IS NOT NULL ORDER BY content_hash",
      first_text);
}

// If several names differ only in case, LIMIT 1 without an ORDER BY leaves it to SQLite which
// sheet's id is returned.
Result<std::optional<std::string>> id_named(Connection& conn, std::string_view name) {
  return conn.query_optional<std::string>("SELECT id FROM worksheets WHERE UPPER(name) = UPPER(?1) LIMIT 1",
                                          first_text, name);
}

Result<std::optional<std::int64_t>> generation(Connection& conn, std::string_view sheet) {
  return conn.query_optional<std::int64_t>("SELECT generation FROM worksheets WHERE id = ?1",
                                           [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, sheet);
}

Result<std::vector<IdAndName>> promoted(Connection& conn) {
  return conn.query_all<IdAndName>("SELECT id, name FROM worksheets WHERE is_lookup_table = 1",
                                   [](const sql::Statement& s) -> sql::Result<IdAndName> {
                                     QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
                                     QW_ASSIGN_OR_RETURN(auto name, sql::checked::text(s, 1));
                                     return IdAndName{std::move(id), std::move(name)};
                                   });
}

// The name is read beside the generation because set_name leaves the generation alone: a rename
// shows only in the name.
Result<std::vector<Stamp>> stamps(Connection& conn) {
  return conn.query_all<Stamp>("SELECT id, generation, name FROM worksheets",
                               [](const sql::Statement& s) -> sql::Result<Stamp> {
                                 QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
                                 QW_ASSIGN_OR_RETURN(auto generation, s.get<std::int64_t>(1));
                                 QW_ASSIGN_OR_RETURN(auto name, sql::checked::text(s, 2));
                                 return Stamp{std::move(id), generation, std::move(name)};
                               });
}

namespace {

// ?1 is the value, ?2 the JSON path of the field's member.
constexpr std::string_view kDocumentNumber =
    "SELECT w.id FROM worksheets w\n                     JOIN versions v  ON v.content_hash = w.content_hash\n"
    "                     JOIN documents d ON d.id = v.document_id\n"
    "                     WHERE CAST(json_extract(d.fields, ?2) AS REAL) = ?1";
// Compared without a cast, so the stored type counts: a JSON string "12" matches the text "12",
// but a JSON number 12 does not, since SQLite never holds an integer equal to a text. Letter case
// counts too.
constexpr std::string_view kDocumentText =
    "SELECT w.id FROM worksheets w\n                 JOIN versions v  ON v.content_hash = w.content_hash\n"
    "                 JOIN documents d ON d.id = v.document_id\n"
    "                 WHERE json_extract(d.fields, ?2) = ?1";
// The cast lets numbers kept as JSON strings match: "12.5" compares as 12.5, and "12.5 mm" does
// too, since SQLite casts the leading number. A missing member gives NULL, which equals nothing.
constexpr std::string_view kVersionNumber =
    "SELECT w.id FROM worksheets w\n                     JOIN versions v ON v.content_hash = w.content_hash\n"
    "                     WHERE CAST(json_extract(v.fields, ?2) AS REAL) = ?1";
constexpr std::string_view kVersionText =
    "SELECT w.id FROM worksheets w\n                 JOIN versions v ON v.content_hash = w.content_hash\n"
    "                 WHERE json_extract(v.fields, ?2) = ?1";

}  // namespace

// The inner joins drop sheets without a content hash or a matching version. A sheet's id appears
// once for each version row that matches, so it can repeat if several share its hash.
Result<std::vector<std::string>> ids_where_field(Connection& conn, FieldOwner owner, std::string_view path,
                                                 std::variant<double, std::string_view> value) {
  const bool number = std::holds_alternative<double>(value);
  const std::string_view statement = owner == FieldOwner::Document ? (number ? kDocumentNumber : kDocumentText)
                                                                   : (number ? kVersionNumber : kVersionText);
  // The visit binds the value as the type it holds, a double or a text, which must agree with the
  // statement picked above. The value goes first as ?1 and the path second as ?2: for a document
  // field equal to 12.5, kDocumentNumber runs with 12.5 and then the path.
  return std::visit(
      [&](const auto& v) { return conn.query_all<std::string>(statement, first_text, v, path); }, value);
}

Result<std::vector<std::string>> ids(Connection& conn) {
  return conn.query_all<std::string>("SELECT id FROM worksheets", first_text);
}

Result<std::vector<std::string>> ids_of_kind(Connection& conn, std::string_view kind) {
  return conn.query_all<std::string>("SELECT id FROM worksheets WHERE kind = ?1", first_text, kind);
}

// NOCASE puts "apple" before "Banana", where plain byte order would put the capital first.
Result<std::vector<IdAndName>> promoted_by_name(Connection& conn) {
  return conn.query_all<IdAndName>(
      "SELECT id, name FROM worksheets WHERE is_lookup_table = 1 ORDER BY name COLLATE NOCASE",
      [](const sql::Statement& s) -> sql::Result<IdAndName> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto name, sql::checked::text(s, 1));
        return IdAndName{std::move(id), std::move(name)};
      });
}

Result<bool> live_hash_taken_by_other(Connection& conn, std::string_view content_hash, std::string_view sheet) {
  // Only the presence of a row matters, so the reader returns a constant and looks at no column.
  // Leaving out the sheet's own id lets it keep the hash it already has.
  QW_ASSIGN_OR_RETURN(auto taken, conn.query_optional<int>(
                                      "SELECT 1 FROM worksheets\n"
                                      "                 WHERE kind = 'live' AND content_hash = ?1 AND id != ?2\n"
                                      "                 LIMIT 1",
                                      [](const sql::Statement&) -> sql::Result<int> { return 1; }, content_hash,
                                      sheet));
  return taken.has_value();
}

// Clashes are not looked for here; name_taken answers that beforehand.
Result<std::int64_t> set_name(Connection& conn, std::string_view sheet, std::string_view name) {
  return conn.execute("UPDATE worksheets SET name = ?1, updated_at = datetime('now') WHERE id = ?2", name, sheet);
}

Result<std::int64_t> set_created_at(Connection& conn, std::string_view sheet, std::string_view created_at) {
  // Here ?1 is the sheet and ?2 the value, the reverse of set_name. Both are string views, so
  // swapped arguments would still compile and simply match the wrong rows.
  return conn.execute("UPDATE worksheets SET created_at = ?2 WHERE id = ?1", sheet, created_at);
}

Result<std::int64_t> set_content_hash(Connection& conn, std::string_view sheet, std::string_view content_hash) {
  return conn.execute("UPDATE worksheets SET content_hash = ?1, updated_at = datetime('now') WHERE id = ?2",
                      content_hash, sheet);
}

Result<std::int64_t> set_tree_order(Connection& conn, std::string_view sheet, std::optional<std::int32_t> tree_order) {
  return conn.execute("UPDATE worksheets SET tree_order = ?1, updated_at = datetime('now') WHERE id = ?2", tree_order,
                      sheet);
}

// Stores exactly 1, the value promoted and promoted_by_name filter on. Marking a promoted sheet
// again changes only its update time.
Result<std::int64_t> mark_lookup_table(Connection& conn, std::string_view sheet) {
  return conn.execute("UPDATE worksheets SET is_lookup_table = 1, updated_at = datetime('now') WHERE id = ?1", sheet);
}

// The ids travel as one JSON parameter, so the statement text stays the same for a list of any
// length. An id listed twice gives one row and an unknown id gives none, so match results by id,
// not by place in the list; "[]" gives an empty result.
Result<std::vector<std::pair<std::string, std::string>>> kinds_of_listed(Connection& conn,
                                                                        std::string_view ids_json) {
  return conn.query_all<std::pair<std::string, std::string>>(
      "SELECT id, kind FROM worksheets WHERE id IN (SELECT value FROM json_each(?1))",
      [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
        QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto kind, sql::checked::text(s, 1));
        return std::pair{std::move(id), std::move(kind)};
      },
      ids_json);
}

// Columns are taken by position, so the three sheet statements must keep this order. The && chain
// stops at the first column that fails, leaving that column's error in e.
Result<StoredSheet> decode_sheet(const sql::Statement& s) {
  StoredSheet w;
  sql::Error e;
  if (take(sql::checked::text(s, 0), w.id, e) && take(sql::checked::text(s, 1), w.name, e) &&
      take(sql::checked::text(s, 2), w.kind, e) && take(sql::checked::optional_text(s, 3), w.content_hash, e) &&
      take(flag(s, 4), w.is_lookup_table, e) && take(s.get<std::optional<int>>(5), w.tree_order, e) &&
      take(sql::checked::text(s, 6), w.created_at, e) && take(sql::checked::text(s, 7), w.updated_at, e)) {
    return w;
  }
  // The id is decoded first so that later failures can name it: a bad name in sheet "s1" gives a
  // message starting "worksheet 's1': ". An empty id here means there is nothing to name, and the
  // message stays as it was.
  if (!w.id.empty()) e.message = "worksheet '" + w.id + "': " + e.message;
  return std::unexpected(std::move(e));
}

Result<StoredSheet> by_id(Connection& conn, std::string_view sheet) {
  return conn.query_row<StoredSheet>(kSheetByIdSql, decode_sheet, sheet);
}

Result<std::vector<StoredSheet>> all_by_creation(Connection& conn) {
  return conn.query_all<StoredSheet>(kSheetsByCreationSql, decode_sheet);
}

Result<StoredSheet> live_of_hash(Connection& conn, std::string_view content_hash) {
  return conn.query_row<StoredSheet>(kLiveSheetOfHashSql, decode_sheet, content_hash);
}

// A sheet that has no content hash still gives a row, with none as the second value; a missing
// sheet gives the no-row error instead.
Result<std::pair<std::string, std::optional<std::string>>> kind_and_hash(Connection& conn, std::string_view sheet) {
  using KindAndHash = std::pair<std::string, std::optional<std::string>>;
  return conn.query_row<KindAndHash>(
      kKindAndHashSql,
      [](const sql::Statement& s) -> sql::Result<KindAndHash> {
        QW_ASSIGN_OR_RETURN(auto kind, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto hash, sql::checked::optional_text(s, 1));
        return KindAndHash{std::move(kind), std::move(hash)};
      },
      sheet);
}

}  // namespace qw::cascade::record_ops::sheet_table
