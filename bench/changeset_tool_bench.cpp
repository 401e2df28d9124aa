// The agent's sheet-building change set as the agent sends it: one
// `tools/call` request line of `apply_changeset`, handled in process by the
// MCP server's request handler (JSON text read, commands parsed, change set
// applied, committed and answered) on a fresh project each time.
//
// - W1 at N rows: create, five addColumn (A, B, C, D, E), one insertRows of
//   N + 1 handles and one bulkSetCells of 5N + 5 cells: two numbers and
//   `=[A]*[B]`, `=ROUND([C]*1.08, 2)`, `=IF([D]>100, [D]-100, 0)` per row,
//   then five totals in the last row;
// - F formula cells alone (the same three formulas, row after row), to show
//   how the time grows with the formulas.
// The second argument 1 runs the step-by-step road (the bulk write road
// switched off), kept to the smaller cases: its formula cells cost the
// sheet's whole shape each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/mcp/envelope.hpp"
#include "quarrow/mcp/init.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "bench/support/peak_rss.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = qw::base::json;
namespace mcp = qw::app::mcp;

constexpr const char* kFormulas[] = {"=[A]*[B]", "=ROUND([C]*1.08, 2)", "=IF([D]>100, [D]-100, 0)"};
constexpr const char* kTotals[] = {"=SUM([:A])", "=SUM([:B])", "=SUM([:C])", "=AVERAGE([:D])",
                                   "=COUNTIF([:E], \\\">0\\\")"};

fs::path bench_dir() {
  return fs::temp_directory_path() / ("qw_changeset_tool_bench_" + std::to_string(::getpid()));
}

fs::path bench_file(const std::string& tag) {
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  const fs::path file = dir / (tag + ".qw");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  return file;
}

using qw::bench::peak_rss_kib;
using qw::bench::reset_peak_rss;

std::string cell(int row, int col, const std::string& raw) {
  return R"({"rowHandle":"h)" + std::to_string(row) + R"(","colId":"k)" + std::to_string(col) + R"(","raw":")" + raw +
         "\"}";
}

// The request line: create, five columns, `rows` handles, then `cells`.
std::string request_line(int rows, const std::string& cells) {
  std::string commands = R"([{"kind":"worksheets.create","sheetId":"w1","name":"W1"},)";
  const char* labels[] = {"A", "B", "C", "D", "E"};
  for (int c = 0; c < 5; ++c) {
    commands += R"({"kind":"worksheets.addColumn","sheetId":"w1","position":)" + std::to_string(c + 1) +
                R"(,"colId":"k)" + std::to_string(c) + R"(","label":")" + labels[c] + R"("},)";
  }
  commands += R"({"kind":"worksheets.insertRows","sheetId":"w1","position":1,"rowHandles":[)";
  for (int r = 0; r < rows; ++r) {
    if (r > 0) commands += ',';
    commands += "\"h" + std::to_string(r) + "\"";
  }
  commands += R"(]},{"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[)" + cells + "]}]";
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"apply_changeset","arguments":{"description":"build W1","commands":)" +
         commands + "}}}";
}

std::string w1_request(int n) {
  std::string cells;
  for (int r = 0; r < n; ++r) {
    cells += cell(r, 0, std::to_string((r * 7) % 100) + ".5") + ",";
    cells += cell(r, 1, std::to_string((r * 13) % 50) + ".25") + ",";
    for (int f = 0; f < 3; ++f) cells += cell(r, 2 + f, kFormulas[f]) + ",";
  }
  for (int c = 0; c < 5; ++c) cells += cell(n, c, kTotals[c]) + (c < 4 ? "," : "");
  return request_line(n + 1, cells);
}

std::string formula_request(int formulas) {
  std::string cells;
  for (int i = 0; i < formulas; ++i) {
    if (i > 0) cells += ',';
    cells += cell(i / 3, 2 + i % 3, kFormulas[i % 3]);
  }
  return request_line((formulas + 2) / 3, cells);
}

void run_request(benchmark::State& state, const std::string& tag, const std::string& line) {
  const qw::cascade::record_ops::BulkWriteOffScope road(state.range(1) != 0);
  reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = bench_file(tag);
    if (!mcp::init_project(file.string())) throw std::runtime_error("init");
    // The server closes untimed, on leaving the lambda: the close checkpoints
    // what the change set wrote, which is the server's shutdown, not the
    // agent's wait.
    auto response = [&] {
      auto server = mcp::open_project(file.string());
      if (!server) throw std::runtime_error(server.error().message());
      state.ResumeTiming();
      auto answer = mcp::handle_request_line(*server, line);
      state.PauseTiming();
      return answer;
    }();
    const json::Value* error = response ? response->as_object().find("error") : nullptr;
    const json::Value* result = response ? response->as_object().find("result") : nullptr;
    const json::Value* is_error = result ? result->as_object().find("isError") : nullptr;
    if (!response || error != nullptr || (is_error != nullptr && is_error->is_bool() && is_error->as_bool())) {
      const std::string text = response ? json::to_string(*response) : std::string("no response");
      state.SkipWithError(text.substr(0, 400).c_str());
      break;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_kib() / 1024.0;
  fs::remove_all(bench_dir());
}

void BM_W1ToolCall(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run_request(state, "w1_" + std::to_string(n), w1_request(n));
  state.counters["cells"] = 5.0 * n + 5;
}
// One run each: the ratio of the two is the figure, and only a first run
// takes all its memory fresh, as the larger case always does.
BENCHMARK(BM_W1ToolCall)
    ->ArgNames({"n", "step_by_step"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_FormulaCellsToolCall(benchmark::State& state) {
  const int f = static_cast<int>(state.range(0));
  run_request(state, "formulas_" + std::to_string(f), formula_request(f));
  state.counters["formula_cells"] = f;
}
BENCHMARK(BM_FormulaCellsToolCall)
    ->ArgNames({"f", "step_by_step"})
    ->Args({4000, 0})
    ->Args({8000, 0})
    ->Args({2000, 1})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
