/*
 * Runs the SELECT statements that read field definitions, property schemas and the stored `fields`
 * texts of documents and versions. Each read hands a small row converter to the connection,
 * `query_row` for a single value and `query_all` for a list, so a converter and the column order
 * of its SELECT must change together. Values from callers are bound as parameters, never spliced
 * into the SQL. Nothing is kept between calls.
 */
#include "quarrow/db/fields/field_rows.hpp"

#include "base/json/declare.hpp"
#include "base/try.hpp"
#include "quarrow/db/column_reads.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

using Pair = std::pair<std::string, std::string>;
using OptionalPair = std::pair<std::string, std::optional<std::string>>;

// Column 0 becomes `first` and column 1 `second`, so both SELECTs in `list_target_fields` must
// name the key before the text.
sql::Result<Pair> text_pair(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto a, rows::text(s, 0));
  QW_ASSIGN_OR_RETURN(auto b, rows::text(s, 1));
  return Pair{std::move(a), std::move(b)};
}

// The second column may be NULL here, which is why the two version listings use this converter and
// not `text_pair`.
sql::Result<OptionalPair> optional_pair(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto a, rows::text(s, 0));
  QW_ASSIGN_OR_RETURN(auto b, rows::optional_text(s, 1));
  return OptionalPair{std::move(a), std::move(b)};
}

// These four converters read column 0 only, so a query that uses one must select its value first.
sql::Result<std::optional<std::string>> optional_text0(const sql::Statement& s) { return rows::optional_text(s, 0); }
sql::Result<std::string> text0(const sql::Statement& s) { return rows::text(s, 0); }
sql::Result<bool> boolean0(const sql::Statement& s) { return rows::boolean(s, 0); }
sql::Result<std::int32_t> int32_0(const sql::Statement& s) { return rows::int32(s, 0); }

// %"<id>"%: the id between double quotes anywhere in the text.
std::string quoted_id_pattern(std::string_view id) {
  // The quotes are part of the pattern so that an id is not found inside a longer one: f1 gives
  // %"f1"%, which matches {"f1":3} but not {"f10":3}.
  std::string p = "%\"";
  p += id;
  p += "\"%";
  return p;
}

}  // namespace

std::vector<std::string> parse_options_lenient(std::string_view text) {
  auto list = base::json::from_text<std::vector<std::string>>(text);
  // The parse error is dropped here, so a caller cannot tell unreadable text from a list that is
  // really empty.
  return list ? std::move(*list) : std::vector<std::string>{};
}

namespace {

// The `fields` text of one document / version (absent when NULL).
sql::Result<std::optional<std::string>> read_document_fields(sql::Connection& conn, std::string_view document_id) {
  return conn.query_row<std::optional<std::string>>("SELECT fields FROM documents WHERE id = ?1", optional_text0,
                                                    document_id);
}

sql::Result<std::optional<std::string>> read_version_fields(sql::Connection& conn, std::string_view content_hash) {
  return conn.query_row<std::optional<std::string>>("SELECT fields FROM versions WHERE content_hash = ?1",
                                                    optional_text0, content_hash);
}

}  // namespace

QwResult<std::optional<std::string>> read_target_fields(sql::Connection& conn, FieldScope scope,
                                                        std::string_view target_id) {
  const bool document = scope == FieldScope::Document;
  // Both reads have the same result type, so the scope picks the table here and the not-found
  // error below, and the handling between is shared.
  auto r = document ? read_document_fields(conn, target_id) : read_version_fields(conn, target_id);
  if (r) return std::move(*r);
  // A row whose `fields` is NULL has already returned as a success holding nothing; only a missing
  // row goes on to the not-found errors.
  if (!r.error().is_no_rows()) return std::unexpected(QwError(r.error()));
  std::string target(target_id);
  return std::unexpected(document ? QwError::DocumentNotFound(std::move(target))
                                  : QwError::VersionNotFound(std::move(target)));
}

