// The agent's read-only cell solve: argument checks, request order and
// duplicates, the three statuses, the empty request that opens nothing, and
// the work-and-totals figures, solved from a real project file (with parallel
// scans, and in a child process with them switched off).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "quarrow/mcp/solve.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/project_db.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::mcp {
namespace mcp_solve_test {

namespace json = base::json;
using cascade::lang::CellValue;
using test_support::ProjectDbTest;

json::Value parse_args(std::string_view text) { return json::parse(text).value(); }

// Tests write through the fixture's connection, while the solve is given only a path and opens the
// project file itself. What it answers therefore comes from what has reached the file, not from
// state shared with conn().
class McpSolveTest : public ProjectDbTest {
 protected:
  std::string path() const { return (dir() / "project.qw").string(); }
  // A failed ASSERT returns from this helper alone, so the calling test carries on after a
  // statement that did not run.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn().execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Sheet "A" (columns ca, cb, ce) and sheet "B" (column cb), rows r1 and r2 each.
  void two_sheets() {
    exec("INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES "
         "('A', 'Alpha', 'custom', 'c', 'u'), ('B', 'Beta', 'custom', 'c', 'u')");
    // Requests name cells by the ids, formulas name columns by the labels: [N] is column ca. Sheet
    // B has the single column bb, and its rows are q1 and q2.
    exec("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES "
         "('ca', 'A', 'N', 0), ('cb', 'A', 'T', 1), ('ce', 'A', 'E', 2), ('bb', 'B', 'X', 0)");
    exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES "
         "('r1', 'A', 0), ('r2', 'A', 1), ('q1', 'B', 0), ('q2', 'B', 1)");
    // Gives one cell of each sort: a plain number, a formula on its own row (2 * 10 = 20), text,
    // an error from 1/0, and a sum across sheets (2 + 1 = 3, as row r2 holds nothing under N).
    // Cells left out, such as A/r2/ca and B/q2/bb, serve as the empty ones.
    exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES "
         "('A', 'r1', 'ca', '2'), ('A', 'r1', 'cb', '=[N] * 10'), ('A', 'r2', 'cb', 'hello'), "
         "('A', 'r1', 'ce', '=1/0'), ('B', 'q1', 'bb', '=SUM(Alpha![:N]) + 1')");
  }
  // A failed solve is reported without stopping the test and yields a default result, so callers
  // check the number of cells, or compare the whole list, before relying on an index.
  SolveCellsResult solve(const std::vector<RequestedCell>& cells) {
    auto r = solve_cells_read_only(path(), cells);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : SolveCellsResult{};
  }
};

// The path lies in a folder that is not expected to exist, so opening it would give a different
// error. Getting InvalidArgument with the exact message shows that the arguments were checked
// first.
TEST(McpSolveArguments, BadArgumentsAreRefusedBeforeAnythingOpens) {
  const std::string missing = (std::filesystem::temp_directory_path() / "qw-mcp-solve-no-such-dir/p.qw").string();
  // A well-formed entry put ahead of a bad one, to show that the number in the message is the
  // zero-based position: three good entries and then a bad one give command #3.
  const std::string ok = R"({"sheetId":"s","rowId":"r","colId":"c"})";
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"[]", "worksheets.solve requires `cells` array"},
      {"{}", "worksheets.solve requires `cells` array"},
      {R"({"cells":null})", "worksheets.solve requires `cells` array"},
      {R"({"cells":{}})", "worksheets.solve requires `cells` array"},
      {R"({"cells":[{"sheetId":1,"rowId":"r","colId":"c"}]})", "command #0: solve cell requires string `sheetId`"},
      {R"({"cells":[)" + ok + "," + ok + "," + ok + R"(,{"sheetId":"s","rowId":"r"}]})",
       "command #3: solve cell requires string `colId`"},
      {R"({"cells":[)" + ok + R"(,{"sheetId":"s","colId":"c"}]})", "command #1: solve cell requires string `rowId`"},
      {R"({"cells":[)" + ok + R"(,"s/r/c"]})", "command #1: solve cell requires string `sheetId`"},
      {R"({"cells":[{"sheetId":"s","rowId":null,"colId":"c"}]})", "command #0: solve cell requires string `rowId`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = worksheets_solve(missing, parse_args(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::InvalidArgument(c.message));
  }
  // Empty ids and unknown keys are accepted as they are.
  EXPECT_EQ(read_solve_arguments(parse_args(R"({"externalSeq":3,"cells":[{"sheetId":"","rowId":"","colId":"","x":1}]})"))
                .value(),
            (std::vector<RequestedCell>{{"", "", ""}}));
}

