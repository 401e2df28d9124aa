// The solve entry end to end over real project files: W1 totals, delivery
// order and repeats, cancellation, deep chains on the solve's own stack, and
// faults turned into an outcome.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/w1_sheet.hpp"

namespace qw::cascade::solver {

// Readable failure messages for outcomes (found by argument-dependent lookup).
void PrintTo(const SolverOutcome& o, std::ostream* os) { *os << static_cast<int>(o.status) << " " << o.reason; }

namespace {

using lang::CellKey;
using lang::ExportedChange;
using test_support::SheetFile;

struct Collected {
  std::vector<ExportedChange> changes;
  SolveSink sink() {
    return [this](ExportedChange c) { changes.push_back(std::move(c)); };
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.key.row_id + "/" + c.key.col);
    return out;
  }
};

CellTarget cell(std::string sheet, std::string row, std::string col) {
  return {CellTarget::Cell{std::move(sheet), std::move(row), std::move(col)}};
}
CellTarget whole(std::string sheet) { return {CellTarget::Sheet{std::move(sheet)}}; }

// Two rows, three columns: plain literals.
class SolverEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    f.sheet("s", "S");
    for (int c = 1; c <= 3; ++c) f.column("c" + std::to_string(c), "s", "L" + std::to_string(c), c - 1);
    for (int r = 1; r <= 2; ++r) {
      f.row("r" + std::to_string(r), "s", r - 1);
      for (int c = 1; c <= 3; ++c) {
        f.cell("s", "r" + std::to_string(r), "c" + std::to_string(c), std::to_string(r * 10 + c));
      }
    }
  }
  SheetFile f;
};

TEST(SolverW1, ThousandRowsGiveTheIndependentlyComputedTotals) {
  SheetFile f;
  test_support::write_w1_sheet(f.conn(), 1000);
  SolveContext ctx(1, f.conn());
  // Both sheets are named, so both are loaded before the first cell computes.
  SolveRequest req{{whole("totals"), whole("work")}};
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, req, out.sink()), SolverOutcome::complete());
  ASSERT_EQ(out.changes.size(), 5u + 5000u);
  // Computed outside this code base (a short script) under the language's
  // rules: ROUND nudges x*s by |x|*2^-52 and rounds halves away from zero;
  // sums add element i into lane i % 8 and combine the lanes pairwise.
  const double expected[5] = {1303750.0, 1408054.999999999, 1311.5486999999991, 500.0, 12862.5};
  for (int t = 0; t < 5; ++t) {
    const auto& v = out.changes[t].value;
    ASSERT_TRUE(v.is_number()) << t << ": " << (v.is_error() ? lang::debug_string(v.as_error()) : "");
    EXPECT_EQ(v.as_number(), expected[t]) << "total " << t + 1 << ": " << fmt::format("{}", v.as_number());
  }
}

TEST(SolverW1, EveryCellOfTheSheetIsEmittedInRowMajorOrder) {
  SheetFile f;
  test_support::write_w1_sheet(f.conn(), 20);
  SolveContext ctx(1, f.conn());
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{whole("work")}}, out.sink()), SolverOutcome::complete());
  ASSERT_EQ(out.changes.size(), 100u);
  EXPECT_EQ(out.changes[0].key, CellKey("work", "r1", "c1"));
  EXPECT_EQ(out.changes[4].key, CellKey("work", "r1", "c5"));
  EXPECT_EQ(out.changes[5].key, CellKey("work", "r2", "c1"));
  // Row 3: A = 21.5, B = 40.25, C = 865.375, D = ROUND(934.605, 2) = 934.61 (or its neighbour), E = D - 100.
  EXPECT_EQ(out.changes[10].value, lang::CellValue::number(21.5));
  EXPECT_EQ(out.changes[12].value, lang::CellValue::number(21.5 * 40.25));
  EXPECT_EQ(out.changes[14].value.as_number(), out.changes[13].value.as_number() - 100);
  for (const auto& c : out.changes) {
    EXPECT_EQ(c.cause, lang::ChangeCause::Propagation);
    EXPECT_FALSE(c.raw.has_value());
  }
}

