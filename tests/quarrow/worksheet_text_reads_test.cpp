// The application's readers of the worksheet, document and change-set tables
// read their text columns by the one checked rule: a stored text that is not
// UTF-8 fails the read, naming the column, instead of passing on. A cell's
// raw in the sheet's cell listing is the one exception: its readers name
// such a cell themselves, in their own words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/engine/sheet_shape.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/scope_resolver.hpp"
#include "quarrow/mcp/changeset_records.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/tools_documents.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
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
// file-paths record.
class StoredTextReads : public ::testing::Test {
 protected:
  void SetUp() override {
    f.document("d", std::nullopt);
    f.version("h", "d", std::nullopt);
    exec("INSERT INTO file_paths (content_hash, paths, status) VALUES ('h', '[]', 'present')");
    exec("INSERT INTO markups (id, content_hash, page, type, created_at, updated_at)"
         " VALUES ('m', 'h', 1, 'count', 'now', 'now')");
    f.worksheet("s", "custom");
    f.column("c", "s", "Qty", 0);
    exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
         " VALUES ('r', 's', 'm', 'linked', 'engine.markup', 0)");
    exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)"
         " VALUES ('s', 'r', 'c', '=1', X'00')");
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
  const std::vector<Case> cases = {
      {"cell listing's row id", "UPDATE worksheet_cells SET col_id = CAST(X'63FF' AS TEXT)", "col_id",
       [&] { return outcome(db::list_sheet_cells(conn(), "s")); }},
      {"one cell's raw", raw_damage, "raw", [&] { return outcome(db::read_sheet_cell(conn(), "s", "r", "c")); }},
      {"formula trees' column id", "UPDATE worksheet_cells SET col_id = CAST(X'63FF' AS TEXT)", "col_id",
       [&] { return outcome(db::list_sheet_formula_blobs(conn(), "s")); }},
      {"every sheet id", "UPDATE worksheets SET id = CAST(X'73FF' AS TEXT)", "id",
       [&] { return outcome(db::list_all_worksheet_ids(conn())); }},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.read(), "ok");
    auto tx = sql::Savepoint::begin(conn(), "damage");
    ASSERT_TRUE(tx);
    // The damage may break a foreign key for a moment; the savepoint rolls it back.
    ASSERT_TRUE(conn().execute_batch("PRAGMA defer_foreign_keys = ON"));
    exec(c.damage);
    const std::string failed = c.read();
    EXPECT_NE(failed.find("Invalid UTF-8 text"), std::string::npos) << failed;
    EXPECT_NE(failed.find("name: " + std::string(c.column)), std::string::npos) << failed;
    ASSERT_TRUE(tx->rollback());
  }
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
