/*
 * Manages field definitions together with the values stored under them. Definitions are rows of
 * field_definitions, while values sit in JSON objects in the fields columns of documents and
 * versions, keyed by definition id. Updating, renaming, deleting and flipping look the definition
 * up by key and then write by its id. A value change reads the column text, parses it, edits the
 * object and writes the whole object back through write_target_fields. Deleting and flipping join
 * such value changes and a statement on the definition in one savepoint, which the strip and move
 * helpers rely on their caller to open.
 */
#include "quarrow/db/fields/field_definitions.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "quarrow/db/fields/field_rows.hpp"
#include "quarrow/db/fields/options_text.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/db/column_reads.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

// The column order is shared with definition_from_row, which reads by index, so change both
// together. Queries append their WHERE or ORDER BY clause directly, hence the trailing space.
constexpr std::string_view kDefinitionColumns =
    "SELECT id, key, label, type, options, position, scope\n"
    "         FROM field_definitions ";

// Columns id, key, label, type, options, position, scope.
sql::Result<FieldDefinition> definition_from_row(const sql::Statement& s) {
  FieldDefinition d;
  // The first four columns are all text, so the loop index serves as column number and array index
  // alike: column 2 lands in label.
  std::string* texts[] = {&d.id, &d.key, &d.label, &d.type};
  for (int i = 0; i < 4; ++i) {
    QW_ASSIGN_OR_RETURN(auto t, rows::text(s, i));
    *texts[i] = std::move(t);
  }
  QW_ASSIGN_OR_RETURN(auto options, rows::text(s, 4));
  // Unlike the column reads around it, this parse reports no error here, so odd options text does
  // not make the row fail.
  d.options = parse_options_lenient(options);
  QW_ASSIGN_OR_RETURN(d.position, rows::int32(s, 5));
  QW_ASSIGN_OR_RETURN(d.scope, rows::text(s, 6));
  return d;
}

// Any text other than "document" becomes Version, so an unchecked "docs" would silently select the
// versions table. Callers must check the scope first.
FieldScope scope_of(std::string_view validated) {
  return validated == "document" ? FieldScope::Document : FieldScope::Version;
}

// Overwrites the whole column, so the caller must pass the complete object and not just the
// changed member. The number of updated rows is not looked at: an id that matches no row still
// succeeds, so the target's existence has to be established by the read that comes before.
QwResult<void> write_target_fields(WriteTx& tx, FieldScope scope, std::string_view target_id,
                                   const json::Object& fields) {
  sql::Connection& conn = tx.connection();
  const std::optional<std::string> text = fields_object_text(fields);
  QW_TRY(scope == FieldScope::Document
             ? conn.execute("UPDATE documents SET fields = ?1 WHERE id = ?2", text, target_id)
             : conn.execute("UPDATE versions SET fields = ?1 WHERE content_hash = ?2", text, target_id));
  return {};
}

}  // namespace

QwResult<void> validate_scope(std::string_view scope) {
  if (scope == "document" || scope == "version") return {};
  return std::unexpected(QwError::InvalidArgument(fmt::format("invalid field scope: {}", scope)));
}

QwResult<void> validate_field_type(std::string_view type) {
  if (type == "text" || type == "select" || type == "date" || type == "number") return {};
  return std::unexpected(QwError::InvalidArgument(fmt::format("invalid field type: {}", type)));
}

