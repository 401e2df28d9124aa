// Property-schema and field commands: the writes over the field stores with
// what moves after them.
//
// A property-schema write counts itself in the schema epoch under the
// connection lock (the runner operation does that) and, once the runner has
// returned, clears the markup path's known meta keys, so the next markup load
// asks the database again which property columns a Live sheet needs.
//
// A field write that can change which documents or versions a scope predicate
// matches runs the follow-up for the field's key and then bumps the world
// epoch "field_defs". The follow-up never fails the command: the SQL write is
// already committed when it runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Runs the engine's scope-membership shift for `key` under the engine write
// lock, logs a failure of it once ("field-defs cascade trigger failed ...")
// and swallows it, then clears the duplicate-key cache whatever happened.
void field_defs_write_helper(state::AppState& app, std::string_view key);

[[nodiscard]] QwResult<db::PropertySchema> property_schemas_create(state::AppState& app, std::string_view label,
                                                                   std::string_view schema_type,
                                                                   std::span<const std::string> options);
[[nodiscard]] QwResult<db::PropertySchema> property_schemas_update(state::AppState& app, std::string_view id,
                                                                   std::string_view label, std::string_view schema_type,
                                                                   std::span<const std::string> options);
[[nodiscard]] QwResult<void> property_schemas_add_option(state::AppState& app, std::string_view id,
                                                         std::string_view option);
[[nodiscard]] QwResult<void> property_schemas_delete(state::AppState& app, std::string_view id);
[[nodiscard]] QwResult<void> property_schemas_reorder(state::AppState& app, std::span<const std::string> ids);

[[nodiscard]] QwResult<db::FieldDefinition> field_defs_create(state::AppState& app, std::string_view key,
                                                              std::string_view label, std::string_view field_type,
                                                              std::span<const std::string> options,
                                                              std::string_view scope);
[[nodiscard]] QwResult<db::FieldDefinition> field_defs_update(state::AppState& app, std::string_view key,
                                                              std::string_view label, std::string_view field_type,
                                                              std::span<const std::string> options);
[[nodiscard]] QwResult<void> field_defs_delete(state::AppState& app, std::string_view key);
// The formula fan-out runs for the old key, then the new one, also when they
// match, in the key change's own transaction: a failed fan-out fails the
// command and leaves file, engine and undo stacks as they were.
[[nodiscard]] QwResult<db::FieldDefinition> field_defs_update_key(state::AppState& app, std::string_view old_key,
                                                                  std::string_view new_key);
[[nodiscard]] QwResult<void> field_defs_flip_scope(state::AppState& app, std::string_view key,
                                                   std::string_view new_scope);

// `value_json` is a JSON text (absent: JSON null, which removes the value). It
// is parsed before any lock, so a text that is not JSON fails SerializeError
// even with no project open.
[[nodiscard]] QwResult<void> fields_set(state::AppState& app, std::string_view scope, std::string_view target_id,
                                        std::string_view key, const std::optional<std::string>& value_json);

}  // namespace qw::app::commands