TEST_F(SolverEntry, RepeatedTargetsAreEmittedOnceAtTheirFirstPosition) {
  SolveContext ctx(1, f.conn());
  SolveRequest req{{cell("s", "r2", "c2"),
                    {CellTarget::Cells{"s", {{"r1", "c1"}, {"r1", "c1"}}}},
                    {CellTarget::Range{"s", 1, 2, 1, 2}}}};
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, req, out.sink()), SolverOutcome::complete());
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"r2/c2", "r1/c1", "r1/c2", "r2/c1"}));
  EXPECT_EQ(out.changes[0].value, lang::CellValue::number(22));
}

TEST_F(SolverEntry, CancelBeforeStartEmitsNothing) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  SolveContext ctx(1, f.conn(), flag);
  Collected out;
  EXPECT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{whole("s")}}, out.sink()), SolverOutcome::cancelled());
  EXPECT_TRUE(out.changes.empty());
}

TEST_F(SolverEntry, CancelDuringASheetStopsAtTheNextCell) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  SolveContext ctx(1, f.conn(), flag);
  Collected out;
  SolveSink sink = [&](ExportedChange c) {
    out.changes.push_back(std::move(c));
    if (out.changes.size() == 2) flag->store(true);
  };
  EXPECT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{whole("s"), cell("s", "r2", "c3")}}, sink),
            SolverOutcome::cancelled());
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"r1/c1", "r1/c2"}));
}

TEST_F(SolverEntry, ACancelRaisedWithTheLastCellStillReportsCancelled) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  SolveContext ctx(1, f.conn(), flag);
  Collected out;
  SolveSink sink = [&](ExportedChange c) {
    out.changes.push_back(std::move(c));
    flag->store(true);
  };
  EXPECT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{cell("s", "r1", "c1")}}, sink), SolverOutcome::cancelled());
  EXPECT_EQ(out.changes.size(), 1u);
}

TEST_F(SolverEntry, EachCallResetsTheScanStateAndTimesItself) {
  SolveContext ctx(1, f.conn());
  ctx.slabs[0] = ColumnSlab{};
  ctx.slab_columns.insert(0);
  ctx.per_cell_columns.insert(3);
  ctx.scan_rehydrations = 5;
  ctx.columns_scanned = 2;
  ctx.scan_shards = 4;
  ctx.prefetch[ctx.binder.cell_id("s", "ghost", "c1")] = StoredCell{};  // kept across calls
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{whole("s")}}, out.sink()), SolverOutcome::complete());
  EXPECT_TRUE(ctx.slabs.empty());
  EXPECT_TRUE(ctx.slab_columns.empty());
  EXPECT_TRUE(ctx.per_cell_columns.empty());
  const SolveDiagnostics d = ctx.diagnostics();
  EXPECT_EQ(d.scan_rehydrations, 0u);
  EXPECT_EQ(d.columns_scanned, 0u);
  EXPECT_EQ(d.scan_shards, 0u);
  // The pre-walk read the sheet's six cells ahead; the ghost entry stays.
  EXPECT_EQ(d.closure_cells, 7u);
  EXPECT_EQ(d.per_cell_sql_fallbacks, 0u);
  EXPECT_GT(d.solver_prewalk, 0u);
  EXPECT_GE(d.solver_total, d.solver_prewalk);
}

TEST_F(SolverEntry, RehydrationReadsSlabColumnsThatNeedCellsBackIntoThePrefetchMap) {
  SolveContext ctx(1, f.conn());
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  const std::uint32_t c1 = *ctx.binder.column_slot("s", "c1"), c2 = *ctx.binder.column_slot("s", "c2");
  ctx.slabs[c1] = ColumnSlab{};
  ctx.slabs[c2] = ColumnSlab{};
  ctx.per_cell_columns.insert(c1);
  const CellId kept = ctx.binder.cell_id("s", "r2", "c1");
  ctx.prefetch[kept] = StoredCell{"already", std::nullopt};
  f.exec("DELETE FROM worksheet_cells WHERE row_id = 'r1' AND col_id = 'c1'");
  ASSERT_TRUE(rehydrate_columns(ctx).has_value());
  EXPECT_FALSE(ctx.slabs.contains(c1));
  EXPECT_TRUE(ctx.slabs.contains(c2));
  EXPECT_EQ(ctx.scan_rehydrations, 1u);
  EXPECT_EQ(ctx.prefetch.size(), 2u);
  EXPECT_EQ(ctx.prefetch.at(ctx.binder.cell_id("s", "r1", "c1")), StoredCell{});  // no stored cell
  EXPECT_EQ(ctx.prefetch.at(kept), (StoredCell{"already", std::nullopt}));          // entries already there win
}