sql::Result<std::string> read_field_id_by_key(sql::Connection& conn, std::string_view key) {
  return conn.query_row<std::string>("SELECT id FROM field_definitions WHERE key = ?1", text0, key);
}

sql::Result<std::string> read_field_key_by_id(sql::Connection& conn, std::string_view id) {
  return conn.query_row<std::string>("SELECT key FROM field_definitions WHERE id = ?1", text0, id);
}

// EXISTS yields one row holding 0 or 1 even when the table is empty, so false arrives as a value
// and not as the no-row outcome.
sql::Result<bool> documents_hold_field(sql::Connection& conn, std::string_view field_id) {
  return conn.query_row<bool>(
      "SELECT EXISTS(\n"
      "            SELECT 1 FROM documents\n"
      "            WHERE fields IS NOT NULL AND fields LIKE ?1\n"
      "        )",
      boolean0, quoted_id_pattern(field_id));
}

sql::Result<bool> versions_hold_field(sql::Connection& conn, std::string_view field_id) {
  return conn.query_row<bool>(
      "SELECT EXISTS(\n"
      "            SELECT 1 FROM versions\n"
      "            WHERE fields IS NOT NULL AND fields LIKE ?1\n"
      "        )",
      boolean0, quoted_id_pattern(field_id));
}

// MAX over an empty table is NULL, which COALESCE turns into -1, giving 0. Positions 0, 1 and 4
// give 5: gaps are not filled.
sql::Result<std::int32_t> next_field_position(sql::Connection& conn) {
  return conn.query_row<std::int32_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM field_definitions", int32_0);
}

sql::Result<std::int32_t> next_schema_position(sql::Connection& conn) {
  return conn.query_row<std::int32_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM property_schemas", int32_0);
}

// The column order is the one `property_schema_from_row` reads by index, shared with the SELECT in
// `list_property_schemas`.
sql::Result<PropertySchema> read_property_schema_by_id(sql::Connection& conn, std::string_view id) {
  return conn.query_row<PropertySchema>(
      "SELECT id, label, type, options, position\n"
      "         FROM property_schemas WHERE id = ?1",
      property_schema_from_row, id);
}

sql::Result<std::vector<Pair>> list_target_fields(sql::Connection& conn, FieldScope scope) {
  // The statement's two forms; table and key column come from this fixed pair only.
  if (scope == FieldScope::Document) {
    // The NULL filter is what lets this query use `text_pair`, whose second member has no absent
    // state.
    return conn.query_all<Pair>("SELECT id, fields FROM documents WHERE fields IS NOT NULL AND fields != ''",
                                text_pair);
  }
  return conn.query_all<Pair>("SELECT content_hash, fields FROM versions WHERE fields IS NOT NULL AND fields != ''",
                              text_pair);
}

sql::Result<std::vector<OptionalPair>> list_document_latest_version_fields(sql::Connection& conn) {
  // The subquery runs per document, so a document without versions still gets a row, with nothing
  // as its text. The same comes back when the newest version's `fields` is NULL; an older
  // version's text is not used instead. Of two versions at position 3 the later `created_at` wins,
  // and the content hash settles a remaining tie.
  return conn.query_all<OptionalPair>(
      "SELECT d.id,\n"
      "                (SELECT v.fields FROM versions v\n"
      "                 WHERE v.document_id = d.id\n"
      "                 ORDER BY v.position DESC, v.created_at DESC, v.content_hash DESC\n"
      "                 LIMIT 1)\n"
      "         FROM documents d",
      optional_pair);
}

sql::Result<std::vector<OptionalPair>> list_document_version_fields(sql::Connection& conn,
                                                                    std::string_view document_id) {
  // No order is requested, so callers must not rely on one. An unknown document gives an empty
  // list, not an error.
  return conn.query_all<OptionalPair>("SELECT content_hash, fields FROM versions WHERE document_id = ?1",
                                      optional_pair, document_id);
}

}  // namespace qw::app::db
