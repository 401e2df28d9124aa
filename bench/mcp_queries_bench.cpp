// Agent-server read speed on a project file written once per run:
// - worksheets.solve of the work sheet's five totals and of all 500,005
//   cells at N = 100,000, each a cold call (own read-only connection, own
//   snapshot), beside the solver's own cold solve of the five totals with the
//   same sibling factory, so the tool's overhead shows;
// - read_sheet_payload of the 100,000 x 5 work sheet;
// - list_live_markups over 10,000 markups on 10 drawings with live sheets.
// worksheets.search has its own file (mcp_search_bench.cpp).
// The file is written with one transaction per table set (the work and
// totals writer), standing in for a change set of the same contents.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "cascade/solver/budget.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "quarrow/mcp/solve.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace json = qw::base::json;
namespace mcp = qw::app::mcp;
namespace solver = qw::cascade::solver;

// Rows are numbered 1 to kRows. With five columns and the five totals this gives 5 + 5 * 100,000 =
// 500,005 cells for the largest solve, so changing it also moves the size of the request built in
// all_cells_arguments.
constexpr std::uint32_t kRows = 100000;
constexpr int kDrawings = 10;
constexpr int kMarkupsPerDrawing = 1000;

// Owns the directory and the project file in it. The constructor's writing connection is a local,
// so it is gone before a benchmark opens its own connection to the path.
struct BenchProject {
  fs::path dir;
  std::string path;
  BenchProject() {
    // The process id keeps two runs at the same time apart. A directory left behind under a reused
    // id is cleared first, so the inserts start from an empty file.
    dir = fs::temp_directory_path() / fmt::format("qw_mcp_queries_bench_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = qw::app::db::open_project_connection(path, qw::app::db::ConnectionProfile::ProjectWriter).value();
    (void)qw::test_support::write_schema(conn);
    qw::test_support::write_work_and_totals(conn, kRows);
    // One transaction spans the document, the 10 versions, the 10 live sheets and the 10,000
    // markups; in SQLite's autocommit mode each insert would commit by itself. It begins after the
    // work and totals sheets are written, because SQLite does not nest transactions.
    auto tx = sql::Transaction::begin(conn).value();
    (void)conn.execute("INSERT INTO documents (id, display_name) VALUES ('d', 'D')");
    for (int d = 0; d < kDrawings; ++d) {
      // This value ties the drawing together: the version, its live sheet and its markups all
      // carry the same content_hash, "hash00" to "hash09".
      const std::string hash = fmt::format("hash{:02}", d);
      (void)conn.execute("INSERT INTO versions (content_hash, document_id, position, created_at) VALUES (?1, 'd', ?2, 'c')",
                         hash, d);
      (void)conn.execute("INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
                         "VALUES (?1, ?1, 'live', ?2, 'c', 'u')",
                         fmt::format("live{}", d), hash);
      // Ids join drawing and markup number, as in "m3-17", so they stay unique across drawings.
      // Pages cycle through 0 to 3, 250 markups each, and every third markup is an area: 334 areas
      // and 666 polylines per drawing.
      for (int m = 0; m < kMarkupsPerDrawing; ++m) {
        (void)conn.execute(
            "INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, '{\"points\":[[0,0],[10,0],[10,10]]}', 'c', 'u')",
            fmt::format("m{}-{}", d, m), hash, m % 4, m % 3 == 0 ? "area" : "polyline");
      }
    }
    (void)tx.commit();
  }
  ~BenchProject() { fs::remove_all(dir); }
};

// Built on the first call and shared by all benchmarks here, which only read it. Callers take it
// before their timed loop, so writing the file is not measured. The static pointer removes the
// directory at normal program exit.
const BenchProject& project() {
  static const auto p = std::make_unique<BenchProject>();
  return *p;
}

// The sheet, row and column ids must be those the work and totals writer stores;
// BM_SolverOwnFiveTotals names the same five cells.
json::Value totals_arguments() {
  json::Array cells;
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) {
    cells.push_back(json::Object{{"sheetId", "totals"}, {"rowId", t}, {"colId", "tc"}});
  }
  return json::Object{{"cells", std::move(cells)}};
}

json::Value all_cells_arguments() {
  json::Value args = totals_arguments();
  // A reference into args, so the cells pushed below extend the five totals already there. Row ids
  // run from "r1" to "r100000" without padding.
  json::Array& cells = args.as_object()["cells"].as_array();
  cells.reserve(5 + 5 * kRows);
  for (std::uint32_t i = 1; i <= kRows; ++i) {
    const std::string row = "r" + std::to_string(i);
    for (const char* c : {"c1", "c2", "c3", "c4", "c5"}) {
      cells.push_back(json::Object{{"sheetId", "work"}, {"rowId", row}, {"colId", c}});
    }
  }
  return args;
}

