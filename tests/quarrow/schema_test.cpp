/*
 * Checks how a project database is laid out, upgraded, seeded and read back, by running the schema
 * and seeding functions on SQLite files in temporary folders. A test builds its own SchemaFile,
 * changes it through a write transaction or raw SQL, and then reads the outcome back over the same
 * connection. The upgrade tests first put an older layout in the file and then run ensure_schema
 * over it, which has to come before the preset and the default fields because it creates their
 * tables. The constraint tests lay a small set of linked rows on a fresh schema and try statements
 * against it, comparing the database's own error text.
 */
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/db/schema.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/record_ops/worksheet_schema.hpp"
#include "quarrow/db/schema_sql.hpp"
#include "quarrow/db/write_tx.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using base::sql::Statement;

using qw::test_support::TempDir;

// A project file in a temporary folder, opened with the project connection
// settings.
class SchemaFile {
 public:
  SchemaFile() : path_((dir_.path() / "project.qw").string()), conn_(test_support::open_connection(path_)) {}
  Connection& conn() { return conn_; }
  const std::string& path() const { return path_; }

  // `body` in a write of its own, as the open and the create run theirs.
  template <class F>
  auto write(F&& body) {
    // The body receives the WriteTx, so functions such as ensure_schema can be passed by name. A
    // failing body comes back as a failed result with its changes undone, which the tests of
    // half-done upgrades and creations rely on.
    return test_support::written(conn_, std::forward<F>(body));
  }
  // Creates a whole project, not just the schema: afterwards the file also holds the project rows,
  // the default preset and the two default field definitions. Tests that need bare tables run
  // ensure_schema through write instead.
  QwResult<void> initialize(std::string_view name) { return test_support::write_new_project(conn_, name); }

  // Throws instead of returning an error, so a broken query ends the test with its SQL in the
  // message and cannot be mistaken for a wrong count.
  std::int64_t scalar(const std::string& sql) {
    auto r = conn_.query_scalar<std::int64_t>(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message);
    return *r;
  }
  // SQL NULL comes back as an empty optional, which compares unequal to any text, the empty string
  // included. Callers that dereference the result must know that the value is not NULL.
  std::optional<std::string> text(const std::string& sql) {
    auto r = conn_.query_scalar<std::optional<std::string>>(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message);
    return *r;
  }
  // Takes several statements separated by semicolons and runs them outside write, so it suits
  // setup that must succeed. Use failure for SQL that is expected to be refused.
  void exec(const std::string& sql) {
    auto r = conn_.execute_batch(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message);
  }
  // The error text of a statement that must fail, or "" when it succeeded.
  std::string failure(const std::string& sql) {
    // The SQL may be a batch whose first statement only prepares the conflict, as when a duplicate
    // needs its original. The message does not say which statement failed, so callers compare its
    // text with the constraint they mean.
    auto r = conn_.execute_batch(sql);
    return r ? std::string() : r.error().message;
  }
  // Every schema object as (type, name, sql), in a stable order.
  std::vector<std::tuple<std::string, std::string, std::string>> master() {
    // SQLite stores NULL as the sql of the indexes it makes itself for UNIQUE and PRIMARY KEY,
    // hence the COALESCE. Sorting by type and name lets two readings be compared with == to show
    // that nothing in the schema changed, down to the text of each definition.
    auto rows = conn_.query_all<std::tuple<std::string, std::string, std::string>>(
        "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name",
        [](const Statement& s) -> base::sql::Result<std::tuple<std::string, std::string, std::string>> {
          return std::tuple{std::string(s.text_at(0)), std::string(s.text_at(1)), std::string(s.text_at(2))};
        });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }
  std::set<std::string> names(const std::string& type) {
    std::set<std::string> out;
    for (auto& [t, n, s] : master()) {
      // SQLite reserves the sqlite_ prefix for its own objects, such as automatic indexes. They
      // are left out so that the result can be compared with a list of the names the schema itself
      // declares.
      if (t == type && !n.starts_with("sqlite_")) out.insert(n);
    }
    return out;
  }

 private:
  // Members are constructed in this order and destroyed in reverse. The path is built from the
  // folder and the connection from the path, and on the way out the connection closes before the
  // folder goes, which matters on systems that refuse to delete an open file. Do not reorder them.
  TempDir dir_;
  std::string path_;
  Connection conn_;
};

// The complete set of tables, compared for equality, so a table that is missing and one that is
// not listed both fail. An upgraded file is held to the same set as a fresh one.
const std::set<std::string> kTables = {
    "project",           "sources",
    "documents",         "versions",
    "file_paths",        "page_dimensions",
    "ignored_paths",     "hidden_folders",
    "markups",           "layers",
    "worksheets",        "worksheet_columns",
    "worksheet_rows",    "worksheet_cells",
    "markup_detail",     "column_presets",
    "page_scales",       "property_schemas",
    "media_blobs",       "saved_stamps",
    "saved_signatures",  "field_definitions",
    "mcp_changeset_log", "mcp_external_change_seq",
    "mcp_print_log",     "mcp_connection_log",
    "app_endpoint",      "id_marks",
};
// The complete set of indexes, again compared for equality. Files that start from old worksheet
// tables must end with these too, so an index may only cover columns that an old table already has
// or that the upgrade adds first.
const std::set<std::string> kIndexes = {
    "idx_ignored_paths_source",
    "idx_hidden_folders_source",
    "idx_versions_document",
    "idx_markups_version",
    "idx_cells_by_col_row",
    "idx_cells_by_row",
    "idx_wc_worksheet",
    "idx_wr_worksheet",
    "idx_wr_worksheet_source",
    "idx_wr_markup_id",
    "idx_wr_session_id",
    "idx_worksheets_name_canon",
    "idx_worksheets_live_content_hash",
    "idx_worksheets_name_not_custom",
    "idx_cells_unbound",
    "idx_cells_untreed",
    "idx_cells_unlabelled",
};

