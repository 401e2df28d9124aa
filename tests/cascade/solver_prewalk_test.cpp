// The prefetch pre-walk: which cells and columns a solve reads ahead, how
// (batched reads, per-cell column reads, slab scans, rehydration), and how it
// ends (rounds run dry, the round cap, a cancel, a database error).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/prewalk.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/targets.hpp"

namespace qw::cascade::solver {
namespace {

using namespace test_support::targets;

using lang::CellValue;
using test_support::SheetFile;


// Counts the batched reads a connection runs and the keys each one asks for.
class BatchTrace {
 public:
  explicit BatchTrace(base::sql::Connection& conn) : db_(conn.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &BatchTrace::on_statement, this);
  }
  ~BatchTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::vector<std::size_t> groups;

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql.find("(worksheet_id, row_id, col_id) IN") == std::string::npos) return 0;
    std::size_t n = 0;
    for (auto at = sql.find("(?,?,?)"); at != std::string::npos; at = sql.find("(?,?,?)", at + 1)) ++n;
    static_cast<BatchTrace*>(self)->groups.push_back(n);
    return 0;
  }
  sqlite3* db_;
};

// Sheet "s": columns q "Qty", x "X", f "F" and rows r1..rN; Qty holds 1..N,
// X is empty unless a test fills it.
class SolverPrewalk : public ::testing::Test {
 protected:
  void make_sheet(int rows) {
    f.sheet("s", "S");
    f.column("q", "s", "Qty", 0);
    f.column("x", "s", "X", 1);
    f.column("f", "s", "F", 2);
    for (int r = 1; r <= rows; ++r) {
      f.row(row(r), "s", r - 1);
      f.cell("s", row(r), "q", std::to_string(r));
    }
  }
  static std::string row(int r) { return "r" + std::to_string(r); }

  SolveContext& fresh() {
    ctx = std::make_unique<SolveContext>(1, f.conn());
    return *ctx;
  }
  void prewalk(std::vector<CellTarget> targets) { ASSERT_TRUE(prefetch_prewalk(*ctx, targets).has_value()); }
  std::uint32_t slot(const std::string& col) { return *ctx->binder.column_slot("s", col); }
  bool prefetched(const std::string& r, const std::string& col) {
    return ctx->prefetch.contains(ctx->binder.cell_id("s", r, col));
  }
  std::optional<std::string> prefetched_raw(const std::string& r, const std::string& col) {
    auto it = ctx->prefetch.find(ctx->binder.cell_id("s", r, col));
    if (it == ctx->prefetch.end()) return "(absent)";
    return it->second.raw;
  }

  SheetFile f;
  std::unique_ptr<SolveContext> ctx;
};

TEST_F(SolverPrewalk, AnEmptyRequestReadsNothing) {
  make_sheet(3);
  fresh();
  BatchTrace trace(f.conn());
  prewalk({});
  EXPECT_TRUE(ctx->prefetch.empty());
  EXPECT_TRUE(trace.groups.empty());
}

// How a whole-column reference is read depends on where it stands.
TEST_F(SolverPrewalk, AWholeColumnIsScannedOnlyWhenAnAggregationReadsItAlone) {
  struct Case {
    std::string formula;
    bool scan_off;
    bool slab;  // Qty scanned into a slab, its cells not prefetched
  };
  const std::vector<Case> cases = {
      {"=SUM([:Qty])", false, true},
      {"=AVERAGE([:Qty])", false, true},
      {"=COUNTIF([:Qty], \">1\")", false, true},
      {"=SUM([:Qty])", true, false},      // scans switched off
      {"=SUM([:Qty], 1)", false, false},  // a second argument needs the cells
      {"=[:Qty]*2", false, false},        // an operand needs the cells
      {"=SUM(-[:Qty])", false, false},
  };
  make_sheet(4);
  for (const Case& c : cases) {
    f.cell("s", "r1", "f", c.formula);
    fresh().switches.scan_to_slab_off = c.scan_off;
    prewalk({cell("s", "r1", "f")});
    const std::uint32_t q = slot("q");
    EXPECT_EQ(ctx->slabs.contains(q), c.slab) << c.formula;
    EXPECT_EQ(ctx->columns_scanned, c.slab ? 1u : 0u) << c.formula;
    EXPECT_EQ(prefetched("r3", "q"), !c.slab) << c.formula;
    EXPECT_TRUE(ctx->visited_columns.contains(q) || c.scan_off) << c.formula;
    EXPECT_TRUE(ctx->pending_scan_candidates.empty()) << c.formula;
  }
}

