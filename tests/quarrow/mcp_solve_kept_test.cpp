// The agent's solve keeps what it solved for the next call on an unchanged
// file, and drops it when any program commits: the desktop's connection, or
// the agent's own change set.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/mcp/solve.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

class KeptSolve : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("1", "Items");
    column("a", "1", "A", R"({"kind":"user"})", 0);
    column("b", "1", "B", R"({"kind":"user"})", 1);
    user_row("r1", "1", 0);
    cell("1", "r1", "a", "2");
    cell("1", "r1", "b", "=[A]*10");
    server.project_path = (dir_.path() / "p.qw").string();
    server.last_seen_external_seq = 0;
  }
  void TearDown() override { forget_kept_solve(); }

  // B1 as worksheets.solve answers it, and whether the call answered from
  // what an earlier call kept.
  struct Answer {
    std::string value;
    bool kept = false;
  };
  Answer solve_b1() {
    const std::uint64_t before = kept_solves_served();
    auto r = call_tool(server, "worksheets.solve",
                       json::parse(R"({"cells":[{"sheetId":"1","rowId":"r1","colId":"b"}]})").value());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return {};
    return {json::to_string(*r->find("cells")->as_array().at(0).find("value")), kept_solves_served() > before};
  }
  static std::string number(double v) { return json::to_string(json::to_value(cascade::lang::CellValue::number(v))); }

  McpServer server;
};

TEST_F(KeptSolve, ARepeatOnAnUnchangedFileAnswersFromWhatWasKept) {
  const Answer first = solve_b1();
  EXPECT_EQ(first.value, number(20));
  EXPECT_FALSE(first.kept);
  const Answer again = solve_b1();
  EXPECT_EQ(again.value, number(20));
  EXPECT_TRUE(again.kept);
}

TEST_F(KeptSolve, ACommitByTheDesktopDropsTheKeptValues) {
  ASSERT_EQ(solve_b1().value, number(20));
  exec("UPDATE worksheet_cells SET raw = '3' WHERE worksheet_id = '1' AND row_id = 'r1' AND col_id = 'a'");
  const Answer after = solve_b1();
  EXPECT_EQ(after.value, number(30));
  EXPECT_FALSE(after.kept);
  EXPECT_TRUE(solve_b1().kept);
}

TEST_F(KeptSolve, TheAgentsOwnChangeSetDropsTheKeptValues) {
  ASSERT_EQ(solve_b1().value, number(20));
  auto r = call_tool(server, "apply_changeset",
                     json::parse(R"({"commands":[{"kind":"worksheets.setCell","sheetId":"1","rowId":"r1",)"
                                 R"("colId":"a","raw":"4"}]})")
                         .value());
  ASSERT_TRUE(r) << r.error().message;
  const Answer after = solve_b1();
  EXPECT_EQ(after.value, number(40));
  EXPECT_FALSE(after.kept);
}

// A solve that had to log a line (here a stored tree that does not decode,
// computed from its text instead) is not kept: the next call computes again
// rather than answer from what a troubled solve left.
TEST_F(KeptSolve, ASolveThatLoggedALineIsNotKept) {
  exec("UPDATE worksheet_cells SET ast_blob = x'00010203' WHERE worksheet_id = '1' AND row_id = 'r1' AND col_id = 'b'");
  const base::log::ScopedTestSink sink(base::log::Level::Warn);
  const Answer first = solve_b1();
  EXPECT_EQ(first.value, number(20));
  ASSERT_FALSE(sink.lines().empty());
  const Answer again = solve_b1();
  EXPECT_EQ(again.value, number(20));
  EXPECT_FALSE(again.kept);
}

// A solve with a cell the solver could not compute is not kept, though it
// logged no line: the next call reads the file again rather than repeat the
// failure from what the first left.
TEST_F(KeptSolve, ASolveThatFailedACellIsNotKept) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"a cell it reads holds no text",
       "UPDATE worksheet_cells SET raw = x'ff00' WHERE worksheet_id = '1' AND row_id = 'r1' AND col_id = 'a'"},
      {"its column's kind does not read", "UPDATE worksheet_columns SET source = 'not a kind' WHERE id = 'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_kept_solve();
    exec("UPDATE worksheet_cells SET raw = '2' WHERE worksheet_id = '1' AND row_id = 'r1' AND col_id = 'a'");
    exec(R"(UPDATE worksheet_columns SET source = '{"kind":"user"}' WHERE id = 'b')");
    ASSERT_EQ(solve_b1().value, number(20));
    exec(c.sql);
    const base::log::ScopedTestSink sink(base::log::Level::Trace);
    for (const int call : {1, 2}) {
      SCOPED_TRACE(call);
      const std::uint64_t before = kept_solves_served();
      auto r = solve_cells_read_only(server.project_path, {{"1", "r1", "b"}});
      ASSERT_TRUE(r) << r.error().message();
      const cascade::lang::CellValue& v = r->cells.at(0).value;
      ASSERT_TRUE(v.is_error());
      EXPECT_EQ(v.as_error().kind(), cascade::lang::FormulaError::Kind::Solver);
      EXPECT_EQ(kept_solves_served(), before);
    }
    EXPECT_TRUE(sink.lines().empty()) << sink.lines().front();
  }
}