// Starts from an empty file, so whatever is found afterwards was made by this single run of
// ensure_schema.
TEST(EnsureSchema, FreshFileGetsTheWholeLayoutAndTheCounterRow) {
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  // The size is pinned beside the set: adding a table to both the schema and kTables still fails
  // here until the number is changed as well. The index count below works the same way.
  EXPECT_EQ(p.names("table").size(), 28u);
  EXPECT_EQ(p.names("table"), kTables);
  EXPECT_EQ(p.names("index").size(), 17u);
  EXPECT_EQ(p.names("index"), kIndexes);
  // The first trigger keeps a custom sheet from taking a name already in use by a live sheet; the
  // two others belong to the id marks, which the test of an old file drops and expects to work
  // again.
  EXPECT_EQ(p.names("trigger"), (std::set<std::string>{"trg_worksheets_custom_name_global_unique",
                                                       "trg_worksheets_id_mark", "trg_worksheet_columns_id_mark"}));
  // Exactly one counter row, with id 0 and starting at 0. The three checks together rule out a
  // missing row, a second row and a row under another id.
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM mcp_external_change_seq"), 1);
  EXPECT_EQ(p.scalar("SELECT id FROM mcp_external_change_seq"), 0);
  EXPECT_EQ(p.scalar("SELECT seq FROM mcp_external_change_seq"), 0);
  // ensure_schema seeds nothing else.
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM project"), 0);
  // The default preset comes from upsert_default_column_preset, which the open and the creation
  // call separately after the schema is in place.
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM column_presets"), 0);
}

// The schema is ensured again on files that already have it, so a repeat must be harmless both to
// the definitions and to the counter.
TEST(EnsureSchema, SecondRunChangesNothingAndKeepsTheCounter) {
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  auto before = p.master();
  ASSERT_TRUE(p.write(ensure_schema));
  EXPECT_EQ(p.master(), before);

  // The counter is moved off its starting value first. At 0, a run that reset the row or replaced
  // it would look the same as one that left it alone; at 17 the difference shows.
  p.exec("UPDATE mcp_external_change_seq SET seq = 17 WHERE id = 0");
  ASSERT_TRUE(p.write(ensure_schema));
  EXPECT_EQ(p.scalar("SELECT seq FROM mcp_external_change_seq WHERE id = 0"), 17);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM mcp_external_change_seq"), 1);
  EXPECT_EQ(p.master(), before);
}

// Each case builds one table in its old layout with one row in it. The other tables do not exist
// yet, so the run has to replace the old table and create the rest in the same pass.
TEST(EnsureSchema, LegacyTablesAreDroppedWithAWarningAndRecreated) {
  struct Case {
    const char* table;
    const char* column;  // the column whose absence marks the old layout
    const char* legacy_create;
    const char* legacy_row;
    const char* warning;
  } cases[] = {
      {"field_definitions", "id", "CREATE TABLE field_definitions (key TEXT PRIMARY KEY, label TEXT)",
       "INSERT INTO field_definitions VALUES ('discipline', 'Discipline')",
       "WARN quarrow_lib::db::schema: dropping legacy table field_definitions (no id column) with its rows; it is "
       "recreated empty"},
      {"property_schemas", "label", "CREATE TABLE property_schemas (id TEXT PRIMARY KEY, name TEXT)",
       "INSERT INTO property_schemas VALUES ('p1', 'Phase')",
       "WARN quarrow_lib::db::schema: dropping legacy table property_schemas (no label column) with its rows; it is "
       "recreated empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    SchemaFile p;
    p.exec(c.legacy_create);
    p.exec(c.legacy_row);
    // Opened after the setup, so it holds only what ensure_schema logs. The comparison with a
    // one-element vector then asks for exactly this warning and no other line.
    base::log::ScopedTestSink sink;
    ASSERT_TRUE(p.write(ensure_schema));
    EXPECT_EQ(sink.lines(), std::vector<std::string>{c.warning});
    EXPECT_EQ(p.scalar(std::string("SELECT COUNT(*) FROM ") + c.table), 0);
    EXPECT_EQ(p.scalar(std::string("SELECT COUNT(*) FROM pragma_table_info('") + c.table + "') WHERE name='" + c.column + "'"), 1);
    EXPECT_EQ(p.names("table"), kTables);
  }
}

// Dropping the old table loses its rows, but it also leaves the new one empty, and an empty table
// is what seed_default_field_definitions fills. The old discipline field is therefore replaced by
// the two defaults and does not stand beside them.
TEST(EnsureSchema, LegacyFieldDefinitionsAreReseededAtOpen) {
  SchemaFile p;
  p.exec("CREATE TABLE field_definitions (key TEXT PRIMARY KEY, label TEXT);"
         "INSERT INTO field_definitions VALUES ('discipline', 'Discipline');");
  base::log::ScopedTestSink sink;
  // The open's upkeep: schema, preset, default fields, in one write.
  ASSERT_TRUE(p.write([](WriteTx& tx) -> QwResult<void> {
    // The order matters: the preset and the fields are written to tables that this step creates.
    // QW_TRY leaves the body at the first error, so a failed schema is not seeded.
    QW_TRY(ensure_schema(tx));
    QW_TRY(upsert_default_column_preset(tx));
    return seed_default_field_definitions(tx);
  }));
  // Each field reads as key:position:scope:type, so date:0:version:date is the key date at
  // position 0 with scope version and type date. The inner SELECT sorts by position because
  // group_concat gives no order of its own.
  EXPECT_EQ(p.text("SELECT group_concat(key || ':' || position || ':' || scope || ':' || type, ',') "
                   "FROM (SELECT * FROM field_definitions ORDER BY position)"),
            "date:0:version:date,version:1:version:text");
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_NE(sink.lines()[0].find("field_definitions"), std::string::npos);
}

// The counterpart of the legacy cases: both tables that can be dropped already have the column
// looked for, so they must keep their rows. The two field definitions come from the creation and
// the one property schema from the insert.
TEST(EnsureSchema, CurrentTablesAreKeptWithoutWarning) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("P"));
  p.exec("INSERT INTO property_schemas (id, label, type) VALUES ('s1', 'Phase', 'text')");
  base::log::ScopedTestSink sink;
  ASSERT_TRUE(p.write(ensure_schema));
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM field_definitions"), 2);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM property_schemas"), 1);
}