TEST_F(SolverPrewalk, ColumnsWithADefaultFormulaOrNoRowsAreNeverScanned) {
  make_sheet(3);
  f.exec("UPDATE worksheet_columns SET default_formula = '=[Qty]*10' WHERE id = 'x'");
  f.cell("s", "r1", "f", "=SUM([:X])");
  fresh();
  prewalk({cell("s", "r1", "f")});
  EXPECT_FALSE(ctx->slabs.contains(slot("x")));
  // Every X cell was queued, found unstored, and walked through the default.
  EXPECT_EQ(prefetched_raw("r2", "x"), std::nullopt);
  EXPECT_EQ(prefetched_raw("r2", "q"), "2");

  f.sheet("e", "Empty");
  f.column("ec", "e", "Amount", 0);
  f.cell("s", "r2", "f", "=SUM(Empty![:Amount])");
  fresh();
  prewalk({cell("s", "r2", "f")});
  EXPECT_TRUE(ctx->slabs.empty());
  EXPECT_EQ(ctx->columns_scanned, 0u);
}

TEST_F(SolverPrewalk, ASlabNeededCellByCellLaterIsReadBack) {
  make_sheet(3);
  f.cell("s", "r1", "f", "=SUM([:Qty])");
  f.cell("s", "r2", "f", "=[@X]");
  f.cell("s", "r2", "x", "=COUNT([:Qty], 1)");  // walked a round after the scan
  fresh();
  prewalk({cell("s", "r1", "f"), cell("s", "r2", "f")});
  EXPECT_FALSE(ctx->slabs.contains(slot("q")));
  EXPECT_EQ(ctx->scan_rehydrations, 1u);
  EXPECT_EQ(ctx->columns_scanned, 1u);
  EXPECT_EQ(prefetched_raw("r3", "q"), "3");
  EXPECT_TRUE(ctx->per_cell_columns.contains(slot("q")));
}

// A cell queued after its column was scanned takes its raw from the slab.
TEST_F(SolverPrewalk, SlabLanesStandInForStoredRaws) {
  struct Case {
    std::string stored;
    std::optional<std::string> raw;
  };
  const std::vector<Case> cases = {
      {"3.0", "3"}, {" 0.1 ", "0.1"}, {"-0", "-0"}, {"1e21", "1000000000000000000000"}, {"false", "FALSE"},
      {"True", "TRUE"}, {"abc", "abc"}, {"", std::nullopt},
  };
  make_sheet(1);
  f.cell("s", "r1", "f", "=SUM([:X])");
  f.cell("s", "r1", "q", "=[@Y]");  // queues the X cell one round later
  f.column("y", "s", "Y", 3);
  f.cell("s", "r1", "y", "=[@X]");
  for (const Case& c : cases) {
    f.cell("s", "r1", "x", c.stored);
    fresh();
    prewalk({cell("s", "r1", "f"), cell("s", "r1", "q")});
    ASSERT_TRUE(ctx->slabs.contains(slot("x"))) << c.stored;
    EXPECT_EQ(prefetched_raw("r1", "x"), c.raw) << c.stored;
  }
}

TEST_F(SolverPrewalk, KeysAreReadInBatchesOfFiveHundred) {
  make_sheet(1200);
  fresh();
  // A whole sheet is otherwise read in one pass; the batches are what a
  // scattered target still takes.
  ctx->switches.fast_roads_off = true;
  BatchTrace trace(f.conn());
  prewalk({{CellTarget::Sheet{"s"}}});
  std::vector<std::size_t> sizes = trace.groups;
  std::sort(sizes.begin(), sizes.end());
  // 3600 keys: 1200 stored cells and 2400 without a stored row.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 500, 500, 500, 500, 500, 500, 500}));
  EXPECT_EQ(ctx->prefetch.size(), 3600u);
  EXPECT_EQ(prefetched_raw("r1200", "q"), "1200");
  EXPECT_EQ(prefetched_raw("r7", "x"), std::nullopt);
}