namespace {

// The one insert of a definition, for the user's create and the seeding of a
// new project alike.
QwResult<FieldDefinition> insert_field_definition(WriteTx& tx, std::string_view key, std::string_view label,
                                                  std::string_view type, std::span<const std::string> options,
                                                  std::string_view scope) {
  sql::Connection& conn = tx.connection();
  if (key.empty()) return std::unexpected(QwError::InvalidArgument("key must not be empty"));
  if (label.empty()) return std::unexpected(QwError::InvalidArgument("label must not be empty"));
  QW_TRY(validate_field_type(type));
  QW_TRY(validate_scope(scope));

  FieldDefinition def;
  def.id = base::uuid_v4();
  // The position is read in the same write that inserts the row, so no other connection can take
  // it in between.
  QW_ASSIGN_OR_RETURN(auto position, next_field_position(conn));
  def.position = position;
  def.key = std::string(key);
  def.label = std::string(label);
  def.type = std::string(type);
  def.options.assign(options.begin(), options.end());
  def.scope = std::string(scope);

  QW_TRY(conn.execute(
      "INSERT INTO field_definitions (id, key, label, type, options, position, scope)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      def.id, def.key, def.label, def.type, options_json(options), def.position, def.scope));
  return def;
}

}  // namespace

QwResult<FieldDefinition> create_field_definition(WriteTx& tx, std::string_view key, std::string_view label,
                                                  std::string_view type, std::span<const std::string> options,
                                                  std::string_view scope) {
  return insert_field_definition(tx, key, label, type, options, scope);
}

QwResult<void> seed_default_field_definitions(WriteTx& tx) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto count, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM field_definitions"));
  // A single definition of any kind stops the seeding, so a second call adds nothing and a deleted
  // default stays away while another definition remains. Once all are deleted, a later call
  // creates both again.
  if (count > 0) return {};
  const std::vector<std::string> no_options;
  // The order of the two inserts sets the order of display: on the empty table date gets position
  // 0 and version gets 1.
  QW_TRY(insert_field_definition(tx, "date", "Date", "date", no_options, "version"));
  QW_TRY(insert_field_definition(tx, "version", "Version", "text", no_options, "version"));
  return {};
}

QwResult<FieldDefinition> get_field_definition(sql::Connection& conn, std::string_view key) {
  auto r = conn.query_row<FieldDefinition>(std::string(kDefinitionColumns) + "WHERE key = ?1", definition_from_row,
                                           key);
  // This test must come before QW_TRY, which would otherwise return the missing row as a plain
  // database error. Other failures pass through as they are.
  if (!r && r.error().is_no_rows()) return std::unexpected(QwError::FieldDefNotFound(std::string(key)));
  QW_TRY(r);
  return std::move(*r);
}

QwResult<std::vector<FieldDefinition>> list_field_definitions(sql::Connection& conn) {
  // The key breaks ties, since positions need not be distinct after a reorder that names only some
  // of the keys.
  QW_ASSIGN_OR_RETURN(auto r, conn.query_all<FieldDefinition>(
                                  std::string(kDefinitionColumns) + "ORDER BY position, key", definition_from_row));
  return r;
}

QwResult<FieldDefinition> update_field_definition(WriteTx& tx, std::string_view key, std::string_view label,
                                                  std::string_view type, std::span<const std::string> options) {
  sql::Connection& conn = tx.connection();
  if (label.empty()) return std::unexpected(QwError::InvalidArgument("label must not be empty"));
  QW_TRY(validate_field_type(type));
  // The lookup supplies the id for the update and the unchanged members for the result. It also
  // catches an unknown key, which the UPDATE alone would pass over by changing no row.
  auto def = get_field_definition(conn, key);
  QW_TRY(def);
  QW_TRY(conn.execute(
      "UPDATE field_definitions\n"
      "         SET label = ?1, type = ?2, options = ?3\n"
      "         WHERE id = ?4",
      label, type, options_json(options), def->id));
  // Mirrors the written columns so that the result matches the row without a second read; key,
  // position and scope stay as loaded.
  def->label = std::string(label);
  def->type = std::string(type);
  def->options.assign(options.begin(), options.end());
  return def;
}

QwResult<FieldDefinition> update_field_key(WriteTx& tx, std::string_view old_key, std::string_view new_key) {
  sql::Connection& conn = tx.connection();
  if (new_key.empty()) return std::unexpected(QwError::InvalidArgument("new_key must not be empty"));
  auto def = get_field_definition(conn, old_key);
  QW_TRY(def);
  // Must precede the lookup of the new key, which would find this very definition and refuse it as
  // in use. An unknown old key has already failed above.
  if (old_key == new_key) return def;
  // A failed lookup of the new key counts as free; the unique index still guards the write.
  if (get_field_definition(conn, new_key)) {
    return std::unexpected(QwError::InvalidArgument(fmt::format("key {} is already in use", new_key)));
  }
  QW_TRY(conn.execute("UPDATE field_definitions SET key = ?1 WHERE id = ?2", new_key, def->id));
  def->key = std::string(new_key);
  return def;
}

QwResult<void> reorder_field_definitions(WriteTx& tx, std::span<const std::string> keys) {
  sql::Connection& conn = tx.connection();
  return in_savepoint(tx, [&]() -> QwResult<void> {
    // Counts list entries, so keys left out keep their old positions: with a=0, b=1, c=2, the list
    // {c} sets c to 0, level with a, and the listing becomes a, c, b. A key given twice keeps its
    // last index.
    std::int32_t index = 0;
    for (const std::string& key : keys) {
      QW_ASSIGN_OR_RETURN(auto n,
                          conn.execute("UPDATE field_definitions SET position = ?1 WHERE key = ?2", index, key));
      // An UPDATE that matches nothing is no SQL error, so the row count is the one sign of an
      // unknown key. For {b, x} without an x, b has already been set to 0, and the error returned
      // here lets the savepoint undo that.
      if (n == 0) return std::unexpected(QwError::FieldDefNotFound(key));
      ++index;
    }
    return {};
  });
}

QwResult<void> delete_field_definition(WriteTx& tx, std::string_view key) {
  sql::Connection& conn = tx.connection();
  // Read before anything is removed, because the scope tells which table holds the values and the
  // id names the member to strip.
  QW_ASSIGN_OR_RETURN(auto def, get_field_definition(conn, key));
  return in_savepoint(tx, [&]() -> QwResult<void> {
    QW_TRY(strip_field_values(tx, def.scope, def.id));
    QW_TRY(conn.execute("DELETE FROM field_definitions WHERE id = ?1", def.id));
    return {};
  });
}

QwResult<void> flip_field_scope(WriteTx& tx, std::string_view key, std::string_view new_scope) {
  sql::Connection& conn = tx.connection();
  QW_TRY(validate_scope(new_scope));
  QW_ASSIGN_OR_RETURN(auto def, get_field_definition(conn, key));
  if (def.scope == new_scope) {
    return std::unexpected(QwError::InvalidArgument(fmt::format("field {} is already in scope {}", key, new_scope)));
  }
  return in_savepoint(tx, [&]() -> QwResult<void> {
    // The new scope alone picks the helper, since the check above leaves the other scope as the
    // source. The helper also strips the source table, so only the definition's scope column
    // remains to be updated.
    QW_TRY(new_scope == "document" ? move_field_values_to_documents(tx, def.id)
                                   : move_field_values_to_versions(tx, def.id));
    QW_TRY(conn.execute("UPDATE field_definitions SET scope = ?1 WHERE id = ?2", new_scope, def.id));
    return {};
  });
}

QwResult<bool> field_has_values(sql::Connection& conn, std::string_view key) {
  auto id = read_field_id_by_key(conn, key);
  if (!id) return false;
  QW_ASSIGN_OR_RETURN(auto in_documents, documents_hold_field(conn, *id));
  // One document with the field settles the answer, and versions are searched only when no
  // document has it. The definition's own scope plays no part.
  if (in_documents) return true;
  QW_ASSIGN_OR_RETURN(auto in_versions, versions_hold_field(conn, *id));
  return in_versions;
}

QwResult<json::Object> get_field_values(sql::Connection& conn, std::string_view scope, std::string_view target_id) {
  QW_TRY(validate_scope(scope));
  QW_ASSIGN_OR_RETURN(auto text, read_target_fields(conn, scope_of(scope), target_id));
  QW_ASSIGN_OR_RETURN(auto fields, parse_fields_object(text));
  json::Object out;
  for (auto& [id, value] : fields) {
    // Stored members are named by id, so each one needs its own key lookup: five stored values
    // mean five calls.
    auto key = read_field_key_by_id(conn, id);
    if (!key) continue;  // a deleted definition, or a lookup that failed
    out.insert_or_assign(std::move(*key), std::move(value));
  }
  return out;
}

QwResult<void> set_field_value(WriteTx& tx, std::string_view scope, std::string_view target_id, std::string_view key,
                               const json::Value& value) {
  sql::Connection& conn = tx.connection();
  QW_TRY(validate_scope(scope));
  QW_ASSIGN_OR_RETURN(auto def, get_field_definition(conn, key));
  // Deleting a field strips only the table of its scope, so a value stored under the other scope
  // would be left behind.
  if (def.scope != scope) {
    return std::unexpected(
        QwError::InvalidArgument(fmt::format("field {} is scope {}, not {}", key, def.scope, scope)));
  }
  const FieldScope where = scope_of(scope);
  QW_ASSIGN_OR_RETURN(auto text, read_target_fields(conn, where, target_id));
  QW_ASSIGN_OR_RETURN(auto fields, parse_fields_object(text));
  // Erasing the last member leaves an empty object, which fields_object_text turns into an absent
  // text and so NULL in the column.
  if (value.is_null()) {
    fields.erase(def.id);
  } else {
    fields.insert_or_assign(def.id, value);
  }
  return write_target_fields(tx, where, target_id, fields);
}

QwResult<json::Object> parse_fields_object(const std::optional<std::string>& text) {
  // Handled before the parser is called, because empty text is not valid JSON and would come back
  // as an error.
  if (!text || text->empty()) return json::Object{};
  QW_ASSIGN_OR_RETURN(auto parsed, json::parse(*text));
  if (!parsed.is_object()) return std::unexpected(QwError::SerializeError("fields column is not a JSON object"));
  return std::move(parsed.as_object());
}

std::optional<std::string> fields_object_text(const json::Object& fields) {
  if (fields.empty()) return std::nullopt;
  std::string out;
  json::write_value(out, json::Value(fields));
  return out;
}

QwResult<void> strip_field_values(WriteTx& tx, std::string_view scope, std::string_view field_id) {
  sql::Connection& conn = tx.connection();
  // Checked here because scope_of would take an unknown scope for "version" and strip the wrong
  // table.
  if (scope != "document" && scope != "version") {
    return std::unexpected(QwError::InvalidArgument(fmt::format("bad scope: {}", scope)));
  }
  const FieldScope where = scope_of(scope);
  QW_ASSIGN_OR_RETURN(auto targets, list_target_fields(conn, where));
  for (auto& [target, text] : targets) {
    QW_ASSIGN_OR_RETURN(auto fields, parse_fields_object(text));
    // Rows without the field are not rewritten. They are still parsed first, so a malformed fields
    // text in any row of the table ends the strip with an error.
    if (!fields.erase(field_id)) continue;
    QW_TRY(write_target_fields(tx, where, target, fields));
  }
  return {};
}

QwResult<void> move_field_values_to_documents(WriteTx& tx, std::string_view field_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto latest, list_document_latest_version_fields(conn));
  for (auto& [document, version_text] : latest) {
    QW_ASSIGN_OR_RETURN(auto version_fields, parse_fields_object(version_text));
    const json::Value* value = version_fields.find(field_id);
    // Only the latest version counts. If version 1 holds A and version 2 holds B, the document
    // gets B; if version 2 holds nothing, the document gets nothing, even though version 1 has A.
    if (value == nullptr) continue;
    QW_ASSIGN_OR_RETURN(auto own, read_target_fields(conn, FieldScope::Document, document));
    QW_ASSIGN_OR_RETURN(auto fields, parse_fields_object(own));
    // Merged into the document's own object, so its other fields survive the rewrite; a value
    // already there under this id is replaced.
    fields.insert_or_assign(std::string(field_id), *value);
    QW_TRY(write_target_fields(tx, FieldScope::Document, document, fields));
  }
  // Has to follow the loop, which takes its values from the version columns. It also drops the
  // values of older versions that were not carried over.
  return strip_field_values(tx, "version", field_id);
}

