// How a solve reads stored cells: a raw that cannot be read as text gives the
// same error value on every route while the rest of the solve goes on; a
// column whose cells a whole-sheet target read is not read again; whole-column
// aggregates over another sheet are scanned into slabs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/workbook.hpp"
#include "tests/cascade/support/targets.hpp"

namespace qw::cascade::solver {
namespace {

using namespace test_support::targets;

using lang::CellKey;
using lang::CellValue;
using lang::ExportedChange;
using lang::FormulaError;
using test_support::SheetFile;

constexpr int kRows = 2500;


// Sheet s (named S): columns c1..c4 labelled V, W, X, Y and rows r1..r2500;
// cell (ri, ck) holds the number i. Sheet t (named T): one column tc and rows
// t1..t8, formulas written per test. A WAL file, so that sibling readers open.
class StoredCells : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
    f.sheet("s", "S");
    const char* labels[] = {"V", "W", "X", "Y"};
    for (int c = 1; c <= 4; ++c) f.column("c" + std::to_string(c), "s", labels[c - 1], c - 1);
    f.exec("BEGIN");
    f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
           "INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT 'r' || i, 's', i - 1 FROM n",
           kRows);
    f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
           "SELECT 's', r.id, c.id, CAST(r.position + 1 AS TEXT) FROM worksheet_rows r, worksheet_columns c "
           "WHERE r.worksheet_id = 's' AND c.worksheet_id = 's'");
    f.sheet("t", "T");
    f.column("tc", "t", "Total", 0);
    for (int r = 1; r <= 8; ++r) f.row("t" + std::to_string(r), "t", r - 1);
    f.exec("COMMIT");
  }

  struct Run {
    SolverOutcome outcome;
    std::vector<ExportedChange> changes;
    SolveDiagnostics diagnostics;
  };

  Run solve(const SolveRequest& request, bool parallel_scan = false) {
    SolveContext ctx(1, f.conn());
    ctx.switches.parallel_scan_off = !parallel_scan;
    ctx.available_parallelism = 12;
    ctx.worker_connections = [path = f.path()] { return open_sibling_read_connection(path); };
    Run run;
    run.outcome = solve_cells_sync_stream(ctx, request, [&](ExportedChange c) { run.changes.push_back(std::move(c)); });
    run.diagnostics = ctx.diagnostics();
    return run;
  }

  SheetFile f;
};

const CellValue* value_of(const std::vector<ExportedChange>& changes, const CellKey& key) {
  for (const auto& c : changes) {
    if (c.key == key) return &c.value;
  }
  return nullptr;
}

TEST_F(StoredCells, AnUnreadableRawGivesOneErrorValueOnEveryRoute) {
  // The cells table holds text only; a file written by another program may not.
  struct Bad {
    const char* name;
    const char* sql;  // stores the raw of s/r7/c1
    const char* reason;
  };
  const Bad bads[] = {
      {"a BLOB", "UPDATE worksheet_cells SET raw = X'0102' WHERE row_id = 'r7' AND col_id = 'c1'",
       "non-text raw Blob([1, 2])"},
      {"text that is not UTF-8", "UPDATE worksheet_cells SET raw = CAST(X'41FF' AS TEXT) WHERE row_id = 'r7' AND col_id = 'c1'",
       "non-utf8 raw"},
  };
  struct Route {
    const char* name;
    std::vector<const char*> formulas;  // t1, t2, ...; t1 reads the bad cell
    bool parallel_scan;
    bool (*taken)(const SolveDiagnostics&);
  };
  const Route routes[] = {
      {"a scan into a slab", {"=SUM(S![:V])"}, false,
       [](const SolveDiagnostics& d) { return d.columns_scanned == 1 && d.parallel_scans_applied == 0; }},
      {"a parallel scan",
       {"=SUM(S![:V])", "=SUM(S![:W])", "=SUM(S![:X])", "=SUM(S![:Y])"},
       true,
       [](const SolveDiagnostics& d) { return d.parallel_scans_applied == 1; }},
      {"a column read in full for cell-by-cell use", {"=SUM(S![:V]*1)"}, false,
       [](const SolveDiagnostics& d) { return d.columns_scanned == 0 && d.per_cell_sql_fallbacks == 0; }},
      {"a read by key", {"=S!A7+1"}, false,
       [](const SolveDiagnostics& d) { return d.columns_scanned == 0 && d.per_cell_sql_fallbacks == 0; }},
      {"the cell itself as a target, read by key", {}, false,
       [](const SolveDiagnostics& d) { return d.columns_scanned == 0 && d.per_cell_sql_fallbacks == 0; }},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    f.exec(bad.sql);
    const FormulaError want =
        FormulaError::solver(std::string("cell read failed: sheet=s row=r7 col=c1: ") + bad.reason);
    for (const Route& route : routes) {
      SCOPED_TRACE(route.name);
      SolveRequest request;
      for (std::size_t k = 0; k < route.formulas.size(); ++k) {
        const std::string row = "t" + std::to_string(k + 1);
        f.cell("t", row, "tc", route.formulas[k]);
        request.cells.push_back(cell("t", row, "tc"));
      }
      const CellKey checked = route.formulas.empty() ? CellKey("s", "r7", "c1") : CellKey("t", "t1", "tc");
      if (route.formulas.empty()) request.cells.push_back(cell("s", "r7", "c1"));
      f.cell("t", "t8", "tc", "=S!B7*2");  // beside the bad cell
      request.cells.push_back(cell("t", "t8", "tc"));

      const Run run = solve(request, route.parallel_scan);
      ASSERT_EQ(run.outcome, SolverOutcome::complete()) << run.outcome.reason;
      EXPECT_TRUE(route.taken(run.diagnostics));
      const CellValue* v = value_of(run.changes, checked);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, CellValue::error(want)) << test_support::show(*v);
      // The solve goes on: the other columns and the cell beside it.
      for (std::size_t k = 1; k < route.formulas.size(); ++k) {
        const CellValue* other = value_of(run.changes, CellKey("t", "t" + std::to_string(k + 1), "tc"));
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(*other, CellValue::number(kRows * (kRows + 1) / 2.0));
      }
      EXPECT_EQ(*value_of(run.changes, CellKey("t", "t8", "tc")), CellValue::number(14));
      f.exec("DELETE FROM worksheet_cells WHERE worksheet_id = 't'");
    }

    // A point read, with nothing prefetched.
    SolveContext ctx(1, f.conn());
    ASSERT_TRUE(load_column_kinds(ctx, "s").has_value());
    const CellId id = ctx.binder.cell_id("s", "r7", "c1");
    ASSERT_FALSE(ctx.prefetch.contains(id));
    const auto r = compute_cell(ctx, CellReadConnection::driver(f.conn()), ctx.serial, id);
    EXPECT_EQ(r, std::unexpected(want));
    EXPECT_EQ(ctx.serial.per_cell_sql_reads, 1u);
  }
}

