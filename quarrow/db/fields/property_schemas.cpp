/*
 * Stores and edits property schemas, one table row each, with the options list kept as JSON text
 * in a column. Writers go through the connection of the caller's write transaction and check their
 * arguments before they touch the row. Changes to an existing schema mostly load it first through
 * `get_property_schema`, because an UPDATE or DELETE that matches no row succeeds silently.
 * Reordering relies on the affected row count instead.
 */
#include "quarrow/db/fields/property_schemas.hpp"

#include <unordered_set>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/fields/field_rows.hpp"
#include "quarrow/db/fields/options_text.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/db/column_reads.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

constexpr std::string_view kOptionsSql = "UPDATE property_schemas SET options = ?1 WHERE id = ?2";

// Trims only to test: callers go on to store the text as it was given.
bool blank(std::string_view text) { return base::unicode::trim(text).empty(); }

// Replaces the whole list and does not notice an unknown id, so both callers load the schema
// first.
QwResult<void> write_options(WriteTx& tx, std::string_view id, std::span<const std::string> options) {
  QW_TRY(tx.connection().execute(kOptionsSql, options_json(options), id));
  return {};
}

}  // namespace

// Reads by index, so each SELECT using it must list id, label, type, options, position in that
// order. The options column must still read as text; only its content is parsed leniently.
sql::Result<PropertySchema> property_schema_from_row(const sql::Statement& s) {
  PropertySchema p;
  QW_ASSIGN_OR_RETURN(p.id, rows::text(s, 0));
  QW_ASSIGN_OR_RETURN(p.label, rows::text(s, 1));
  QW_ASSIGN_OR_RETURN(p.type, rows::text(s, 2));
  QW_ASSIGN_OR_RETURN(auto options, rows::text(s, 3));
  p.options = parse_options_lenient(options);
  QW_ASSIGN_OR_RETURN(p.position, rows::int32(s, 4));
  return p;
}

QwResult<void> validate_property_schema_type(std::string_view type) {
  if (type == "text" || type == "select" || type == "date" || type == "number") return {};
  std::string text = "invalid property schema type: ";
  text += type;
  return std::unexpected(QwError::InvalidArgument(std::move(text)));
}

QwResult<PropertySchema> insert_property_schema(WriteTx& tx, std::string_view id, std::string_view label,
                                                std::string_view type, std::span<const std::string> options) {
  sql::Connection& conn = tx.connection();
  if (blank(id)) return std::unexpected(QwError::InvalidArgument("id must not be empty"));
  if (blank(label)) return std::unexpected(QwError::InvalidArgument("label must not be empty"));
  QW_TRY(validate_property_schema_type(type));
  // Read on the transaction's own connection, so it counts rows inserted earlier in the same
  // write: two inserts into an empty table get 0 and 1.
  QW_ASSIGN_OR_RETURN(auto position, next_schema_position(conn));
  QW_TRY(conn.execute(
      "INSERT INTO property_schemas (id, label, type, options, position)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)",
      id, label, type, options_json(options), position));
  // Built from the arguments rather than read back, so it has to mirror the columns written above.
  return PropertySchema{std::string(id), std::string(label), std::string(type),
                        std::vector<std::string>(options.begin(), options.end()), position};
}

QwResult<PropertySchema> create_property_schema(WriteTx& tx, std::string_view label, std::string_view type,
                                                std::span<const std::string> options) {
  return insert_property_schema(tx, base::uuid_v4(), label, type, options);
}

QwResult<PropertySchema> get_property_schema(sql::Connection& conn, std::string_view id) {
  auto r = read_property_schema_by_id(conn, id);
  // Only the no-row outcome becomes SchemaNotFound; any other failure falls to the QW_TRY below
  // and keeps its database error.
  if (!r && r.error().is_no_rows()) return std::unexpected(QwError::SchemaNotFound(std::string(id)));
  QW_TRY(r);
  return std::move(*r);
}

QwResult<std::vector<PropertySchema>> list_property_schemas(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_all<PropertySchema>(
      "SELECT id, label, type, options, position\n"
      "         FROM property_schemas ORDER BY position",
      property_schema_from_row));
  return r;
}

