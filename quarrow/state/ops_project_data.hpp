// The runner operations of the field, property-schema, version, setting,
// stamp, signature and media commands: each takes the project connection
// through one runner call and runs one store function or statement on it.
// None moves an epoch or touches a cache, except that every successful
// property-schema write advances the schema epoch by one under the lock.
//
// With no project open each fails NoProjectOpen, with a poisoned connection
// lock LockPoisoned, and the store is not reached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/db/documents/media_kind.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {

class AppState;

// ------------------------------------------------------------ fields

[[nodiscard]] QwResult<std::vector<db::FieldDefinition>> field_defs_list(AppState& app);
[[nodiscard]] QwResult<db::FieldDefinition> field_defs_create(AppState& app, std::string_view key,
                                                              std::string_view label, std::string_view field_type,
                                                              std::span<const std::string> options,
                                                              std::string_view scope);
[[nodiscard]] QwResult<db::FieldDefinition> field_defs_update(AppState& app, std::string_view key,
                                                              std::string_view label, std::string_view field_type,
                                                              std::span<const std::string> options);
[[nodiscard]] QwResult<void> field_defs_delete(AppState& app, std::string_view key);
[[nodiscard]] QwResult<void> field_defs_reorder(AppState& app, std::span<const std::string> keys);
[[nodiscard]] QwResult<void> field_defs_flip_scope(AppState& app, std::string_view key, std::string_view new_scope);
[[nodiscard]] QwResult<bool> field_defs_has_values(AppState& app, std::string_view key);
// JSON null removes the stored value.
[[nodiscard]] QwResult<void> fields_set(AppState& app, std::string_view scope, std::string_view target_id,
                                        std::string_view key, const base::json::Value& value);
// The target's values by field key as compact JSON, keys in byte order; "{}"
// when it has none. Encoded before the lock is released.
[[nodiscard]] QwResult<std::string> fields_get(AppState& app, std::string_view scope, std::string_view target_id);

// --------------------------------------------------- property schemas

[[nodiscard]] QwResult<std::vector<db::PropertySchema>> property_schemas_list(AppState& app);
[[nodiscard]] QwResult<db::PropertySchema> property_schemas_create(AppState& app, std::string_view label,
                                                                   std::string_view schema_type,
                                                                   std::span<const std::string> options);
[[nodiscard]] QwResult<db::PropertySchema> property_schemas_update(AppState& app, std::string_view id,
                                                                   std::string_view label,
                                                                   std::string_view schema_type,
                                                                   std::span<const std::string> options);
// An option already present writes nothing but still counts as a write.
[[nodiscard]] QwResult<void> property_schemas_add_option(AppState& app, std::string_view id,
                                                         std::string_view option);
[[nodiscard]] QwResult<void> property_schemas_delete(AppState& app, std::string_view id);
[[nodiscard]] QwResult<void> property_schemas_reorder(AppState& app, std::span<const std::string> ids);
// The meta keys in use on the version's markups, distinct and ascending.
[[nodiscard]] QwResult<std::vector<std::string>> property_schemas_meta_keys(AppState& app,
                                                                            std::string_view content_hash);

// ----------------------------------------------------------- versions

[[nodiscard]] QwResult<void> versions_link(AppState& app, std::string_view source_hash, std::string_view target_hash);
[[nodiscard]] QwResult<void> versions_unlink(AppState& app, std::string_view content_hash);
[[nodiscard]] QwResult<void> versions_reorder(AppState& app, std::string_view document_id,
                                              std::span<const std::string> ordered_hashes);
[[nodiscard]] QwResult<std::vector<db::VersionInfo>> versions_list_all(AppState& app);
// Both reads under one hold of the lock; an unknown hash is VersionNotFound.
[[nodiscard]] QwResult<std::vector<db::VersionInfo>> versions_for_document(AppState& app,
                                                                           std::string_view content_hash);
// Any failure of the lookup is DocumentNotFound carrying the hash, except a
// stored id that is not UTF-8 text, which fails as the checked read does.
[[nodiscard]] QwResult<std::string> resolve_document_id(AppState& app, std::string_view content_hash);

// ---------------------------------------------------- project settings

// Absent for a key never written.
[[nodiscard]] QwResult<std::optional<std::string>> project_setting_get(AppState& app, std::string_view key);
[[nodiscard]] QwResult<void> project_setting_set(AppState& app, std::string_view key, std::string_view value);
// Stores the (already trimmed) name and answers the project's meta with the
// given path; the file on disk keeps its name.
[[nodiscard]] QwResult<db::ProjectMeta> project_rename(AppState& app, std::string_view name,
                                                       std::string_view project_path);

// --------------------------------------------- stamps, signatures, media

// A save replaces a row of the same id; its content hash must be stored in
// media_blobs (Database otherwise). Deleting an unknown id succeeds.
[[nodiscard]] QwResult<void> stamps_save(AppState& app, const db::SavedStamp& stamp);
[[nodiscard]] QwResult<std::vector<db::SavedStamp>> stamps_list(AppState& app);
[[nodiscard]] QwResult<void> stamps_delete(AppState& app, std::string_view stamp_id);
[[nodiscard]] QwResult<void> signatures_save(AppState& app, const db::SavedSignature& signature);
[[nodiscard]] QwResult<std::vector<db::SavedSignature>> signatures_list(AppState& app);
[[nodiscard]] QwResult<void> signatures_delete(AppState& app, std::string_view signature_id);
// Stores the blob unless its hash is already there (the first import wins).
[[nodiscard]] QwResult<void> media_import_bytes(AppState& app, std::string_view content_hash, db::MediaKind kind,
                                                std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                std::uint32_t height);

}  // namespace qw::app::state
