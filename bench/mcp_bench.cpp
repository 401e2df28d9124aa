// MCP server speed: `tools/list` built and written in process, and round
// trips through a running qw_mcp (a line written to its input, its response
// line read back) of `tools/list` and of `task.close`, which opens a
// connection to the project for the narrative check before it runs.
//
// worksheets.solve of the five totals of the demo's project (10,000 rows of
// Work): the first call on the file (nothing kept from an earlier one), a
// repeat with the file unchanged, and beside them the demo's own open and
// solve of every cell of the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/mcp_child.hpp"
#include "base/json/value.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/mcp/envelope.hpp"
#include "quarrow/mcp/init.hpp"
#include "quarrow/mcp/serve.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "quarrow/mcp/solve.hpp"
#include "tools/qw_demo/sample_project.hpp"

// The build names the qw_mcp it made; a tree without it runs the release one.
#ifndef QW_MCP_EXE
#define QW_MCP_EXE "build/release/apps/qw_mcp/qw_mcp"
#endif

namespace {

namespace fs = std::filesystem;
namespace mcp = qw::app::mcp;

constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kTaskClose =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task.close","arguments":{}}})";

void BM_ToolsListInProcess(benchmark::State& st) {
  mcp::McpServer server;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto response = mcp::handle_request_line(server, kToolsList);
    std::string line = mcp::response_line(*response);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsListInProcess)->Unit(benchmark::kMicrosecond);

// A qw_mcp child serving a fresh project of its own.
class McpChild {
 public:
  McpChild() : dir_(make_dir()), process_(QW_MCP_EXE, (dir_ / "bench.qw").string()) {}
  ~McpChild() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends one request line and reads its response line; its size.
  std::size_t round_trip(std::string_view request) { return process_.round_trip(request).size(); }

 private:
  static fs::path make_dir() {
    char pattern[] = "/tmp/qw_mcp_bench_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    fs::path dir = pattern;
    if (!mcp::init_project((dir / "bench.qw").string())) std::abort();
    return dir;
  }
  fs::path dir_;
  qw::bench::McpChildProcess process_;
};

void BM_RoundTrip(benchmark::State& st, std::string_view request) {
  McpChild child;
  child.round_trip(request);  // warm up: the program has started and answered once
  for (auto _ : st) benchmark::DoNotOptimize(child.round_trip(request));
}
BENCHMARK_CAPTURE(BM_RoundTrip, tools_list, kToolsList)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_RoundTrip, task_close, kTaskClose)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The demo's project, made once per run, and the arguments that solve its
// five totals.
struct DemoProject {
  fs::path dir;
  std::string path;
  qw::demo::SampleProject sheets;
  qw::base::json::Value totals_args;

  DemoProject() {
    char pattern[] = "/tmp/qw_mcp_bench_demo_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    path = (dir / "demo.qw").string();
    auto made = qw::demo::create_sample_project(path, 10000);
    if (!made) std::abort();
    sheets = *made;
    auto conn = qw::app::db::open_project_connection(path, qw::app::db::ConnectionProfile::McpRead);
    if (!conn) std::abort();
    auto totals = mcp::read_sheet_payload(*conn, sheets.totals_sheet_id);
    if (!totals || totals->columns.empty()) std::abort();
    qw::base::json::Array cells;
    for (const auto& row : totals->rows) {
      cells.push_back(qw::base::json::Object{{"sheetId", qw::base::json::Value(sheets.totals_sheet_id)},
                                             {"rowId", qw::base::json::Value(row.id)},
                                             {"colId", qw::base::json::Value(totals->columns.front().id)}});
    }
    totals_args = qw::base::json::Object{{"cells", std::move(cells)}};
  }
  ~DemoProject() {
    mcp::forget_kept_solve();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const DemoProject& demo_project() {
  static const auto p = std::make_unique<DemoProject>();
  return *p;
}

void solve_totals(benchmark::State& st, const DemoProject& p) {
  auto r = mcp::worksheets_solve(p.path, p.totals_args);
  if (!r) st.SkipWithError(r.error().message().c_str());
  benchmark::DoNotOptimize(r);
}

// Every call finds nothing kept: the connection is opened and the sheet solved cold.
void BM_SolveTotalsFirstCall(benchmark::State& st) {
  const DemoProject& p = demo_project();
  for (auto _ : st) {
    st.PauseTiming();
    mcp::forget_kept_solve();
    st.ResumeTiming();
    solve_totals(st, p);
  }
  st.counters["kept_served"] = static_cast<double>(mcp::kept_solves_served());
}
BENCHMARK(BM_SolveTotalsFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same call again with the file unchanged: answered from what the first kept.
void BM_SolveTotalsRepeat(benchmark::State& st) {
  const DemoProject& p = demo_project();
  mcp::forget_kept_solve();
  solve_totals(st, p);
  const std::uint64_t served = mcp::kept_solves_served();
  for (auto _ : st) solve_totals(st, p);
  st.counters["kept_served"] = static_cast<double>(mcp::kept_solves_served() - served);
}
BENCHMARK(BM_SolveTotalsRepeat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The demo's open and solve of the same file: a fresh connection, every cell
// of both sheets, as qw_demo times it.
void BM_DemoOpenAndSolve(benchmark::State& st) {
  namespace solver = qw::cascade::solver;
  const DemoProject& p = demo_project();
  std::size_t cells = 0;
  for (auto _ : st) {
    auto conn = qw::app::db::open_project_connection(p.path, qw::app::db::ConnectionProfile::ProjectWriter);
    if (!conn) {
      st.SkipWithError(conn.error().message().c_str());
      return;
    }
    solver::SolveContext ctx(1, *conn);
    ctx.worker_connections = [path = p.path] { return solver::open_sibling_read_connection(path); };
    const solver::SolveRequest request{{{solver::CellTarget::Sheet{p.sheets.totals_sheet_id}},
                                        {solver::CellTarget::Sheet{p.sheets.work_sheet_id}}}};
    std::vector<qw::cascade::lang::ExportedChange> values;
    (void)solver::solve_cells_sync_stream(ctx, request,
                                          [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
    cells = values.size();
    benchmark::DoNotOptimize(values);
  }
  st.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_DemoOpenAndSolve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
