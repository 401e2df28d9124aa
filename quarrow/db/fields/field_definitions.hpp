// Field definitions: the metadata fields by which documents and versions are
// tagged, and their stored values. A definition has a stable random id (stored
// values are keyed by it), a unique human-readable `key` by which every
// operation addresses it, a label, a type ("text", "select", "date",
// "number"), select options and a scope: "document" (values in
// `documents.fields`) or "version" (values in `versions.fields`).
//
// The fields object. A `fields` column holds NULL or "" (no values) or one
// JSON object from definition id to value. Writers here write it compact,
// members in ascending byte order of their names, and write NULL instead of
// an empty object. Values are not checked against the type or the options;
// members whose id names no definition are kept but never read back.
//
// Reads take the open project connection and writes the WriteTx they run
// in; all run on the caller's thread without locks of their own.
// `flip_field_scope`, `delete_field_definition` and
// `reorder_field_definitions` run their statements in one savepoint of the
// write (all or nothing, even when the write goes on after a failure).
// `set_field_value` is a read-modify-write of one row: the write took the
// file's write lock at its BEGIN IMMEDIATE, before the read, so a concurrent
// writer on another connection cannot lose our update or we its.
//
// Errors: InvalidArgument for refused arguments (texts below), FieldDefNotFound
// carrying the key, DocumentNotFound / VersionNotFound carrying the target,
// SerializeError for a fields text that is not a JSON object, Database for a
// failing statement (a duplicate key among them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

struct FieldDefinition {
  std::string id;  // lower-case hyphenated UUID v4
  std::string key;
  std::string label;
  std::string type;
  std::vector<std::string> options;
  std::int32_t position = 0;
  std::string scope;
  friend bool operator==(const FieldDefinition&, const FieldDefinition&) = default;
};

// Written only; `options` is always an array, empty when there are none.
constexpr auto json_record(base::json::tag_t<FieldDefinition>) {
  namespace json = base::json;
  using F = FieldDefinition;
  return json::record(
      "FieldDefinition",
      json::field("id", &F::id,
                  "The definition's stable id, a UUID. Field values are stored keyed by this id, not by key, so "
                  "renaming key is one row update; interfaces work with key and may ignore id."),
      json::field("key", &F::key,
                  "A human-readable slug such as \"discipline\", unique among definitions, never empty; it also "
                  "names the field in a CSV export's header row."),
      json::field("label", &F::label),
      json::field("type", &F::type,
                  "\"text\", \"select\", \"date\" or \"number\". Tags are not a field type."),
      json::field("options", &F::options, "A JSON array of option strings, for the select type."),
      json::field("position", &F::position),
      json::field("scope", &F::scope,
                  "\"document\" or \"version\": whether the values belong to a document or to each of its "
                  "versions."));
}

// Nothing, or InvalidArgument "invalid field scope: <scope>".
[[nodiscard]] QwResult<void> validate_scope(std::string_view scope);
// Nothing, or InvalidArgument "invalid field type: <type>".
[[nodiscard]] QwResult<void> validate_field_type(std::string_view type);

// Creates a definition at the next free position (0 for an empty table).
// Checks, in order, each an InvalidArgument: empty key, empty label, type,
// scope. Emptiness is tested on the text as given (" " is a valid key).
[[nodiscard]] QwResult<FieldDefinition> create_field_definition(WriteTx& tx, std::string_view key,
                                                                std::string_view label, std::string_view type,
                                                                std::span<const std::string> options,
                                                                std::string_view scope);

// Creates the `date` and `version` field definitions when the project has none.
[[nodiscard]] QwResult<void> seed_default_field_definitions(WriteTx& tx);

// FieldDefNotFound carrying the key when none has it.
[[nodiscard]] QwResult<FieldDefinition> get_field_definition(base::sql::Connection& conn, std::string_view key);
// By ascending position, then key in byte order.
[[nodiscard]] QwResult<std::vector<FieldDefinition>> list_field_definitions(base::sql::Connection& conn);

// Replaces label, type and options (empty label, then type, then existence
// checked). Stored values are left as they are, even when the type changes.
[[nodiscard]] QwResult<FieldDefinition> update_field_definition(WriteTx& tx, std::string_view key,
                                                                std::string_view label, std::string_view type,
                                                                std::span<const std::string> options);
// Renames the key ("new_key must not be empty"; "key <new> is already in
// use"); the same key returns the definition without a write.
[[nodiscard]] QwResult<FieldDefinition> update_field_key(WriteTx& tx, std::string_view old_key,
                                                         std::string_view new_key);
// Positions 0, 1, 2 ... in list order, as one unit; an unknown key is
// FieldDefNotFound and changes nothing.
[[nodiscard]] QwResult<void> reorder_field_definitions(WriteTx& tx, std::span<const std::string> keys);
// Strips the field's values from the table of its scope and deletes it, as
// one unit.
[[nodiscard]] QwResult<void> delete_field_definition(WriteTx& tx, std::string_view key);
// Moves the field's values to the other scope and records the new scope, as
// one unit: version to document takes each document's latest
// version's value; document to version copies the document's value to every
// version of it. The old table loses the field everywhere.
[[nodiscard]] QwResult<void> flip_field_scope(WriteTx& tx, std::string_view key, std::string_view new_scope);

// Whether the field's id occurs in double quotes in any document's or
// version's fields text; false for a key without a definition.
[[nodiscard]] QwResult<bool> field_has_values(base::sql::Connection& conn, std::string_view key);

// The target's values by field key (keys in byte order); members whose id
// names no definition are left out. The target is a document id for scope
// "document", a content hash for "version".
[[nodiscard]] QwResult<base::json::Object> get_field_values(base::sql::Connection& conn, std::string_view scope,
                                                            std::string_view target_id);
// Stores the value under the field's id (JSON null removes it). The field's
// scope must be the given one: "field <key> is scope <its>, not <given>".
[[nodiscard]] QwResult<void> set_field_value(WriteTx& tx, std::string_view scope, std::string_view target_id,
                                             std::string_view key, const base::json::Value& value);

// The fields object of a column value: NULL and "" are empty; text that is not
// JSON is SerializeError with the reader's message, a non-object
// "fields column is not a JSON object".
[[nodiscard]] QwResult<base::json::Object> parse_fields_object(const std::optional<std::string>& text);
// The stored form of a fields object: compact, members in byte order; NULL
// (absent) when empty.
std::optional<std::string> fields_object_text(const base::json::Object& fields);

// The building blocks of delete and flip; they open no unit of their own, so
// a failure part-way leaves the caller's savepoint to roll back.
// Removes the field from every row of the scope's table ("bad scope: <scope>").
[[nodiscard]] QwResult<void> strip_field_values(WriteTx& tx, std::string_view scope, std::string_view field_id);
[[nodiscard]] QwResult<void> move_field_values_to_documents(WriteTx& tx, std::string_view field_id);
[[nodiscard]] QwResult<void> move_field_values_to_versions(WriteTx& tx, std::string_view field_id);

}  // namespace qw::app::db

// The writers are built once, in field_definitions.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::FieldDefinition&);
}  // namespace qw::base::json
