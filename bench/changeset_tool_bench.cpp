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
#include "bench/support/w1_request.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = qw::base::json;
namespace mcp = qw::app::mcp;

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

using qw::bench::kW1Formulas;
using qw::bench::w1_request;
using qw::bench::w1_request_line;

std::string formula_request(int formulas) {
  std::string cells;
  for (int i = 0; i < formulas; ++i) {
    if (i > 0) cells += ',';
    cells += qw::bench::w1_cell(i / 3, 2 + i % 3, kW1Formulas[i % 3]);
  }
  return w1_request_line((formulas + 2) / 3, cells);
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
