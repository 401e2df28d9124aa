// The solve entry end to end over real project files: the totals over the
// work sheet, delivery order and repeats, cancellation, deep chains on the
// solve's own stack, faults turned into an outcome, and the parallel path
// with its fallbacks.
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
#include "cascade/solver/parallel_scan.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/cascade/support/targets.hpp"

namespace qw::cascade::solver {

// Readable failure messages for outcomes (found by argument-dependent lookup).
void PrintTo(const SolverOutcome& o, std::ostream* os) { *os << static_cast<int>(o.status) << " " << o.reason; }

namespace {

using namespace test_support::targets;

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

TEST(SolverWorkAndTotals, ThousandRowsGiveTheIndependentlyComputedTotals) {
  SheetFile f;
  test_support::write_work_and_totals(f.conn(), 1000);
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

TEST(SolverWorkAndTotals, EveryCellOfTheSheetIsEmittedInRowMajorOrder) {
  SheetFile f;
  test_support::write_work_and_totals(f.conn(), 20);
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

// The parallel path. The pre-walk loads what the targets need, which decides
// the size; a chain longer than the pre-walk's round cap leaves its far end
// unloaded, so that computing it needs per-cell reads on the workers.
// A solve that ran on the fan-out leaves the serial state's memo empty (the
// workers memoise in their own states); one that ran serially fills it.

// Project files are kept in WAL mode; a sibling connection needs it to open
// while the solve holds its read snapshot.
void use_wal(SheetFile& f) { ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value()); }

// Eight logical processors (a budget of 4 threads) and read-only sibling
// connections on request, whatever the machine running the test offers.
// The fan-out is taken only on the described road: a sheet read whole in one
// pass is computed serially.
void allow_fan_out(SolveContext& ctx, const SheetFile& f) {
  ctx.switches.fast_roads_off = true;
  ctx.available_parallelism = 8;
  ctx.worker_connections = [path = f.path()] { return open_sibling_read_connection(path); };
}

// Sheet g: rows g1..gN and columns k1 (label K1), k2, k3; cell (r, c) holds r*10 + c.
void write_grid(SheetFile& f, int rows) {
  use_wal(f);
  f.sheet("g", "G");
  for (int c = 1; c <= 3; ++c) f.column("k" + std::to_string(c), "g", "K" + std::to_string(c), c - 1);
  f.exec("BEGIN");
  for (int r = 1; r <= rows; ++r) {
    const std::string row = "g" + std::to_string(r);
    f.row(row, "g", r - 1);
    for (int c = 1; c <= 3; ++c) f.cell("g", row, "k" + std::to_string(c), std::to_string(r * 10 + c));
  }
  f.exec("COMMIT");
}

// Every cell of the grid once, in row-major order, with its stored number.
void expect_grid(const Collected& out, int rows) {
  ASSERT_GE(out.changes.size(), static_cast<std::size_t>(rows) * 3);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= 3; ++c) {
      const auto& ch = out.changes[static_cast<std::size_t>((r - 1) * 3 + c - 1)];
      ASSERT_EQ(ch.key, CellKey("g", "g" + std::to_string(r), "k" + std::to_string(c)));
      ASSERT_EQ(ch.value, lang::CellValue::number(r * 10 + c)) << ch.key.row_id << "/" << ch.key.col;
    }
  }
}

// A grid big enough to fan out, and a chain of 1100 whose last 76 cells the
// pre-walk does not reach.
constexpr int kLongChain = 1100;
void write_grid_and_long_chain(SheetFile& f) {
  write_grid(f, 1000);
  write_chain(f, kLongChain);
}
const SolveRequest kGridAndChain{{whole("g"), cell("s", "r1", "c1")}};

void expect_grid_and_chain(const Collected& out) {
  expect_grid(out, 1000);
  ASSERT_EQ(out.changes.size(), 3001u);
  EXPECT_EQ(out.changes.back().value, lang::CellValue::number(7));
}

TEST(SolverParallelPath, ParallelResultsEqualSerialResultsInTheSameOrder) {
  SheetFile f;
  use_wal(f);
  test_support::write_work_and_totals(f.conn(), 1000);
  const SolveRequest req{{whole("totals"), whole("work"), whole("work")}};
  Collected by_thread[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    SolveContext ctx(1, f.conn());
    allow_fan_out(ctx, f);
    if (!parallel) ctx.max_threads = 1;
    // What an earlier fan-out left in the workers' column cache is not used.
    (void)ctx.shared_column_cache.get_or_compute(eval::ColumnCacheMode::Shared,
                                                 eval::ColumnCacheKey::column("work", "c3"),
                                                 [] { return eval::ColumnEntry(eval::NumericColumn{{1.0}, 0, 0}); });
    ASSERT_EQ(solve_cells_sync_stream(ctx, req, by_thread[parallel].sink()), SolverOutcome::complete());
    EXPECT_EQ(ctx.serial.memo.size() == 0, parallel == 1);
  }
  const auto& serial = by_thread[0].changes;
  const auto& fanned = by_thread[1].changes;
  ASSERT_EQ(serial.size(), 5u + 5000u);
  ASSERT_EQ(fanned.size(), serial.size());
  for (std::size_t i = 0; i < serial.size(); ++i) {
    ASSERT_EQ(fanned[i].key, serial[i].key) << i;
    ASSERT_EQ(fanned[i].value, serial[i].value) << i;  // bit for bit
  }
  EXPECT_EQ(serial[0].value, lang::CellValue::number(1303750.0));
}

TEST(SolverParallelPath, TheWorkersPerCellReadsAreCounted) {
  SheetFile f;
  write_grid_and_long_chain(f);
  std::uint64_t reads[2] = {0, 0};
  for (int parallel = 0; parallel < 2; ++parallel) {
    SolveContext ctx(1, f.conn());
    allow_fan_out(ctx, f);
    if (!parallel) ctx.max_threads = 1;
    Collected out;
    ASSERT_EQ(solve_cells_sync_stream(ctx, kGridAndChain, out.sink()), SolverOutcome::complete());
    expect_grid_and_chain(out);
    EXPECT_EQ(ctx.serial.memo.size() == 0, parallel == 1);
    reads[parallel] = ctx.diagnostics().per_cell_sql_fallbacks;
  }
  EXPECT_EQ(reads[0], static_cast<std::uint64_t>(kLongChain - 1024));
  EXPECT_GE(reads[1], reads[0]);  // a cell may be computed by several workers
}

TEST(SolverParallelPath, ThreeThousandLoadedCellsFanOutAnd2999StaySerial) {
  SheetFile f;
  write_grid(f, 1000);
  // 999 full rows and the first one, two or three cells of the last row.
  const CellTarget top{CellTarget::Range{"g", 1, 999, 1, 3}};
  for (const std::size_t loaded : {2999u, 3000u}) {
    SolveRequest req{{top, cell("g", "g1000", "k1"), cell("g", "g1000", "k2")}};
    if (loaded == 3000) req.cells.push_back(cell("g", "g1000", "k3"));
    SolveContext ctx(1, f.conn());
    allow_fan_out(ctx, f);
    ctx.cycle_flag.store(true);  // left over from an earlier call: it does not count
    Collected out;
    ASSERT_EQ(solve_cells_sync_stream(ctx, req, out.sink()), SolverOutcome::complete());
    ASSERT_EQ(ctx.prefetch.size(), loaded);
    ASSERT_EQ(out.changes.size(), loaded);
    expect_grid(out, 999);
    EXPECT_EQ(out.changes.back().value, lang::CellValue::number(loaded == 3000 ? 10003 : 10002));
    EXPECT_EQ(ctx.serial.memo.size() == 0, loaded == 3000) << loaded;
  }
  // A cap of one thread never fans out.
  SolveContext capped(1, f.conn());
  allow_fan_out(capped, f);
  capped.max_threads = 0;
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(capped, SolveRequest{{whole("g")}}, out.sink()), SolverOutcome::complete());
  EXPECT_FALSE(capped.serial.memo.empty());
}

