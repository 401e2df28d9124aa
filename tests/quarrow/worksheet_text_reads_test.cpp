// The application's readers of the worksheet, document, layer, settings and
// change-set tables read their text columns by the one checked rule: a stored text that is not
// UTF-8 fails the read, naming the column, instead of passing on. A cell's
// raw in the sheet's cell listing is the one exception: its readers name
// such a cell themselves, in their own words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/markups.hpp"
#include "quarrow/commands/reconvert.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/documents/layers.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/scope_resolver.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/mcp/changeset_records.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/tools_documents.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/project_file.hpp"

namespace qw::app {
namespace {

namespace sql = base::sql;

// "ok", or the failure's text.
template <typename T>
std::string outcome(const QwResult<T>& r) {
  return r ? "ok" : r.error().message();
}
template <typename T>
std::string outcome(const sql::Result<T>& r) {
  return r ? "ok" : r.error().message;
}
template <typename T>
std::string outcome(const std::expected<T, db::FieldScopeError>& r) {
  return r ? "ok" : r.error().text();
}

// A sheet 's' with column 'c' (labelled), row 'r' linked to markup 'm', and
// one cell holding a formula tree; a document 'd' with version 'h' and its
// file-paths record; a document 'e' with version 'e1' stored at one path; a
// layer 'L' with markup 'm2' on it; a project name, a user setting, and one
// row in each of the change-set, print and connection logs and the endpoint.
class StoredTextReads : public ::testing::Test {
 protected:
  void SetUp() override {
    f.document("d", std::nullopt);
    f.version("h", "d", std::nullopt);
    exec("UPDATE versions SET position = 1 WHERE content_hash = 'h'");
    exec("INSERT INTO file_paths (content_hash, paths, status) VALUES ('h', '[]', 'present')");
    exec("INSERT INTO markups (id, content_hash, page, type, created_at, updated_at)"
         " VALUES ('m', 'h', 1, 'count', 'now', 'now')");
    f.worksheet("s", "custom");
    f.column("c", "s", "Qty", 0);
    exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
         " VALUES ('r', 's', 'm', 'linked', 'engine.markup', 0)");
    exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)"
         " VALUES ('s', 'r', 'c', '=1', X'00')");
    f.document("e", std::nullopt);
    f.version("e1", "e", std::nullopt);
    exec("INSERT INTO file_paths (content_hash, paths, status) VALUES ('e1', '[\"/x/e.pdf\"]', 'present')");
    exec("INSERT INTO layers (name, position, visible, created_at) VALUES ('L', 0, 1, 'now')");
    exec("INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at)"
         " VALUES ('m2', 'h', 1, 'count', '{\"meta\":{\"qw_layer\":\"L\"}}', 'now', 'now')");
    exec("INSERT OR REPLACE INTO project (key, value) VALUES ('name', 'P'), ('created_at', 'now')");
    ASSERT_TRUE(db::init_user_db(conn()));
    exec("INSERT INTO user_settings (key, value) VALUES ('k', 'v')");
    exec("INSERT INTO mcp_changeset_log (narrative_id, description, markup_hash, created_at)"
         " VALUES ('n', 'did', 'h', 'now')");
    exec("INSERT INTO mcp_print_log (narrative_id, payload, created_at) VALUES ('n', '{}', 'now')");
    exec("INSERT INTO mcp_connection_log (kind, client, created_at) VALUES ('open', 'agent', 'now')");
    exec("INSERT INTO app_endpoint (id, port, pid, token) VALUES (0, 8080, 1, 'tok')");
  }
  static MarkupRow markup_m() {
    MarkupRow m;
    m.id = "m";
    m.content_hash = "h";
    m.page = 1;
    m.type = "count";
    m.data = "{}";
    m.created_at = "now";
    m.updated_at = "now";
    return m;
  }
  sql::Connection& conn() { return f.conn(); }
  void exec(std::string_view text) { f.exec(text); }
  test_support::ProjectFile f;
};