TEST(EnsureSchema, OldWorksheetTablesGainSizingColumns) {
  SchemaFile p;
  // These tables lack width_px, wrap_mode and height_px but have the columns that the indexes
  // cover, session_id among them. Without those, the run would fail instead of upgrading. The rows
  // are inserted beforehand to show what existing data gets in the new columns.
  p.exec(R"(
    CREATE TABLE worksheets (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, content_hash TEXT,
                             is_lookup_table INTEGER NOT NULL DEFAULT 0, tree_order INTEGER,
                             created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
                             generation INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE worksheet_columns (id TEXT PRIMARY KEY, worksheet_id TEXT NOT NULL, label TEXT,
                                    source TEXT NOT NULL DEFAULT '{"kind":"user"}', default_formula TEXT,
                                    is_key INTEGER NOT NULL DEFAULT 0, format TEXT, decimals INTEGER,
                                    position INTEGER NOT NULL);
    CREATE TABLE worksheet_rows (id TEXT PRIMARY KEY, worksheet_id TEXT NOT NULL, markup_id TEXT,
                                 session_id TEXT, link_mode TEXT, source TEXT NOT NULL DEFAULT 'user',
                                 position INTEGER NOT NULL, cell_format TEXT);
    INSERT INTO worksheets VALUES ('w1', 'Sheet', 'custom', NULL, 0, NULL, 't', 't', 0);
    INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES ('1', 'w1', 'A', 0);
    INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('r1', 'w1', 0);
  )");
  ASSERT_TRUE(p.write(ensure_schema));
  // typeof gives the text null for a NULL value, which keeps the joined string from becoming NULL
  // itself. An existing column thus ends with no width of its own and with the default wrap mode
  // nowrap.
  EXPECT_EQ(p.text("SELECT typeof(width_px) || ',' || wrap_mode FROM worksheet_columns WHERE id = '1'"), "null,nowrap");
  EXPECT_EQ(p.text("SELECT typeof(height_px) FROM worksheet_rows WHERE id = 'r1'"), "null");
  // The added wrap_mode has no CHECK; only a freshly created table carries it.
  EXPECT_EQ(p.failure("UPDATE worksheet_columns SET wrap_mode = 'diagonal' WHERE id = '1'"), "");
  EXPECT_EQ(p.names("index"), kIndexes);
}

// A file from before the id mark: the open derives it from the largest ids
// present, so a delete after the open does not free the deleted id, and a
// later open does not lower the mark to what is left.
TEST(EnsureSchema, AnOldFileGainsTheIdMarkOfItsLargestIds) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("P"));
  // The triggers and the table go before the inserts, so that nothing records the new ids and the
  // marks can only come from what the tables hold at the next open. The column id x is there
  // because ids need not be numbers: it must not disturb the largest numeric one, 6.
  p.exec(
      "DROP TRIGGER trg_worksheets_id_mark; DROP TRIGGER trg_worksheet_columns_id_mark; DROP TABLE id_marks;"
      "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('3', 'S', 'custom', 't', 't');"
      "INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES ('1', '3', 'A', 0), "
      "('x', '3', 'B', 1), ('6', '3', 'C', 2);");
  ASSERT_TRUE(p.write(ensure_schema));
  EXPECT_EQ(p.text("SELECT group_concat(tbl || '=' || high, ',') FROM (SELECT * FROM id_marks ORDER BY tbl)"),
            "worksheet_columns=6,worksheets=3");
  // The sheet's columns go with it by cascade, so afterwards neither id 3 nor id 6 is present in
  // any table. The marks alone still know them.
  p.exec("DELETE FROM worksheets WHERE id = '3'");
  ASSERT_TRUE(p.write(ensure_schema));
  // The next ids follow the marks: 3 + 1 = 4 for sheets and 6 + 1 = 7 for columns. Had the second
  // open derived the marks again from the remaining rows, ids of deleted records would be handed
  // out anew.
  EXPECT_EQ(cascade::record_ops::next_sheet_id(p.conn()).value(), 4u);
  EXPECT_EQ(cascade::record_ops::next_column_id(p.conn()).value(), 7u);
}