QwResult<PropertySchema> update_property_schema(WriteTx& tx, std::string_view id, std::string_view label,
                                                std::string_view type, std::span<const std::string> options) {
  sql::Connection& conn = tx.connection();
  if (blank(label)) return std::unexpected(QwError::InvalidArgument("label must not be empty"));
  QW_TRY(validate_property_schema_type(type));
  // Loading the row proves that it exists and supplies the position, which the UPDATE leaves alone
  // and the returned schema needs.
  auto schema = get_property_schema(conn, id);
  QW_TRY(schema);
  QW_TRY(conn.execute(
      "UPDATE property_schemas\n"
      "         SET label = ?1, type = ?2, options = ?3\n"
      "         WHERE id = ?4",
      label, type, options_json(options), id));
  schema->label = std::string(label);
  schema->type = std::string(type);
  schema->options.assign(options.begin(), options.end());
  return schema;
}

QwResult<void> upsert_property_schema(WriteTx& tx, std::string_view id, std::string_view label, std::string_view type,
                                      std::span<const std::string> options, std::int32_t position) {
  QW_TRY(validate_property_schema_type(type));
  sql::Connection& conn = tx.connection();
  // `excluded` is the row the INSERT proposed, so a conflict on id takes over the new values in
  // place. The position comes from the caller and may equal that of another schema.
  QW_TRY(conn.execute(
      "INSERT INTO property_schemas (id, label, type, options, position)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "         ON CONFLICT(id) DO UPDATE SET\n"
      "            label = excluded.label,\n"
      "            type = excluded.type,\n"
      "            options = excluded.options,\n"
      "            position = excluded.position",
      id, label, type, options_json(options), position));
  return {};
}

QwResult<void> add_property_schema_option(WriteTx& tx, std::string_view id, std::string_view option) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto schema, get_property_schema(conn, id));
  for (const std::string& o : schema.options) {
    // An option already present counts as success, so repeating the call is harmless.
    if (o == option) return {};
  }
  schema.options.emplace_back(option);
  return write_options(tx, id, schema.options);
}

QwResult<bool> merge_property_schema_options(WriteTx& tx, std::string_view id, std::span<const std::string> options) {
  QW_ASSIGN_OR_RETURN(auto schema, get_property_schema(tx.connection(), id));
  // The set holds views into `schema.options` and `options`, neither of which changes below.
  // Appending goes to the separate copy `merged`, since growing `schema.options` could move its
  // strings and leave the views dangling.
  std::unordered_set<std::string_view> seen(schema.options.begin(), schema.options.end());
  std::vector<std::string> merged = schema.options;
  for (const std::string& o : options) {
    // `insert` reports whether the text was new, which also drops repeats within the input: stored
    // A, B with given B, C, C becomes A, B, C.
    if (seen.insert(o).second) merged.push_back(o);
  }
  // `merged` starts as a copy and only grows, so equal sizes mean that nothing was added.
  if (merged.size() == schema.options.size()) return false;
  QW_TRY(write_options(tx, id, merged));
  return true;
}

QwResult<void> delete_property_schema(WriteTx& tx, std::string_view id) {
  sql::Connection& conn = tx.connection();
  // Called only for its error; the loaded schema is discarded.
  QW_TRY(get_property_schema(conn, id));
  QW_TRY(conn.execute("DELETE FROM property_schemas WHERE id = ?1", id));
  return {};
}

QwResult<void> reorder_property_schemas(WriteTx& tx, std::span<const std::string> ids) {
  sql::Connection& conn = tx.connection();
  // The savepoint makes the loop one unit: returning an error from the lambda undoes the positions
  // already set, while the rest of the caller's transaction stands.
  return in_savepoint(tx, [&]() -> QwResult<void> {
    std::int32_t index = 0;
    for (const std::string& id : ids) {
      // Schemas not listed keep their old positions and may then share one with a listed schema.
      // An id given twice ends at its last place: a, b, a leaves b at 1 and a at 2.
      QW_ASSIGN_OR_RETURN(auto n, conn.execute("UPDATE property_schemas SET position = ?1 WHERE id = ?2", index, id));
      if (n == 0) return std::unexpected(QwError::SchemaNotFound(id));
      ++index;
    }
    return {};
  });
}

}  // namespace qw::app::db

// The writers that property_schemas.hpp leaves to this file.
namespace qw::base::json {
// Matches the `extern template` declaration in the header, which stops other users from
// instantiating this writer themselves; without this line they would fail to link.
template void write(std::string&, const app::db::PropertySchema&);
}  // namespace qw::base::json