TEST_F(StoredTextReads, TextThatIsNotUtf8FailsTheReadNamingTheColumn) {
  struct Case {
    const char* what;
    const char* damage;  // one text made not UTF-8
    const char* column;  // the column the failure names
    std::function<std::string()> read;
  };
  const char* raw_damage = "UPDATE worksheet_cells SET raw = CAST(X'3DFF' AS TEXT)";
  // The write each case runs in, as the program's writes run the writers;
  // the readers read on its connection.
  db::WriteTx* write = nullptr;
  // A second version of d linked away: d keeps h, renumbered and named after it.
  const auto link_away_from_d = [&] {
    exec("INSERT INTO versions (content_hash, document_id, position, created_at) VALUES ('h2', 'd', 2, 'now')");
    return outcome(db::link_version(*write, "h2", "e1"));
  };
  const std::vector<Case> cases = {
      {"cell listing's row id", "UPDATE worksheet_cells SET col_id = CAST(X'63FF' AS TEXT)", "col_id",
       [&] { return outcome(db::list_sheet_cells(conn(), "s")); }},
      {"one cell's raw", raw_damage, "raw", [&] { return outcome(db::read_sheet_cell(conn(), "s", "r", "c")); }},
      {"formula trees' column id", "UPDATE worksheet_cells SET col_id = CAST(X'63FF' AS TEXT)", "col_id",
       [&] { return outcome(db::list_sheet_formula_blobs(conn(), "s")); }},
      {"a project scope's sheet ids", "UPDATE worksheets SET id = CAST(X'73FF' AS TEXT)", "id",
       [&] {
         const cascade::lang::ScopeSet project{{cascade::lang::ScopeFlag::Project}, {}};
         return outcome(db::resolve_scope_columns(conn(), "s", project, "C"));
       }},
      {"shape's column label", "UPDATE worksheet_columns SET label = CAST(X'51FF' AS TEXT)", "label",
       [&] { return outcome(cascade::engine::read_sheet_shape(conn(), "s")); }},
      {"shape's column source", "UPDATE worksheet_columns SET source = CAST(X'7BFF' AS TEXT)", "source",
       [&] { return outcome(cascade::engine::read_sheet_shape(conn(), "s")); }},
      {"sheet names", "UPDATE worksheets SET name = CAST(X'53FF' AS TEXT)", "name",
       [&] { return outcome(cascade::engine::read_sheet_ids(conn())); }},
      {"row identities' markup", "UPDATE worksheet_rows SET markup_id = CAST(X'6DFF' AS TEXT)", "markup_id",
       [&] { return outcome(spreadsheet::read_sheet_row_identities(conn(), "s")); }},
      {"linked row's format", "UPDATE worksheet_rows SET cell_format = CAST(X'7BFF' AS TEXT)", "cell_format",
       [&] { return outcome(mcp::capture_linked_cascade(conn(), "m")); }},
      {"linked row's cell raw", raw_damage, "raw", [&] { return outcome(mcp::capture_linked_cascade(conn(), "m")); }},
      {"document list's name", "UPDATE documents SET display_name = CAST(X'44FF' AS TEXT)", "display_name",
       [&] { return outcome(mcp::list_documents(conn())); }},
      {"document's name", "UPDATE documents SET display_name = CAST(X'44FF' AS TEXT)", "display_name",
       [&] { return outcome(mcp::get_document(conn(), "d")); }},
      {"version's creation", "UPDATE versions SET created_at = CAST(X'6EFF' AS TEXT)", "created_at",
       [&] { return outcome(mcp::list_document_versions(conn(), "d")); }},
      {"file paths", "UPDATE file_paths SET paths = CAST(X'5BFF5D' AS TEXT)", "paths",
       [&] { return outcome(mcp::read_file_paths_row(conn(), "h")); }},
      {"listed path removal's list", "UPDATE file_paths SET paths = CAST(X'5BFF5D' AS TEXT)", "paths",
       [&] { return outcome(db::remove_listed_path(*write, "h", "/x/h.pdf")); }},
      {"ingest's stored list", "UPDATE file_paths SET paths = CAST(X'5BFF5D' AS TEXT)", "paths",
       [&] { return outcome(db::ingest_version(*write, "/x/h.pdf", "h", nullptr)); }},
      {"ingest's document by name", "UPDATE documents SET id = CAST(X'64FF' AS TEXT) WHERE id = 'd'", "id",
       [&] { return outcome(db::ingest_version(*write, "/x/d.pdf", "new", nullptr)); }},
      {"version's document", "UPDATE versions SET document_id = CAST(X'64FF' AS TEXT)", "document_id",
       [&] { return outcome(db::versions_for_document(conn(), "h")); }},
      {"link's renumber of the old document",
       "UPDATE versions SET content_hash = CAST(X'68FF' AS TEXT) WHERE content_hash = 'h'", "content_hash",
       link_away_from_d},
      {"link's name refresh of the old document",
       "UPDATE file_paths SET paths = CAST(X'5BFF5D' AS TEXT) WHERE content_hash = 'h'", "paths", link_away_from_d},
      {"link's paths", "UPDATE file_paths SET paths = CAST(X'5BFF5D' AS TEXT) WHERE content_hash = 'e1'", "paths",
       [&] { return outcome(db::link_version(*write, "e1", "h")); }},
      {"layer names", "UPDATE layers SET name = CAST(X'4CFF' AS TEXT)", "name",
       [&] { return outcome(db::layers::list_layers(conn())); }},
      {"markups' layers",
       "UPDATE markups SET data = CAST(X'7B226D657461223A7B2271775F6C61796572223A224CFF227D7D' AS TEXT)"
       " WHERE id = 'm2'",
       "layer", [&] { return outcome(db::layers::list_layers(conn())); }},
      {"user setting", "UPDATE user_settings SET value = CAST(X'76FF' AS TEXT)", "value",
       [&] { return outcome(db::get_user_setting(conn(), "k")); }},
      {"project meta's name", "UPDATE project SET value = CAST(X'50FF' AS TEXT) WHERE key = 'name'", "value",
       [&] { return outcome(db::read_project_meta(conn(), "p.qw")); }},
      {"change set's markup hash", "UPDATE mcp_changeset_log SET markup_hash = CAST(X'68FF' AS TEXT)", "markup_hash",
       [&] { return outcome(db::read_changeset_row(conn(), 1)); }},
      {"endpoint's token", "UPDATE app_endpoint SET token = CAST(X'74FF' AS TEXT)", "token",
       [&] { return outcome(db::read_app_endpoint(conn())); }},
      {"feed's change set", "UPDATE mcp_changeset_log SET description = CAST(X'64FF' AS TEXT)", "description",
       [&] { return outcome(db::read_activity_feed(conn(), 10)); }},
      {"feed's print", "UPDATE mcp_print_log SET payload = CAST(X'7BFF7D' AS TEXT)", "payload",
       [&] { return outcome(db::read_activity_feed(conn(), 10)); }},
      {"feed's connection", "UPDATE mcp_connection_log SET client = CAST(X'61FF' AS TEXT)", "client",
       [&] { return outcome(db::read_activity_feed(conn(), 10)); }},
      {"markup measures' data", "UPDATE markups SET data = CAST(X'7BFF7D' AS TEXT) WHERE id = 'm'", "data",
       [&] { return outcome(commands::read_markup_measures(conn(), "m")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Some cases write when the data is sound; leaving the write
      // uncommitted undoes it.
      auto sound = db::WriteTx::begin(conn());
      ASSERT_TRUE(sound);
      write = sound->get();
      ASSERT_EQ(c.read(), "ok");
    }
    auto damaged = db::WriteTx::begin(conn());
    ASSERT_TRUE(damaged);
    write = damaged->get();
    // The damage may break a foreign key for a moment; the rollback takes it back.
    ASSERT_TRUE(conn().execute_batch("PRAGMA defer_foreign_keys = ON"));
    exec(c.damage);
    const std::string failed = c.read();
    EXPECT_NE(failed.find("Invalid UTF-8 text"), std::string::npos) << failed;
    EXPECT_NE(failed.find("name: " + std::string(c.column)), std::string::npos) << failed;
  }
}

// The unit switch reads every markup's data inside its write: it runs on
// sound data, and a data text that is not UTF-8 fails it naming the column.
TEST_F(StoredTextReads, UnitRelabelNamesAMarkupDataThatIsNotUtf8) {
  cascade::engine::Engine engine;
  {
    auto sound = app::db::WriteTx::begin(conn());
    ASSERT_TRUE(sound);
    ASSERT_EQ(outcome(commands::reconvert_markup_units(**sound, engine, false)), "ok");
  }  // rolled back: the damaged run starts from the same file
  exec("UPDATE markups SET data = CAST(X'7BFF7D' AS TEXT) WHERE id = 'm'");
  const std::string failed = outcome(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return commands::reconvert_markup_units(tx, engine, false); }));
  EXPECT_NE(failed.find("Invalid UTF-8 text"), std::string::npos) << failed;
  EXPECT_NE(failed.find("name: data"), std::string::npos) << failed;
}

