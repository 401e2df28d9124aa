// Project schema: brings a project database (.qw file) to the current table
// layout, seeds what every new project starts with, and reads the project's own
// metadata back.
//
// No stored version number steers the upgrade: a few guarded repairs of older
// layouts run first, then every table, index and trigger is created IF NOT
// EXISTS. Running `ensure_schema` on a current file changes nothing.
//
// `ensure_schema` and the seeding operations write in the caller's write and
// open no unit of their own; every step is idempotent, so the next open
// repairs whatever a failed one left. `initialize_project` runs all of its
// steps in one unit of the caller's write, so a new file holds a whole project
// or none.
// Database failures come back as `Database` with the database layer's text
// unprefixed.
//
// The caller opens the connection and applies the project connection settings
// (foreign keys on) first; the schema's cascades depend on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/units.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// The log target of this module (legacy-table warnings). Log targets keep the
// module paths log readers filter on; required exactly as it stands.
inline constexpr std::string_view kSchemaLogTarget = "quarrow_lib::db::schema";

struct ProjectMeta {
  std::string name;
  std::string file_path;   // wire name "filePath": the caller's path, unchanged
  std::string created_at;  // wire name "createdAt"
  friend bool operator==(const ProjectMeta&, const ProjectMeta&) = default;
};

// Written only.
constexpr auto json_record(base::json::tag_t<ProjectMeta>) {
  namespace json = base::json;
  return json::record("ProjectMeta", json::field("name", &ProjectMeta::name, "The project's display name."),
                      json::field("filePath", &ProjectMeta::file_path, "The path of the open project file."),
                      json::field("createdAt", &ProjectMeta::created_at,
                                  "Creation time as SQLite's datetime('now') gave it when the project was "
                                  "seeded (UTC, to the second)."));
}

// Repairs legacy tables, creates whatever is missing and makes sure the
// external-change counter row (0, 0) exists; an existing counter keeps its value.
// Legacy `field_definitions` (no `id`) and `property_schemas` (no `label`) tables
// are dropped with their rows, each after a warning that names the table.
[[nodiscard]] QwResult<void> ensure_schema(WriteTx& tx);

// The four `project` rows of a new project: name, schema_version "1",
// created_at, unit_system "metric". Fails on a file that already holds them
// (primary key of `project`). Part of `initialize_project`
// (db/project/initialize.hpp).
[[nodiscard]] QwResult<void> insert_project_rows(WriteTx& tx, std::string_view name);

// Writes the built-in preset "default"/"Default", replacing the name and columns
// of an existing row while keeping its created_at.
[[nodiscard]] QwResult<void> upsert_default_column_preset(WriteTx& tx);

// The project's name and creation time, with `file_path` copied unchanged.
[[nodiscard]] QwResult<ProjectMeta> read_project_meta(base::sql::Connection& conn, std::string_view file_path);

// Imperial exactly when `unit_system` is the text "imperial"; every other
// outcome, a failure included, reads as metric.
[[nodiscard]] UnitSystem read_unit_system(base::sql::Connection& conn);

// One `project` setting's text; none when the key has no row.
[[nodiscard]] base::sql::Result<std::optional<std::string>> read_project_setting(base::sql::Connection& conn,
                                                                                std::string_view key);
// Writes one `project` setting, over any stored value.
[[nodiscard]] QwResult<void> write_project_setting(WriteTx& tx, std::string_view key, std::string_view value);
[[nodiscard]] QwResult<void> write_project_name(WriteTx& tx, std::string_view name);
// Writes `unit_system`; a row that already holds `system` is left untouched.
[[nodiscard]] QwResult<void> write_unit_system(WriteTx& tx, std::string_view system);

// The compact JSON of the default preset's column definitions (keys sorted).
const std::string& default_column_preset_json();

}  // namespace qw::app::db

// The writers are built once, in schema.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::ProjectMeta&);
}  // namespace qw::base::json
