#include "quarrow/db/schema.hpp"

#include <array>
#include <optional>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/worksheet_schema.hpp"
#include "quarrow/db/schema_sql.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// One guarded repair test: true when the probe query answers true.
[[nodiscard]] QwResult<bool> probe(sql::Connection& conn, std::string_view query) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_scalar<bool>(query));
  return r;
}

// Runs statements without bindings as one batch.
[[nodiscard]] QwResult<void> run_batch(sql::Connection& conn, std::string_view statements) {
  QW_TRY(conn.execute_batch(statements));
  return {};
}

// A table of an older layout that is recognised by a missing column and
// replaced by an empty one of the current layout.
struct LegacyTable {
  std::string_view table;
  std::string_view column;
  std::string_view exists_query;
  std::string_view column_query;
  std::string_view drop;
};

constexpr std::array<LegacyTable, 2> kLegacyTables = {{
    {"field_definitions", "id",
     "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='field_definitions'",
     "SELECT COUNT(*) > 0 FROM pragma_table_info('field_definitions') WHERE name='id'",
     "DROP TABLE IF EXISTS field_definitions;"},
    {"property_schemas", "label",
     "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='property_schemas'",
     "SELECT COUNT(*) > 0 FROM pragma_table_info('property_schemas') WHERE name='label'",
     "DROP TABLE IF EXISTS property_schemas;"},
}};

[[nodiscard]] QwResult<void> drop_legacy_table(sql::Connection& conn, const LegacyTable& t) {
  QW_ASSIGN_OR_RETURN(auto exists, probe(conn, t.exists_query));
  if (!exists) return {};
  QW_ASSIGN_OR_RETURN(auto has_column, probe(conn, t.column_query));
  if (has_column) return {};
  // Files of the older layout rely on the table being replaced, but its rows
  // are lost with it, so leave a trace of that in the log.
  base::log::warn(kSchemaLogTarget,
                  "dropping legacy table {} (no {} column) with its rows; it is recreated empty", t.table,
                  t.column);
  return run_batch(conn, t.drop);
}

// The worksheet tables' columns that older files lack, from their record layer.
using LegacyColumn = cascade::record_ops::LegacyColumnSql;
constexpr const auto& kLegacyColumns = cascade::record_ops::kWorksheetLegacyColumns;

[[nodiscard]] QwResult<void> add_legacy_column(sql::Connection& conn, const LegacyColumn& c) {
  QW_ASSIGN_OR_RETURN(auto table, probe(conn, c.table_query));
  if (!table) return {};
  QW_ASSIGN_OR_RETURN(auto has_column, probe(conn, c.column_query));
  if (has_column) return {};
  return run_batch(conn, c.alter);
}

// Runs one statement with bound arguments.
template <typename... Args>
[[nodiscard]] QwResult<void> run(sql::Connection& conn, std::string_view statement, const Args&... args) {
  QW_TRY(conn.execute(statement, args...));
  return {};
}