TEST_F(SolverPrewalk, OnlyFormulasAreWalked) {
  make_sheet(2);
  struct Case {
    std::string raw;
    bool walked;  // the Qty cell it names was read
  };
  const std::vector<Case> cases = {{"=[@Qty]+1", true}, {"12", false}, {" =[@Qty]", false}, {"", false}};
  for (const Case& c : cases) {
    f.cell("s", "r2", "f", c.raw);
    fresh();
    prewalk({cell("s", "r2", "f")});
    EXPECT_EQ(prefetched("r2", "q"), c.walked) << c.raw;
  }
}

TEST_F(SolverPrewalk, TheRoundCapEndsALongChainWithAnErrorLine) {
  for (int n : {1000, 1100}) {
    SheetFile g;
    g.sheet("s", "S");
    g.row("r1", "s", 0);
    for (int k = 1; k <= n; ++k) {
      g.column("c" + std::to_string(k), "s", "K" + std::to_string(k), k - 1);
      g.cell("s", "r1", "c" + std::to_string(k), k < n ? "=[@K" + std::to_string(k + 1) + "]" : "7");
    }
    SolveContext c(1, g.conn());
    base::log::ScopedTestSink logs;
    ASSERT_TRUE(prefetch_prewalk(c, std::vector{cell("s", "r1", "c1")}).has_value());
    std::vector<std::string> errors;
    for (const auto& l : logs.lines()) {
      if (l.starts_with("ERROR")) errors.push_back(l);
    }
    if (n == 1000) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(c.prefetch.size(), 1000u);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::string first = c.binder.cell_id("s", "r1", "c1026").to_string();
    EXPECT_NE(errors[0].find("solver: prefetch pre-walk exhausted PREFETCH_MAX_ROUNDS (closure_size=1025, "
                             "rounds_completed=1024, remaining_keys=1, pending_scan_candidates=0)"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("First few remaining keys: [CellId(" +
                             std::to_string(c.binder.cell_id("s", "r1", "c1025").value) + ")]"),
              std::string::npos)
        << errors[0] << first;
    EXPECT_EQ(c.prefetch.size(), 1024u);
  }
}

TEST_F(SolverPrewalk, ACancelledSolveStopsBeforeReading) {
  make_sheet(3);
  f.cell("s", "r1", "f", "=SUM([:Qty])");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ctx = std::make_unique<SolveContext>(1, f.conn(), flag);
  prewalk({cell("s", "r1", "f")});
  EXPECT_TRUE(ctx->prefetch.empty());
  EXPECT_TRUE(ctx->slabs.empty());
}

TEST_F(SolverPrewalk, ADatabaseFailureIsLoggedAndTheSolveReadsCellByCell) {
  make_sheet(2);
  f.cell("s", "r1", "f", "=[@Qty]+1");
  fresh();
  ASSERT_TRUE(ensure_layout(*ctx, "s").has_value());
  // The batched read's statement cannot be prepared without the table; the
  // computation then reports each unreadable cell.
  f.exec("ALTER TABLE worksheet_cells RENAME TO hidden_cells");
  base::log::ScopedTestSink logs;
  std::vector<lang::ExportedChange> out;
  EXPECT_EQ(solve_cells_sync_stream(*ctx, SolveRequest{{cell("s", "r1", "f")}},
                                    [&](lang::ExportedChange c) { out.push_back(std::move(c)); }),
            SolverOutcome::complete());
  bool warned = false;
  for (const auto& l : logs.lines()) {
    warned |= l.starts_with("WARN rezidiruriz_orovivu::solver: solver: prefetch pre-walk failed: SqlError") &&
              l.ends_with("; falling back to per-cell SELECTs");
  }
  EXPECT_TRUE(warned);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].value.is_error());
  EXPECT_EQ(out[0].value.as_error().message().rfind("cell read failed: sheet=s row=r1 col=f", 0), 0u);
}

// A scope the provider cannot resolve shows its failure instead of summing
// nothing.
class FailingScope final : public engine::ScopeResolver {
 public:
  engine::ScopeResolution resolve(std::string_view, const lang::ScopeSet&, std::string_view) const override {
    return std::unexpected(engine::ScopeResolveError::resolver("index unavailable"));
  }
};

