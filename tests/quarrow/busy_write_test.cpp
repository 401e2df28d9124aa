// Another program holding the project file's write lock (the agent's change
// set) while the desktop writes. Every write command of the command table,
// sent through the invoke handler while a second connection holds BEGIN
// IMMEDIATE on the file from before the call, either waits and succeeds once
// the lock is released or fails with DATABASE_BUSY; another program that
// tries the lock between a desktop write's catch-up and its work finds it
// held, and the write goes through. Afterwards no lock is poisoned, the
// project answers, a refused command left the file, the engine and the undo
// and redo stacks as they were, the engine agrees with a fresh load of the
// file, and the same call succeeds once the file is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/runners.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/table_rows.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::busy_write_test {
namespace {

// A fixture image's bytes as the JSON array media_import_bytes takes.
std::string fixture_bytes_json(const char* name) {
  std::ifstream in(std::filesystem::path(QW_TEST_FIXTURES) / "images" / name, std::ios::binary);
  std::string text = "[";
  for (char c; in.get(c);) {
    if (text.size() > 1) text += ',';
    text += std::to_string(static_cast<unsigned char>(c));
  }
  return text + "]";
}

namespace fs = std::filesystem;
using base::sql::Connection;
using test_support::CatchingUpServices;
using test_support::WaitedAnswer;

// How long the desktop's connection waits for the lock: short where the lock
// is held through the whole call, long where it is released while the call
// waits (the release comes long before it runs out).
constexpr int kShortWaitMs = 50;
constexpr int kLongWaitMs = 60000;

// ------------------------------------------------------------ the commands

// One valid argument set per command that writes to the project file, for
// the project the template below builds. Tokens in braces are filled in per
// project (see Template::tokens).
const std::map<std::string_view, std::string_view>& write_fixtures() {
  // clang-format off
  static const std::map<std::string_view, std::string_view> kFixtures = {
      {"project_rename", R"({"name":"Renamed"})"},
      {"project_setting_set", R"({"key":"k","value":"v"})"},
      {"sources_add", R"({"path":"{plans3}","kind":"folder","label":null})"},
      {"sources_refresh", "{}"},
      {"sources_refresh_one", R"({"sourceId":"src1"})"},
      {"sources_remove", R"({"sourceId":"src1"})"},
      {"sources_pause", R"({"sourceId":"src1"})"},
      {"sources_resume", R"({"sourceId":"src2"})"},
      {"sources_ignore_add", R"({"sourceId":"src1","relativePath":"new","kind":"folder"})"},
      {"sources_ignore_remove", R"({"ignoredPathId":{ignored}})"},
      {"hidden_folders_add", R"({"sourceId":"src1","relativePath":"other"})"},
      {"hidden_folders_remove", R"({"sourceId":"src1","relativePath":"sheets/old"})"},
      {"worksheets_create", R"({"name":"New","kind":"custom"})"},
      {"worksheets_update", R"({"id":"{live}","contentHash":"H1"})"},
      {"worksheets_rename", R"({"id":"1","newName":"Quantities"})"},
      {"worksheets_delete", R"({"id":"1"})"},
      {"worksheets_duplicate", R"({"worksheetId":"1"})"},
      {"worksheets_reorder", R"({"worksheetId":"1","treeOrder":2})"},
      {"worksheet_columns_upsert",
       R"({"column":{"id":"c9","worksheetId":"1","label":"Extra","source":{"kind":"user"},"defaultFormula":null,)"
       R"("isKey":false,"format":null,"decimals":null,"position":3}})"},
      {"worksheet_columns_delete", R"({"columnId":"c3"})"},
      {"worksheet_columns_reconcile", R"({"worksheetId":"{live}"})"},
      {"worksheets_set_column_default_formula", R"({"sheetId":"1","columnId":"c3","formula":"=1"})"},
      {"worksheets_ensure_live", R"({"contentHash":"H2"})"},
      {"worksheet_rows_add", R"({"worksheetId":"1"})"},
      {"worksheet_rows_delete", R"({"rowId":"r3"})"},
      {"worksheet_column_set_widths", R"({"updates":[{"columnId":"c1","widthPx":80}]})"},
      {"worksheet_column_set_wraps", R"({"updates":[{"columnId":"c1","wrapMode":"wrap"}]})"},
      {"worksheet_row_set_heights", R"({"updates":[{"rowId":"r1","heightPx":30}]})"},
      {"column_presets_save", R"({"name":"Mine","columns":"[]"})"},
      {"column_presets_apply", R"({"presetId":"default","worksheetId":"1"})"},
      {"column_presets_delete", R"({"presetId":"default"})"},
      {"markups_apply_change",
       R"({"change":{"kind":"save","markup":{"id":"m2","contentHash":"H1","page":0,"type":"line",)"
       R"("data":"{\"type\":\"line\",\"p1\":{\"x\":0,\"y\":0},\"p2\":{\"x\":36,\"y\":0}}",)"
       R"("createdAt":"t","updatedAt":"t"}},"activeSheetId":"{live}"})"},
      {"markups_apply_changes", R"({"changes":[{"kind":"delete","id":"m1","contentHash":"H1"}]})"},
      {"markups_reconvert_units", R"({"target":"metric"})"},
      {"markup_extrusion_set", R"({"markupId":"m1","height":2.5})"},
      {"layers_create", R"({"name":"Roof"})"},
      {"layers_set_visible", R"({"name":"Walls","visible":false})"},
      {"layers_reorder", R"({"names":["Walls"]})"},
      {"layers_rename", R"({"oldName":"Walls","newName":"Doors"})"},
      {"layers_delete", R"({"name":"Walls","reassignTo":null})"},
      {"layers_normalize_default", "{}"},
      {"page_scale_set", R"({"scale":{"contentHash":"H1","page":1,"ratio":96,"unit":"m"}})"},
      {"page_scale_set_all", R"({"contentHash":"H1","pageCount":2,"ratio":10,"unit":"ft"})"},
      {"page_scales_restore", R"({"contentHash":"H1","entries":[{"page":0,"scale":null}]})"},
      {"page_dimensions_set", R"({"contentHash":"H1","pageCount":1,"dims":[{"page":0,"pageW":612,"pageH":792}]})"},
      {"property_schemas_create", R"({"label":"Kind","schemaType":"text","options":[]})"},
      {"property_schemas_update", R"({"id":"{schema}","label":"Zone2","schemaType":"select","options":["a","b"]})"},
      {"property_schemas_add_option", R"({"id":"{schema}","option":"z"})"},
      {"property_schemas_delete", R"({"id":"{schema}"})"},
      {"property_schemas_reorder", R"({"ids":["{schema}"]})"},
      {"versions_link", R"({"sourceHash":"H3","targetHash":"H1"})"},
      {"versions_unlink", R"({"contentHash":"H2"})"},
      {"versions_reorder", R"({"documentId":"d1","orderedHashes":["H2","H1"]})"},
      {"image_import", R"({"path":"{png}"})"},
      // Other bytes than the project's image: an image already held writes nothing.
      {"media_import_bytes", R"({"bytes":{webp_bytes}})"},
      {"stamps_save", R"({"stamp":{"id":"st2","contentHash":"{jpeg}","label":"L","config":"{}","createdAt":"t"}})"},
      {"stamps_delete", R"({"stampId":"st1"})"},
      {"signatures_save", R"({"signature":{"id":"sg2","contentHash":"{jpeg}","label":"L","createdAt":"t"}})"},
      {"signatures_delete", R"({"signatureId":"sg1"})"},
      {"csv_import_commit",
       R"({"path":"{csv}","options":{"name":"Parts","encoding":"utf8","delimiter":"comma","hasHeader":true,)"
       R"("columns":[{"header":"Name","colType":"string","decimalStyle":null,"dateFormat":null},)"
       R"({"header":"Qty","colType":"number","decimalStyle":"english","dateFormat":null}]}})"},
      {"bpx_import_commit",
       R"({"path":"{bpx}","options":{"name":"Profile","columns":[{"name":"Qty","colType":"formula",)"
       R"("precision":2,"expression":"A+B"}]}})"},
      {"field_defs_create", R"({"key":"zone","label":"Zone","fieldType":"text","options":[],"scope":"document"})"},
      {"field_defs_update", R"({"key":"room","label":"Room 2","fieldType":"text","options":[]})"},
      {"field_defs_delete", R"({"key":"room"})"},
      {"field_defs_update_key", R"({"oldKey":"room","newKey":"area"})"},
      {"field_defs_reorder", R"({"keys":["room"]})"},
      {"field_defs_flip_scope", R"({"key":"room","newScope":"version"})"},
      {"fields_set", R"({"scope":"document","targetId":"d1","key":"room","valueJson":"\"x\""})"},
      {"formula_apply_edit", R"({"sheetId":"1","rowId":"r2","col":1,"raw":"9"})"},
      {"formula_apply_range", R"({"sheetId":"1","edits":[{"rowId":"r2","col":1,"raw":"9"},)"
                              R"({"rowId":"r3","col":1,"raw":"=[Qty]"}]})"},
      {"formula_undo", R"({"sheetId":"1"})"},
      {"formula_redo", R"({"sheetId":"1"})"},
      {"formula_column_rename", R"({"sheetId":"1","colId":"c3","newName":"Remarks"})"},
      {"formula_set_lookup_table", R"({"sheetId":"1","promoted":true})"},
      {"formula_set_key_column", R"({"sheetId":"2","colId":"k2"})"},
      {"mcp_changeset_revert", R"({"seq":1})"},
  };
  // clang-format on
  return kFixtures;
}