std::string build_default_column_preset_json() {
  struct Column {
    std::string_view label;
    bool normal_format;
  };
  static constexpr std::array<Column, 13> kColumns = {{
      {"Type", false},
      {"Page", false},
      {"Quantity", true},
      {"Unit", false},
      {"Height", true},
      {"WallThickness", true},
      {"Count", true},
      {"Length", true},
      {"Area", true},
      {"Perimeter", true},
      {"Volume", true},
      {"WallArea", true},
      {"WallVolume", true},
  }};
  // Keys in code-point order: format, label, position, source; the source is
  // the engine form of ColumnSource, written by its own writer.
  std::string out = "[";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const Column& c = kColumns[i];
    if (i > 0) out += ',';
    out += '{';
    if (c.normal_format) {
      base::json::write_key(out, "format");
      base::json::write_string(out, "normal");
      out += ',';
    }
    base::json::write_key(out, "label");
    base::json::write_string(out, c.label);
    out += ',';
    base::json::write_key(out, "position");
    base::json::write_int(out, i);
    out += ',';
    base::json::write_key(out, "source");
    cascade::lang::write_json(out, cascade::lang::ColumnSource::engine(std::string(c.label)));
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

const std::string& default_column_preset_json() {
  static const std::string json = build_default_column_preset_json();
  return json;
}

QwResult<void> ensure_schema(WriteTx& tx) {
  sql::Connection& conn = tx.connection();
  for (const LegacyTable& t : kLegacyTables) {
    QW_TRY(drop_legacy_table(conn, t));
  }
  for (const LegacyColumn& c : kLegacyColumns) {
    QW_TRY(add_legacy_column(conn, c));
  }
  QW_TRY(run_batch(conn, schema_sql()));
  return run(conn,
             "INSERT INTO mcp_external_change_seq (id, seq) VALUES (0, 0)\n"
             "         ON CONFLICT(id) DO NOTHING");
}

QwResult<void> insert_project_rows(WriteTx& tx, std::string_view name) {
  sql::Connection& conn = tx.connection();
  QW_TRY(run(conn, "INSERT INTO project (key, value) VALUES ('name', ?1)", name));
  QW_TRY(run(conn, "INSERT INTO project (key, value) VALUES ('schema_version', '1')"));
  QW_TRY(run(conn, "INSERT INTO project (key, value) VALUES ('created_at', datetime('now'))"));
  return run(conn, "INSERT INTO project (key, value) VALUES ('unit_system', 'metric')");
}

QwResult<void> upsert_default_column_preset(WriteTx& tx) {
  return run(tx.connection(),
             "INSERT INTO column_presets (id, name, columns, created_at)\n"
             "         VALUES ('default', 'Default', ?1, datetime('now'))\n"
             "         ON CONFLICT(id) DO UPDATE SET\n"
             "             name = excluded.name,\n"
             "             columns = excluded.columns",
             default_column_preset_json());
}

QwResult<ProjectMeta> read_project_meta(sql::Connection& conn, std::string_view file_path) {
  auto text0 = [](const sql::Statement& s) { return sql::checked::text(s, 0); };
  QW_ASSIGN_OR_RETURN(auto name, conn.query_row<std::string>("SELECT value FROM project WHERE key = 'name'", text0));
  QW_ASSIGN_OR_RETURN(auto created_at,
                      conn.query_row<std::string>("SELECT value FROM project WHERE key = 'created_at'", text0));
  return ProjectMeta{std::move(name), std::string(file_path), std::move(created_at)};
}

UnitSystem read_unit_system(sql::Connection& conn) {
  auto value = conn.query_scalar<std::optional<std::string>>("SELECT value FROM project WHERE key = 'unit_system'");
  if (value && *value && **value == "imperial") return UnitSystem::Imperial;
  return UnitSystem::Metric;
}

sql::Result<std::optional<std::string>> read_project_setting(sql::Connection& conn, std::string_view key) {
  return conn.query_optional<std::string>(
      "SELECT value FROM project WHERE key = ?1", [](const sql::Statement& s) { return sql::checked::text(s, 0); },
      key);
}

QwResult<void> write_project_setting(WriteTx& tx, std::string_view key, std::string_view value) {
  QW_TRY(tx.connection().execute(
      "INSERT INTO project (key, value) VALUES (?1, ?2)\n                 ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      key, value));
  return {};
}

QwResult<void> write_project_name(WriteTx& tx, std::string_view name) {
  QW_TRY(tx.connection().execute(
      "INSERT INTO project (key, value) VALUES ('name', ?1)\n             ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      name));
  return {};
}

QwResult<void> write_unit_system(WriteTx& tx, std::string_view system) {
  QW_TRY(tx.connection().execute(
      "INSERT INTO project (key, value) VALUES ('unit_system', ?1) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value WHERE value IS NOT excluded.value",
      system));
  return {};
}

}  // namespace qw::app::db

// The writers that schema.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::db::ProjectMeta&);
}  // namespace qw::base::json