TEST_F(SolverPrewalk, AFailedScopeResolutionShowsItsError) {
  make_sheet(2);
  f.cell("s", "r1", "f", "=SUM.project([:Qty])");
  fresh();
  FailingScope resolver;
  ctx->scope_provider = &resolver;
  std::vector<lang::ExportedChange> out;
  (void)solve_cells_sync_stream(*ctx, SolveRequest{{cell("s", "r1", "f")}},
                                [&](lang::ExportedChange c) { out.push_back(std::move(c)); });
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].value.is_error());
  EXPECT_NE(out[0].value, CellValue::number(0));
}

// Both labels of a row-wise product resolve to the other sheet's columns.
class QtyTimesRateScope final : public engine::ScopeResolver {
 public:
  engine::ScopeResolution resolve(std::string_view, const lang::ScopeSet&, std::string_view label) const override {
    if (label == "Qty" || label == "QTY") return std::vector<engine::ScopedColumn>{{"t", "tq"}};
    if (label == "Rate" || label == "RATE") return std::vector<engine::ScopedColumn>{{"t", "tr"}};
    return std::vector<engine::ScopedColumn>{};
  }
};

// A cold solve of a scoped row-wise product resolves its scope itself, where
// nothing has filled the scope cache before.
TEST_F(SolverPrewalk, AColdKernelSumResolvesItsScope) {
  make_sheet(1);
  f.sheet("t", "T");
  f.column("tq", "t", "Qty", 0);
  f.column("tr", "t", "Rate", 1);
  f.row("t1", "t", 0);
  f.row("t2", "t", 1);
  f.cell("t", "t1", "tq", "5");
  f.cell("t", "t1", "tr", "2");
  f.cell("t", "t2", "tq", "6");
  f.cell("t", "t2", "tr", "3");
  f.cell("s", "r1", "f", "=SUM.project([Qty]*[Rate])");
  fresh();
  QtyTimesRateScope resolver;
  ctx->scope_provider = &resolver;
  std::vector<lang::ExportedChange> out;
  (void)solve_cells_sync_stream(*ctx, SolveRequest{{cell("s", "r1", "f")}},
                                [&](lang::ExportedChange c) { out.push_back(std::move(c)); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, CellValue::number(28));
}

TEST_F(SolverPrewalk, ALookupSheetsKeyAndValueColumnsAreReadAhead) {
  make_sheet(1);
  f.sheet("p", "Prices", /*lookup=*/true);
  f.column("pk", "p", "Code", 0);
  f.column("pv", "p", "Price", 1);
  f.exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'pk'");
  f.row("p1", "p", 0);
  f.cell("p", "p1", "pk", "A1");
  f.cell("p", "p1", "pv", "9.5");
  f.cell("s", "r1", "f", "=Prices.Price(\"A1\")");
  fresh();
  prewalk({cell("s", "r1", "f")});
  EXPECT_TRUE(ctx->prefetch.contains(ctx->binder.cell_id("p", "p1", "pk")));
  EXPECT_TRUE(ctx->prefetch.contains(ctx->binder.cell_id("p", "p1", "pv")));
  EXPECT_TRUE(ctx->per_cell_columns.contains(*ctx->binder.column_slot("p", "pv")));
}

// Parsed trees are shared between cells, but only where the text means the
// same tree: the same raw on two sheets binds to each sheet's own columns.
TEST_F(SolverPrewalk, TheSameRawOnTwoSheetsKeepsItsOwnColumns) {
  make_sheet(2);
  f.sheet("t", "T");
  f.column("tq", "t", "Qty", 0);
  f.column("tf", "t", "F", 1);
  f.row("t1", "t", 0);
  f.cell("t", "t1", "tq", "100");
  f.cell("s", "r2", "f", "=[@Qty]*2");
  f.cell("t", "t1", "tf", "=[@Qty]*2");
  fresh();
  std::vector<lang::ExportedChange> out;
  (void)solve_cells_sync_stream(*ctx, SolveRequest{{cell("s", "r2", "f"), cell("t", "t1", "tf")}},
                                [&](lang::ExportedChange c) { out.push_back(std::move(c)); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, CellValue::number(4));
  EXPECT_EQ(out[1].value, CellValue::number(200));
}

}  // namespace
}  // namespace qw::cascade::solver