TEST(McpSolveArguments, AnEmptyRequestAnswersWithoutOpeningTheFile) {
  // The process id in the folder name keeps test runs going on at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("qw-mcp-solve-empty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "absent.qw").string();
  auto r = worksheets_solve(file, parse_args(R"({"cells":[]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_string(*r), R"({"cancelled":false,"cells":[]})");
  // Success alone would not rule out an open that creates a missing file, so the absence of the
  // file is checked as well.
  EXPECT_FALSE(std::filesystem::exists(file));
  // With a cell to solve the same path is opened, and fails.
  auto missing = worksheets_solve(file, parse_args(R"({"cells":[{"sheetId":"s","rowId":"r","colId":"c"}]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Database);
  // The failed open must not leave a new, empty project behind either.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

// Seven requests give seven rows, with A/r1/ca answered at both places it was asked for. The
// requests alternate between the sheets, so an answer grouped by sheet or stripped of duplicates
// would not match.
TEST_F(McpSolveTest, RowsComeBackInRequestOrderWithDuplicatesAndTheirStatuses) {
  two_sheets();
  auto result = solve({{"A", "r1", "ca"},
                       {"B", "q1", "bb"},
                       {"A", "r1", "cb"},
                       {"A", "r1", "ca"},
                       {"A", "r2", "cb"},
                       {"B", "q2", "bb"},
                       {"A", "r2", "ca"}});
  EXPECT_FALSE(result.cancelled);
  const std::vector<SolvedCell> expected = {
      {"A", "r1", "ca", SolvedCellStatus::Value, CellValue::number(2)},
      {"B", "q1", "bb", SolvedCellStatus::Value, CellValue::number(3)},
      {"A", "r1", "cb", SolvedCellStatus::Value, CellValue::number(20)},
      {"A", "r1", "ca", SolvedCellStatus::Value, CellValue::number(2)},
      {"A", "r2", "cb", SolvedCellStatus::Value, CellValue::text("hello")},
      {"B", "q2", "bb", SolvedCellStatus::Empty, CellValue::empty()},
      {"A", "r2", "ca", SolvedCellStatus::Empty, CellValue::empty()},
  };
  EXPECT_EQ(result.cells, expected);
}

// An error counts as a Value when the sheet and column exist, as with 1/0 in column ce. A missing
// column or a missing sheet makes the status Unknown instead.
TEST_F(McpSolveTest, ErrorValuesAreValuesOnlyWhereTheSheetAndColumnExist) {
  two_sheets();
  auto result = solve({{"A", "r1", "ce"}, {"A", "r1", "nocol"}, {"nosheet", "r1", "ca"}, {"A", "norow", "ce"}});
  ASSERT_EQ(result.cells.size(), 4u);
  for (const SolvedCell& c : result.cells) {
    SCOPED_TRACE(c.sheet_id + "/" + c.row_id + "/" + c.col_id);
    // Any status but Empty must carry an error here. The exemption leaves room for the missing
    // row, whose answer may be empty or an error.
    if (c.status != SolvedCellStatus::Empty) {
      EXPECT_TRUE(c.value.is_error()) << json::to_string(c.value);
    }
  }
  EXPECT_EQ(result.cells[0].status, SolvedCellStatus::Value);
  EXPECT_TRUE(result.cells[0].value.is_error());
  EXPECT_EQ(result.cells[1].status, SolvedCellStatus::Unknown);
  EXPECT_EQ(result.cells[2].status, SolvedCellStatus::Unknown);
  // The row plays no part in the status of an error.
  if (result.cells[3].value.is_error()) {
    EXPECT_EQ(result.cells[3].status, SolvedCellStatus::Value);
  }
}

// Scoped calls reach the project's sheets: the scope resolver is there in
// this solve as in the desktop's.
TEST_F(McpSolveTest, ScopedCallsFoldTheProjectsSheets) {
  exec("INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES "
       "('T1', 'Take one', 'custom', 'c', 'u'), ('T2', 'Take two', 'custom', 'c', 'u'), "
       "('S', 'Sum', 'custom', 'c', 'u')");
  // The two labels differ in case and surrounding spaces, yet [:Qty] has to gather both columns.
  // Sheet S labels its own column V, which keeps the totals out of what they sum.
  exec("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES "
       "('q1', 'T1', 'Qty', 0), ('q2', 'T2', ' qty ', 0), ('v', 'S', 'V', 0)");
  exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES "
       "('a1', 'T1', 0), ('a2', 'T1', 1), ('b1', 'T2', 0), ('s1', 'S', 0), ('s2', 'S', 1), ('s3', 'S', 2)");
  exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES "
       "('T1', 'a1', 'q1', '100'), ('T1', 'a2', 'q1', '11'), ('T2', 'b1', 'q2', '222'), "
       "('S', 's1', 'v', '=SUM.project([:Qty])'), ('S', 's2', 'v', '=AVERAGE.project([:Qty])'), "
       "('S', 's3', 'v', '=SUM.nofield=1([:Qty])')");
  auto result = solve({{"S", "s1", "v"}, {"S", "s2", "v"}, {"S", "s3", "v"}});
  ASSERT_EQ(result.cells.size(), 3u);
  // The sum is 100 + 11 + 222 = 333. The average is 333 / 3 = 111, taken over the three cells;
  // averaging the two sheets' own averages, 55.5 and 222, would give another figure.
  EXPECT_EQ(result.cells[0].value, CellValue::number(333));
  EXPECT_EQ(result.cells[1].value, CellValue::number(111));
  // No field goes by the name in this scope, and the result is a Name error in the cell while the
  // solve as a whole still succeeds.
  ASSERT_TRUE(result.cells[2].value.is_error()) << json::to_string(result.cells[2].value);
  EXPECT_EQ(result.cells[2].value.as_error().kind(), cascade::lang::FormulaError::Kind::Name);
}

// Compares the exact text, so key order and number form are both part of what is checked: the
// stored 2 comes out as 2.0, and an empty cell has a kind but no value key inside it.
TEST_F(McpSolveTest, TheToolAnswersItsJsonFormWithKeysInByteOrder) {
  two_sheets();
  auto r = worksheets_solve(path(), parse_args(R"({"cells":[{"sheetId":"A","rowId":"r1","colId":"ca"},)"
                                               R"({"sheetId":"A","rowId":"r2","colId":"ca"}]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_string(*r),
            R"({"cancelled":false,"cells":[{"colId":"ca","rowId":"r1","sheetId":"A","status":"value",)"
            R"("value":{"kind":"Number","value":2.0}},{"colId":"ca","rowId":"r2","sheetId":"A","status":"empty",)"
            R"("value":{"kind":"Empty"}}]})");
}

TEST(McpSolvePath, AProjectNameThatLooksLikeAUriIsOpenedAsAFileName) {
  test_support::TempDir dir;
  {
    // Created through the full path, which does not start with "file:", so the file on disk really
    // bears that name. The block closes the connection before the solve opens the file.
    auto conn = test_support::open_connection(dir.path() / "file:p.qw");
    ASSERT_TRUE(test_support::write_schema(conn));
    test_support::write_work_and_totals(conn, 3);
  }
  // The name must be passed without a folder for its "file:" prefix to come first, where SQLite
  // can take it for a URI. Read that way it would point to p.qw, which this test does not create.
  test_support::WorkingFolder here(dir.path());
  auto r = solve_cells_read_only("file:p.qw", {{"work", "r1", "c1"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cells, (std::vector<SolvedCell>{{"work", "r1", "c1", SolvedCellStatus::Value, CellValue::number(7.5)}}));
}

// The five totals of the work sheet at N = 1,000, as the formulas define them
// (whole-column sums add in four interleaved lanes, hence the last digits).
TEST_F(McpSolveTest, WorkAndTotalsAtOneThousandRowsSolveToTheirFigures) {
  test_support::write_work_and_totals(conn(), 1000);
  std::vector<RequestedCell> cells;
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) cells.push_back({"totals", t, "tc"});
  // Two cells of the work sheet itself follow the five totals. The expected figures are in the
  // same order, with 2158.69 and 0.68 for these two.
  cells.push_back({"work", "r7", "c5"});
  cells.push_back({"work", "r1000", "c4"});
  auto result = solve(cells);
  const std::vector<double> expected = {1303750.0, 1408054.999999999, 1311.5486999999991, 500,
                                        12862.5,   2158.69,           0.68};
  ASSERT_EQ(result.cells.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(cells[i].row_id);
    EXPECT_EQ(result.cells[i].status, SolvedCellStatus::Value);
    ASSERT_TRUE(result.cells[i].value.is_number()) << json::to_string(result.cells[i].value);
    // Compared for exact equality, not within a tolerance, so a change in the order of the
    // additions can fail this test even where the sum is as good.
    EXPECT_EQ(result.cells[i].value.as_number(), expected[i]) << json::to_string(result.cells[i].value);
  }
}

// ---------------------------------------------------------------- child run

// Solving in a child process of this binary is how the process-wide switch
// that keeps every scan serial can be set before the solver first reads it.
constexpr const char* kChildFileVar = "QW_MCP_SOLVE_CHILD_FILE";
// The answer travels through a file because GoogleTest writes its own report to standard output.
// The two variables together also mark a process as the child; without both, the child's test
// skips itself.
constexpr const char* kChildOutVar = "QW_MCP_SOLVE_CHILD_OUT";

// Run by parent and child alike, so both send the same request and their answers can be compared
// as text. The first cell is part of the opening string, which lets each later one bring its own
// leading comma. A failure becomes text starting with "error", which no successful answer does, as
// that starts with a brace.
std::string large_sheet_solve_json(const std::string& file) {
  std::string args = R"({"cells":[{"sheetId":"totals","rowId":"t1","colId":"tc"})";
  for (const char* t : {"t2", "t3", "t4", "t5"}) args += std::string(R"(,{"sheetId":"totals","rowId":")") + t + R"(","colId":"tc"})";
  args += R"(,{"sheetId":"work","rowId":"r4000","colId":"c5"}]})";
  auto r = worksheets_solve(file, json::parse(args).value());
  return r ? json::to_string(*r) : "error: " + r.error().message();
}

TEST(McpSolveChild, WritesTheLargeSheetValues) {
  const char* file = std::getenv(kChildFileVar);
  const char* out = std::getenv(kChildOutVar);
  if (file == nullptr || out == nullptr) GTEST_SKIP() << "runs only as the child of the parallel-scan test";
  // The temporary stream is closed at the end of this statement, so the answer is written out
  // before the process ends and the parent reads it.
  std::ofstream(out) << large_sheet_solve_json(file);
}

// Solves once in this process and once in a child with QW_PARALLEL_SCAN_OFF set, then compares the
// two answers. The child must run this binary afresh: after a bare fork it would inherit whatever
// the solver had already read about the switch during the first solve.
TEST_F(McpSolveTest, ALargeSheetSolvesTheSameWithParallelScansSwitchedOff) {
  test_support::write_work_and_totals(conn(), 4000);
  const std::string here = large_sheet_solve_json(path());
  // Tests for the prefix, since rfind from position 0 can match only there. Without it, the same
  // failure in both processes would pass as agreement.
  ASSERT_EQ(here.rfind("error", 0), std::string::npos) << here;

  const std::string out = (dir() / "child.json").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The sharding variables are cleared so that the child does not leave out its one test as
  // another shard's, and GTEST_OUTPUT so that it does not write over the parent's report. If the
  // exec fails, _exit ends the copy without running the parent's exit handlers, and the status 127
  // fails the check below.
  if (pid == 0) {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_OUTPUT");
    ::setenv("QW_PARALLEL_SCAN_OFF", "1", 1);
    ::setenv(kChildFileVar, path().c_str(), 1);
    ::setenv(kChildOutVar, out.c_str(), 1);
    // /proc/self/exe is Linux's link to the running binary, so no path to the test program is
    // needed. The filter must match the suite and test name of the child's test; renaming that
    // test means changing it here too.
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=McpSolveChild.WritesTheLargeSheetValues", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 shows that the child ran without failures, though not that it wrote anything,
  // since a skipped test also exits with 0. A missing file leaves the text empty, which the last
  // comparison catches.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  std::stringstream child;
  child << in.rdbuf();
  EXPECT_EQ(child.str(), here);
}

}  // namespace mcp_solve_test
}  // namespace qw::app::mcp
