/*
 * Hands a command's arguments to the store by way of the AppState runners: reads get a plain
 * connection from with_db, changes get a write transaction from with_db_write, and property-schema
 * changes pass through schema_write, which adds the epoch step. The lambdas capture the arguments
 * by reference, which works because the runner has called them by the time it returns their
 * result. Many operations are direct forwards; the others shape the store's answer inside the
 * callback, as JSON text, a vector or a different error. Two operations called in a row are two
 * separate holds of the lock, so another write can land between them.
 */
#include "quarrow/state/ops_project_data.hpp"

#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/documents/media.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::state {

namespace sql = base::sql;
using sql::Connection;

// ------------------------------------------------------------ fields

QwResult<std::vector<db::FieldDefinition>> field_defs_list(AppState& app) {
  return app.with_db([](Connection& c) { return db::list_field_definitions(c); });
}

QwResult<db::FieldDefinition> field_defs_create(AppState& app, std::string_view key, std::string_view label,
                                                std::string_view field_type, std::span<const std::string> options,
                                                std::string_view scope) {
  return app.with_db_write(
      [&](db::WriteTx& tx) { return db::create_field_definition(tx, key, label, field_type, options, scope); });
}

// Takes no scope, unlike creation: a definition's scope is given when it is created and changed
// through field_defs_flip_scope.
QwResult<db::FieldDefinition> field_defs_update(AppState& app, std::string_view key, std::string_view label,
                                                std::string_view field_type, std::span<const std::string> options) {
  return app.with_db_write(
      [&](db::WriteTx& tx) { return db::update_field_definition(tx, key, label, field_type, options); });
}

QwResult<void> field_defs_delete(AppState& app, std::string_view key) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::delete_field_definition(tx, key); });
}

QwResult<void> field_defs_reorder(AppState& app, std::span<const std::string> keys) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::reorder_field_definitions(tx, keys); });
}

QwResult<void> field_defs_flip_scope(AppState& app, std::string_view key, std::string_view new_scope) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::flip_field_scope(tx, key, new_scope); });
}

// The answer describes the moment of this read. A value stored after it and before a following
// field_defs_delete is not reflected, since the two are separate runner calls.
QwResult<bool> field_defs_has_values(AppState& app, std::string_view key) {
  return app.with_db([&](Connection& c) { return db::field_has_values(c, key); });
}

QwResult<void> fields_set(AppState& app, std::string_view scope, std::string_view target_id, std::string_view key,
                          const base::json::Value& value) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::set_field_value(tx, scope, target_id, key, value); });
}

QwResult<std::string> fields_get(AppState& app, std::string_view scope, std::string_view target_id) {
  // The return type is spelled out because the macro returns an error and the last line a string;
  // without it the two returns would deduce different types and the lambda would not compile.
  return app.with_db([&](Connection& c) -> QwResult<std::string> {
    QW_ASSIGN_OR_RETURN(auto values, db::get_field_values(c, scope, target_id));
    // The object keeps its members in key order, so its compact text is the
    // encoding the interface expects.
    return base::json::to_string(base::json::Value(std::move(values)));
  });
}

// --------------------------------------------------- property schemas

namespace {

// Runs one schema write and counts it in the schema epoch while the lock is held.
template <typename F>
auto schema_write(AppState& app, F&& write) {
  // The result type is deduced from the write passed in, so one helper serves both the operations
  // that answer a schema and those that answer nothing.
  return app.with_db_write([&](db::WriteTx& tx) {
    auto r = write(tx);
    // Counted only after the write has succeeded: with the epoch at 4, a successful reorder makes
    // it 5 and a failed one leaves it at 4. Moving this step outside the callback would let
    // another holder of the lock see the changed schemas under the old epoch.
    if (r) app.schema_epoch().fetch_add(1);
    // The store's result is passed on as it is, so callers get its value or its error unchanged by
    // the counting.
    return r;
  });
}

}  // namespace

QwResult<std::vector<db::PropertySchema>> property_schemas_list(AppState& app) {
  return app.with_db([](Connection& c) { return db::list_property_schemas(c); });
}

QwResult<db::PropertySchema> property_schemas_create(AppState& app, std::string_view label,
                                                     std::string_view schema_type,
                                                     std::span<const std::string> options) {
  return schema_write(app,
                      [&](db::WriteTx& tx) { return db::create_property_schema(tx, label, schema_type, options); });
}

QwResult<db::PropertySchema> property_schemas_update(AppState& app, std::string_view id, std::string_view label,
                                                     std::string_view schema_type,
                                                     std::span<const std::string> options) {
  return schema_write(app,
                      [&](db::WriteTx& tx) { return db::update_property_schema(tx, id, label, schema_type, options); });
}

QwResult<void> property_schemas_add_option(AppState& app, std::string_view id, std::string_view option) {
  // The helper tests success, not whether a row changed, which is why adding an option that is
  // already there advances the epoch too.
  return schema_write(app, [&](db::WriteTx& tx) { return db::add_property_schema_option(tx, id, option); });
}

QwResult<void> property_schemas_delete(AppState& app, std::string_view id) {
  return schema_write(app, [&](db::WriteTx& tx) { return db::delete_property_schema(tx, id); });
}

QwResult<void> property_schemas_reorder(AppState& app, std::span<const std::string> ids) {
  return schema_write(app, [&](db::WriteTx& tx) { return db::reorder_property_schemas(tx, ids); });
}

