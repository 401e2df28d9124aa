// Property schemas: the typed properties ("text", "select", "date",
// "number") that markups carry in the `meta` object of their data, with
// select options and a display position.
//
// This header holds the record, its row decoder and the single-schema read;
// the rest of the store builds on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

struct PropertySchema {
  std::string id;
  std::string label;
  std::string type;
  std::vector<std::string> options;
  std::int32_t position = 0;
  friend bool operator==(const PropertySchema&, const PropertySchema&) = default;
};

// Columns id, label, type, options, position: texts, the options text read
// leniently (anything but a JSON array of strings is an empty list), the
// position as a 32-bit integer.
[[nodiscard]] base::sql::Result<PropertySchema> property_schema_from_row(const base::sql::Statement& s);

// SchemaNotFound carrying the id when no schema has it.
[[nodiscard]] QwResult<PropertySchema> get_property_schema(base::sql::Connection& conn, std::string_view id);

}  // namespace qw::app::db