// The table's other commands: they read the project, or write elsewhere (the
// preferences, files chosen by the user, the render requests), or open and
// close the project itself.
const std::set<std::string_view>& not_project_writes() {
  // clang-format off
  static const std::set<std::string_view> kOthers = {
      "ping", "open_external_url", "project_create", "project_open", "open_path_take", "project_close",
      "project_current", "project_setting_get", "user_setting_get", "user_setting_set", "sources_list",
      "sources_ignored_list", "hidden_folders_list", "file_graph_list", "file_graph_search", "worksheets_list",
      "worksheets_promoted_targets", "worksheet_columns_list", "worksheets_get_duplicate_keys",
      "worksheet_rows_packed", "worksheet_rows_list", "worksheet_rows_query", "worksheet_column_sizing_list",
      "worksheet_row_sizing_list", "column_presets_list", "column_presets_preview_apply", "resolve_document_id",
      "markups_load", "markups_measures", "layers_list", "page_scales_list", "page_scale_get",
      "page_dimensions_list", "property_schemas_list", "property_schemas_meta_keys", "versions_for_document",
      "versions_list_all", "stamps_list", "signatures_list", "export_write_file", "export_open_path",
      "csv_import_preview", "csv_export", "bpx_import_preview", "worksheets_export_xlsx", "field_defs_list",
      "field_defs_has_values", "fields_get", "formula_snapshot_sheet_cells", "formula_cell_raw",
      "formula_shift_refs", "solve_cells_stream", "solve_viewport_stream", "cancel_solve",
      "mcp_activity_feed_list", "mcp_connection_latest", "mcp_install_info", "mcp_render_complete",
      "mcp_render_failed", "updater_backup_preferences", "diagnostics_bundle",
  };
  // clang-format on
  return kOthers;
}