// A save reads the markup's stored document inside its write: it runs on
// sound data, and a stored hash that is not UTF-8 fails it naming the column.
TEST_F(StoredTextReads, MarkupSaveNamesAStoredDocumentThatIsNotUtf8) {
  const auto save = [&](app::db::WriteTx& tx) {
    return outcome(commands::persist_markup_change(tx, commands::MarkupChange::save(markup_m())));
  };
  {
    auto sound = app::db::WriteTx::begin(conn());
    ASSERT_TRUE(sound);
    ASSERT_EQ(save(**sound), "ok");
  }  // rolled back, as the damaged one below
  auto tx = app::db::WriteTx::begin(conn());
  ASSERT_TRUE(tx);
  // The damage breaks the version's foreign key; the rollback takes it back.
  ASSERT_TRUE(conn().execute_batch("PRAGMA defer_foreign_keys = ON"));
  exec("UPDATE markups SET content_hash = CAST(X'68FF' AS TEXT) WHERE id = 'm'");
  const std::string failed = save(**tx);
  EXPECT_NE(failed.find("Invalid UTF-8 text"), std::string::npos) << failed;
  EXPECT_NE(failed.find("name: content_hash"), std::string::npos) << failed;
}

// A sheet name that is not UTF-8 cannot be shown, so the failure says which
// sheet holds it, by id, on the reads of the engine and of the sheet list.
TEST_F(StoredTextReads, ASheetNameThatIsNotUtf8NamesItsSheet) {
  exec("UPDATE worksheets SET name = CAST(X'53FF' AS TEXT) WHERE id = 's'");
  for (const std::string& failed :
       {outcome(cascade::engine::read_sheet_ids(conn())), outcome(db::list_worksheets(conn()))}) {
    EXPECT_NE(failed.find("worksheet 's': Invalid UTF-8 text"), std::string::npos) << failed;
  }
}