// The table lacks session_id, which one of the indexes needs. By the time that index fails,
// height_px has already been added, and this is the step whose fate the two cases compare.
TEST(EnsureSchema, FailsWhenAnOldTableLacksAnIndexedColumn) {
  // It takes back none of its own steps: a write that commits what was left
  // standing keeps the columns added before the failure, and a write of its
  // own, as the open's, leaves the file as it was.
  struct Case {
    const char* write;
    bool commits_failed;
    std::int64_t added;
  } cases[] = {{"committed even when failed", true, 1}, {"of its own", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    SchemaFile p;
    // Only the sizing columns are ever added; an index over another missing column fails the batch.
    p.exec(
        "CREATE TABLE worksheet_rows (id TEXT PRIMARY KEY, worksheet_id TEXT NOT NULL, markup_id TEXT, "
        "link_mode TEXT, source TEXT NOT NULL DEFAULT 'user', position INTEGER NOT NULL)");
    // Both ways run the same function and get the same error. They differ in what happens after
    // it: the first commits the added height_px, giving a count of 1, and the second rolls it
    // back, giving 0.
    auto r = c.commits_failed ? test_support::written_even_if_failed(p.conn(), ensure_schema) : p.write(ensure_schema);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::Database("no such column: session_id"));
    EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM pragma_table_info('worksheet_rows') WHERE name = 'height_px'"), c.added);
  }
}

// Only tables recognised as an old layout of a current one are dropped. A table or index whose
// name the schema does not use stays, so the count of both names must still be 2.
TEST(EnsureSchema, LegacyLeftoversAreLeftAlone) {
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  p.exec("CREATE TABLE alignment_cache (k TEXT);"
         "CREATE INDEX idx_cells_by_col ON worksheet_cells(worksheet_id, col_id);");
  ASSERT_TRUE(p.write(ensure_schema));
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('alignment_cache', 'idx_cells_by_col')"), 2);
}

// The stored text is compared as text, so the key order inside the objects, the spacing and the
// column order are all part of what is pinned here.
TEST(DefaultPreset, ColumnsAreCompactSortedJson) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("P"));
  EXPECT_EQ(p.text("SELECT name FROM column_presets WHERE id = 'default'"), "Default");
  // Thirteen columns at positions 0 to 12; the end of the text checked below carries position 12.
  EXPECT_EQ(p.scalar("SELECT json_array_length(columns) FROM column_presets WHERE id = 'default'"), 13);
  const std::string json = *p.text("SELECT columns FROM column_presets WHERE id = 'default'");
  EXPECT_EQ(json, default_column_preset_json());
  EXPECT_TRUE(json.starts_with(
      R"([{"label":"Type","position":0,"source":{"kind":"engine","var":"Type"}},)"
      R"({"label":"Page","position":1,"source":{"kind":"engine","var":"Page"}},)"
      R"({"format":"normal","label":"Quantity","position":2,"source":{"kind":"engine","var":"Quantity"}},)"));
  EXPECT_TRUE(json.ends_with(
      R"({"format":"normal","label":"WallVolume","position":12,"source":{"kind":"engine","var":"WallVolume"}}])"));
  // No space occurs anywhere, neither between tokens nor within a label. A label with a space in
  // it would fail here even though the JSON were still compact.
  EXPECT_EQ(json.find(' '), std::string::npos);
  // Only the columns without a measure lack a format.
  EXPECT_EQ(p.text("SELECT group_concat(json_extract(j.value, '$.label'), ',') "
                   "FROM column_presets AS c, json_each(c.columns) AS j "
                   "WHERE c.id = 'default' AND json_extract(j.value, '$.format') IS NULL"),
            "Type,Page,Unit");
}

// The default preset belongs to the program: running the upsert puts its name and columns back
// whatever the user made of them. Only the creation time is kept from the existing row.
TEST(DefaultPreset, UserEditsAreRestoredAndCreationTimeKept) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("P"));
  // The creation time is set to a date long past, so a row that was deleted and inserted again,
  // with the time of the run, could not pass for one that was updated in place.
  p.exec("UPDATE column_presets SET name = 'Mine', columns = '[]', created_at = '2001-02-03 04:05:06' "
         "WHERE id = 'default'");
  ASSERT_TRUE(p.write(upsert_default_column_preset));
  EXPECT_EQ(p.text("SELECT name FROM column_presets WHERE id = 'default'"), "Default");
  EXPECT_EQ(p.text("SELECT columns FROM column_presets WHERE id = 'default'"), default_column_preset_json());
  EXPECT_EQ(p.text("SELECT created_at FROM column_presets WHERE id = 'default'"), "2001-02-03 04:05:06");
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM column_presets"), 1);
}

