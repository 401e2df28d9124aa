// Reverting an agent's change set from the desktop, against applying it, in
// one process: the agent's `tools/call` request line handled by the MCP
// server's request handler, then `mcp_changeset_revert` sent through the
// desktop's invoke handler on an open project that has caught up with the
// agent's commits, as its watcher does (the revert, its refresh and its
// answer).
// - W1 at N rows (bench/support/w1_request.hpp): apply and revert;
// - a deleteRows of 5,000 rows from W1 at 10,000: the delete and its revert.
// Each run reports `apply_s` and `revert_s` and times the revert; the
// figures are the medians of --benchmark_repetitions=3.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "bench/support/bench_handle.hpp"
#include "bench/support/w1_request.hpp"
#include "quarrow/commands/app_handle.hpp"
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

using BenchHandle = qw::bench::BenchHandle<>;

// The desktop's services: its metadata load, an idle watcher, and the
// watcher's external-change step as the catch-up of every desktop write.
using qw::test_support::CatchingUpServices;

using qw::bench::WaitedAnswer;

fs::path bench_dir() { return fs::temp_directory_path() / ("qw_revert_bench_" + std::to_string(::getpid())); }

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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A fresh project open in the desktop with W1 at `rows` applied by the agent,
// then `second` applied (when not empty); the last change set is reverted
// through the dispatch. Reports the last apply's time and the revert's; the
// revert is the iteration's time.
void apply_and_revert(benchmark::State& state, int rows, const std::string& second) {
  const std::string w1 = qw::bench::w1_request(rows);
  double apply_total = 0, revert_total = 0;
  for (auto _ : state) {
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir());
    const std::string file = (bench_dir() / "p.qw").string();
    if (!mcp::init_project(file)) throw std::runtime_error("init");
    CatchingUpServices services;
    app::state::AppState desktop;
    BenchHandle handle;
    if (auto r = app::commands::project_open(desktop, services, file); !r) throw std::runtime_error(r.error().message());

    auto start = Clock::now();
    std::int64_t seq = agent(file, w1);
    double apply = seconds_since(start);
    if (!second.empty()) {
      start = Clock::now();
      seq = agent(file, second);
      apply = seconds_since(start);
    }

    // The desktop's watcher has seen the agent's commits by the time the user
    // reverts: the revert is timed on a desktop in step with the file.
    (void)app::watch::check_external_change(desktop, services, std::chrono::milliseconds(0));

    auto responder = std::make_shared<WaitedAnswer>();
    auto args = json::parse(R"({"seq":)" + std::to_string(seq) + "}");
    const dispatch::DispatchContext ctx{&handle, &desktop, &services, nullptr};
    start = Clock::now();
    (void)dispatch::invoke_handler(ctx, dispatch::CommandCall{"mcp_changeset_revert", std::move(*args), responder});
    const auto [ok, answer] = responder->wait();
    const double revert = seconds_since(start);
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

void BM_RevertW1(benchmark::State& state) { apply_and_revert(state, static_cast<int>(state.range(0)), ""); }
BENCHMARK(BM_RevertW1)->ArgName("n")->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// The first `n` rows of W1 deleted in one deleteRows (position 1, n times:
// each position counts the rows still there).
void BM_RevertDeleteRows(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string positions;
  for (int i = 0; i < n; ++i) positions += (i > 0 ? ",1" : "1");
  const std::string line = qw::bench::apply_changeset_line(
      "delete rows", R"([{"kind":"worksheets.deleteRows","sheetId":"w1","positions":[)" + positions + "]}]");
  apply_and_revert(state, 10000, line);
}
BENCHMARK(BM_RevertDeleteRows)->ArgName("rows")->Arg(5000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