QwResult<void> move_field_values_to_versions(WriteTx& tx, std::string_view field_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto documents, list_target_fields(conn, FieldScope::Document));
  for (auto& [document, text] : documents) {
    QW_ASSIGN_OR_RETURN(auto fields, parse_fields_object(text));
    const json::Value* value = fields.find(field_id);
    if (value == nullptr) continue;
    QW_ASSIGN_OR_RETURN(auto versions, list_document_version_fields(conn, document));
    for (auto& [hash, version_text] : versions) {
      QW_ASSIGN_OR_RETURN(auto version_fields, parse_fields_object(version_text));
      // The value points into the document's parsed object, which this loop leaves unchanged, so
      // every version receives its own copy. Three versions mean three writes, each replacing what
      // that version held under the id.
      version_fields.insert_or_assign(std::string(field_id), *value);
      QW_TRY(write_target_fields(tx, FieldScope::Version, hash, version_fields));
    }
  }
  // Runs once all copies are written. A document without versions has nowhere to copy its value,
  // and the strip removes it all the same.
  return strip_field_values(tx, "document", field_id);
}

}  // namespace qw::app::db

// The writers that field_definitions.hpp leaves to this file.
namespace qw::base::json {
// Pairs with the extern template declaration in the header, which stops including files from
// instantiating the writer themselves; without this line they would fail to link.
template void write(std::string&, const app::db::FieldDefinition&);
}  // namespace qw::base::json