QwResult<std::vector<std::string>> property_schemas_meta_keys(AppState& app, std::string_view content_hash) {
  return app.with_db([&](Connection& c) -> QwResult<std::vector<std::string>> {
    QW_ASSIGN_OR_RETURN(auto keys, db::collect_markup_meta_keys(c, content_hash));
    // This copy neither sorts nor removes duplicates; the promised order and distinctness come
    // from the container the store returns. Changing that container to an unordered one would
    // change what callers receive.
    return std::vector<std::string>(keys.begin(), keys.end());
  });
}

// ----------------------------------------------------------- versions

QwResult<void> versions_link(AppState& app, std::string_view source_hash, std::string_view target_hash) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::link_version(tx, source_hash, target_hash); });
}

QwResult<void> versions_unlink(AppState& app, std::string_view content_hash) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::unlink_version(tx, content_hash); });
}

// Works on a document id where the link and unlink operations take content hashes. A caller
// holding only a hash can get the id from resolve_document_id, but that is a separate hold of the
// lock, so the id may be out of date by the time the reorder runs.
QwResult<void> versions_reorder(AppState& app, std::string_view document_id,
                                std::span<const std::string> ordered_hashes) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::reorder_versions(tx, document_id, ordered_hashes); });
}

QwResult<std::vector<db::VersionInfo>> versions_list_all(AppState& app) {
  return app.with_db([](Connection& c) { return db::versions_list_all(c); });
}

QwResult<std::vector<db::VersionInfo>> versions_for_document(AppState& app, std::string_view content_hash) {
  return app.with_db([&](Connection& c) { return db::versions_for_document(c, content_hash); });
}

QwResult<std::string> resolve_document_id(AppState& app, std::string_view content_hash) {
  return app.with_db([&](Connection& c) -> QwResult<std::string> {
    // Two layers come back: the outer one holds the database error, the inner optional is empty
    // when there is no id to give.
    auto doc = db::document_id_of(c, content_hash);
    // A stored id that is not UTF-8 text is damage, not an unknown version.
    if (!doc && doc.error().code == sql::Error::kColumnType) return std::unexpected(QwError(doc.error()));
    // Must follow the column-type test, or damage would be reported as an unknown document. What
    // is left of the errors and an empty optional both end here; the short circuit keeps *doc from
    // being read when doc holds an error.
    if (!doc || !*doc) return std::unexpected(QwError::DocumentNotFound(std::string(content_hash)));
    return std::move(**doc);
  });
}

// ---------------------------------------------------- project settings

QwResult<std::optional<std::string>> project_setting_get(AppState& app, std::string_view key) {
  // An empty optional is a success that means the key has no value, distinct from a failed read,
  // which comes back as an error.
  return app.with_db([&](Connection& c) -> QwResult<std::optional<std::string>> {
    QW_ASSIGN_OR_RETURN(auto v, db::read_project_setting(c, key));
    return v;
  });
}

QwResult<void> project_setting_set(AppState& app, std::string_view key, std::string_view value) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::write_project_setting(tx, key, value); });
}

QwResult<db::ProjectMeta> project_rename(AppState& app, std::string_view name, std::string_view project_path) {
  // The meta answered is the one the rename wrote.
  return app.with_db_write([&](db::WriteTx& tx) -> QwResult<db::ProjectMeta> {
    // A failed write leaves the callback here, so the meta is not read and no old name is answered
    // as if it were the new one.
    QW_TRY(db::write_project_name(tx, name));
    // Read through the transaction's own connection, which sees the name just written even before
    // it is committed. A separate with_db call afterwards could pick up a later rename instead.
    // The path is only passed to this read and takes no part in the write.
    return db::read_project_meta(tx.connection(), project_path);
  });
}

// --------------------------------------------- stamps, signatures, media

QwResult<void> stamps_save(AppState& app, const db::SavedStamp& stamp) {
  // The image has to be stored first, so media_import_bytes comes before this call, and likewise
  // before signatures_save. They are separate write calls: when the save fails, the earlier import
  // is not undone with it.
  return app.with_db_write([&](db::WriteTx& tx) { return db::save_stamp(tx, stamp); });
}

QwResult<std::vector<db::SavedStamp>> stamps_list(AppState& app) {
  return app.with_db([](Connection& c) { return db::list_saved_stamps(c); });
}

QwResult<void> stamps_delete(AppState& app, std::string_view stamp_id) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::delete_stamp(tx, stamp_id); });
}

QwResult<void> signatures_save(AppState& app, const db::SavedSignature& signature) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::save_signature(tx, signature); });
}

QwResult<std::vector<db::SavedSignature>> signatures_list(AppState& app) {
  return app.with_db([](Connection& c) { return db::list_saved_signatures(c); });
}

QwResult<void> signatures_delete(AppState& app, std::string_view signature_id) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::delete_signature(tx, signature_id); });
}

QwResult<void> media_import_bytes(AppState& app, std::string_view content_hash, db::MediaKind kind,
                                  std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  return app.with_db_write([&](db::WriteTx& tx) -> QwResult<void> {
    // Only success or failure leaves the callback. A caller cannot tell from the result whether
    // the blob was new or its hash was already stored.
    QW_TRY(db::store_media_blob(tx, content_hash, kind, bytes, width, height));
    return {};
  });
}

}  // namespace qw::app::state
