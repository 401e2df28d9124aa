/*
 * Runs the layer commands on the application state. Creating, showing and reordering are single
 * writes handed to the layer store, while rename, delete and the default fold share one sweep
 * runner that rebuilds the live sheets of the affected drawings within the same write. Listing may
 * first have to create the layer schema. Epochs and caches are moved only when something really
 * changed.
 */
#include "quarrow/commands/layers.hpp"

#include <functional>
#include <utility>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/engine_transaction.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace {

namespace sql = base::sql;
using db::layers::LayerSweepResult;

QwResult<LayerSweepResult> run_layer_sweep(state::AppState& app,
                                           const std::function<QwResult<LayerSweepResult>(db::WriteTx&)>& store_call) {
  // Kept outside the lambda because the shape epoch is moved after the write has returned.
  bool shape_changed = false;
  auto swept = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<LayerSweepResult> {
    sql::Connection& conn = write.connection();
    // Begun ahead of the store call, so the markup changes and the sheet rebuilds fall under one
    // commit; an error on the way returns before it.
    QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, ss.engine));
    QW_ASSIGN_OR_RETURN(auto sweep, store_call(write));
    for (const std::string& hash : sweep.affected_hashes) {
      QW_ASSIGN_OR_RETURN(auto sheet, cascade::record_ops::sheet_table::live_sheet_of(conn, hash));
      // A drawing without a live sheet has nothing to rebuild; its markups are still rewritten by
      // the store call.
      if (!sheet) continue;
      tx.touch(hash);
      QW_ASSIGN_OR_RETURN(auto markups, db::markups::load(conn, hash));
      QW_ASSIGN_OR_RETURN(auto r, spreadsheet::rematerialize_live_sheet(write, ss.engine, hash, markups));
      // Stays true once set: if the second of three drawings moves rows and the others change
      // nothing, the epoch still moves, once.
      shape_changed = shape_changed || r.rows_changed || r.columns_changed || r.rows_moved;
    }
    if (sweep.rows_changed > 0) app.bump_world_epoch(state::WorldReason::Markup);
    QW_TRY(tx.commit());
    return sweep;
  });
  // Once the write has committed, so that no solve stores the old shape
  // under the new epoch.
  if (swept && shape_changed) app.bump_shape_epoch(state::ShapeReason::LayersSweep);
  return swept;
}

}  // namespace

QwResult<db::layers::LayersList> layers_list(state::AppState& app) {
  // The built-in schema is made once per project: a list that finds it
  // stays a read, and only its making takes the write (and looks again
  // under it).
  auto present = app.with_db([&](sql::Connection& conn) -> QwResult<bool> {
    auto found = db::get_property_schema(conn, db::layers::kLayerSchemaId);
    if (found) return true;
    // Only a missing schema means "not present"; any other error ends the command instead of
    // leading to a write.
    if (found.error().kind() != QwError::Kind::SchemaNotFound) return std::unexpected(std::move(found.error()));
    return false;
  });
  QW_TRY(present);
  // Starts as a successful false, so a project that already has the schema passes the check below
  // and keeps its cached keys.
  QwResult<bool> created = false;
  if (!*present) {
    created = app.with_db_write([&](db::WriteTx& tx) -> QwResult<bool> {
      auto r = db::layers::ensure_layer_schema(tx);
      // Moves only if this call made the schema; when another caller made it after the read above,
      // the store reports false.
      if (r && *r) app.schema_epoch().fetch_add(1);
      return r;
    });
  }
  QW_TRY(created);
  if (*created) app.caches().clear_known_meta_keys();
  return app.with_db([](sql::Connection& conn) { return db::layers::list_layers(conn); });
}

QwResult<void> layers_create(state::AppState& app, std::string_view name) {
  return app.with_db_write([&](db::WriteTx& tx) { return db::layers::create_layer(tx, name); });
}

QwResult<void> layers_set_visible(state::AppState& app, std::string_view name, bool visible) {
  // Registering the layer and setting its visibility land together or not at all.
  return app.with_db_write([&](db::WriteTx& tx) { return db::layers::set_layer_visible(tx, name, visible); });
}

QwResult<void> layers_reorder(state::AppState& app, std::span<const std::string> names) {
  // Every layer's registration and place land together or not at all.
  return app.with_db_write([&](db::WriteTx& tx) { return db::layers::reorder_layers(tx, names); });
}

QwResult<LayerSweepResult> layers_rename(state::AppState& app, std::string_view old_name, std::string_view new_name) {
  // Capturing the names by reference is sound because the runner calls the lambda before it
  // returns.
  return run_layer_sweep(app, [&](db::WriteTx& tx) { return db::layers::rename_layer(tx, old_name, new_name); });
}

QwResult<LayerSweepResult> layers_delete(state::AppState& app, std::string_view name,
                                   const std::optional<std::string>& reassign_to) {
  auto r = run_layer_sweep(app, [&](db::WriteTx& tx) { return db::layers::delete_layer(tx, name, reassign_to); });
  // A failed delete leaves the known meta keys cached.
  if (r) app.caches().clear_known_meta_keys();
  return r;
}

QwResult<LayerSweepResult> layers_normalize_default(state::AppState& app) {
  return run_layer_sweep(app, [](db::WriteTx& tx) { return db::layers::normalize_default_layer(tx); });
}

}  // namespace qw::app::commands