// Every statement SQLite starts on the connection, as written.
class StatementLog {
 public:
  explicit StatementLog(base::sql::Connection& conn) : db_(conn.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::size_t count(std::string_view sql) const {
    std::size_t n = 0;
    for (const auto& s : seen_) n += s == sql ? 1 : 0;
    return n;
  }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    static_cast<StatementLog*>(self)->seen_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> seen_;
};

constexpr std::string_view kColumnRead = record_ops::cell_table::kColumnCellsSql;

TEST_F(StoredCells, AWholeSheetTargetSparesACellByCellReaderTheColumnRead) {
  // The whole of S is read by key; T's formula then reads V cell by cell.
  f.cell("t", "t1", "tc", "=SUM(S![:V]*1)");
  for (const bool sheet_first : {true, false}) {
    SCOPED_TRACE(sheet_first ? "sheet target first" : "sheet target not requested");
    SolveRequest request{{cell("t", "t1", "tc")}};
    if (sheet_first) request.cells.insert(request.cells.begin(), CellTarget{CellTarget::Sheet{"s"}});
    const StatementLog log(f.conn());
    const Run run = solve(request);
    ASSERT_EQ(run.outcome, SolverOutcome::complete());
    EXPECT_EQ(*value_of(run.changes, CellKey("t", "t1", "tc")), CellValue::number(kRows * (kRows + 1) / 2.0));
    // Without the sheet target the column is read once, which shows the
    // statement is the one to watch.
    EXPECT_EQ(log.count(kColumnRead), sheet_first ? 0u : 1u);
    EXPECT_EQ(run.diagnostics.per_cell_sql_fallbacks, 0u);
  }
}

TEST_F(StoredCells, WholeColumnAggregatesOverAnotherSheetAreScanned) {
  const char* formulas[] = {"=SUM(S![:V])", "=MIN(S![:W])", "=MAX(S![:X])", "=AVERAGE(S![:Y])", "=COUNT(S![:V])"};
  const double want[] = {kRows * (kRows + 1) / 2.0, 1, kRows, (kRows + 1) / 2.0, kRows};
  SolveRequest request;
  for (int k = 0; k < 5; ++k) {
    const std::string row = "t" + std::to_string(k + 1);
    f.cell("t", row, "tc", formulas[k]);
    request.cells.push_back(cell("t", row, "tc"));
  }
  const Run run = solve(request);
  ASSERT_EQ(run.outcome, SolverOutcome::complete());
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(run.changes[static_cast<std::size_t>(k)].value, CellValue::number(want[k])) << formulas[k];
  }
  EXPECT_EQ(run.diagnostics.columns_scanned, 4u);
  EXPECT_EQ(run.diagnostics.rows_scanned, 4u * kRows);
  EXPECT_EQ(run.diagnostics.scan_rehydrations, 0u);
  EXPECT_EQ(run.diagnostics.per_cell_sql_fallbacks, 0u);
}

}  // namespace
}  // namespace qw::cascade::solver
