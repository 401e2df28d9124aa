// Cell computation: literals, defaults and tombstones, cycles, stored trees,
// column kinds, unprepared sheets, range results and failures that climb to
// the target without being memoised.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/workbook.hpp"

namespace qw::cascade::solver {
namespace {

using lang::CellValue;
using lang::FormulaError;
using test_support::SheetFile;

// Tests how a cell gets its value, from reading a raw literal up to solving targets that depend on
// each other. Most tests store cells in a small sheet, solve a list of targets through a fresh
// context, and compare the values; some then look at the state the context keeps, such as its memo
// and cycle marks. Others call compute_cell directly, and these must load the sheet's column kinds
// first unless the lack of them is what they test. Two sorts of error are kept apart: those that
// are a cell's value, such as a cycle or a parse error, and Solver failures, which climb to the
// target and are not memoised.
TEST(SolverLiterals, ParseLiteralValueTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* raw;
    CellValue want;
  };
  // White space around a number or boolean is ignored, Unicode spaces included, but text keeps it:
  // " 12.5 " is 12.5 while "abc " stays as it is. A number must use up the whole trimmed raw, so
  // "1e", "0x10" and "1,5" are text. "1e400" is too large for a double and becomes infinity.
  const std::vector<Case> cases = {
      {"", CellValue::empty()},
      {"  ", CellValue::empty()},
      {"\xC2\xA0\xE2\x80\x83", CellValue::empty()},  // no-break space, em space
      {"TRUE", CellValue::boolean(true)},
      {"False", CellValue::boolean(false)},
      {" true ", CellValue::boolean(true)},
      {"truth", CellValue::text("truth")},
      {" 12.5 ", CellValue::number(12.5)},
      {"1e3", CellValue::number(1000)},
      {"+5", CellValue::number(5)},
      {"-0.25", CellValue::number(-0.25)},
      {".5", CellValue::number(0.5)},
      {"5.", CellValue::number(5)},
      {"1E-2", CellValue::number(0.01)},
      {"-inf", CellValue::number(-inf)},
      {"Infinity", CellValue::number(inf)},
      {"1e400", CellValue::number(inf)},
      {"\xE2\x80\x83" "7\n", CellValue::number(7)},
      {"abc ", CellValue::text("abc ")},
      {" 1 2", CellValue::text(" 1 2")},
      {"1e", CellValue::text("1e")},
      {"0x10", CellValue::text("0x10")},
      {"+-1", CellValue::text("+-1")},
      {"nan(1)", CellValue::text("nan(1)")},
      {"infinit", CellValue::text("infinit")},
      {"1,5", CellValue::text("1,5")},
      {"=1", CellValue::text("=1")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_literal_value(c.raw), c.want) << "[" << c.raw << "]";
  // NaN is unequal to itself as a double, so it cannot be checked by the table's comparison.
  const CellValue nan = parse_literal_value("NaN");
  ASSERT_TRUE(nan.is_number());
  EXPECT_TRUE(std::isnan(nan.as_number()));
}

// No white space is skipped before the sign, unlike in literals, so " =1" is no formula. A lone
// "=" is one, whether or not it parses.
TEST(SolverLiterals, AFormulaStartsWithAnEqualsSignAndNothingElse) {
  EXPECT_TRUE(is_formula_raw("=1"));
  EXPECT_TRUE(is_formula_raw("="));
  EXPECT_FALSE(is_formula_raw(" =1"));
  EXPECT_FALSE(is_formula_raw(""));
  EXPECT_FALSE(is_formula_raw("1="));
}

// Sheet "s" with columns c1..c4 labelled A..D and rows r1..r3; tests add cells.
class SolverCompute : public ::testing::Test {
 protected:
  // Row r1 has position 0, so A1 in a formula is row r1 of c1, while [C] is column C in the
  // formula's own row. c2 carries a default formula and c4 is an engine column; c1 and c3 are
  // plain.
  void SetUp() override {
    f.sheet("s", "S");
    f.column("c1", "s", "A", 0);
    f.column("c2", "s", "B", 1, "=1+1");
    f.column("c3", "s", "C", 2);
    f.column("c4", "s", "D", 3, std::nullopt, R"({"kind":"engine","var":"Length"})");
    for (int r = 1; r <= 3; ++r) f.row("r" + std::to_string(r), "s", r - 1);
  }

