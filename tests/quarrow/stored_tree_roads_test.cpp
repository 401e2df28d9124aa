// A formula's stored tree is what follows its rows and columns: every formula
// that parses is stored with a tree that reads back, so no later read binds
// its text by position again. Here a literal past the float range, which the
// tree's JSON can only write as null, an operator chain nested deeper than
// the tree reader's limit for what it reads by recursion, and calls nested as
// deep as the parser lets them.
#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app {
namespace {

namespace lang = cascade::lang;

struct TreeCase {
  std::string name;
  std::string b1;  // a formula that names A3 (row r3) as A3*10 and gives 30
};

std::string long_sum() {
  std::string f = "=A3*10";
  for (int i = 0; i < 80; ++i) f += "+0";
  return f;
}

// `levels` calls around A3*10, each giving what its innermost gives: IF's
// tests are false (A1 is 1), SUM adds nothing, ROUND keeps a whole number.
std::string nested(std::string_view fn, int levels) {
  std::string f = "=";
  for (int i = 0; i < levels; ++i) {
    f += fn == "IF" ? "IF(A1=" + std::to_string(100 + i) + "," + std::to_string(i) + "," : std::string(fn) + "(";
  }
  f += "A3*10";
  for (int i = 0; i < levels; ++i) f += fn == "ROUND" ? ",0)" : ")";
  return f;
}

// Sheet S with columns A and B and rows r1..r4; the agent writes A = 1..4
// and B1 from the case.
class StoredTreeRoads : public test_support::WsApp, public ::testing::WithParamInterface<TreeCase> {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("s", "S");
    column("a", "s", "A", test_support::kUserSource, 0);
    column("b", "s", "B", test_support::kUserSource, 1);
    for (int i = 1; i <= 4; ++i) user_row("r" + std::to_string(i), "s", i - 1);
    const std::string set_b1 =
        R"json({"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"b","raw":")json" + GetParam().b1 + "\"}";
    const auto list = test_support::changeset_commands_of(R"json([
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"1"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"a","raw":"2"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r3","colId":"a","raw":"3"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r4","colId":"a","raw":"4"},
      )json" + set_b1 + "]");
    auto out = mcp::apply_changeset(conn, list, "test", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
    hydrate("s");
  }

  // B1's value solved from the file on `c`, and the warnings of that solve.
  struct Solved {
    std::string b1;
    std::vector<std::string> warnings;
  };
  static Solved solve_b1(base::sql::Connection& c) {
    base::log::ScopedTestSink logs(base::log::Level::Warn);
    Solved out;
    auto cells = spreadsheet::solve_sheet_snapshot(c, "s", nullptr, true);
    EXPECT_TRUE(cells) << cells.error().message();
    for (const lang::CellSnapshot& s : cells ? *cells : std::vector<lang::CellSnapshot>{}) {
      if (s.key.row_id == "r1" && s.key.col == "b") {
        out.b1 = s.value.is_number() ? std::to_string(static_cast<long long>(s.value.as_number())) : "not a number";
      }
    }
    out.warnings = logs.lines();
    return out;
  }

  // B1's stored tree, read back from the file.
  std::expected<lang::Expr, lang::AstDecodeError> stored_tree() {
    const auto rows = dump("SELECT hex(ast_blob) FROM worksheet_cells WHERE row_id = 'r1' AND col_id = 'b'");
    EXPECT_EQ(rows.size(), 1u);
    std::string hex = rows.empty() ? std::string() : rows[0].substr(0, rows[0].size() - 1);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return lang::decode_ast_blob(bytes);
  }
};

TEST_P(StoredTreeRoads, TheFormulaFollowsItsRowAfterARowDelete) {
  auto tree = stored_tree();
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message);
  EXPECT_EQ(solve_b1(conn).b1, "30");

  // The desktop deletes row 2: r3 now stands second, and B1 still names it.
  auto deleted = commands::worksheet_rows_delete(app, "r2");
  ASSERT_TRUE(deleted) << deleted.error().message();
  auto shown = spreadsheet::read_shown_cell_text(conn, "s", "r1", "b");
  ASSERT_TRUE(shown && *shown);
  EXPECT_NE(shown->value().find("A2*10"), std::string::npos) << shown->value();
  // Reprinted, a number keeps a text of its own length (1E308 is no
  // 309-digit integer).
  EXPECT_LE(shown->value().size(), GetParam().b1.size() + 8) << shown->value();

  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "a new connection to the file" : "the program's file");
    auto reopened = test_support::open_connection(dir_.path() / "p.qw");
    const Solved got = solve_b1(reopen ? reopened : conn);
    EXPECT_EQ(got.b1, "30");
    for (const std::string& line : got.warnings) {
      EXPECT_EQ(line.find("AST_BLOB_INVALID"), std::string::npos) << line;
    }
  }
  tree = stored_tree();
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
}

TEST_P(StoredTreeRoads, TheFormulaFollowsItsColumnAfterAColumnInsert) {
  // The desktop inserts a column before A: A's values now stand in B, and
  // the text of A3 read by position would name the new, empty column.
  db::WorksheetColumn c;
  c.id = "new";
  c.worksheet_id = "s";
  c.label = "New";
  c.position = 0;
  auto inserted = commands::worksheet_columns_upsert(app, c);
  ASSERT_TRUE(inserted) << inserted.error().message();
  auto shown = spreadsheet::read_shown_cell_text(conn, "s", "r1", "b");
  ASSERT_TRUE(shown && *shown);
  EXPECT_NE(shown->value().find("B3*10"), std::string::npos) << shown->value();

  auto reopened = test_support::open_connection(dir_.path() / "p.qw");
  const Solved got = solve_b1(reopened);
  EXPECT_EQ(got.b1, "30");
  for (const std::string& line : got.warnings) EXPECT_EQ(line.find("AST_BLOB_INVALID"), std::string::npos) << line;
  const auto tree = stored_tree();
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StoredTreeRoads,
    ::testing::Values(TreeCase{"LiteralPastTheFloatRange", "=IF(A3<1E999,A3*10,0)"},
                      TreeCase{"LongOperatorChain", long_sum()},
                      TreeCase{"LiteralsAtTheFloatsEdge", "=IF(A3<1.7976931348623157E308,A3*10+0*1E308,0)"},
                      TreeCase{"IfsPastTheOldReaderLimit", nested("IF", 41)}, TreeCase{"DeepestIfs", nested("IF", 63)},
                      TreeCase{"DeepestSums", nested("SUM", 63)}, TreeCase{"DeepestRounds", nested("ROUND", 63)},
                      TreeCase{"SumsPastTheOldReaderLimit", nested("SUM", 41)}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qw::app