TEST(SolverParallelPath, ACellNoWorkerCanReadSendsTheSolveToTheSerialWalk) {
  SheetFile f;
  write_grid_and_long_chain(f);
  SolveContext ctx(1, f.conn());
  allow_fan_out(ctx, f);
  ctx.worker_connections = nullptr;
  Collected out;
  // The targets twice: repeats are emitted once however the solve ran.
  SolveRequest twice = kGridAndChain;
  twice.cells.push_back(whole("g"));
  ASSERT_EQ(solve_cells_sync_stream(ctx, twice, out.sink()), SolverOutcome::complete());
  EXPECT_FALSE(ctx.serial.memo.empty());
  expect_grid_and_chain(out);
  EXPECT_EQ(ctx.diagnostics().per_cell_sql_fallbacks, static_cast<std::uint64_t>(kLongChain - 1024));
}

TEST(SolverParallelPath, ACycleMetByTheWorkersIsDecidedByTheSerialWalk) {
  SheetFile f;
  write_grid(f, 1000);
  f.cell("g", "g2", "k1", "=[K2]");
  f.cell("g", "g2", "k2", "=[K1]");
  SolveContext ctx(1, f.conn());
  allow_fan_out(ctx, f);
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, SolveRequest{{whole("g")}}, out.sink()), SolverOutcome::complete());
  EXPECT_FALSE(ctx.serial.memo.empty());
  EXPECT_TRUE(ctx.cycle_flag.load());
  ASSERT_EQ(out.changes.size(), 3000u);
  EXPECT_EQ(out.changes[3].value, lang::CellValue::error(lang::FormulaError::cycle()));
  EXPECT_EQ(out.changes[4].value, lang::CellValue::error(lang::FormulaError::cycle()));
  EXPECT_EQ(out.changes[5].value, lang::CellValue::number(23));
}