// The write commands in the table's order.
std::vector<std::string> write_commands() {
  std::vector<std::string> out;
  for (const dispatch::CommandEntry& e : dispatch::command_table()) {
    if (write_fixtures().contains(e.name)) out.emplace_back(e.name);
  }
  return out;
}

// ---------------------------------------------------------- test plumbing

// The answer of one call: resolved, or rejected with a {code, message} object.
using Answer = test_support::DispatchAnswer;

// A field of a rejection's object; empty for a resolved answer.
std::string rejection_field(const Answer& a, std::string_view field) {
  auto v = base::json::parse(a.json);
  if (a.resolved || !v || !v->is_object() || v->find(field) == nullptr) return "";
  return v->find(field)->as_string();
}

// A second connection to the file holding its write lock, as the agent's
// change set does, until released.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const fs::path& file) {
    auto c = Connection::open(file.string(), base::sql::OpenOptions{.mode = base::sql::OpenMode::ReadWrite});
    if (!c) throw std::runtime_error(c.error().message);
    conn_.emplace(std::move(*c));
    if (auto r = conn_->execute_batch("BEGIN IMMEDIATE"); !r) throw std::runtime_error(r.error().message);
  }
  ~WriteLockHolder() { release(); }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  void release() {
    if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  }

 private:
  std::optional<Connection> conn_;
};

// Every row of every table of the file, each as text, sorted per table.
std::vector<std::string> file_rows(const fs::path& file, std::initializer_list<std::string_view> skip = {}) {
  Connection c = test_support::peek_connection(file);
  return test_support::every_table_rows(c, skip);
}

// Whether another program could take the file's write lock now, without
// waiting for it; it lets go at once.
bool lock_free_for_another(const fs::path& file) {
  auto c = Connection::open(file.string(), base::sql::OpenOptions{.mode = base::sql::OpenMode::ReadWrite,
                                                                   .busy_timeout_ms = 0});
  if (!c) throw std::runtime_error(c.error().message);
  auto begun = c->execute_batch("BEGIN IMMEDIATE");
  if (begun) (void)c->execute_batch("ROLLBACK");
  return begun.has_value();
}

