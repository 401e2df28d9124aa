/*
 * Keeps the layer names inside markup JSON and the rows of `layers` in step, using SQL alone.
 * Names are validated before they are written, and one shared insert adds a missing row. The
 * sweeps that delete, rename or normalize first collect the content hashes they are about to
 * touch, then rewrite the markups, and adjust the registry last. Each operation may take several
 * statements, so after an error the earlier ones stay in the caller's write until it is rolled
 * back.
 */
#include "quarrow/db/documents/layers.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json/codec.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db::layers {

namespace {

namespace sql = base::sql;

// The new position is one past the largest: with positions 0 and 4 it is 5, and in an empty table
// -1 + 1 = 0. A name that already has a row is ignored, which keeps its position and visibility
// and reports 0 changed rows; `create_layer` depends on that count.
constexpr std::string_view kRegisterSql =
    "INSERT OR IGNORE INTO layers (name, position, visible, created_at) VALUES (?1, (SELECT COALESCE(MAX(position), "
    "-1) + 1 FROM layers), 1, datetime('now'))";
// The cast lets a layer stored as a JSON number match its name as text, so 5 is found under "5".
// The replacement is bound as text and is stored as a JSON string.
constexpr std::string_view kRetagSql =
    "UPDATE markups SET data = json_set(data, '$.meta.qw_layer', ?2), updated_at = datetime('now') WHERE "
    "json_valid(data) AND CAST(json_extract(data, '$.meta.qw_layer') AS TEXT) = ?1";

sql::Result<std::string> layer_text0(const sql::Statement& s) { return sql::checked::text(s, 0); }

// Returns the number of rows the statement changed, which callers use to detect an ignored insert
// or a missing row.
QwResult<std::int64_t> layer_exec(WriteTx& tx, std::string_view sql_text, const auto&... args) {
  QW_ASSIGN_OR_RETURN(auto n, tx.connection().execute(sql_text, args...));
  return n;
}

}  // namespace

QwResult<void> validate_layer_name(std::string_view name) {
  // Surrounding whitespace is refused rather than stripped, because the name is the layer's
  // identity: " A" trims from 2 bytes to 1 and fails. A name of whitespace alone trims to nothing
  // and gets the first error.
  const std::string_view trimmed = base::unicode::trim(name);
  if (trimmed.empty()) return std::unexpected(QwError::InvalidArgument("layer name must not be empty"));
  if (trimmed.size() != name.size())
    return std::unexpected(QwError::InvalidArgument("layer name must not carry leading/trailing whitespace"));
  return {};
}

QwResult<void> ensure_layer_registered(WriteTx& tx, std::string_view name) {
  QW_TRY(validate_layer_name(name));
  QW_TRY(layer_exec(tx, kRegisterSql, name));
  return {};
}

QwResult<void> create_layer(WriteTx& tx, std::string_view name) {
  QW_TRY(validate_layer_name(name));
  QW_ASSIGN_OR_RETURN(auto n, layer_exec(tx, kRegisterSql, name));
  if (n == 0) return std::unexpected(QwError::InvalidArgument("layer \"" + std::string(name) + "\" already exists"));
  return {};
}

QwResult<void> set_layer_visible(WriteTx& tx, std::string_view name, bool visible) {
  // A layer known only from markups has no row for the UPDATE to hit, so it gets one first. That
  // also gives it a real position at the end of the order.
  QW_TRY(ensure_layer_registered(tx, name));
  QW_TRY(layer_exec(tx, "UPDATE layers SET visible = ?2 WHERE name = ?1", name, std::int64_t{visible ? 1 : 0}));
  return {};
}

QwResult<void> reorder_layers(WriteTx& tx, std::span<const std::string> names) {
  // All names are checked before the first write, so a bad name late in the list changes nothing.
  for (const std::string& n : names) {
    QW_TRY(validate_layer_name(n));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    QW_TRY(ensure_layer_registered(tx, names[i]));
    // Overwrites the end position that a newly registered name has just received. A name listed
    // twice ends at its last index.
    QW_TRY(layer_exec(tx, "UPDATE layers SET position = ?2 WHERE name = ?1", names[i], static_cast<std::int64_t>(i)));
  }
  return {};
}

