// The agent's change set adding N rows, applied and then reverted from the
// desktop, side by side in one process: the revert should cost what the
// apply costs.
// - BM_AddRowsToSheet: a sheet of five columns and one row is built by a
//   first change set; the second inserts N rows under it and sets their five
//   cells (two numbers and three formulas). That second change set is the
//   one applied and reverted.
// - BM_BuildSheet: one change set creates the sheet, its columns and the N
//   rows with their cells; its revert takes the sheet away.
// The apply is the agent's `tools/call` request line handled by the MCP
// server; the revert is `mcp_changeset_revert` sent through the desktop's
// invoke handler on an open project its watcher has brought in step with
// the agent's commits. Each case reports `apply_s`, `revert_s` and
// `revert_per_apply`, and times the revert.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "bench/support/bench_handle.hpp"
#include "bench/support/w1_request.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/envelope.hpp"
#include "quarrow/mcp/init.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/desktop_services.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = qw::base::json;
namespace app = qw::app;
namespace mcp = qw::app::mcp;
namespace dispatch = qw::app::dispatch;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() { return fs::temp_directory_path() / ("qw_rows_revert_bench_" + std::to_string(::getpid())); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The change set's seq; throws with the answer's text when it failed.
std::int64_t agent(const std::string& file, const std::string& line) {
  auto server = mcp::open_project(file);
  if (!server) throw std::runtime_error(server.error().message());
  auto response = mcp::handle_request_line(*server, line);
  const json::Value* result = response ? response->as_object().find("result") : nullptr;
  const json::Value* is_error = result ? result->as_object().find("isError") : nullptr;
  const json::Value* structured = result ? result->as_object().find("structuredContent") : nullptr;
  const json::Value* seq = structured ? structured->as_object().find("changesetSeq") : nullptr;
  if (result == nullptr || (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) || seq == nullptr) {
    const std::string text = response ? json::to_string(*response) : std::string("no response");
    throw std::runtime_error(text.substr(0, 400));
  }
  return static_cast<std::int64_t>(seq->as_f64());
}

// The sheet w1 with columns A..E (ids k0..k4) and one row (handle h0).
std::string sheet_line() {
  std::string cells;
  for (int c = 0; c < 5; ++c) cells += qw::bench::w1_cell(0, c, std::to_string(c + 1)) + (c < 4 ? "," : "");
  return qw::bench::w1_request_line(1, cells);
}

// `rows` rows inserted under the first row of w1 (handles a0..), each with
// two numbers and the three formulas of W1.
std::string add_rows_line(int rows) {
  std::string handles, cells;
  for (int r = 0; r < rows; ++r) {
    const std::string h = "a" + std::to_string(r);
    if (r > 0) {
      handles += ',';
      cells += ',';
    }
    handles += '"' + h + '"';
    const auto cell = [&](int col, const std::string& raw) {
      return R"({"rowHandle":")" + h + R"(","colId":"k)" + std::to_string(col) + R"(","raw":")" + raw + "\"}";
    };
    cells += cell(0, std::to_string((r * 7) % 100) + ".5") + ",";
    cells += cell(1, std::to_string((r * 13) % 50) + ".25");
    for (int f = 0; f < 3; ++f) cells += "," + cell(2 + f, qw::bench::kW1Formulas[f]);
  }
  return qw::bench::apply_changeset_line(
      "add rows", R"([{"kind":"worksheets.insertRows","sheetId":"w1","position":2,"rowHandles":[)" + handles +
                      R"(]},{"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[)" + cells + "]}]");
}

// A fresh project open in the desktop; `first` (when not empty) applied by
// the agent, then `timed`, whose apply is timed; the watcher catches up and
// the desktop reverts `timed`, which is the iteration's time.
void apply_and_revert(benchmark::State& state, const std::string& first, const std::string& timed) {
  double apply_total = 0, revert_total = 0;
  for (auto _ : state) {
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir());
    const std::string file = (bench_dir() / "p.qw").string();
    if (!mcp::init_project(file)) throw std::runtime_error("init");
    qw::test_support::CatchingUpServices services;
    app::state::AppState desktop;
    qw::bench::BenchHandle<> handle;
    if (auto r = app::commands::project_open(desktop, services, file); !r)
      throw std::runtime_error(r.error().message());
    if (!first.empty()) (void)agent(file, first);

    const auto start_apply = Clock::now();
    const std::int64_t seq = agent(file, timed);
    const double apply = seconds_since(start_apply);

    (void)app::watch::check_external_change(desktop, services, std::chrono::milliseconds(0));
    auto responder = std::make_shared<qw::bench::WaitedAnswer>();
    auto args = json::parse(R"({"seq":)" + std::to_string(seq) + "}");
    const dispatch::DispatchContext ctx{&handle, &desktop, &services, nullptr};
    const auto start_revert = Clock::now();
    (void)dispatch::invoke_handler(ctx, dispatch::CommandCall{"mcp_changeset_revert", std::move(*args), responder});
    const auto [ok, answer] = responder->wait();
    const double revert = seconds_since(start_revert);
    state.SetIterationTime(revert);
    (void)app::commands::project_close(desktop);
    if (!ok) {
      state.SkipWithError(answer.substr(0, 400).c_str());
      break;
    }
    apply_total += apply;
    revert_total += revert;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["apply_s"] = apply_total / n;
  state.counters["revert_s"] = revert_total / n;
  state.counters["revert_per_apply"] = apply_total > 0 ? revert_total / apply_total : 0;
  fs::remove_all(bench_dir());
}

void BM_AddRowsToSheet(benchmark::State& state) {
  apply_and_revert(state, sheet_line(), add_rows_line(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AddRowsToSheet)
    ->ArgName("rows")
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_BuildSheet(benchmark::State& state) {
  apply_and_revert(state, "", qw::bench::w1_request(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BuildSheet)
    ->ArgName("rows")
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
