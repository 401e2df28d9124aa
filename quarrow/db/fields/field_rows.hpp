// Row readers of the field-definition and property-schema stores: one fixed
// statement each, read with the column readings of db/column_reads.hpp.
//
// A reader ends in a value, in the no-row outcome of a single-row read
// (`Error::is_no_rows()`), or in a database-layer error. The readers never
// decide what a missing row means; each caller maps the two failures itself
// (`read_target_fields` below is the mapping of the value reads and writes).
// Row readers return every row or, on the first row that does not convert,
// nothing but the error. None writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

// Where a field's values are stored: the `fields` of a document or of a version.
enum class FieldScope : std::uint8_t { Document, Version };

// A stored list of strings (options) read leniently: anything that is not a
// JSON array of strings is an empty list.
std::vector<std::string> parse_options_lenient(std::string_view text);

// ---------------------------------------------------------- single rows

// The `fields` text of one document / version (absent when NULL): no row is
// DocumentNotFound / VersionNotFound carrying the target, an error Database.
[[nodiscard]] QwResult<std::optional<std::string>> read_target_fields(base::sql::Connection& conn, FieldScope scope,
                                                                      std::string_view target_id);

[[nodiscard]] base::sql::Result<std::string> read_field_id_by_key(base::sql::Connection& conn, std::string_view key);
[[nodiscard]] base::sql::Result<std::string> read_field_key_by_id(base::sql::Connection& conn, std::string_view id);
// Whether any stored `fields` text holds the definition id between double
// quotes (as a key or as a value alike).
[[nodiscard]] base::sql::Result<bool> documents_hold_field(base::sql::Connection& conn, std::string_view field_id);
[[nodiscard]] base::sql::Result<bool> versions_hold_field(base::sql::Connection& conn, std::string_view field_id);
// One more than the largest position, 0 for an empty table.
[[nodiscard]] base::sql::Result<std::int32_t> next_field_position(base::sql::Connection& conn);
[[nodiscard]] base::sql::Result<std::int32_t> next_schema_position(base::sql::Connection& conn);
[[nodiscard]] base::sql::Result<PropertySchema> read_property_schema_by_id(base::sql::Connection& conn,
                                                                          std::string_view id);

// ------------------------------------------------------------------ rows

// (target id, fields) of every document / version whose `fields` is neither NULL nor empty.
[[nodiscard]] base::sql::Result<std::vector<std::pair<std::string, std::string>>> list_target_fields(
    base::sql::Connection& conn, FieldScope scope);
// (document id, fields of its newest version: highest position, then latest
// created_at, then largest content hash), for every document.
[[nodiscard]] base::sql::Result<std::vector<std::pair<std::string, std::optional<std::string>>>>
list_document_latest_version_fields(base::sql::Connection& conn);
// (content hash, fields) of every version of a document.
[[nodiscard]] base::sql::Result<std::vector<std::pair<std::string, std::optional<std::string>>>>
list_document_version_fields(base::sql::Connection& conn, std::string_view document_id);

}  // namespace qw::app::db