QwResult<LayersList> list_layers(sql::Connection& conn) {
  // Starts with every name in use; the registry pass below takes out those that have a row, so
  // what remains is unregistered.
  std::map<std::string, std::uint32_t> counts;  // byte order
  QW_TRY(conn.for_each_row(
      "SELECT CAST(json_extract(data, '$.meta.qw_layer') AS TEXT) AS layer, COUNT(*) FROM markups WHERE "
      "json_valid(data) AND json_extract(data, '$.meta.qw_layer') IS NOT NULL GROUP BY layer",
      [&](const sql::Statement& s) -> sql::Result<void> {
        QW_ASSIGN_OR_RETURN(auto layer, sql::checked::text_view(s, 0));
        QW_ASSIGN_OR_RETURN(auto n, s.get<std::int64_t>(1));
        counts[std::string(layer)] = static_cast<std::uint32_t>(n);
        return {};
      }));
  LayersList out;
  QW_TRY(conn.for_each_row(
      "SELECT name, position, visible FROM layers ORDER BY position, name",
      [&](const sql::Statement& s) -> sql::Result<void> {
        QW_ASSIGN_OR_RETURN(auto name, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto position, s.get<std::int32_t>(1));
        QW_ASSIGN_OR_RETURN(auto visible, s.get<std::int64_t>(2));
        LayerInfo e{name, position, visible != 0, 0};
        // A registered layer that no markup carries keeps the count 0.
        if (auto it = counts.find(name); it != counts.end()) {
          e.count = it->second;
          counts.erase(it);
        }
        out.layers.push_back(std::move(e));
        return {};
      }));
  // The map iterates in byte order, so the leftovers come out sorted by name.
  for (auto& [name, n] : counts) out.layers.push_back(LayerInfo{name, kUnregisteredLayerPosition, true, n});
  // A missing key and a JSON null both extract as SQL NULL and count as unassigned. An empty
  // string does not: it was grouped above as a layer named "".
  QW_ASSIGN_OR_RETURN(auto un, conn.query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM markups WHERE json_valid(data) AND json_extract(data, '$.meta.qw_layer') IS NULL"));
  out.unassigned_count = static_cast<std::uint32_t>(un);
  return out;
}

QwResult<std::vector<std::string>> list_hashes_with_layer(sql::Connection& conn, std::string_view name) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_all<std::string>(
      "SELECT DISTINCT content_hash FROM markups WHERE json_valid(data) AND CAST(json_extract(data, "
      "'$.meta.qw_layer') AS TEXT) = ?1 ORDER BY content_hash",
      layer_text0, name));
  return r;
}

QwResult<LayerSweepResult> delete_layer(WriteTx& tx, std::string_view name,
                                        const std::optional<std::string>& reassign_to) {
  sql::Connection& conn = tx.connection();
  if (reassign_to) {
    // Only the target is validated; `name` is not, so a layer with an empty or padded name can
    // still be deleted.
    QW_TRY(validate_layer_name(*reassign_to));
    if (*reassign_to == name)
      return std::unexpected(QwError::InvalidArgument("cannot reassign a deleted layer's markups to itself"));
  }
  LayerSweepResult out;
  // Must run before the rewrite, after which no markup matches the old name.
  QW_ASSIGN_OR_RETURN(out.affected_hashes, list_hashes_with_layer(conn, name));
  // Without a target the key itself is removed, so the markups count as unassigned. A target is
  // not registered here; if it has no row, `list_layers` shows it with the defaults.
  QW_ASSIGN_OR_RETURN(
      auto n, reassign_to ? layer_exec(tx, kRetagSql, name, *reassign_to)
                          : layer_exec(tx,
                                       "UPDATE markups SET data = json_remove(data, '$.meta.qw_layer'), updated_at = "
                                       "datetime('now') WHERE json_valid(data) AND CAST(json_extract(data, "
                                       "'$.meta.qw_layer') AS TEXT) = ?1",
                                       name));
  out.rows_changed = static_cast<std::uint32_t>(n);
  QW_TRY(layer_exec(tx, "DELETE FROM layers WHERE name = ?1", name));
  return out;
}

