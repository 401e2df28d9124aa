// worksheets.read and worksheets.query through the tool door: the argument
// refusals in order, live sheets refused by id, and the answers' shape.
#include "quarrow/mcp/tools_sheets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

using SheetsExpect = std::variant<std::string, QwError>;
struct SheetsCase {
  std::string args;
  SheetsExpect expect;
};

// The fixture seeds one stored sheet with cells, one stored sheet without rows and one live sheet,
// so each test can pick the state it needs by sheet id.
class SheetTools : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("s1", "Items");
    column("a", "s1", "A", R"({"kind":"user"})", 0);
    column("b", "s1", "B", R"({"kind":"user"})", 1);
    // Gives column b a default, so r1, which stores nothing there, still matches a query for "=1".
    exec("UPDATE worksheet_columns SET default_formula = '=1' WHERE id = 'b'");
    // Rows go in as r2, r1, r3 while their positions are 1, 0, 2. An answer in insertion order
    // would therefore differ from one in position order.
    user_row("r2", "s1", 1);
    user_row("r1", "s1", 0);
    user_row("r3", "s1", 2);
    cell("s1", "r1", "a", "x");
    // r2 stores the same text as b's default, and r3 stores a different one. Together with r1 this
    // covers stored, inherited and overridden cells.
    cell("s1", "r2", "b", "=1");
    cell("s1", "r3", "b", "=2");
    sheet("empty", "Nothing");
    column("c", "empty", "C", R"({"kind":"user"})", 0);
    document("d1", "Plan");
    version("h1", "d1");
    // The name differs from the id on purpose: the refusal test can then tell which of the two the
    // message quotes. The sheet refers to version h1, which refers to document d1, hence the order
    // of these three calls.
    sheet("lv", "Live Name", "live", "h1");
    // call_tool receives only the server, so this path is what ties the tools to the fixture's
    // project directory.
    server.project_path = (dir_.path() / "p.qw").string();
  }

  // The ids of a result's `rows`, in order.
  static std::vector<std::string> row_ids(const json::Value& v) {
    std::vector<std::string> ids;
    // Every row must be an object with a string id, and the result must have a rows array, because
    // nothing here checks for a missing member.
    for (const auto& row : v.as_object().find("rows")->as_array()) ids.push_back(row.as_object().find("id")->as_string());
    return ids;
  }

  // The expected text passes through tool_error_result, so a case states the domain error and not
  // its wire form. The code is the same for bad arguments, an unknown sheet and a live sheet. args
  // must be valid JSON, since the parse result is unwrapped unchecked.
  void expect_error(std::string_view tool, const std::string& args, const QwError& e) {
    SCOPED_TRACE(std::string(tool) + " " + args);
    auto r = call_tool(server, tool, json::parse(args).value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tool_error_result(e).message);
    EXPECT_EQ(r.error().code, kApplicationError);
  }

  McpServer server;
};

QwError sheets_bad(std::string text) { return QwError::InvalidArgument(std::move(text)); }

TEST_F(SheetTools, RefusalsComeInArgumentOrder) {
  // Built by the same function that words the refusal, so the table alone could not notice a wrong
  // wording. The check after the loop looks for the quoted id separately.
  const QwError live = sheets_bad(live_sheet_read_refusal("lv"));
  struct Case {
    std::string_view tool;
    std::string args;
    QwError error;
  } cases[] = {
      {"worksheets.read", R"({"sheetId":7})", sheets_bad("missing string argument `sheetId`")},
      {"worksheets.read", R"({})", sheets_bad("missing string argument `sheetId`")},
      {"worksheets.read", R"({"sheetId":"\t"})", sheets_bad("`sheetId` must be a non-empty string")},
      {"worksheets.read", R"({"sheetId":" s1"})", sheets_bad("`sheetId` must not contain whitespace")},
      {"worksheets.read", "{\"sheetId\":\"s\xC2\xA0" "1\"}", sheets_bad("`sheetId` must not contain whitespace")},
      {"worksheets.read", R"({"sheetId":"nope"})", QwError::WorksheetNotFound("nope")},
      {"worksheets.read", R"({"sheetId":"lv"})", live},
      {"worksheets.query", R"({"whereColId":"a","whereRaw":"x"})", sheets_bad("missing string argument `sheetId`")},
      {"worksheets.query", R"({"sheetId":"s1","whereRaw":"x"})", sheets_bad("missing string argument `whereColId`")},
      {"worksheets.query", R"({"sheetId":"s1","whereColId":"a"})", sheets_bad("missing string argument `whereRaw`")},
      {"worksheets.query", R"({"sheetId":1,"whereColId":2})", sheets_bad("missing string argument `sheetId`")},
      {"worksheets.query", R"({"sheetId":"nope","whereColId":"","whereRaw":""})", QwError::WorksheetNotFound("nope")},
      {"worksheets.query", R"({"sheetId":"lv","whereColId":"a","whereRaw":"x"})", live},
  };
  // The order shows in calls with several faults: a numeric sheetId beside a numeric whereColId
  // reports sheetId. An unknown sheet with empty whereColId and whereRaw reports the sheet, so
  // empty strings pass as present. A lone tab counts as empty, while " s1" is refused for its
  // whitespace.
  for (const auto& c : cases) expect_error(c.tool, c.args, c.error);
  // The live refusal names the id, not the sheet's name.
  EXPECT_NE(live.message().find("'lv'"), std::string::npos);
}

