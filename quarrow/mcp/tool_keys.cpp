/*
 * Joins a tool's key descriptions into the one JSON Schema object shown for its arguments;
 * made_schema takes precedence over the schema text when a key has both.
 */
#include "quarrow/mcp/tool_keys.hpp"

#include <string>

#include "base/json/value.hpp"

namespace qw::app::mcp {

namespace json = base::json;

json::Value keys_input_schema(std::span<const KeySchema> keys) {
  if (keys.empty()) return empty_input_schema();
  json::Object properties;
  json::Array required;
  for (const KeySchema& k : keys) {
    if (k.made_schema != nullptr) {
      properties.insert_or_assign(std::string(k.name), k.made_schema());
    } else if (!k.schema.empty()) {
      // The texts are the program's own: a fault in one shows in every listing.
      properties.insert_or_assign(std::string(k.name), json::parse(k.schema).value_or(json::Value()));
    } else {
      // Skipping ahead of the `required` step keeps a hidden key out of that array too, even when
      // its flag is set.
      continue;
    }
    if (k.required) required.emplace_back(k.name);
  }
  json::Object schema;
  schema.insert_or_assign("type", "object");
  schema.insert_or_assign("properties", std::move(properties));
  if (!required.empty()) schema.insert_or_assign("required", std::move(required));
  return schema;
}

}  // namespace qw::app::mcp