// Splitting a version off reads the document's name when its paths give
// none: a stored name that is not UTF-8 refuses the split, and nothing moves.
TEST_F(StoredTextReads, UnlinkRefusesADocumentNameThatIsNotUtf8) {
  f.version("h2", "d", std::nullopt);
  exec("UPDATE documents SET display_name = CAST(X'44FF' AS TEXT) WHERE id = 'd'");
  const std::string failed =
      outcome(test_support::written(conn(), [&](app::db::WriteTx& tx) { return db::unlink_version(tx, "h"); }));
  EXPECT_NE(failed.find("Invalid UTF-8 text"), std::string::npos) << failed;
  EXPECT_NE(failed.find("name: display_name"), std::string::npos) << failed;
  auto docs = conn().query_scalar<std::int64_t>(
      "SELECT COUNT(DISTINCT document_id) FROM versions WHERE content_hash IN ('h', 'h2')");
  EXPECT_EQ(docs, 1);
}

// The sheet's listing hands a damaged raw on as stored, so that the
// sheet read and the search can name the cell; its ids are still checked.
TEST_F(StoredTextReads, TheCellListingKeepsADamagedRawForItsReadersToName) {
  exec("UPDATE worksheet_cells SET raw = CAST(X'3DFF' AS TEXT)");
  auto cells = db::list_sheet_cells(conn(), "s");
  ASSERT_TRUE(cells) << cells.error().message();
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ((*cells)[0].raw, std::string("=\xFF"));
}

}  // namespace
}  // namespace qw::app
