// Field definitions: the metadata fields by which documents and versions are
// tagged. A definition has a stable random id (stored values are keyed by it),
// a unique human-readable `key`, a label, a type ("text", "select", "date",
// "number"), select options and a scope ("document" or "version").
//
// Operations take the open project connection and run on the caller's thread
// without locks of their own. Database failures, a duplicate key among them,
// come back as `Database` with the database's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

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

// Nothing, or InvalidArgument "invalid field scope: <scope>".
[[nodiscard]] QwResult<void> validate_scope(std::string_view scope);
// Nothing, or InvalidArgument "invalid field type: <type>".
[[nodiscard]] QwResult<void> validate_field_type(std::string_view type);

// Creates a definition at the next free position (0 for an empty table).
// Checks, in order, each an InvalidArgument: empty key, empty label, type, scope.
[[nodiscard]] QwResult<FieldDefinition> create_field_definition(base::sql::Connection& conn, std::string_view key,
                                                                std::string_view label, std::string_view type,
                                                                std::span<const std::string> options,
                                                                std::string_view scope);

}  // namespace qw::app::db