TEST(InitializeProject, SeedsProjectRows) {
  SchemaFile p;
  // The quotes in the name must reach the table unchanged, which would show any escaping or
  // quoting added on the way.
  ASSERT_TRUE(p.initialize("Tower \"B\""));
  EXPECT_EQ(p.text("SELECT value FROM project WHERE key = 'name'"), "Tower \"B\"");
  EXPECT_EQ(p.text("SELECT value FROM project WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(p.text("SELECT value FROM project WHERE key = 'unit_system'"), "metric");
  // The time of creation cannot be known in advance, so only its shape is matched: date, one space
  // and time to the second, with no zone or fraction.
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM project WHERE key = 'created_at' "
                     "AND value GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            1);
  // The four rows are the keys checked above: name, schema_version, unit_system and created_at. A
  // new key added to the creation has to be counted here.
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM project"), 4);
  EXPECT_EQ(p.scalar("SELECT seq FROM mcp_external_change_seq WHERE id = 0"), 0);
  EXPECT_EQ(read_unit_system(p.conn()), UnitSystem::Metric);
}

TEST(InitializeProject, AFailureAtAnyStatementLeavesNoProjectBehind) {
  // Fail statement k of the creation for every k: the file must hold nothing
  // of a project afterwards, so that opening it later creates a whole one;
  // also in a write that commits whatever its operation left standing.
  for (bool commits_failed : {false, true}) {
    SCOPED_TRACE(commits_failed ? "committed even when failed" : "a write of its own");
    bool completed = false;
    // The number of statements is not written down here; the loop goes on until k lies beyond the
    // last one. The limit of 200 only ends the loop if that point is never reached, and the check
    // of completed after it then fails.
    for (std::uint64_t k = 1; !completed && k < 200; ++k) {
      SCOPED_TRACE(k);
      // Each k gets a fresh file, because the creation must start from an empty one for statement
      // k to be the same statement counted from the start.
      SchemaFile p;
      p.conn().inject_fault_at(k);
      auto initialize = [](WriteTx& tx) { return initialize_project(tx, "P"); };
      auto r = commits_failed ? test_support::written_even_if_failed(p.conn(), initialize) : p.write(initialize);
      if (p.conn().fault_pending()) {  // fewer than k statements: the creation ran through
        ASSERT_TRUE(r) << r.error().debug();
        // Guards the test itself: if the creation ran through with a very small k, hardly any
        // failure would have been tried.
        EXPECT_GT(k, 10u);
        completed = true;
        continue;
      }
      ASSERT_FALSE(r);
      // A transaction left open would hide the leftovers or hold a lock on the file, so it has to
      // be closed before the contents are judged.
      EXPECT_FALSE(p.conn().in_transaction());
      // Not even a table may remain. When the surrounding write commits despite the error, this
      // holds only if initialize_project takes back its own steps, which ensure_schema by itself
      // does not do.
      EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM sqlite_master"), 0);
    }
    EXPECT_TRUE(completed);
  }
}

// The refusal comes from the unique key of the project table, as the second creation inserts a key
// that is already there. The first name and the two field definitions show that nothing of the
// second attempt was kept or doubled.
TEST(InitializeProject, RefusesAFileThatHoldsAProject) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("First"));
  auto r = p.initialize("Second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("UNIQUE constraint failed: project.key"));
  EXPECT_EQ(p.text("SELECT value FROM project WHERE key = 'name'"), "First");
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM field_definitions"), 2);
}

// A user may have deleted or replaced the default fields. An empty table gets both defaults again,
// while a single field of the user's own is enough to keep them out, so the second count stays at
// 1.
TEST(SeedDefaultFields, OnlyAnEmptyTableIsSeeded) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("P"));
  p.exec("DELETE FROM field_definitions");
  ASSERT_TRUE(p.write(seed_default_field_definitions));
  EXPECT_EQ(p.text("SELECT group_concat(key, ',') FROM (SELECT key FROM field_definitions ORDER BY position)"),
            "date,version");

  p.exec("DELETE FROM field_definitions;"
         "INSERT INTO field_definitions (id, key, label, type, scope) VALUES ('x', 'discipline', 'D', 'text', "
         "'document');");
  ASSERT_TRUE(p.write(seed_default_field_definitions));
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM field_definitions"), 1);
}

TEST(ReadProjectMeta, ReadsNameAndCreationTimeAndCopiesThePath) {
  SchemaFile p;
  ASSERT_TRUE(p.initialize("Site"));
  // The path given is deliberately not where the file lies: it has to come back as passed, not be
  // taken from the connection.
  auto meta = read_project_meta(p.conn(), "C:/somewhere/else.qw");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "Site");
  EXPECT_EQ(meta->file_path, "C:/somewhere/else.qw");
  EXPECT_EQ(meta->created_at, *p.text("SELECT value FROM project WHERE key = 'created_at'"));

  // A row whose value is NULL and a row that is absent are both database errors, but with
  // different details. This half checks the NULL case by ruling out the text for an absent row.
  p.exec("UPDATE project SET value = NULL WHERE key = 'created_at'");
  auto null_value = read_project_meta(p.conn(), "x");
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error().kind(), ErrorKind::Database);
  EXPECT_NE(null_value.error().detail(), "Query returned no rows");

  // The creation time is still NULL at this point, so two things are wrong at once. The error
  // expected is the one for the missing name.
  p.exec("DELETE FROM project WHERE key = 'name'");
  auto missing = read_project_meta(p.conn(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), QwError::Database("Query returned no rows"));
}