// What the engine holds, in a form that compares: sheet names, promoted
// sheets, and for every sheet with a layout its columns, rows and row counts,
// and with `labels` its column labels.
std::vector<std::string> engine_view(const cascade::engine::Engine& e, bool labels_too = true) {
  std::vector<std::string> out;
  for (const auto& [name, id] : e.sheets_by_name()) out.push_back("name " + name + " = " + id);
  for (const auto& [key, p] : e.promoted_sheets()) {
    std::vector<std::string> labels;
    for (const auto& [label, col] : p.labels) labels.push_back(label + ":" + col);
    std::sort(labels.begin(), labels.end());
    std::string line = "promoted " + key + " = " + p.sheet_id + " key " + p.key_col;
    for (const auto& l : labels) line += " " + l;
    out.push_back(line);
  }
  for (const auto& [sheet, layout] : e.layouts()) {
    const auto cols = e.column_ids(sheet);
    const auto rows = e.row_ids(sheet);
    if (cols.empty() && rows.empty()) continue;
    std::string line = "sheet " + sheet + " cols";
    for (const auto& c : cols) line += " " + c;
    line += " rows";
    for (const auto& r : rows) line += " " + r;
    const auto counts = e.row_counts(sheet);
    line += " counts " + std::to_string(counts.sql_rows) + "/" + std::to_string(counts.sql_markup_rows);
    if (const auto* displays = e.column_displays(sheet); displays != nullptr && labels_too) {
      std::vector<std::string> labels;
      for (const auto& [label, col] : *displays) labels.push_back(label + ":" + col);
      std::sort(labels.begin(), labels.end());
      for (const auto& l : labels) line += " " + l;
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The engine a fresh open of the file builds.
std::vector<std::string> fresh_engine_view(const fs::path& file, bool labels_too = true) {
  Connection c = test_support::peek_connection(file);
  cascade::engine::Engine e;
  auto r = spreadsheet::preload_metadata(e, c);
  EXPECT_TRUE(r) << r.error().message();
  return engine_view(e, labels_too);
}

// The lines only one side holds, each marked "-" (before) or "+" (after);
// empty when both hold the same.
std::string differences(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::string out;
  for (const auto& line : before) {
    if (std::find(after.begin(), after.end(), line) == after.end()) out += "\n- " + line;
  }
  for (const auto& line : after) {
    if (std::find(before.begin(), before.end(), line) == before.end()) out += "\n+ " + line;
  }
  if (out.empty() && before != after) out = "\n(the same lines in another order)";
  return out;
}

std::string entry_text(const cascade::UndoEntry& e) {
  std::string out(e.origin.label());
  out += ":" + std::to_string(e.ops.size());
  for (const auto& op : e.ops) out += "/" + std::to_string(op.index());
  return out;
}

struct Stacks {
  std::vector<cascade::UndoEntry> undo;
  std::vector<cascade::UndoEntry> redo;
};
bool same_entries(const std::vector<cascade::UndoEntry>& a, const std::vector<cascade::UndoEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.origin == y.origin && x.ops == y.ops;
  });
}
std::string stacks_text(const Stacks& s) {
  std::string out = "undo";
  for (const auto& e : s.undo) out += " " + entry_text(e);
  out += " redo";
  for (const auto& e : s.redo) out += " " + entry_text(e);
  return out;
}

void put_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ------------------------------------------------------- the project used

// Built once: a project file with something for every write command to
// change, and the files the imports read. Each case opens a copy.
//
// Sheet 1 "Takeoff": columns c1 Code, c2 Qty, c3 Notes; rows r1..r3. Sheet 2
// "Rates": a lookup table keyed by k1 (columns k1 Key, k2 Rate; row q1). A
// drawing d1 with versions H1 (page scale, markup m1 on layer Walls, a live
// sheet) and H2; d2 with H3. Sources src1 (watching, with an ignore rule and
// a hidden folder) and src2 (paused). A property schema, a field definition
// "room", an image with a stamp and a signature, and the agent's change set
// 1 (a cell of sheet 1).
struct Template {
  test_support::TempDir dir;
  std::map<std::string, std::string> tokens;
  std::string failure;  // empty when built

  fs::path file() const { return dir.path() / "template" / "p.qw"; }
};

Template* g_template = nullptr;

std::string exec_all(Connection& c, std::initializer_list<std::string_view> statements) {
  for (std::string_view s : statements) {
    if (auto r = c.execute_batch(s); !r) return std::string(s) + ": " + r.error().message;
  }
  return "";
}

std::string call_on(state::AppState& st, state::ProjectServices& services, test_support::HarnessAppHandle& handle,
                    std::string_view name, const std::string& args, Answer& out) {
  auto v = base::json::parse(args);
  if (!v) return "bad JSON: " + args;
  auto responder = std::make_shared<WaitedAnswer>();
  const dispatch::DispatchContext ctx{&handle, &st, &services, nullptr};
  if (!dispatch::invoke_handler(ctx, dispatch::CommandCall{std::string(name), std::move(*v), responder})) {
    return "unknown command " + std::string(name);
  }
  out = responder->wait();
  return "";
}

std::string build_template(Template& t) {
  const fs::path root = t.dir.path();
  fs::create_directories(root / "template");
  for (const char* d : {"plans", "plans2", "plans3"}) fs::create_directories(root / d);
  // A drawing the project has not seen yet, for the rescans to take in.
  put_file(root / "plans" / "plan.pdf", "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
  put_file(root / "in.csv", "Name,Qty\nBolt,3\n");
  fs::copy_file(fs::path(QW_TEST_FIXTURES) / "takeoff_columns.bpx", root / "takeoff.bpx");
  // Images that decode, as an import takes only those.
  fs::copy_file(fs::path(QW_TEST_FIXTURES) / "images" / "python.png", root / "pic.png");
  t.tokens = {{"{plans3}", (root / "plans3").string()},
              {"{csv}", (root / "in.csv").string()},
              {"{bpx}", (root / "takeoff.bpx").string()},
              {"{png}", (root / "pic.png").string()},
              {"{jpeg_bytes}", fixture_bytes_json("python.jpg")},
              {"{webp_bytes}", fixture_bytes_json("python.webp")}};

  const fs::path file = t.file();
  {
    Connection c = test_support::make_project(file);
    const std::string plans = (root / "plans").string();
    const std::string plans2 = (root / "plans2").string();
    if (auto r = c.execute("INSERT INTO sources (id, kind, path, added_at) VALUES ('src1', 'folder', ?1, 'now')",
                           plans);
        !r) {
      return r.error().message;
    }
    if (auto r = c.execute("INSERT INTO sources (id, kind, path, added_at, watch_state)"
                           " VALUES ('src2', 'folder', ?1, 'now', 'paused')",
                           plans2);
        !r) {
      return r.error().message;
    }
    std::string failed = exec_all(
        c, {"INSERT INTO documents (id, display_name) VALUES ('d1', 'Plan'), ('d2', 'Other')",
            "INSERT INTO versions (content_hash, document_id, position, created_at) VALUES"
            " ('H1', 'd1', 1, '2026-01-01 00:00:00'), ('H2', 'd1', 2, '2026-01-02 00:00:00'),"
            " ('H3', 'd2', 1, '2026-01-03 00:00:00')",
            "INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')",
            "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES"
            " ('1', 'Takeoff', 'custom', '2026-01-01 00:00:00', '2026-01-01 00:00:00'),"
            " ('2', 'Rates', 'custom', '2026-01-01 00:00:01', '2026-01-01 00:00:01')",
            "UPDATE worksheets SET is_lookup_table = 1 WHERE id = '2'",
            "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position, is_key) VALUES"
            " ('c1', '1', 'Code', '{\"kind\":\"user\"}', 0, 0), ('c2', '1', 'Qty', '{\"kind\":\"user\"}', 1, 0),"
            " ('c3', '1', 'Notes', '{\"kind\":\"user\"}', 2, 0), ('k1', '2', 'Key', '{\"kind\":\"user\"}', 0, 1),"
            " ('k2', '2', 'Rate', '{\"kind\":\"user\"}', 1, 0)",
            "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES"
            " ('r1', '1', 'user', 0), ('r2', '1', 'user', 1), ('r3', '1', 'user', 2), ('q1', '2', 'user', 0)",
            "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
            " ('1', 'r1', 'c1', 'A'), ('1', 'r1', 'c2', '5'), ('1', 'r2', 'c1', 'B'), ('2', 'q1', 'k1', 'X'),"
            " ('2', 'q1', 'k2', '2')",
            "INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at) VALUES"
            " ('m1', 'H1', 0, 'line', '{\"type\":\"line\",\"p1\":{\"x\":0,\"y\":0},\"p2\":{\"x\":72,\"y\":0},"
            "\"meta\":{\"qw_layer\":\"Walls\"}}', '2026-01-01 00:00:00', '2026-01-01 00:00:00')"});
    if (!failed.empty()) return failed;
    auto live = test_support::written(c, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    if (!live) return live.error().message();
    t.tokens["{live}"] = live->id;
    cascade::engine::Engine scratch;
    if (auto r = test_support::written(
            c, [&](db::WriteTx& tx) { return spreadsheet::refresh_live_for_hash(tx, scratch, "H1"); });
        !r)
      return r.error().message();
    const auto commands = test_support::changeset_commands_of(
        R"([{"kind":"worksheets.setCell","sheetId":"1","rowId":"r3","colId":"c1","raw":"agent"}])");
    if (auto r = mcp::apply_changeset(c, commands, "agent edit", std::nullopt); !r) return r.error().display();
  }

  // The rows only commands make, made by them.
  state::AppState st;
  CatchingUpServices services;
  test_support::HarnessAppHandle handle;
  handle.dir = root;
  if (auto r = commands::project_open(st, services, file.string()); !r) return r.error().message();
  struct Step {
    const char* command;
    std::string args;
    const char* token = nullptr;  // the answer's "id" is kept under this token
  };
  const std::vector<Step> steps = {
      {"sources_ignore_add", R"({"sourceId":"src1","relativePath":"old","kind":"folder"})", "{ignored}"},
      {"hidden_folders_add", R"({"sourceId":"src1","relativePath":"sheets/old"})"},
      {"property_schemas_create", R"({"label":"Zone","schemaType":"select","options":["a"]})", "{schema}"},
      {"field_defs_create", R"({"key":"room","label":"Room","fieldType":"text","options":[],"scope":"document"})"},
      {"media_import_bytes", R"({"bytes":)" + t.tokens["{jpeg_bytes}"] + "}"},
  };
  for (const Step& s : steps) {
    Answer a;
    if (auto e = call_on(st, services, handle, s.command, s.args, a); !e.empty()) return e;
    if (!a.resolved) return std::string(s.command) + ": " + a.json;
    if (s.token != nullptr) {
      auto v = base::json::parse(a.json);
      const base::json::Value* id = v ? v->find("id") : nullptr;
      if (id == nullptr) return std::string(s.command) + " answered no id: " + a.json;
      t.tokens[s.token] = id->is_string() ? id->as_string() : std::to_string(static_cast<long long>(id->as_f64()));
    }
    if (std::string_view(s.command) == "media_import_bytes") {
      auto v = base::json::parse(a.json);
      const base::json::Value* hash = v ? v->find("contentHash") : nullptr;
      if (hash == nullptr) return "media_import_bytes answered no hash: " + a.json;
      t.tokens["{jpeg}"] = hash->as_string();
    }
  }
  const std::vector<Step> saved_media = {
      {"stamps_save", R"({"stamp":{"id":"st1","contentHash":"{jpeg}","label":"S","config":"{}","createdAt":"t"}})"},
      {"signatures_save", R"({"signature":{"id":"sg1","contentHash":"{jpeg}","label":"S","createdAt":"t"}})"},
  };
  for (Step s : saved_media) {
    s.args = test_support::expand_tokens(s.args, t.tokens);
    Answer a;
    if (auto e = call_on(st, services, handle, s.command, s.args, a); !e.empty()) return e;
    if (!a.resolved) return std::string(s.command) + ": " + a.json;
  }
  if (auto r = commands::project_close(st); !r) return r.error().message();
  // Whatever the close left in the log goes into the file, so a copy of the
  // file alone is the whole project.
  Connection c = test_support::peek_connection(file);
  if (auto r = c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return r.error().message;
  return "";
}

// One copy of the template, opened in a state of its own with the busy wait
// given, and with an undo and a redo entry made by the user.
class CaseProject {
 public:
  explicit CaseProject(int busy_wait_ms) : wait_(busy_wait_ms) {
    handle_.dir = dir_.path();
    for (const char* suffix : {"", "-wal"}) {
      const fs::path from = g_template->file().string() + suffix;
      if (fs::exists(from)) fs::copy_file(from, file().string() + suffix);
    }
    tokens_ = g_template->tokens;
  }
  ~CaseProject() { (void)commands::project_close(state_); }
  CaseProject(const CaseProject&) = delete;
  CaseProject& operator=(const CaseProject&) = delete;

  fs::path file() const { return dir_.path() / "p.qw"; }
  state::AppState& state() { return state_; }

  // Opens the copy and makes the user's entries: a cell edit, then a column
  // width, undone. Undo then takes back a cell entry and redo brings back a
  // structural one, the two roads of the replay.
  [[nodiscard]] bool open() {
    auto r = commands::project_open(state_, services_, file().string());
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return false;
    for (auto [name, args] :
         {std::pair{"formula_apply_edit", R"({"sheetId":"1","rowId":"r1","col":1,"raw":"6"})"},
          std::pair{"worksheet_column_set_widths", R"({"updates":[{"columnId":"c2","widthPx":120}]})"},
          std::pair{"formula_undo", R"({"sheetId":"1"})"}}) {
      Answer a = call(name, args);
      EXPECT_TRUE(a.resolved) << name << ": " << a.json;
      if (!a.resolved) return false;
    }
    return true;
  }

  Answer call(std::string_view name, std::string_view args) {
    Answer a;
    const std::string expanded = test_support::expand_tokens(std::string(args), tokens_);
    auto e = call_on(state_, services_, handle_, name, expanded, a);
    EXPECT_EQ(e, "");
    return a;
  }

  Stacks stacks() {
    Stacks out;
    auto r = state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      out.undo.assign(ss.undo.undo_stack().begin(), ss.undo.undo_stack().end());
      out.redo.assign(ss.undo.redo_stack().begin(), ss.undo.redo_stack().end());
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  std::vector<std::string> engine(bool labels_too = true) {
    std::vector<std::string> out;
    auto r = state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      out = engine_view(ss.engine, labels_too);
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

 private:
  db::ScopedProjectWriterBusyTimeout wait_;
  test_support::TempDir dir_;
  std::map<std::string, std::string> tokens_;
  CatchingUpServices services_;
  state::AppState state_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
};

// --------------------------------------------------------------- the tests

class BusyWrite : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    g_template = new Template();
    g_template->failure = build_template(*g_template);
  }
  static void TearDownTestSuite() {
    delete g_template;
    g_template = nullptr;
  }

  void SetUp() override { ASSERT_EQ(g_template->failure, "") << "building the project failed"; }

  // After a call the lock refused: nothing poisoned, the project answers,
  // and file, engine and stacks are as before.
  void expect_untouched(CaseProject& p, const std::vector<std::string>& file_before,
                        const std::vector<std::string>& engine_before, const Stacks& stacks_before) {
    EXPECT_FALSE(p.state().project_locks_poisoned());
    EXPECT_EQ(differences(file_before, file_rows(p.file())), "") << "the file changed";
    EXPECT_EQ(differences(engine_before, p.engine()), "") << "the engine changed";
    const Stacks after = p.stacks();
    EXPECT_TRUE(same_entries(after.undo, stacks_before.undo) && same_entries(after.redo, stacks_before.redo))
        << "before: " << stacks_text(stacks_before) << "\nafter:  " << stacks_text(after);
    for (std::string_view read : {"project_current", "worksheets_list", "layers_list", "field_defs_list"}) {
      Answer a = p.call(read, "{}");
      EXPECT_TRUE(a.resolved) << read << ": " << a.json;
    }
  }

  void expect_refused_busy(const Answer& a) {
    EXPECT_EQ(rejection_field(a, "code"), "DATABASE_BUSY") << a.json;
    EXPECT_NE(rejection_field(a, "message").find(state::kBusyProjectText), std::string::npos) << a.json;
  }
};

// Every command of the table is either a write with an argument set here or
// named as one that writes no project data, so a new command cannot slip
// past the table below.
TEST(BusyWriteCommands, EveryCommandOfTheTableIsClassified) {
  std::set<std::string_view> seen;
  for (const dispatch::CommandEntry& e : dispatch::command_table()) {
    const bool writes = write_fixtures().contains(e.name);
    const bool other = not_project_writes().contains(e.name);
    EXPECT_NE(writes, other) << e.name;
    seen.insert(e.name);
  }
  for (const auto& [name, args] : write_fixtures()) EXPECT_TRUE(seen.contains(name)) << name;
  for (std::string_view name : not_project_writes()) EXPECT_TRUE(seen.contains(name)) << name;
  EXPECT_EQ(write_commands().size(), write_fixtures().size());
}

// The rule the connection runners apply, whatever an operation made of a
// refused statement: a failure after one is DatabaseBusy with the busy text
// alone, and the first failure's text goes to the log; other failures and
// successes pass unchanged.
TEST(BusyRunner, AFailureAfterARefusedStatementIsDatabaseBusy) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "p.qw";
  state::AppState st;
  {
    Connection c = test_support::make_project(file);
    ASSERT_TRUE(c.busy_timeout(0));
    st.set_db(std::move(c));
  }
  WriteLockHolder lock(file);
  // A write in a transaction of its own, whose BEGIN IMMEDIATE the other
  // program's lock refuses.
  const auto refused_insert = [](Connection& c) -> base::sql::Result<std::int64_t> {
    auto tx = base::sql::Transaction::begin(c, base::sql::Behavior::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto n = c.execute("INSERT INTO project (key, value) VALUES ('a', 'b')");
    if (!n) return n;
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return n;
  };
  const std::string busy = "Database busy: " + std::string(state::kBusyProjectText);
  struct Case {
    const char* name;
    std::function<QwResult<int>(Connection&)> op;
    std::string want;    // the failure's display text, or "ok"
    std::string logged;  // the text the log keeps, or none
  };
  const std::vector<Case> cases = {
      {"the database's own error",
       [&](Connection& c) -> QwResult<int> {
         QW_TRY(refused_insert(c));
         return 1;
       },
       busy, "Database error: database is locked"},
      {"another layer's words for it",
       [&](Connection& c) -> QwResult<int> {
         if (!refused_insert(c)) return std::unexpected(QwError::InvalidArgument("parser internal error: x"));
         return 1;
       },
       busy, "Invalid argument: parser internal error: x"},
      {"already busy", [](Connection&) -> QwResult<int> { return std::unexpected(QwError::DatabaseBusy("held")); },
       "Database busy: held"},
      {"no refusal", [](Connection&) -> QwResult<int> { return std::unexpected(QwError::Database("broken")); },
       "Database error: broken"},
      {"a refusal the operation got past",
       [&](Connection& c) -> QwResult<int> {
         (void)refused_insert(c);
         return 1;
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool writer : {true, false}) {
      base::log::ScopedTestSink log;
      auto r = writer ? st.with_db_mut(c.op) : st.with_db(c.op);
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want);
      const auto lines = log.sink().lines();
      const bool kept = std::ranges::any_of(lines, [&](const std::string& l) {
        return !c.logged.empty() && l.starts_with("WARN quarrow_lib::state: ") && l.ends_with(c.logged);
      });
      EXPECT_EQ(kept, !c.logged.empty()) << ::testing::PrintToString(lines);
    }
  }
  lock.release();
  EXPECT_TRUE(st.is_project_open().value_or(false));
}

// The lock held through the whole call: the command is refused busy and
// leaves everything as it was; once the file is free the same call succeeds.
TEST_P(BusyWrite, HeldThroughTheCallRefusesBusyAndChangesNothing) {
  const std::string& name = GetParam();
  const std::string_view args = write_fixtures().at(name);
  CaseProject p(kShortWaitMs);
  ASSERT_TRUE(p.open());
  const auto file_before = file_rows(p.file());
  const auto engine_before = p.engine();
  const Stacks stacks_before = p.stacks();
  EXPECT_EQ(differences(fresh_engine_view(p.file()), engine_before), "");

  Answer held;
  std::vector<std::string> errors;
  {
    base::log::ScopedTestSink log;
    WriteLockHolder lock(p.file());
    held = p.call(name, args);
    for (const std::string& line : log.sink().lines()) {
      if (line.starts_with("ERROR ")) errors.push_back(line);
    }
  }
  expect_refused_busy(held);
  // A passing condition, told once: the answer's own record, in its display
  // form.
  EXPECT_EQ(errors, std::vector<std::string>{"ERROR quarrow_lib::error: command error [DATABASE_BUSY]: Database busy: " +
                                           std::string(state::kBusyProjectText)});
  expect_untouched(p, file_before, engine_before, stacks_before);

  const Answer free = p.call(name, args);
  EXPECT_TRUE(free.resolved) << free.json;
  EXPECT_FALSE(p.state().project_locks_poisoned());
  // Shapes only: a command that relabels a live sheet's columns leaves the
  // engine's labels to the next load (a change that is none of this test's).
  EXPECT_EQ(differences(fresh_engine_view(p.file(), false), p.engine(false)), "")
      << "the engine disagrees with the file";
}

// A call refused busy writes one error record, the answer's own, whatever
// the layers below made of the refusal on the way up (a verb's inner failure
// included), and besides one warning, what the refusal became on its way.
// Between a write's catch-up and its work another program cannot take the
// file's write lock: the desktop holds it from the catch-up to its commit,
// so the call goes through, logs no fault, and leaves the engine the file's.
TEST_P(BusyWrite, ARefusalWritesTheAnswersRecordAlone) {
  const std::string& name = GetParam();
  const std::string_view args = write_fixtures().at(name);
  for (const bool held_through : {true, false}) {
    SCOPED_TRACE(held_through ? "held through the call" : "tried between the catch-up and the work");
    CaseProject p(kShortWaitMs);
    ASSERT_TRUE(p.open());
    const auto file_before = file_rows(p.file());
    const auto engine_before = p.engine();
    const Stacks stacks_before = p.stacks();

    std::optional<WriteLockHolder> lock;
    int gaps = 0;
    int free_in_a_gap = 0;
    if (held_through) {
      lock.emplace(p.file());
    } else {
      p.state().set_write_gap_for_test([&](Connection&) {
        ++gaps;
        if (lock_free_for_another(p.file())) ++free_in_a_gap;
      });
    }
    Answer a;
    std::vector<std::string> errors, warnings;  // the records the log file keeps
    {
      base::log::ScopedTestSink log;
      a = p.call(name, args);
      for (const std::string& line : log.sink().lines()) {
        if (line.starts_with("ERROR ")) errors.push_back(line);
        if (line.starts_with("WARN ")) warnings.push_back(line);
      }
    }
    p.state().set_write_gap_for_test({});
    lock.reset();
    EXPECT_FALSE(p.state().project_locks_poisoned()) << a.json;

    if (!held_through) {
      EXPECT_TRUE(a.resolved) << a.json;
      EXPECT_EQ(free_in_a_gap, 0) << "another program could write between the catch-up and the work";
      EXPECT_EQ(errors, std::vector<std::string>{});
      // No refusal on the way (a command's own warnings are its own).
      EXPECT_TRUE(std::ranges::none_of(warnings, [](const std::string& w) {
        return w.find(state::kBusyProjectText) != std::string::npos;
      })) << ::testing::PrintToString(warnings);
      // Shapes only: a command that relabels a live sheet's columns leaves
      // the engine's labels to the next load.
      EXPECT_EQ(differences(fresh_engine_view(p.file(), false), p.engine(false)), "")
          << "the engine disagrees with the file";
      continue;
    }
    const std::string busy = "Database busy: " + std::string(state::kBusyProjectText);
    EXPECT_EQ(rejection_field(a, "code"), "DATABASE_BUSY") << a.json;
    EXPECT_EQ(rejection_field(a, "message"), busy) << a.json;
    EXPECT_EQ(errors, std::vector<std::string>{"ERROR quarrow_lib::error: command error [DATABASE_BUSY]: " + busy});
    const std::string became = "WARN quarrow_lib::state: " + std::string(state::kBusyProjectText) +
                               ": the refused operation failed with: ";
    EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    for (const std::string& w : warnings) EXPECT_TRUE(w.starts_with(became)) << w;
    expect_untouched(p, file_before, engine_before, stacks_before);
  }
}

// The lock released while the call waits for it: every command waits and
// goes through, those that read before they write included (their write
// lock is taken when their transaction begins, where SQLite waits).
TEST_P(BusyWrite, ReleasedWhileTheCallWaitsItSucceeds) {
  const std::string& name = GetParam();
  const std::string_view args = write_fixtures().at(name);
  CaseProject p(kLongWaitMs);
  ASSERT_TRUE(p.open());

  WriteLockHolder lock(p.file());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.release();
  });
  const Answer a = p.call(name, args);
  releaser.join();
  EXPECT_TRUE(a.resolved) << "did not wait: " << a.json;
  EXPECT_FALSE(p.state().project_locks_poisoned());
  EXPECT_EQ(differences(fresh_engine_view(p.file(), false), p.engine(false)), "")
      << "the engine disagrees with the file";
}

INSTANTIATE_TEST_SUITE_P(EveryWriteCommand, BusyWrite, ::testing::ValuesIn(write_commands()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qw::app::busy_write_test