// Totals written as A1 ranges over most of a sheet's rows are kept as those
// over whole columns are, on another sheet or in the sheet's own last row:
// the repeat answers every total from memory, with the values of the first
// call, which are the whole-column form's.
TEST(KeptSolveA1, ARepeatOfTotalsOverA1RangesAnswersFromWhatWasKept) {
  constexpr std::uint32_t kRows = 700;  // enough cells for the solve to spread over threads
  const std::string n = std::to_string(kRows);
  const std::string over_work[] = {
      "=SUM(Work!C1:C" + n + ")", "=SUM(Work!D1:D" + n + ")", "=AVERAGE(Work!E1:E" + n + ")",
      "=COUNTIF(Work!A1:A" + n + ", \">50\")",
      "=SUMIFS(Work!B1:B" + n + ", Work!A1:A" + n + ", \">50\", Work!E1:E" + n + ", \">0\")"};
  const std::string in_work[] = {"=SUM(C1:C" + n + ")", "=SUM(D1:D" + n + ")", "=AVERAGE(E1:E" + n + ")",
                                 "=COUNTIF(A1:A" + n + ", \">50\")",
                                 "=SUMIFS(B1:B" + n + ", A1:A" + n + ", \">50\", E1:E" + n + ", \">0\")"};
  const std::vector<RequestedCell> column_totals = {{"totals", "t1", "tc"},
                                                    {"totals", "t2", "tc"},
                                                    {"totals", "t3", "tc"},
                                                    {"totals", "t4", "tc"},
                                                    {"totals", "t5", "tc"}};
  auto numbers = [&](const SolveCellsResult& r) {
    std::vector<double> out;
    for (const SolvedCell& c : r.cells) {
      EXPECT_TRUE(c.value.is_number()) << c.row_id << " " << c.col_id;
      out.push_back(c.value.is_number() ? c.value.as_number() : 0.0);
    }
    return out;
  };
  for (const bool own_sheet : {false, true}) {
    SCOPED_TRACE(own_sheet ? "in the sheet's last row" : "on another sheet");
    test_support::TempDir dir;
    const std::string path = (dir.path() / "p.qw").string();
    {
      auto conn = test_support::open_connection(path);
      ASSERT_TRUE(test_support::write_schema(conn));
      test_support::write_work_and_totals(conn, kRows);
    }
    auto columns = solve_cells_read_only(path, column_totals);
    ASSERT_TRUE(columns) << columns.error().message();
    std::vector<RequestedCell> totals;
    {
      auto conn = test_support::open_connection(path);
      if (own_sheet) {
        auto w = conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('last', 'work', ?1)",
                              static_cast<std::int64_t>(kRows));
        ASSERT_TRUE(w) << w.error().message;
      }
      for (std::size_t t = 0; t < column_totals.size(); ++t) {
        if (own_sheet) {
          totals.push_back({"work", "last", "c" + std::to_string(t + 1)});
          auto w = conn.execute(
              "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES "
              "('work', 'last', ?1, ?2)",
              totals.back().col_id, in_work[t]);
          ASSERT_TRUE(w) << w.error().message;
        } else {
          totals.push_back(column_totals[t]);
          auto w = conn.execute(
              "UPDATE worksheet_cells SET raw = ?1, ast_blob = NULL WHERE worksheet_id = 'totals' "
              "AND row_id = ?2",
              over_work[t], totals.back().row_id);
          ASSERT_TRUE(w) << w.error().message;
        }
      }
    }
    const std::uint64_t before = kept_solves_from_memory();
    auto first = solve_cells_read_only(path, totals);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(kept_solves_from_memory(), before);
    const std::vector<double> want = numbers(*columns), got = numbers(*first);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < want.size(); ++t) EXPECT_NEAR(got[t], want[t], 1e-9 * std::abs(want[t])) << t;
    auto again = solve_cells_read_only(path, totals);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(kept_solves_from_memory(), before + 1);
    EXPECT_EQ(*again, *first);
    forget_kept_solve();
  }
}

// The same path in two working folders names two files: the second is
// solved from its own data, not from what the first left.
TEST(KeptSolvePath, TheSamePathInAnotherFolderIsAnotherFile) {
  std::vector<double> seen;
  for (const std::uint32_t rows : {3u, 5u}) {
    test_support::TempDir dir;
    {
      auto conn = test_support::open_connection(dir.path() / "p.qw");
      ASSERT_TRUE(test_support::write_schema(conn));
      test_support::write_work_and_totals(conn, rows);
    }
    test_support::WorkingFolder here(dir.path());
    auto r = solve_cells_read_only("p.qw", {{"totals", "t1", "tc"}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->cells.at(0).value.is_number());
    seen.push_back(r->cells.at(0).value.as_number());
  }
  forget_kept_solve();
  EXPECT_NE(seen.at(0), seen.at(1));
}

}  // namespace
}  // namespace qw::app::mcp