// Reading the unit system cannot fail: a NULL, an unknown text, an absent row and even an absent
// table all give metric. The comparison is case-sensitive, so Imperial with a capital is metric
// too.
TEST(ReadUnitSystem, OnlyTheExactTextImperialIsImperial) {
  struct Case {
    const char* setup;
    UnitSystem expected;
  } cases[] = {
      {"UPDATE project SET value = 'imperial' WHERE key = 'unit_system'", UnitSystem::Imperial},
      {"UPDATE project SET value = 'metric' WHERE key = 'unit_system'", UnitSystem::Metric},
      {"UPDATE project SET value = 'Imperial' WHERE key = 'unit_system'", UnitSystem::Metric},
      {"UPDATE project SET value = '' WHERE key = 'unit_system'", UnitSystem::Metric},
      {"UPDATE project SET value = NULL WHERE key = 'unit_system'", UnitSystem::Metric},
      {"DELETE FROM project WHERE key = 'unit_system'", UnitSystem::Metric},
      {"DROP TABLE project", UnitSystem::Metric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // A file for each case, since the cases change or remove what the next one would need, up to
    // dropping the whole table.
    SchemaFile p;
    ASSERT_TRUE(p.initialize("P"));
    p.exec(c.setup);
    EXPECT_EQ(read_unit_system(p.conn()), c.expected);
  }
}

// Rows the constraint cases build on.
constexpr const char* kFixtureRows = R"(
  INSERT INTO sources (id, kind, path, added_at) VALUES ('s1', 'folder', '/plans', 't');
  INSERT INTO documents (id) VALUES ('d1');
  INSERT INTO versions (content_hash, document_id, created_at) VALUES ('h1', 'd1', 't');
  INSERT INTO versions (content_hash, document_id, created_at) VALUES ('h2', 'd1', 't');
  INSERT INTO file_paths (content_hash) VALUES ('h1');
  INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at)
    VALUES ('live1', 'A-101', 'live', 'h1', 't', 't');
  INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('c1', 'Costs', 'custom', 't', 't');
  INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('1', 'c1', 0);
  INSERT INTO media_blobs (content_hash, mime_type, bytes, width, height, created_at)
    VALUES ('m1', 'image/png', x'00', 1, 1, 't');
  INSERT INTO saved_stamps (id, content_hash, label, created_at) VALUES ('st1', 'm1', 'Approved', 't');
)";

// SQLite appends the failing constraint to this message, so the cases compare only the start of
// the text.
const std::string kCheckFailed = "CHECK constraint failed";
const std::string kForeignKey = "FOREIGN KEY constraint failed";