TEST_F(SolverEntry, EmptyRequestCompletesWithoutEmitting) {
  SolveContext ctx(1, f.conn());
  Collected out;
  EXPECT_EQ(solve_cells_sync_stream(ctx, SolveRequest{}, out.sink()), SolverOutcome::complete());
  EXPECT_TRUE(out.changes.empty());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  SolveContext cancelled(2, f.conn(), flag);
  EXPECT_EQ(solve_cells_sync_stream(cancelled, SolveRequest{}, out.sink()), SolverOutcome::cancelled());
}

TEST_F(SolverEntry, AFailingCellReadBecomesThatCellsValueAndTheSolveGoesOn) {
  SolveContext ctx(1, f.conn());
  // Loads first, then the cell table disappears under the point reads.
  ASSERT_TRUE(load_column_kinds(ctx, "s").has_value());
  f.exec("DROP TABLE worksheet_cells");
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{cell("s", "r1", "c1"), cell("s", "r2", "c2")}}, out.sink()),
            SolverOutcome::complete());
  ASSERT_EQ(out.changes.size(), 2u);
  for (const auto& c : out.changes) {
    ASSERT_TRUE(c.value.is_error());
    EXPECT_EQ(c.value.as_error().kind(), lang::FormulaError::Kind::Solver);
    EXPECT_TRUE(c.value.as_error().message().starts_with("cell read failed: sheet=s row=" + c.key.row_id +
                                                         " col=" + c.key.col + ": "))
        << c.value.as_error().message();
  }
}

// A chain c1 -> c2 -> ... -> cN in one row: cell k reads cell k+1.
void write_chain(SheetFile& f, int n) {
  f.sheet("s", "S");
  f.row("r1", "s", 0);
  for (int k = 1; k <= n; ++k) {
    const std::string col = "c" + std::to_string(k);
    f.column(col, "s", "K" + std::to_string(k), k - 1);
  }
  f.exec("BEGIN");
  for (int k = 1; k < n; ++k) f.cell("s", "r1", "c" + std::to_string(k), "=[K" + std::to_string(k + 1) + "]");
  f.cell("s", "r1", "c" + std::to_string(n), "7");
  f.exec("COMMIT");
}

TEST(SolverDepth, AChainOf5000ComputesAndOneOf5001ReportsTheDepthLimit) {
  for (int n : {5000, 5001}) {
    SheetFile f;
    write_chain(f, n);
    SolveContext ctx(1, f.conn());
    Collected out;
    ASSERT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{cell("s", "r1", "c1")}}, out.sink()),
              SolverOutcome::complete());
    ASSERT_EQ(out.changes.size(), 1u);
    const auto& v = out.changes[0].value;
    if (n == 5000) {
      EXPECT_EQ(v, lang::CellValue::number(7));
    } else {
      ASSERT_TRUE(v.is_error());
      EXPECT_EQ(v.as_error(), lang::FormulaError::solver("recursion depth exceeded (limit: 5000)"));
      // Nothing on the failed path is memoised, apart from the literal at the end.
      EXPECT_LE(ctx.serial.memo.size(), 1u);
    }
  }
}

class ThrowingShapes final : public ShapeProvider {
 public:
  std::shared_ptr<const SheetShape> shape(std::string_view) const override {
    throw std::runtime_error("shape cache broke");
  }
};

TEST_F(SolverEntry, AFaultInsideTheSolveBecomesAFailedOutcomeAndIsLogged) {
  base::log::ScopedTestSink logs;
  ThrowingShapes shapes;
  SolveContext ctx(9, f.conn());
  ctx.shape_provider = &shapes;
  Collected out;
  const SolverOutcome r = solve_cells_sync_stream(ctx, SolveRequest{{whole("s")}}, out.sink());
  EXPECT_EQ(r, SolverOutcome::failed("shape cache broke"));
  EXPECT_TRUE(out.changes.empty());
  bool logged = false;
  for (const auto& line : logs.lines()) {
    logged |= line.starts_with("ERROR rezidiruriz_orovivu::solver: ") && line.find("shape cache broke") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qw::cascade::solver
