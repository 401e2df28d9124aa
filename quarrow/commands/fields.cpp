/*
 * Runs schema, field-definition and field-value writes through the state layer and then brings
 * caches, scoped readers and the world epoch in line with them. Most commands pass the finished
 * result of their write to one of two templates, which do the follow-up work on success and hand a
 * failure back untouched. The key rename takes another path: it does the write and the fan-out
 * itself inside one transaction, then repeats the cache and epoch steps by hand.
 */
#include "quarrow/commands/fields.hpp"

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/commands/whole_write.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::commands {

namespace {

constexpr std::string_view kFieldDefinitionsTarget = "quarrow_lib::commands::field_definitions";

// After a successful schema write: the markup path must look again at which
// meta keys it has turned into columns.
template <typename T>
QwResult<T> after_schema_write(state::AppState& app, QwResult<T> written) {
  // The test works for QwResult<void> as well as for results with a value, so one template serves
  // all the schema commands. After a failed write the known keys stay cached.
  if (written) app.caches().clear_known_meta_keys();
  return written;
}

// The write is an argument, so it has already run when this body starts. An error leaves at the
// first line, with no shift, no cache clear and no epoch bump. The epoch moves last, so whoever
// reacts to it does not meet duplicate keys cached before the write.
template <typename T>
QwResult<T> after_field_write(state::AppState& app, std::string_view key, QwResult<T> written) {
  QW_TRY(written);
  field_defs_write_helper(app, key);
  app.bump_world_epoch(state::WorldReason::FieldDefs);
  return written;
}

}  // namespace

// Uses the overload that takes the app. The key rename calls the one taking the spreadsheet and
// transaction instead, because it is already inside with_spreadsheet_mut and needs a failure to
// reach its transaction.
void field_defs_write_helper(state::AppState& app, std::string_view key) {
  if (auto shifted = fire_field_scope_membership_shift(app, std::string(key)); !shifted) {
    base::log::error(kFieldDefinitionsTarget,
                     "field-defs cascade trigger failed (SQL committed, scoped readers stale): {}",
                     shifted.error().message());
  }
  // Outside the error branch on purpose: the SQL write stands even when the shift failed, so keys
  // cached before it may be out of date either way.
  app.caches().clear_dup_key_cache();
}

QwResult<db::PropertySchema> property_schemas_create(state::AppState& app, std::string_view label,
                                                     std::string_view schema_type,
                                                     std::span<const std::string> options) {
  // Both layers use the same function names; the state:: qualifier selects the runner operation
  // rather than this command.
  return after_schema_write(app, state::property_schemas_create(app, label, schema_type, options));
}

QwResult<db::PropertySchema> property_schemas_update(state::AppState& app, std::string_view id, std::string_view label,
                                                     std::string_view schema_type,
                                                     std::span<const std::string> options) {
  return after_schema_write(app, state::property_schemas_update(app, id, label, schema_type, options));
}

QwResult<void> property_schemas_add_option(state::AppState& app, std::string_view id, std::string_view option) {
  return after_schema_write(app, state::property_schemas_add_option(app, id, option));
}

QwResult<void> property_schemas_delete(state::AppState& app, std::string_view id) {
  return after_schema_write(app, state::property_schemas_delete(app, id));
}

QwResult<void> property_schemas_reorder(state::AppState& app, std::span<const std::string> ids) {
  return after_schema_write(app, state::property_schemas_reorder(app, ids));
}

QwResult<db::FieldDefinition> field_defs_create(state::AppState& app, std::string_view key, std::string_view label,
                                                std::string_view field_type, std::span<const std::string> options,
                                                std::string_view scope) {
  return after_field_write(app, key, state::field_defs_create(app, key, label, field_type, options, scope));
}

QwResult<db::FieldDefinition> field_defs_update(state::AppState& app, std::string_view key, std::string_view label,
                                                std::string_view field_type, std::span<const std::string> options) {
  return after_field_write(app, key, state::field_defs_update(app, key, label, field_type, options));
}

QwResult<void> field_defs_delete(state::AppState& app, std::string_view key) {
  // The follow-up needs only the key's text, so it can run after the definition itself is gone.
  return after_field_write(app, key, state::field_defs_delete(app, key));
}

QwResult<db::FieldDefinition> field_defs_update_key(state::AppState& app, std::string_view old_key,
                                                    std::string_view new_key) {
  // The new key and the formula fan-out it sets off are one write: the
  // fan-out refused (another program's lock) leaves the old key in place
  // rather than readers scoped on either name stale.
  auto renamed = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) {
    return in_one_transaction(ss, write, [&]() -> QwResult<db::FieldDefinition> {
      // The rename comes first so that both shifts below evaluate predicates against the stored
      // new key. An error from any of the three steps returns from the lambda and fails the whole
      // transaction.
      QW_ASSIGN_OR_RETURN(auto def, db::update_field_key(write, old_key, new_key));
      // Predicates on either name may now match differently.
      QW_TRY(fire_field_scope_membership_shift(ss, write, old_key));
      // Renaming "zone" to "area", the first pass reaches readers scoped on "zone", which may lose
      // matches, and this one those scoped on "area", which may gain them.
      QW_TRY(fire_field_scope_membership_shift(ss, write, new_key));
      return def;
    });
  });
  // Caches and epoch wait until the transaction has ended, so a refused rename disturbs neither.
  // Going through after_field_write here would fire the shift again for a key already handled.
  QW_TRY(renamed);
  app.caches().clear_dup_key_cache();
  app.bump_world_epoch(state::WorldReason::FieldDefs);
  return renamed;
}

QwResult<void> field_defs_flip_scope(state::AppState& app, std::string_view key, std::string_view new_scope) {
  return after_field_write(app, key, state::field_defs_flip_scope(app, key, new_scope));
}

QwResult<void> fields_set(state::AppState& app, std::string_view scope, std::string_view target_id,
                          std::string_view key, const std::optional<std::string>& value_json) {
  // Stays JSON null when no text is given. The text "null" parses to the same value, so both forms
  // ask for removal.
  base::json::Value value;
  if (value_json) {
    QW_ASSIGN_OR_RETURN(value, base::json::parse(*value_json));
  }
  return after_field_write(app, key, state::fields_set(app, scope, target_id, key, value));
}

}  // namespace qw::app::commands