// The cases are chosen so that one rule alone can refuse them. Content h2, for example, has no
// file paths in the fixture rows, so deleting it fails only because of the page size inserted just
// before, whereas h1 would already be held by its file path.
TEST(SchemaConstraints, RefuseWhatTheyMust) {
  struct Case {
    const char* what;
    const char* sql;
    std::string error;  // the start of the database's message
  } cases[] = {
      {"duplicate source path", "INSERT INTO sources (id, kind, path, added_at) VALUES ('s2', 'file', '/plans', 't')",
       "UNIQUE constraint failed: sources.path"},
      {"source kind", "INSERT INTO sources (id, kind, path, added_at) VALUES ('s2', 'link', '/x', 't')", kCheckFailed},
      {"watch state", "UPDATE sources SET watch_state = 'sleeping'", kCheckFailed},
      {"file status", "UPDATE file_paths SET status = 'gone'", kCheckFailed},
      {"ignore kind", "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s1', 'a', 'x', 1)",
       kCheckFailed},
      {"duplicate ignore",
       "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s1', 'a', 'file', 1);"
       "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s1', 'a', 'folder', 2)",
       "UNIQUE constraint failed: ignored_paths.source_id, ignored_paths.relative_path"},
      {"duplicate hidden folder",
       "INSERT INTO hidden_folders (source_id, relative_path, created_at) VALUES ('s1', 'a', 1);"
       "INSERT INTO hidden_folders (source_id, relative_path, created_at) VALUES ('s1', 'a', 2)",
       "UNIQUE constraint failed: hidden_folders.source_id, hidden_folders.relative_path"},
      {"ignore of unknown source",
       "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('nope', 'a', 'file', 1)",
       kForeignKey},
      {"version with file paths deleted", "DELETE FROM versions WHERE content_hash = 'h1'", kForeignKey},
      {"version with page sizes deleted",
       "INSERT INTO page_dimensions VALUES ('h2', 0, 612, 792); DELETE FROM versions WHERE content_hash = 'h2'",
       kForeignKey},
      {"version of unknown document", "INSERT INTO versions (content_hash, document_id, created_at) VALUES ('h9', 'd9', 't')",
       kForeignKey},
      {"live sheet without hash",
       "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'X', 'live', 't', 't')",
       kCheckFailed},
      {"sheet kind", "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'X', 'lookup', 't', 't')",
       kCheckFailed},
      {"second live sheet of a hash",
       "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
       "VALUES ('w', 'Other', 'live', 'h1', 't', 't')",
       "UNIQUE constraint failed: worksheets.content_hash"},
      {"custom sheet named like a custom sheet",
       "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'COSTS', 'custom', 't', 't')",
       "UNIQUE constraint failed: index 'idx_worksheets_name_canon'"},
      {"custom sheet named like a live sheet",
       "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'a-101', 'custom', 't', 't')",
       "UNIQUE constraint failed: trg_worksheets_custom_name_global_unique"},
      {"wrap mode", "INSERT INTO worksheet_columns (id, worksheet_id, position, wrap_mode) VALUES ('2', 'c1', 1, 'clip')",
       kCheckFailed},
      {"column of unknown sheet", "INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('2', 'zz', 1)",
       kForeignKey},
      {"row source", "INSERT INTO worksheet_rows (id, worksheet_id, position, source) VALUES ('r', 'c1', 0, 'csv')",
       kCheckFailed},
      {"markup on unknown content",
       "INSERT INTO markups (id, content_hash, page, type, created_at, updated_at) VALUES ('k', 'h9', 0, 'line', 't', 't')",
       kForeignKey},
      {"property schema type", "INSERT INTO property_schemas (id, label, type) VALUES ('p', 'P', 'bool')", kCheckFailed},
      {"field type", "INSERT INTO field_definitions (id, key, label, type, scope) VALUES ('f', 'k', 'L', 'bool', 'version')",
       kCheckFailed},
      {"field scope", "INSERT INTO field_definitions (id, key, label, type, scope) VALUES ('f', 'k', 'L', 'text', 'page')",
       kCheckFailed},
      {"duplicate field key",
       "INSERT INTO field_definitions (id, key, label, type, scope) VALUES ('f', 'k', 'L', 'text', 'version');"
       "INSERT INTO field_definitions (id, key, label, type, scope) VALUES ('g', 'k', 'M', 'text', 'document')",
       "UNIQUE constraint failed: field_definitions.key"},
      {"second counter row", "INSERT INTO mcp_external_change_seq (id, seq) VALUES (1, 0)", kCheckFailed},
      {"second endpoint row",
       "INSERT INTO app_endpoint (id, port, pid, token) VALUES (0, 1, 1, 't');"
       "INSERT INTO app_endpoint (id, port, pid, token) VALUES (1, 1, 1, 't')",
       kCheckFailed},
      {"connection event kind", "INSERT INTO mcp_connection_log (kind, created_at) VALUES ('restart', 't')", kCheckFailed},
      {"referenced media deleted", "DELETE FROM media_blobs WHERE content_hash = 'm1'", kForeignKey},
      {"stamp of unknown media",
       "INSERT INTO saved_signatures (id, content_hash, label, created_at) VALUES ('sg', 'm9', 'Me', 't')", kForeignKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaFile p;
    ASSERT_TRUE(p.write(ensure_schema));
    // The fixture rows are needed even by the UPDATE cases: an UPDATE that matches no row checks
    // no constraint and would succeed.
    p.exec(kFixtureRows);
    std::string error = p.failure(c.sql);
    // A statement that was accepted gives an empty text, which does not start with the expected
    // one, so a missing constraint fails here as well as a wrong one.
    EXPECT_TRUE(error.starts_with(c.error)) << "error: '" << error << "'";
  }
}

// The case list above compares only the start of the trigger's message; here the whole text must
// equal the constant that other code can match against. The error must also count as a constraint
// failure although it is raised by a trigger and not by a declared constraint.
TEST(SchemaConstraints, TriggerTextIsExact) {
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  p.exec(kFixtureRows);
  auto r = p.conn().execute(
      "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'A-101', 'custom', 't', 't')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, cascade::record_ops::kCustomNameTriggerMessage);
  EXPECT_TRUE(r.error().is_constraint());
}

// The limits of the rules above: statements close to a refused one that must still go through.
// Each runs on its own file because several of them insert the same id w.
TEST(SchemaConstraints, AcceptWhatTheyMust) {
  const char* cases[] = {
      // Live sheets may share a name; a live sheet may share a custom sheet's name.
      "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
      "VALUES ('w', 'A-101', 'live', 'h2', 't', 't')",
      "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
      "VALUES ('w', 'costs', 'live', 'h2', 't', 't')",
      // Custom sheets with different names.
      "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'Costs 2', 'custom', 't', 't')",
      // An unknown markup kind is stored.
      "INSERT INTO markups (id, content_hash, page, type, created_at, updated_at) "
      "VALUES ('k', 'h1', 0, 'hologram', 't', 't')",
      // The same path may be both ignored and hidden.
      "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s1', 'a', 'folder', 1);"
      "INSERT INTO hidden_folders (source_id, relative_path, created_at) VALUES ('s1', 'a', 1)",
      // A first size report wins.
      "INSERT INTO page_dimensions VALUES ('h1', 0, 612, 792);"
      "INSERT INTO page_dimensions VALUES ('h1', 0, 1, 1) ON CONFLICT(content_hash, page) DO NOTHING",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    SchemaFile p;
    ASSERT_TRUE(p.write(ensure_schema));
    p.exec(kFixtureRows);
    EXPECT_EQ(p.failure(sql), "");
  }
}

// An engine.markup row must be linked and have exactly one of a markup and a session. A user row
// is either linked to a markup without a session, or has no link mode, markup or session at all.
// The remaining combinations listed are refused.
TEST(SchemaConstraints, RowProvenanceRules) {
  struct Case {
    const char* source;
    const char* link_mode;  // nullptr: NULL
    const char* markup_id;
    const char* session_id;
    bool accepted;
  } cases[] = {
      {"engine.markup", "linked", "m", nullptr, true},
      {"engine.markup", "linked", nullptr, "s", true},
      {"engine.markup", "linked", "m", "s", false},
      {"engine.markup", "linked", nullptr, nullptr, false},
      {"engine.markup", nullptr, "m", nullptr, false},
      {"engine.markup", nullptr, nullptr, "s", false},
      {"engine.markup", "free", "m", nullptr, false},
      {"user", "linked", "m", nullptr, true},
      {"user", nullptr, nullptr, nullptr, true},
      {"user", "linked", nullptr, nullptr, false},
      {"user", "linked", nullptr, "s", false},
      {"user", nullptr, "m", nullptr, false},
      {"user", nullptr, "m", "s", false},
      {"user", "other", nullptr, nullptr, false},
      {"user", "linked", "m", "s", false},
      {"user", nullptr, nullptr, "s", false},
  };
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  p.exec(kFixtureRows);
  // All cases share one file, so each row gets an id of its own, r0, r1 and so on. A repeated id
  // would be refused for that reason and hide the outcome of the rule under test.
  int n = 0;
  for (const Case& c : cases) {
    // A null pointer must be bound as SQL NULL, not as empty text, because the rules depend on
    // whether a value is present.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    SCOPED_TRACE(::testing::Message() << c.source << " " << (c.link_mode ? c.link_mode : "NULL") << " "
                                      << (c.markup_id ? "markup" : "-") << " " << (c.session_id ? "session" : "-"));
    auto r = p.conn().execute(
        "INSERT INTO worksheet_rows (id, worksheet_id, source, link_mode, markup_id, session_id, position) "
        "VALUES (?1, 'c1', ?2, ?3, ?4, ?5, 0)",
        "r" + std::to_string(n++), c.source, opt(c.link_mode), opt(c.markup_id), opt(c.session_id));
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      // A refusal counts only if it comes from a CHECK; a foreign key or a NOT NULL failure would
      // mean that the case never reached the rule.
      EXPECT_TRUE(r.error().message.starts_with(kCheckFailed)) << r.error().message;
    }
  }
}

