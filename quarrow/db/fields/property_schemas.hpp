// Property schemas: the typed properties ("text", "select", "date",
// "number") that markups carry in the `meta` object of their data, with
// select options and a display position.
//
// Values live in each markup's `meta` under the schema's id, never under its
// label, so relabelling is one row update. Reads take the caller's
// connection, writes the WriteTx they run in; none keeps state. Only
// `reorder_property_schemas` opens a unit of its own, a savepoint of the
// write. The read-modify-write of options (`add_property_schema_option`,
// `merge_property_schema_options`) reads under the write lock the write took
// at its BEGIN IMMEDIATE, because another process (the MCP server) writes the
// same rows and a plain read-then-write would lose one of two concurrent
// updates.
//
// Errors: a failing statement is Database, a missing schema SchemaNotFound
// carrying the id, a refused argument InvalidArgument with the texts below.
// Stored options that are not a JSON array of strings read as an empty list.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

struct PropertySchema {
  std::string id;
  std::string label;
  std::string type;
  std::vector<std::string> options;
  std::int32_t position = 0;
  friend bool operator==(const PropertySchema&, const PropertySchema&) = default;
};

// Written only; `options` is always an array, empty when there are none.
constexpr auto json_record(base::json::tag_t<PropertySchema>) {
  namespace json = base::json;
  using P = PropertySchema;
  return json::record(
      "PropertySchema",
      json::field("id", &P::id,
                  "The schema's stable id. A markup's property values live in the meta object of its data keyed "
                  "by this id, not by the label, so relabelling is one row update."),
      json::field("label", &P::label),
      json::field("type", &P::type, "\"text\", \"select\", \"date\" or \"number\"."),
      json::field("options", &P::options, "A JSON array of option strings, for the select type."),
      json::field("position", &P::position));
}

// Columns id, label, type, options, position: texts, the options text read
// leniently (anything but a JSON array of strings is an empty list), the
// position as a 32-bit integer.
[[nodiscard]] base::sql::Result<PropertySchema> property_schema_from_row(const base::sql::Statement& s);

// Nothing, or InvalidArgument "invalid property schema type: <type>" for
// anything but "text", "select", "date", "number" (byte for byte).
[[nodiscard]] QwResult<void> validate_property_schema_type(std::string_view type);

// Inserts at one past the largest stored position (0 for an empty table).
// Refuses, in this order, a blank id ("id must not be empty"), a blank label
// ("label must not be empty") and a bad type; blanks are Unicode white space,
// and the values are stored untrimmed. A taken id is Database.
[[nodiscard]] QwResult<PropertySchema> insert_property_schema(WriteTx& tx, std::string_view id, std::string_view label,
                                                              std::string_view type,
                                                              std::span<const std::string> options);
// The same under a fresh random (version 4) id.
[[nodiscard]] QwResult<PropertySchema> create_property_schema(WriteTx& tx, std::string_view label,
                                                              std::string_view type,
                                                              std::span<const std::string> options);

// SchemaNotFound carrying the id when no schema has it.
[[nodiscard]] QwResult<PropertySchema> get_property_schema(base::sql::Connection& conn, std::string_view id);
// Every schema by ascending position.
[[nodiscard]] QwResult<std::vector<PropertySchema>> list_property_schemas(base::sql::Connection& conn);

// Replaces label, type and options exactly (nothing merged); id and position
// stay. Checks a blank label, then the type, then that the schema exists.
[[nodiscard]] QwResult<PropertySchema> update_property_schema(WriteTx& tx, std::string_view id, std::string_view label,
                                                              std::string_view type,
                                                              std::span<const std::string> options);
// Inserts, or overwrites every field of an existing id, position included.
// Only the type is checked (the restore path of a change-set revert).
[[nodiscard]] QwResult<void> upsert_property_schema(WriteTx& tx, std::string_view id, std::string_view label,
                                                    std::string_view type, std::span<const std::string> options,
                                                    std::int32_t position);

// Appends the option unless an equal one (byte for byte) is stored; writes
// nothing then.
[[nodiscard]] QwResult<void> add_property_schema_option(WriteTx& tx, std::string_view id, std::string_view option);
// Appends each given option not yet stored (duplicates in the list dropped
// too), keeping the stored ones in place. True when something was appended
// and written; false writes nothing.
[[nodiscard]] QwResult<bool> merge_property_schema_options(WriteTx& tx, std::string_view id,
                                                           std::span<const std::string> options);

// Deletes the schema (SchemaNotFound first when missing). Values under its id
// in markups stay.
[[nodiscard]] QwResult<void> delete_property_schema(WriteTx& tx, std::string_view id);

// Gives the listed schemas positions 0, 1, 2 ... as one unit; an id that
// names no schema is SchemaNotFound and rolls every position back.
[[nodiscard]] QwResult<void> reorder_property_schemas(WriteTx& tx, std::span<const std::string> ids);

}  // namespace qw::app::db

// The writers are built once, in property_schemas.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::PropertySchema&);
}  // namespace qw::base::json