  // Solves the listed cells of sheet "s" and returns their values in order.
  std::vector<CellValue> solve(const std::vector<std::pair<std::string, std::string>>& cells) {
    // A new context for each solve keeps memoised values and parsed defaults from carrying over
    // after a test changes its cells. It stays in the fixture afterwards, so tests can inspect
    // what the solve left behind.
    ctx = std::make_unique<SolveContext>(1, f.conn());
    std::vector<CellValue> out;
    auto outcome = solve_cells_sync_stream(*ctx, SolveRequest{{{CellTarget::Cells{"s", cells}}}},
                                           [&](lang::ExportedChange c) { out.push_back(std::move(c.value)); });
    // A cell whose value is an error does not make the solve incomplete, so the error tests pass
    // through here too.
    EXPECT_EQ(outcome, SolverOutcome::complete());
    return out;
  }
  // at(0) throws when the solve delivered nothing, instead of reading past the end.
  CellValue solve_one(const std::string& row, const std::string& col) { return solve({{row, col}}).at(0); }

  // Declared before ctx and so destroyed after it, because the context is built on this file's
  // connection.
  SheetFile f;
  std::unique_ptr<SolveContext> ctx;
};

TEST_F(SolverCompute, DefaultsFillCellsWithoutARowAndAnEmptyRawHidesThem) {
  // An empty raw that is stored differs from having no stored cell: r1 falls back to the default
  // =1+1 and gives 2, while r2 is empty.
  f.cell("s", "r2", "c2", "");
  f.cell("s", "r3", "c2", "5");
  base::log::ScopedTestSink logs;
  const auto v = solve({{"r1", "c1"}, {"r1", "c2"}, {"r2", "c2"}, {"r3", "c2"}});
  EXPECT_EQ(v, (std::vector<CellValue>{CellValue::empty(), CellValue::number(2), CellValue::empty(),
                                       CellValue::number(5)}));
  const std::string tombstone =
      "DEBUG rezidiruriz_orovivu::solver: compute_user_cell: tombstone (empty raw) at sheet=s row=r2 col=c2";
  int seen = 0;
  // Counts whole-line matches, so the one tombstone must be logged once, with its sheet, row and
  // column.
  for (const auto& l : logs.lines()) seen += l == tombstone;
  EXPECT_EQ(seen, 1);
}

TEST_F(SolverCompute, ADefaultThatDoesNotParseIsTheCellsErrorValue) {
  f.exec("UPDATE worksheet_columns SET default_formula = '=1+' WHERE id = 'c1'");
  const CellValue v = solve_one("r1", "c1");
  ASSERT_TRUE(v.is_error());
  EXPECT_NE(v.as_error().kind(), FormulaError::Kind::Solver);
  // One entry is for c1's broken default and one for c2's =1+1, although the solve asked for a
  // cell of c1 alone.
  EXPECT_EQ(ctx->parsed_defaults.size(), 2u);
}

TEST_F(SolverCompute, EngineColumnsComputeLikeUserColumns) {
  f.cell("s", "r1", "c4", "12.5");
  // The formula reads the engine column by its label and gets the stored 12.5, so the result is
  // 25.
  f.cell("s", "r1", "c1", "=[D]*2");
  EXPECT_EQ(solve_one("r1", "c1"), CellValue::number(25));
}

TEST_F(SolverCompute, MutualReferencesAreCyclesOnBothCells) {
  f.cell("s", "r1", "c1", "=[C]+1");
  f.cell("s", "r1", "c3", "=[A]+1");
  const auto v = solve({{"r1", "c1"}, {"r1", "c3"}});
  EXPECT_EQ(v, (std::vector<CellValue>{CellValue::error(FormulaError::cycle()), CellValue::error(FormulaError::cycle())}));
  // Besides the two error values, the context itself records that a cycle was met.
  EXPECT_TRUE(ctx->cycle_flag.load());
}

TEST_F(SolverCompute, ASelfReferenceIsACycle) {
  f.cell("s", "r1", "c1", "=A1+1");
  EXPECT_EQ(solve_one("r1", "c1"), CellValue::error(FormulaError::cycle()));
}

// A cycle is #CYCLE! on every one of its cells, also where a cell of it does
// not pass the error on, whichever cell the solve enters first: every order of
// the targets gives the same values. Cells that only read the cycle compute
// from its #CYCLE!.
TEST(SolverCycles, EveryCellOnACycleIsACycleWhicheverCellTheSolveEntersFirst) {
  const std::string cycle = "#CYCLE!()";
  struct Case {
    const char* name;
    std::vector<std::array<const char*, 3>> cells;  // row, column, raw
    std::vector<std::pair<std::string, std::string>> targets;
    std::vector<std::string> want;  // as test_support::show gives them
  };
  // In the first case A1 catches C1's error and would give 5, but it lies on the cycle A1, C1, A1
  // and so must be #CYCLE!. C2 reads A1 from outside the cycle, so its IFERROR gives 4. In the
  // last two cases B2 is read by the cycle but reads nothing itself, so it stays 2.
  const Case cases[] = {
      {"one cell of the cycle catches the error",
       {{"r1", "a", "=IFERROR(C1,5)"}, {"r1", "c", "=A1+1"}, {"r2", "c", "=IFERROR(A1,4)"}},
       {{"r1", "a"}, {"r1", "c"}, {"r2", "c"}},
       {cycle, cycle, "4"}},
      // C1 is computed after B1 has its value but before A1, which B1 reads,
      // is done: it reaches the cycle through B1.
      {"a cell reads a cell of the cycle after it was computed",
       {{"r1", "a", "=B1+C1"}, {"r1", "b", "=A1"}, {"r1", "c", "=IFERROR(B1,7)"}},
       {{"r1", "a"}, {"r1", "b"}, {"r1", "c"}},
       {cycle, cycle, cycle}},
      // C1 reads column B (or the rectangle) again after A1's walk computed it.
      {"a column read again while its cycle is open",
       {{"r1", "a", "=SUM([:B])+C1"}, {"r1", "b", "=IFERROR(A1,1)"}, {"r2", "b", "2"},
        {"r1", "c", "=IFERROR(SUM([:B]),9)"}},
       {{"r1", "a"}, {"r1", "b"}, {"r1", "c"}, {"r2", "b"}},
       {cycle, cycle, cycle, "2"}},
      {"a rectangle read again while its cycle is open",
       {{"r1", "a", "=SUM(B1:B2)+C1"}, {"r1", "b", "=IFERROR(A1,1)"}, {"r2", "b", "2"},
        {"r1", "c", "=IFERROR(SUM(B2:B1),9)"}},
       {{"r1", "a"}, {"r1", "b"}, {"r1", "c"}, {"r2", "b"}},
       {cycle, cycle, cycle, "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetFile f;
    f.sheet("s", "S");
    f.column("a", "s", "A", 0);
    f.column("b", "s", "B", 1);
    f.column("c", "s", "C", 2);
    for (int r = 1; r <= 2; ++r) f.row("r" + std::to_string(r), "s", r - 1);
    for (const auto& [row, col, raw] : c.cells) f.cell("s", row, col, raw);
    std::vector<std::size_t> order(c.targets.size());
    // next_permutation reaches every order only when it starts from the sorted one. Three targets
    // give 6 orders and four give 24.
    std::iota(order.begin(), order.end(), 0);
    do {
      std::vector<std::pair<std::string, std::string>> targets;
      for (std::size_t i : order) targets.push_back(c.targets[i]);
      // A fresh context per order, so that values memoised under one order cannot decide the next.
      SolveContext ctx(1, f.conn());
      std::vector<std::string> got(c.targets.size());
      std::size_t k = 0;
      (void)solve_cells_sync_stream(ctx, SolveRequest{{{CellTarget::Cells{"s", targets}}}},
                                    [&](lang::ExportedChange change) {
                                      // Puts each value back at its target's place in the case, so
                                      // one want list serves every order. With order 2, 0, 1 the
                                      // first value delivered goes to got[2].
                                      got.at(order.at(k++)) = test_support::show(change.value);
                                    });
      EXPECT_EQ(got, c.want) << "entered at " << targets.front().first << "/" << targets.front().second;
      // The cycle bookkeeping must be empty again after the solve, or a mark could leak into a
      // later one.
      EXPECT_TRUE(ctx.serial.cycles.idle());
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST_F(SolverCompute, AnInvalidStoredTreeWarnsOnceAndTheRawIsParsed) {
  struct Case {
    base::sql::Blob blob;
    std::string fields;
  };
  // The tree holds 99 while the raw gives 12, so the value shows which of the two was used.
  std::string good = lang::encode_ast_blob(lang::Expr::number(99));
  base::sql::Blob v2(good.begin(), good.end());
  // The fourth byte is the version, right after the three letters; the rest of this blob stays
  // valid.
  v2[3] = 2;
  // The header is right but the body breaks off after one brace, so the failure comes from
  // decoding the body.
  base::sql::Blob bad_json = {'Q', 'W', 'A', 1, '{'};
  base::sql::Blob other_magic = {'Q', 'W', 'B', 1};
  // The version is reported from the fourth byte even when the letters before it do not match. A
  // blob too short to have that byte reports 0.
  const std::vector<Case> cases = {
      {v2, "bytes=" + std::to_string(v2.size()) + " got_version=2 expected=1"},
      {bad_json, "bytes=5 got_version=1 expected=1"},
      {other_magic, "bytes=4 got_version=1 expected=1"},
      {base::sql::Blob{'Q', 'W'}, "bytes=2 got_version=0 expected=1"},
  };
  for (const auto& c : cases) {
    f.cell("s", "r1", "c1", "=3*4", c.blob);
    base::log::ScopedTestSink logs;
    EXPECT_EQ(solve_one("r1", "c1"), CellValue::number(12)) << c.fields;
    std::vector<std::string> warnings;
    for (const auto& l : logs.lines()) {
      if (l.starts_with("WARN")) warnings.push_back(l);
    }
    // Fatal, because the next check reads the first element.
    ASSERT_EQ(warnings.size(), 1u) << c.fields;
    EXPECT_EQ(warnings[0], "WARN rezidiruriz_orovivu::solver: solver: AST_BLOB_INVALID at sheet=s " + c.fields +
                               "; falling back to parse-from-raw");
  }
}

TEST_F(SolverCompute, AValidStoredTreeIsUsedInsteadOfTheRaw) {
  std::string blob = lang::encode_ast_blob(lang::Expr::number(99));
  // Raw and tree disagree on purpose: 99 can come from the tree alone, 12 from the raw.
  f.cell("s", "r1", "c1", "=3*4", base::sql::Blob(blob.begin(), blob.end()));
  EXPECT_EQ(solve_one("r1", "c1"), CellValue::number(99));
}

TEST_F(SolverCompute, ColumnKindsDecideUnknownAndMissingColumns) {
  // The stored 7 would be a fine value, but an unknown source makes the cell fail before its raw
  // counts.
  f.exec("UPDATE worksheet_columns SET source = 'garbage' WHERE id = 'c3'");
  f.cell("s", "r1", "c3", "7");
  const auto v = solve({{"r1", "c3"}, {"r1", "nope"}, {"ghost", "c1"}});
  EXPECT_EQ(v[0], CellValue::error(FormulaError::solver("UNKNOWN_COLUMN_KIND: sheet=s col=c3")));
  // A column that does not exist is a reference error, unlike the unknown row below.
  EXPECT_EQ(v[1], CellValue::error(FormulaError::ref()));
  EXPECT_EQ(v[2], CellValue::empty());  // a row outside the layout is just empty
}

TEST_F(SolverCompute, ACellOfASheetWhoseKindsWereNotLoadedFails) {
  SolveContext c(1, f.conn());
  // Loads the layout but not the column kinds, which is the state this test needs; preload_sheets
  // would load them.
  ASSERT_TRUE(ensure_layout(c, "s").has_value());
  auto r = compute_cell(c, CellReadConnection::driver(f.conn()), c.serial, c.binder.cell_id("s", "r1", "c1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FormulaError::solver("column-kinds not preloaded: sheet=s (Phase-1.5 gap)"));
  // There is no sheet "t", yet the message is the same, as missing kinds are reported whatever the
  // reason.
  auto other = compute_cell(c, CellReadConnection::driver(f.conn()), c.serial, c.binder.cell_id("t", "r", "c"));
  EXPECT_EQ(other.error(), FormulaError::solver("column-kinds not preloaded: sheet=t (Phase-1.5 gap)"));
  EXPECT_TRUE(c.serial.memo.empty());
}

TEST_F(SolverCompute, ARangeResultIsAValueError) {
  // Both cells of the range are empty, but the range itself is refused as a cell's value; its
  // first cell is not taken instead.
  f.cell("s", "r1", "c1", "=C1:C2");
  EXPECT_EQ(solve_one("r1", "c1"),
            CellValue::error(FormulaError::value("range used where a single value was expected")));
}

TEST_F(SolverCompute, AParseErrorIsTheCellsValue) {
  f.cell("s", "r1", "c1", "=1+");
  const CellValue v = solve_one("r1", "c1");
  ASSERT_TRUE(v.is_error());
  // The kind matters because a Solver error is a failure to compute, while a parse error is an
  // ordinary value of the cell.
  EXPECT_NE(v.as_error().kind(), FormulaError::Kind::Solver);
}

TEST_F(SolverCompute, AFailedDependencyFailsEveryFormulaOnItsPathAndNothingIsMemoised) {
  // A raw stored as bytes cannot be read as text.
  f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s', 'r1', 'c3', X'41')");
  // TRUE picks the 1, yet the cell still fails, because [C] is read even though its branch is not
  // taken.
  f.cell("s", "r1", "c1", "=IF(TRUE, 1, [C])");
  f.cell("s", "r2", "c1", "=A1+1");
  f.cell("s", "r3", "c1", "4");
  const auto v = solve({{"r2", "c1"}, {"r3", "c1"}});
  ASSERT_TRUE(v[0].is_error());
  EXPECT_EQ(v[0].as_error().kind(), FormulaError::Kind::Solver);
  // The first target is two steps from the unreadable cell: r2 reads A1, which reads C1. The
  // message still names C1, so it climbs unchanged.
  EXPECT_TRUE(v[0].as_error().message().starts_with("cell read failed: sheet=s row=r1 col=c3: "))
      << v[0].as_error().message();
  // One failed target does not stop the solve; the next one still gets its value.
  EXPECT_EQ(v[1], CellValue::number(4));
  // Only the literal that computed afterwards is memoised.
  EXPECT_EQ(ctx->serial.memo.size(), 1u);
  // The failure leaves the computation early, so depth, open cells and current row must still be
  // unwound, or later cells would start from stale state.
  EXPECT_EQ(ctx->serial.depth, 0u);
  EXPECT_TRUE(ctx->serial.in_progress.empty());
  EXPECT_FALSE(ctx->serial.current_row.has_value());
}

TEST_F(SolverCompute, ACycleMarkDoesNotOutliveAFailedComputation) {
  // A1 reads B1, which reads A1 back (a cycle), then C1, which cannot be read.
  // B1's value rested on A1's: it is not kept either.
  f.cell("s", "r1", "c1", "=[B]+[C]");
  f.cell("s", "r1", "c2", "=[A]");
  f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s', 'r1', 'c3', X'41')");
  f.cell("s", "r2", "c1", "=A1");
  // B1 is asked for last, on its own. Had its value from inside the cycle been kept, it would show
  // #CYCLE! here instead of the read failure.
  const auto v = solve({{"r1", "c1"}, {"r2", "c1"}, {"r1", "c2"}});
  for (const auto& value : v) {
    ASSERT_TRUE(value.is_error());
    EXPECT_TRUE(value.as_error().message().starts_with("cell read failed: sheet=s row=r1 col=c3"))
        << lang::debug_string(value.as_error());
  }
}

TEST_F(SolverCompute, AColumnComputedBeforeAFailureIsComputedAgain) {
  // A1 sums column B, whose B1 reads A1 back (a cycle), then reads C1, which
  // cannot be read: B1 is forgotten with A1. C2, summing column B after
  // them, computes B1 again and fails the same way.
  f.cell("s", "r1", "c1", "=SUM([:B])+C1");
  f.cell("s", "r1", "c2", "=A1");
  f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s', 'r1', 'c3', X'41')");
  f.cell("s", "r2", "c3", "=SUM([:B])");
  // The order matters: A1 has to compute column B and fail before C2 sums the same column. A kept
  // column would give C2 the cycle error in place of the read failure.
  const auto v = solve({{"r1", "c1"}, {"r2", "c3"}});
  for (const auto& value : v) {
    ASSERT_TRUE(value.is_error()) << test_support::show(value);
    EXPECT_TRUE(value.as_error().message().starts_with("cell read failed: sheet=s row=r1 col=c3"))
        << lang::debug_string(value.as_error());
  }
}

TEST_F(SolverCompute, CountsPointReadsThatThePrefetchMapDidNotAnswer) {
  f.cell("s", "r1", "c1", "=[C]+1");
  f.cell("s", "r1", "c3", "2");
  SolveContext c(1, f.conn());
  const std::vector<CellTarget> targets = {{CellTarget::Sheet{"s"}}};
  // Loads the column kinds, without which compute_cell refuses the cell.
  preload_sheets(c, targets);
  // The prefetched 40 differs from the stored 2, so the result tells which was read: 40 + 1 = 41,
  // not 3.
  c.prefetch[c.binder.cell_id("s", "r1", "c3")] = StoredCell{"40", std::nullopt};
  auto r = compute_cell(c, CellReadConnection::driver(f.conn()), c.serial, c.binder.cell_id("s", "r1", "c1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, CellValue::number(41));  // the prefetched raw wins over the stored one
  // The one read that went to the database is for A1's own raw, which is not in the map; C1 was
  // answered from it.
  EXPECT_EQ(c.diagnostics().per_cell_sql_fallbacks, 1u);
  EXPECT_EQ(c.diagnostics().closure_cells, 1u);
}

TEST_F(SolverCompute, AWorkerWithoutConnectionReadsNothingAndRaisesItsFlag) {
  f.cell("s", "r1", "c1", "5");
  SolveContext c(1, f.conn());
  const std::vector<CellTarget> targets = {{CellTarget::Sheet{"s"}}};
  preload_sheets(c, targets);
  std::optional<base::sql::Connection> slot;
  std::atomic<bool> failed{false};
  ComputeState state;
  const auto conn = CellReadConnection::worker(slot, failed);
  // The slot is empty and the context has no factory yet, so nothing can be read. The call still
  // returns an empty value and not an error, so a caller must check the flag before using the
  // result.
  auto r = compute_cell(c, conn, state, c.binder.cell_id("s", "r1", "c1"));
  EXPECT_EQ(*r, CellValue::empty());
  EXPECT_TRUE(failed);
  // With a factory the slot opens once and reads normally.
  c.worker_connections = [&]() -> std::optional<base::sql::Connection> {
    // Opens its own read-only connection to the same file, apart from the one the fixture writes
    // through.
    auto opened = base::sql::Connection::open(f.path(), base::sql::OpenMode::ReadOnly);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  };
  std::atomic<bool> failed2{false};
  // A new state, so that the empty value computed without a connection cannot be served from the
  // earlier one.
  ComputeState state2;
  auto r2 = compute_cell(c, CellReadConnection::worker(slot, failed2), state2, c.binder.cell_id("s", "r1", "c1"));
  EXPECT_EQ(*r2, CellValue::number(5));
  EXPECT_FALSE(failed2);
  // The opened connection stays in the slot, where later reads can use it again.
  EXPECT_TRUE(slot.has_value());
}

TEST_F(SolverCompute, CancellationFailsTheNextComputation) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  SolveContext c(1, f.conn(), flag);
  const std::vector<CellTarget> targets = {{CellTarget::Sheet{"s"}}};
  preload_sheets(c, targets);
  // Raised after the preload, so the column kinds are in place and the cancellation is what fails
  // the cell.
  flag->store(true);
  auto r = compute_cell(c, CellReadConnection::driver(f.conn()), c.serial, c.binder.cell_id("s", "r1", "c1"));
  EXPECT_EQ(r.error(), FormulaError::solver("CANCELLED"));
}

}  // namespace
}  // namespace qw::cascade::solver
