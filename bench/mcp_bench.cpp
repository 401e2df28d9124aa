// MCP server speed: `tools/list` built and written in process, and round
// trips through a running qw_mcp (a line written to its input, its response
// line read back) of `tools/list` and of `task.close`, which opens a
// connection to the project for the narrative check before it runs.
//
// worksheets.solve of the five totals of the demo's project (10,000 rows of
// Work): the first call on the file (nothing kept from an earlier one), a
// repeat with the file unchanged, and beside them the demo's own open and
// solve of every cell of the same file.
//
// The same two calls at 20,000 and 100,000 rows with the totals written two
// ways: over whole columns (`=SUM(Work![:C])`) and over A1 ranges
// (`=SUM(Work!C1:C100000)`), as spreadsheet users write them; and the agent's
// sheet W1 with its totals over A1 ranges in its own last row
// (`=SUM(C1:C100000)`). A repeat should cost a small part of its first call
// in every form.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <fmt/core.h>
#include <filesystem>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/mcp_child.hpp"
#include "bench/support/w1_request.hpp"
#include "base/json/value.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/mcp/call_tool.hpp"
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
enum class TotalsForm { WholeColumns, A1Ranges };

// The five totals over rows 1..n of Work as A1 ranges, in the order of the
// Totals rows; the values match the whole-column form's.
std::vector<std::string> a1_total_formulas(std::uint32_t n) {
  return {fmt::format("=SUM(Work!C1:C{})", n), fmt::format("=SUM(Work!D1:D{})", n),
          fmt::format("=AVERAGE(Work!E1:E{})", n), fmt::format("=COUNTIF(Work!A1:A{}, \">50\")", n),
          fmt::format("=SUMIFS(Work!B1:B{0}, Work!A1:A{0}, \">50\", Work!E1:E{0}, \">0\")", n)};
}

struct DemoProject {
  fs::path dir;
  std::string path;
  qw::demo::SampleProject sheets;
  qw::base::json::Value totals_args;
  std::uint32_t rows = 0;