TEST(SchemaConstraints, DeletesCascadeWhereTheyShould) {
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  p.exec(kFixtureRows);
  // The sheet live1 gets two columns, one row with a detail record, and a cell in each column.
  // With two cells in the same row, the deletion of a column can be told apart from the deletion
  // of the row.
  p.exec(R"(
    INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s1', 'a', 'file', 1);
    INSERT INTO hidden_folders (source_id, relative_path, created_at) VALUES ('s1', 'b', 1);
    INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('10', 'live1', 0);
    INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('11', 'live1', 1);
    INSERT INTO worksheet_rows (id, worksheet_id, source, link_mode, markup_id, position)
      VALUES ('r1', 'live1', 'engine.markup', 'linked', 'm1', 0);
    INSERT INTO markup_detail VALUES ('r1', 0, 'line', '{}', 't', 't');
    INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('live1', 'r1', '10', '1');
    INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('live1', 'r1', '11', '2');
  )");
  // The version and document rows do not refer to the source, so only the ignored path and the
  // hidden folder hang on it and both must go.
  p.exec("DELETE FROM sources WHERE id = 's1'");
  EXPECT_EQ(p.scalar("SELECT (SELECT COUNT(*) FROM ignored_paths) + (SELECT COUNT(*) FROM hidden_folders)"), 0);

  // Removing column 10 takes only its own cell. The cell in column 11 and the row itself stay.
  p.exec("DELETE FROM worksheet_columns WHERE id = '10'");
  EXPECT_EQ(p.text("SELECT group_concat(col_id) FROM worksheet_cells"), "11");
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM worksheet_rows"), 1);

  p.exec("DELETE FROM worksheets WHERE id = 'live1'");
  // Only the columns are filtered by sheet, because the fixture sheet c1 keeps a column of its
  // own. Rows, cells and details were inserted for live1 alone, so their tables must be empty; the
  // detail record goes by way of its row.
  EXPECT_EQ(p.scalar("SELECT (SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = 'live1') + "
                     "(SELECT COUNT(*) FROM worksheet_rows) + (SELECT COUNT(*) FROM worksheet_cells) + "
                     "(SELECT COUNT(*) FROM markup_detail)"),
            0);
}

TEST(SchemaConstraints, ChangeSetNumbersAreNeverReused) {
  SchemaFile p;
  ASSERT_TRUE(p.write(ensure_schema));
  // The first three entries get 1, 2 and 3, and the last of them is deleted. A plain integer key
  // in SQLite would take the largest present plus one and give out 3 again; the expected 4 shows
  // that the table remembers the highest number used.
  p.exec("INSERT INTO mcp_changeset_log (created_at) VALUES ('t'), ('t'), ('t');"
         "DELETE FROM mcp_changeset_log WHERE seq = 3;"
         "INSERT INTO mcp_changeset_log (created_at) VALUES ('t');");
  EXPECT_EQ(p.scalar("SELECT MAX(seq) FROM mcp_changeset_log"), 4);
}

}  // namespace
}  // namespace qw::app::db