TEST(SolverParallelPath, ACancelDuringTheFanOutEmitsNothing) {
  SheetFile f;
  write_grid_and_long_chain(f);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  SolveContext ctx(1, f.conn(), flag);
  allow_fan_out(ctx, f);
  // Only workers ask for connections: the flag goes up in the middle of the fan-out.
  auto opened = std::make_shared<std::atomic<int>>(0);
  ctx.worker_connections = [flag, opened, path = f.path()] {
    flag->store(true);
    auto c = open_sibling_read_connection(path);
    if (c) ++*opened;
    return c;
  };
  Collected out;
  EXPECT_EQ(solve_cells_sync_stream(ctx, kGridAndChain, out.sink()), SolverOutcome::cancelled());
  EXPECT_TRUE(out.changes.empty());
  EXPECT_GE(opened->load(), 1);  // the read was made: the cancel alone ended the solve
}

TEST(SolverParallelPath, AWorkerFaultIsLoggedAndTheTargetsAreComputedSerially) {
  base::log::ScopedTestSink logs;
  SheetFile f;
  write_grid_and_long_chain(f);
  SolveContext ctx(1, f.conn());
  allow_fan_out(ctx, f);
  ctx.worker_connections = []() -> std::optional<base::sql::Connection> {
    throw std::runtime_error("factory broke");
  };
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, kGridAndChain, out.sink()), SolverOutcome::complete());
  expect_grid_and_chain(out);
  std::size_t warned = 0;
  for (const auto& line : logs.lines()) {
    warned += line == "WARN rezidiruriz_orovivu::solver: solver: fan-out worker failed: factory broke; computing the "
                      "targets serially";
  }
  EXPECT_EQ(warned, 1u);
}

TEST(SolverParallelPath, AChainOf5000ComputesOnAWorker) {
  SheetFile f;
  write_grid(f, 1000);
  write_chain(f, 5000);
  SolveContext ctx(1, f.conn());
  allow_fan_out(ctx, f);
  Collected out;
  ASSERT_EQ(solve_cells_sync_stream(ctx, kGridAndChain, out.sink()), SolverOutcome::complete());
  EXPECT_TRUE(ctx.serial.memo.empty());
  expect_grid_and_chain(out);
}

}  // namespace
}  // namespace qw::cascade::solver