QwResult<LayerSweepResult> rename_layer(WriteTx& tx, std::string_view old_name, std::string_view new_name) {
  sql::Connection& conn = tx.connection();
  QW_TRY(validate_layer_name(new_name));
  if (old_name == new_name) return std::unexpected(QwError::InvalidArgument("rename target equals the current name"));
  LayerSweepResult out;
  QW_ASSIGN_OR_RETURN(out.affected_hashes, list_hashes_with_layer(conn, old_name));
  QW_ASSIGN_OR_RETURN(auto n, layer_exec(tx, kRetagSql, old_name, new_name));
  out.rows_changed = static_cast<std::uint32_t>(n);
  QW_ASSIGN_OR_RETURN(auto target, conn.query_optional<std::int64_t>(
      "SELECT 1 FROM layers WHERE name = ?1", [](const sql::Statement& s) { return s.get<std::int64_t>(0); },
      new_name));
  // Merging: the target's row keeps its own position and visibility, and the old row goes.
  if (target) {
    QW_TRY(layer_exec(tx, "DELETE FROM layers WHERE name = ?1", old_name));
    return out;
  }
  QW_ASSIGN_OR_RETURN(auto moved, layer_exec(tx, "UPDATE layers SET name = ?2 WHERE name = ?1", old_name, new_name));
  // The old name had no row but markups carried it, so the new name is registered at the end. When
  // neither a row nor a markup had the old name, nothing is created.
  if (moved == 0 && out.rows_changed > 0) {
    QW_TRY(ensure_layer_registered(tx, new_name));
  }
  return out;
}

QwResult<bool> ensure_layer_schema(WriteTx& tx) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto found, conn.query_optional<std::int64_t>(
      "SELECT 1 FROM property_schemas WHERE id = ?1", [](const sql::Statement& s) { return s.get<std::int64_t>(0); },
      kLayerSchemaId));
  // An existing schema with this id is left as it is, whatever its title or type.
  if (found) return false;
  auto made = insert_property_schema(tx, kLayerSchemaId, "Layer", "text", {});
  QW_TRY(made);
  return true;
}

QwResult<LayerSweepResult> normalize_default_layer(WriteTx& tx) {
  sql::Connection& conn = tx.connection();
  LayerSweepResult out;
  QW_ASSIGN_OR_RETURN(auto affected, conn.query_all<std::string>(
      "SELECT DISTINCT content_hash FROM markups WHERE json_valid(data) AND (json_extract(data, '$.meta.qw_layer') IS "
      "NULL OR CAST(json_extract(data, '$.meta.qw_layer') AS TEXT) = '') ORDER BY content_hash",
      layer_text0));
  out.affected_hashes = std::move(affected);
  // A key cannot be set inside a `meta` that is JSON null, so a null or missing `meta` becomes an
  // object first; `json('{}')` makes it an object rather than the text "{}". These rows have no
  // layer either, so the next statement matches them too and sets their `updated_at`.
  QW_TRY(layer_exec(tx,
                    "UPDATE markups SET data = json_set(data, '$.meta', json('{}')) WHERE json_valid(data) AND "
                    "json_extract(data, '$.meta') IS NULL"));
  QW_ASSIGN_OR_RETURN(
      auto n, layer_exec(tx,
                         "UPDATE markups SET data = json_set(data, '$.meta.qw_layer', 'Default'), updated_at = "
                         "datetime('now') WHERE json_valid(data) AND (json_extract(data, '$.meta.qw_layer') IS NULL OR "
                         "CAST(json_extract(data, '$.meta.qw_layer') AS TEXT) = '')"));
  out.rows_changed = static_cast<std::uint32_t>(n);
  // With nothing to normalize, no "Default" row is added.
  if (out.rows_changed == 0) return out;
  QW_TRY(ensure_layer_registered(tx, "Default"));
  return out;
}

}  // namespace qw::app::db::layers

// The writers that layers.hpp leaves to this file.
namespace qw::base::json {
// The header declares these `extern template`, so other units rely on the definitions here; a type
// added there needs its line here or linking fails.
template void write(std::string&, const app::db::layers::LayerInfo&);
template void write(std::string&, const app::db::layers::LayerSweepResult&);
template void write(std::string&, const app::db::layers::LayersList&);
}  // namespace qw::base::json