  explicit DemoProject(std::uint32_t n = 10000, TotalsForm form = TotalsForm::WholeColumns) : rows(n) {
    char pattern[] = "/tmp/qw_mcp_bench_demo_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    path = (dir / "demo.qw").string();
    auto made = qw::demo::create_sample_project(path, n);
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
    if (form == TotalsForm::A1Ranges) {
      // Written as the agent writes cells, so each formula is stored with its tree.
      qw::base::json::Array commands;
      const std::vector<std::string> formulas = a1_total_formulas(n);
      for (std::size_t t = 0; t < totals->rows.size() && t < formulas.size(); ++t) {
        commands.push_back(qw::base::json::Object{{"kind", qw::base::json::Value("worksheets.setCell")},
                                                  {"sheetId", qw::base::json::Value(sheets.totals_sheet_id)},
                                                  {"rowId", qw::base::json::Value(totals->rows[t].id)},
                                                  {"colId", qw::base::json::Value(totals->columns.front().id)},
                                                  {"raw", qw::base::json::Value(formulas[t])}});
      }
      mcp::McpServer server;
      server.project_path = path;
      auto r = mcp::call_tool(server, "apply_changeset",
                              qw::base::json::Object{{"description", qw::base::json::Value("A1 totals")},
                                                     {"commands", std::move(commands)}});
      if (!r) std::abort();
    }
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

// The demo's project at `n` rows with its totals in `form`, made once per run.
const DemoProject& sized_project(std::uint32_t n, TotalsForm form) {
  static std::map<std::pair<std::uint32_t, TotalsForm>, std::unique_ptr<DemoProject>> made;
  auto& slot = made[{n, form}];
  if (!slot) slot = std::make_unique<DemoProject>(n, form);
  return *slot;
}

// The totals as a solve answers them; the benchmark fails on a value that
// is not the exact one.
void check_totals(benchmark::State& st, const DemoProject& p) {
  auto r = mcp::solve_cells_read_only(p.path, [&] {
    std::vector<mcp::RequestedCell> cells;
    for (const auto& c : p.totals_args.find("cells")->as_array()) {
      cells.push_back({c.find("sheetId")->as_string(), c.find("rowId")->as_string(), c.find("colId")->as_string()});
    }
    return cells;
  }());
  if (!r) return st.SkipWithError(r.error().message().c_str());
  const auto expected = qw::demo::expected_totals(p.rows);
  for (std::size_t t = 0; t < expected.size(); ++t) {
    const auto& v = r->cells.at(t).value;
    if (!v.is_number() || std::abs(v.as_number() - expected[t]) > 1e-9 * std::max(1.0, std::abs(expected[t]))) {
      return st.SkipWithError(fmt::format("total {} is not {}", t + 1, expected[t]).c_str());
    }
  }
}

// Args: rows, form (0 whole columns, 1 A1 ranges).
void BM_SolveSizedTotalsFirstCall(benchmark::State& st) {
  const DemoProject& p = sized_project(static_cast<std::uint32_t>(st.range(0)), static_cast<TotalsForm>(st.range(1)));
  for (auto _ : st) {
    st.PauseTiming();
    mcp::forget_kept_solve();
    st.ResumeTiming();
    solve_totals(st, p);
  }
  check_totals(st, p);
}
BENCHMARK(BM_SolveSizedTotalsFirstCall)
    ->ArgNames({"rows", "a1"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_SolveSizedTotalsRepeat(benchmark::State& st) {
  const DemoProject& p = sized_project(static_cast<std::uint32_t>(st.range(0)), static_cast<TotalsForm>(st.range(1)));
  mcp::forget_kept_solve();
  solve_totals(st, p);
  const std::uint64_t served = mcp::kept_solves_served();
  const std::uint64_t from_memory = mcp::kept_solves_from_memory();
  for (auto _ : st) solve_totals(st, p);
  st.counters["kept_served"] = static_cast<double>(mcp::kept_solves_served() - served);
  // Those that found every total among the kept values and computed nothing.
  st.counters["from_memory"] = static_cast<double>(mcp::kept_solves_from_memory() - from_memory);
  check_totals(st, p);
}
BENCHMARK(BM_SolveSizedTotalsRepeat)
    ->ArgNames({"rows", "a1"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// A project holding the agent's sheet W1 of `n` rows and its five totals in
// row n + 1 over A1 ranges of rows 1..n (over whole columns they would read
// themselves); the arguments that solve the totals.
struct W1Project {
  fs::path dir;
  std::string path;
  qw::base::json::Value totals_args;
  int rows = 0;

  explicit W1Project(int n) : rows(n) {
    char pattern[] = "/tmp/qw_mcp_bench_w1_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    path = (dir / "w1.qw").string();
    if (!mcp::init_project(path)) std::abort();
    const std::string last = std::to_string(n);
    const std::string totals[] = {"=SUM(A1:A" + last + ")", "=SUM(B1:B" + last + ")", "=SUM(C1:C" + last + ")",
                                  "=AVERAGE(D1:D" + last + ")", "=COUNTIF(E1:E" + last + ", \\\">0\\\")"};
    std::string cells;
    for (int r = 0; r < n; ++r) {
      cells += qw::bench::w1_cell(r, 0, std::to_string((r * 7) % 100) + ".5") + ",";
      cells += qw::bench::w1_cell(r, 1, std::to_string((r * 13) % 50) + ".25") + ",";
      for (int f = 0; f < 3; ++f) cells += qw::bench::w1_cell(r, 2 + f, qw::bench::kW1Formulas[f]) + ",";
    }
    for (int c = 0; c < 5; ++c) cells += qw::bench::w1_cell(n, c, totals[c]) + (c < 4 ? "," : "");
    auto line = qw::base::json::parse(qw::bench::w1_request_line(n + 1, cells));
    if (!line) std::abort();
    const qw::base::json::Value* args = line->find("params")->find("arguments");
    mcp::McpServer server;
    server.project_path = path;
    if (!mcp::call_tool(server, "apply_changeset", *args)) std::abort();
    auto conn = qw::app::db::open_project_connection(path, qw::app::db::ConnectionProfile::McpRead);
    if (!conn) std::abort();
    auto sheet = mcp::read_sheet_payload(*conn, "w1");
    if (!sheet || sheet->rows.size() != static_cast<std::size_t>(n) + 1) std::abort();
    qw::base::json::Array targets;
    for (const auto& col : sheet->columns) {
      targets.push_back(qw::base::json::Object{{"sheetId", qw::base::json::Value("w1")},
                                               {"rowId", qw::base::json::Value(sheet->rows.back().id)},
                                               {"colId", qw::base::json::Value(col.id)}});
    }
    totals_args = qw::base::json::Object{{"cells", std::move(targets)}};
  }
  ~W1Project() {
    mcp::forget_kept_solve();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const W1Project& w1_project(int n) {
  static std::map<int, std::unique_ptr<W1Project>> made;
  auto& slot = made[n];
  if (!slot) slot = std::make_unique<W1Project>(n);
  return *slot;
}

// The totals as worksheets.solve answers them, as text.
std::string w1_totals_text(benchmark::State& st, const W1Project& p) {
  auto r = mcp::worksheets_solve(p.path, p.totals_args);
  if (!r) {
    st.SkipWithError(r.error().message().c_str());
    return {};
  }
  return qw::base::json::to_string(*r);
}

// Every total a number, the sums of A and B the exact ones.
void check_w1_totals(benchmark::State& st, const W1Project& p) {
  auto r = mcp::solve_cells_read_only(p.path, [&] {
    std::vector<mcp::RequestedCell> cells;
    for (const auto& c : p.totals_args.find("cells")->as_array()) {
      cells.push_back({c.find("sheetId")->as_string(), c.find("rowId")->as_string(), c.find("colId")->as_string()});
    }
    return cells;
  }());
  if (!r) return st.SkipWithError(r.error().message().c_str());
  std::int64_t a2 = 0, b4 = 0;  // in halves and quarters: exact
  for (int i = 0; i < p.rows; ++i) {
    a2 += ((i * 7) % 100) * 2 + 1;
    b4 += ((i * 13) % 50) * 4 + 1;
  }
  for (const auto& c : r->cells) {
    if (!c.value.is_number()) return st.SkipWithError("a total is not a number");
  }
  if (r->cells.at(0).value.as_number() != static_cast<double>(a2) / 2 ||
      r->cells.at(1).value.as_number() != static_cast<double>(b4) / 4) {
    st.SkipWithError("the sums of A and B are not the exact ones");
  }
}

void BM_SolveW1A1TotalsFirstCall(benchmark::State& st) {
  const W1Project& p = w1_project(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    mcp::forget_kept_solve();
    st.ResumeTiming();
    if (w1_totals_text(st, p).empty()) break;
  }
  check_w1_totals(st, p);
}
BENCHMARK(BM_SolveW1A1TotalsFirstCall)
    ->ArgName("rows")
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_SolveW1A1TotalsRepeat(benchmark::State& st) {
  const W1Project& p = w1_project(static_cast<int>(st.range(0)));
  mcp::forget_kept_solve();
  const std::string first = w1_totals_text(st, p);
  const std::uint64_t served = mcp::kept_solves_served();
  const std::uint64_t from_memory = mcp::kept_solves_from_memory();
  for (auto _ : st) {
    if (w1_totals_text(st, p) != first) {
      st.SkipWithError("a repeat answered otherwise than the first call");
      break;
    }
  }
  st.counters["kept_served"] = static_cast<double>(mcp::kept_solves_served() - served);
  st.counters["from_memory"] = static_cast<double>(mcp::kept_solves_from_memory() - from_memory);
  check_w1_totals(st, p);
}
BENCHMARK(BM_SolveW1A1TotalsRepeat)
    ->ArgName("rows")
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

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