void run_solve_tool(benchmark::State& state, const json::Value& args) {
  const BenchProject& p = project();
  std::size_t cells = 0;
  for (auto _ : state) {
    // Each call cold: the values kept for an unchanged file would answer it.
    state.PauseTiming();
    // Done with the clock stopped, so dropping the kept values does not count towards the solve.
    mcp::forget_kept_solve();
    state.ResumeTiming();
    auto r = mcp::worksheets_solve(p.path, args);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Taken from the answer, not the request, so the counter shows how many cells the last call
    // returned.
    cells = r->find("cells")->as_array().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["cells"] = static_cast<double>(cells);
}

void BM_SolveToolFiveTotals(benchmark::State& state) {
  static const json::Value args = totals_arguments();
  run_solve_tool(state, args);
  // One more call after the timed loop, to print the values for a reader to check. Nothing is
  // forgotten before it, so it may be answered from kept values.
  auto r = mcp::worksheets_solve(project().path, args);
  if (r) fmt::print("worksheets.solve totals: {}\n", json::to_string(*r->find("cells")));
}
BENCHMARK(BM_SolveToolFiveTotals)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SolveToolAllCells(benchmark::State& state) {
  // Static, so the 500,005 cell objects are built once and outside the timed loop.
  static const json::Value args = all_cells_arguments();
  run_solve_tool(state, args);
}
BENCHMARK(BM_SolveToolAllCells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The solver alone, as the tool drives it: a cold read-only connection, one
// cells target, siblings for the parallel scans. Reports the route taken.
void BM_SolverOwnFiveTotals(benchmark::State& state) {
  const BenchProject& p = project();
  solver::CellTarget::Cells target{"totals", {}};
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) target.cells.emplace_back(t, "tc");
  const solver::SolveRequest request{{solver::CellTarget{target}}};
  solver::SolveDiagnostics d;
  std::size_t threads = 0;
  for (auto _ : state) {
    // Opened inside the timed loop because the tool also opens its connection on each call;
    // otherwise the two timings could not be compared.
    auto conn = solver::open_sibling_read_connection(p.path);
    if (!conn) {
      state.SkipWithError("open failed");
      return;
    }
    solver::SolveContext ctx(0, *conn);
    // Each call opens another connection to the same file. Capturing p by reference is sound
    // because the project is static and outlives the context.
    ctx.worker_connections = [&p] { return solver::open_sibling_read_connection(p.path); };
    threads = solver::solver_thread_budget(ctx);
    std::vector<qw::cascade::lang::ExportedChange> out;
    (void)solver::solve_cells_sync_stream(ctx, request,
                                          [&](qw::cascade::lang::ExportedChange c) { out.push_back(std::move(c)); });
    // Copied out before ctx ends with the iteration. The counters below therefore describe the
    // last solve, not a sum or mean over all five.
    d = ctx.diagnostics();
    benchmark::DoNotOptimize(out);
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["parallel_scans"] = static_cast<double>(d.parallel_scans_applied);
  state.counters["scan_shards"] = static_cast<double>(d.scan_shards);
  state.counters["columns_scanned"] = static_cast<double>(d.columns_scanned);
  state.counters["per_cell_reads"] = static_cast<double>(d.per_cell_sql_fallbacks);
}
BENCHMARK(BM_SolverOwnFiveTotals)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadSheetPayload(benchmark::State& state) {
  // Opened once, before the loop, so unlike the solve benchmarks this times the read alone.
  auto conn = qw::app::db::open_project_connection(project().path, qw::app::db::ConnectionProfile::McpRead).value();
  std::size_t cells = 0;
  for (auto _ : state) {
    auto r = mcp::read_sheet_payload(conn, "work");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    cells = r->cells.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_ReadSheetPayload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListLiveMarkups(benchmark::State& state) {
  // Also opened outside the loop, leaving only the listing in the measured time.
  auto conn = qw::app::db::open_project_connection(project().path, qw::app::db::ConnectionProfile::McpRead).value();
  std::size_t markups = 0;
  for (auto _ : state) {
    auto r = mcp::list_live_markups(conn);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    markups = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["markups"] = static_cast<double>(markups);
}
BENCHMARK(BM_ListLiveMarkups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