TEST_F(SheetTools, ReadGivesStoredContentOnly) {
  // The unknown member "extra" must be ignored, not refused.
  auto r = call_tool(server, "worksheets.read", json::parse(R"({"sheetId":"s1","extra":1})").value());
  ASSERT_TRUE(r) << r.error().message;
  const auto& o = r->as_object();
  // r1 has no entry for b although that column's default is "=1": defaults are not filled in, and
  // formulas come back as their text. Comparing the serialized text also fixes the member names
  // and the cell order.
  EXPECT_EQ(json::to_string(*o.find("cells")),
            R"([{"colId":"a","raw":"x","rowId":"r1"},{"colId":"b","raw":"=1","rowId":"r2"},)"
            R"({"colId":"b","raw":"=2","rowId":"r3"}])");
  EXPECT_EQ(row_ids(*r), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(o.find("sheet")->as_object().find("id")->as_string(), "s1");
  EXPECT_EQ(o.find("columns")->as_array().size(), 2u);

  auto empty = call_tool(server, "worksheets.read", json::parse(R"({"sheetId":"empty"})").value());
  ASSERT_TRUE(empty) << empty.error().message;
  // A sheet without rows answers with empty arrays, not with missing members, and still lists its
  // column.
  EXPECT_EQ(json::to_string(*empty->as_object().find("rows")), "[]");
  EXPECT_EQ(json::to_string(*empty->as_object().find("cells")), "[]");
  EXPECT_EQ(empty->as_object().find("columns")->as_array().size(), 1u);
}

// Stored bytes that are not UTF-8 would reach the agent altered (61 FF 62 as
// "a\uFFFDb"), so the read fails naming the cell: sheet name, column label
// (the id when it has none) and row counted from 1 in position order.
TEST_F(SheetTools, ReadRefusesACellWhoseStoredTextIsNotUtf8NamingTheCell) {
  column("nolabel", "s1", std::nullopt, R"({"kind":"user"})", 2);
  struct Case {
    const char* row;
    const char* col;
    std::string place;
  } cases[] = {
      {"r1", "a", "sheet 'Items', column 'A', row 1"},
      {"r2", "b", "sheet 'Items', column 'B', row 2"},
      {"r3", "b", "sheet 'Items', column 'B', row 3"},
      {"r3", "nolabel", "sheet 'Items', column with id 'nolabel', row 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    // OR REPLACE is needed because three of the four places already hold a cell from SetUp. The
    // cast makes SQLite keep the three bytes as text without checking their encoding.
    exec("INSERT OR REPLACE INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
         "VALUES ('s1', ?1, ?2, CAST(x'61ff62' AS TEXT))",
         c.row, c.col);
    expect_error("worksheets.read", R"({"sheetId":"s1"})",
                 sheets_bad("serialize read payload: cell in " + c.place + " holds text that is not valid UTF-8"));
    // Leaves one bad cell at a time, so the next message can only name its own cell.
    exec("DELETE FROM worksheet_cells WHERE worksheet_id = 's1' AND row_id = ?1 AND col_id = ?2", c.row, c.col);
  }
  // Well-formed text beyond ASCII reads as stored, and a bad cell elsewhere
  // does not touch this sheet's answer.
  exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s1', 'r1', 'nolabel', ?1)",
       std::string("caf\xC3\xA9"));
  column("e", "empty", "E", R"({"kind":"user"})", 1);
  user_row("e1", "empty", 0);
  // The bad cell now sits in the other sheet, so s1 must read normally while this sheet is
  // refused.
  exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
       "VALUES ('empty', 'e1', 'e', CAST(x'61ff62' AS TEXT))");
  auto r = call_tool(server, "worksheets.read", json::parse(R"({"sheetId":"s1"})").value());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(json::to_string(*r->as_object().find("cells")).find("\"raw\":\"caf\xC3\xA9\""), std::string::npos);
  expect_error("worksheets.read", R"({"sheetId":"empty"})",
               sheets_bad("serialize read payload: cell in sheet 'Nothing', column 'E', row 1 holds text that is not "
                          "valid UTF-8"));
}

TEST_F(SheetTools, QueryMatchesStoredRawsAndRowsInheritingTheDefault) {
  struct Case {
    std::string args;
    std::vector<std::string> rows;
  } cases[] = {
      {R"({"sheetId":"s1","whereColId":"a","whereRaw":"x"})", {"r1"}},
      // r1 stores nothing in b and inherits "=1"; r3 stores another formula.
      {R"({"sheetId":"s1","whereColId":"b","whereRaw":"=1"})", {"r1", "r2"}},
      {R"({"sheetId":"s1","whereColId":"b","whereRaw":"=2"})", {"r3"}},
      {R"({"sheetId":"s1","whereColId":"a","whereRaw":"X"})", {}},
      {R"({"sheetId":"s1","whereColId":"zz","whereRaw":""})", {}},
  };
  // Matching is on the exact raw text: "X" does not find "x". An unknown column such as "zz" gives
  // no rows instead of an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call_tool(server, "worksheets.query", json::parse(c.args).value());
    ASSERT_TRUE(r) << r.error().message;
    // The answer holds rows and nothing else, unlike a read, which also carries the sheet, columns
    // and cells.
    EXPECT_EQ(r->as_object().size(), 1u);
    EXPECT_EQ(row_ids(*r), c.rows);
  }
}

}  // namespace
}  // namespace qw::app::mcp
