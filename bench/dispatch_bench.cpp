// The invoke handler: the cost of dispatching a call by name, and a cell edit
// from the call to its answer.
// - `ping` and `worksheet_rows_add` through invoke_handler with a responder
//   that keeps nothing (the row add on the work sheet below);
// - the name match alone, with the heap allocations it makes counted;
// - `formula_apply_edit` on a sheet of 100,000 rows: the future on a runtime
//   worker, the write phase, the hand-off of the value solve, the answer;
//   once with the value solves of earlier edits running beside, once with
//   each settled outside the timing, and once more settled with the future
//   run on the calling thread;
// - against those, in the same process and with the same settled solves: the
//   write phase alone, and the command (write phase and solve hand-off)
//   called directly, so the dispatch's own share is the difference.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "base/json/value.hpp"
#include "base/try.hpp"
#include "bench/support/bench_handle.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {
std::atomic<std::uint64_t> g_dispatch_bench_allocs{0};
}

// Counts every allocation of the process, so a section can tell how many it made.
// Kept out of line: inlined, g++ would see the pointers of `new` reach `free`
// and warn of a mismatched pair that the replacement makes right.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_dispatch_bench_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace app = qw::app;
namespace dispatch = qw::app::dispatch;

constexpr std::uint32_t kRows = 100'000;

using BenchHandle = qw::bench::BenchHandle<>;

// Keeps nothing; counts answers so the edit can wait for its own.
class BenchResponder final : public dispatch::Responder {
 public:
  void resolve(std::string json) override { done(json, true); }
  void reject(std::string json) override { done(json, false); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_; });
    answered_ = false;
  }
  bool ok = true;
  std::string last;
  // When the last answer was handed over, on the answering thread.
  std::chrono::steady_clock::time_point answered_at;

 private:
  void done(std::string& json, bool resolved) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    answered_at = now;
    ok = resolved;
    last = std::move(json);
    answered_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
};

// One project of kRows work rows behind an application state, the work sheet
// hydrated; built once for the binary.
struct DispatchBenchProject {
  fs::path dir;
  app::state::AppState state;
  BenchHandle handle;  // after the state: its pools are joined first

  DispatchBenchProject() {
    dir = fs::temp_directory_path() / fmt::format("qw_dispatch_bench_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "p.qw").string();
    auto conn = app::db::open_project_connection(path, app::db::ConnectionProfile::ProjectWriter);
    if (!conn) throw std::runtime_error(conn.error().message());
    if (!qw::test_support::write_schema(*conn)) throw std::runtime_error("schema");
    qw::test_support::write_work_and_totals(*conn, kRows);
    state.set_db(std::move(*conn));
    state.set_project_path(path);
    auto h = state.with_spreadsheet_mut([&](app::state::Spreadsheet& ss, app::db::WriteTx& tx) -> app::QwResult<void> {
      QW_TRY(app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "work"));
      return app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "totals");
    });
    if (!h) throw std::runtime_error(h.error().message());
  }
  ~DispatchBenchProject() {
    handle.runtime().workers().wait_idle();
    handle.runtime().blocking().wait_idle();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  dispatch::DispatchContext context() { return {&handle, &state, nullptr, nullptr}; }
};

DispatchBenchProject& project() {
  static DispatchBenchProject p;
  return p;
}

void BM_DispatchPing(benchmark::State& st) {
  auto& p = project();
  const auto ctx = p.context();
  auto responder = std::make_shared<BenchResponder>();
  const qw::base::json::Value args = qw::base::json::Object{{"message", "hi"}};
  for (auto _ : st) {
    benchmark::DoNotOptimize(dispatch::invoke_handler(ctx, dispatch::CommandCall{"ping", args, responder}));
  }
  if (!responder->ok) st.SkipWithError(responder->last.c_str());
}
BENCHMARK(BM_DispatchPing)->Unit(benchmark::kNanosecond);

void BM_DispatchWorksheetRowsAdd(benchmark::State& st) {
  auto& p = project();
  const auto ctx = p.context();
  auto responder = std::make_shared<BenchResponder>();
  const qw::base::json::Value args = qw::base::json::Object{{"worksheetId", "totals"}};
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        dispatch::invoke_handler(ctx, dispatch::CommandCall{"worksheet_rows_add", args, responder}));
  }
  // Labelled rather than skipped: until its body is bound the row add
  // answers "not built", which still measures the dispatch.
  st.SetLabel(responder->ok ? "row added" : "answered: " + responder->last.substr(0, 60));
}
BENCHMARK(BM_DispatchWorksheetRowsAdd)->Unit(benchmark::kNanosecond);

void BM_NameMatchAllocations(benchmark::State& st) {
  const std::string name = "worksheet_rows_add";
  std::uint64_t allocs = 0;
  for (auto _ : st) {
    const std::uint64_t before = g_dispatch_bench_allocs.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(dispatch::find_command(name));
    allocs += g_dispatch_bench_allocs.load(std::memory_order_relaxed) - before;
  }
  st.counters["allocs/match"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_NameMatchAllocations)->Unit(benchmark::kNanosecond);

// One `formula_apply_edit` through the dispatch on the work sheet, with the
// raw alternating so every edit writes; returns the seconds from the call
// until the answer was handed to the responder.
class DispatchedEdit {
 public:
  explicit DispatchedEdit(dispatch::DispatchContext ctx) : ctx_(ctx) {}
  double operator()() {
    qw::base::json::Value args = qw::base::json::Object{
        {"sheetId", "work"}, {"rowId", "r500"}, {"col", 0}, {"raw", (count_++ % 2) ? "7.5" : "8.5"}};
    called = std::chrono::steady_clock::now();
    (void)dispatch::invoke_handler(ctx_, dispatch::CommandCall{"formula_apply_edit", std::move(args), responder});
    responder->wait();
    return std::chrono::duration<double>(responder->answered_at - called).count();
  }
  std::shared_ptr<BenchResponder> responder = std::make_shared<BenchResponder>();
  std::chrono::steady_clock::time_point called;  // of the last edit

 private:
  dispatch::DispatchContext ctx_;
  int count_ = 0;
};

void BM_FormulaApplyEditCallToAnswer(benchmark::State& st) {
  auto& p = project();
  const auto ctx = p.context();
  DispatchedEdit edit(ctx);
  const auto& responder = edit.responder;
  edit();  // warm: the preflight snapshots cached, the statements prepared
  for (auto _ : st) edit();
  if (!responder->ok) st.SkipWithError(responder->last.c_str());
  p.handle.runtime().blocking().wait_idle();
  st.SetLabel(fmt::format("{} rows", kRows));
}
// Real time: the calling thread only waits, so its CPU time would ask for tens
// of thousands of edits, each queuing a solve.
BENCHMARK(BM_FormulaApplyEditCallToAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with each edit's value solve finished outside the timing, so the
// figure is the dispatch and the write phase without a solve running beside.
void BM_FormulaApplyEditCallToAnswerSolvesSettled(benchmark::State& st) {
  auto& p = project();
  const auto ctx = p.context();
  DispatchedEdit edit(ctx);
  const auto& responder = edit.responder;
  edit();
  for (auto _ : st) {
    edit();
    st.PauseTiming();
    p.handle.runtime().blocking().wait_idle();
    st.ResumeTiming();
  }
  if (!responder->ok) st.SkipWithError(responder->last.c_str());
  st.SetLabel(fmt::format("{} rows", kRows));
}
BENCHMARK(BM_FormulaApplyEditCallToAnswerSolvesSettled)->Unit(benchmark::kMicrosecond)->UseRealTime();

// As above, timed from the call until the answer is handed to the responder
// on the worker: the application sends it from there, so the caller's own
// wake-up is left out.
// The workers of the handle's runtime, noting when each future starts: the
// part of the figure that is the system's delay in running a woken thread.
class StampingSpawner final : public dispatch::TaskSpawner {
 public:
  explicit StampingSpawner(qw::base::TaskPool& pool) : pool_(pool) {}
  void spawn(std::function<void()> task) override {
    (void)pool_.submit([this, task = std::move(task)] {
      started.store(std::chrono::steady_clock::now());
      task();
    });
  }
  std::atomic<std::chrono::steady_clock::time_point> started;

 private:
  qw::base::TaskPool& pool_;
};

void BM_FormulaApplyEditCallToAnswerSent(benchmark::State& st) {
  auto& p = project();
  StampingSpawner stamping(p.handle.runtime().workers());
  auto ctx = p.context();
  ctx.spawner = &stamping;
  DispatchedEdit edit(ctx);
  const auto& responder = edit.responder;
  edit();
  p.handle.runtime().blocking().wait_idle();
  double to_worker = 0;
  for (auto _ : st) {
    st.SetIterationTime(edit());
    to_worker += std::chrono::duration<double, std::micro>(stamping.started.load() - edit.called).count();
    p.handle.runtime().blocking().wait_idle();
  }
  if (!responder->ok) st.SkipWithError(responder->last.c_str());
  st.counters["call_to_worker_us"] = to_worker / static_cast<double>(std::max<std::int64_t>(st.iterations(), 1));
  st.SetLabel(fmt::format("{} rows", kRows));
}
BENCHMARK(BM_FormulaApplyEditCallToAnswerSent)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The future run on the calling thread: no hop to a worker and back.
class InlineSpawner final : public dispatch::TaskSpawner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

void BM_FormulaApplyEditInline(benchmark::State& st) {
  auto& p = project();
  InlineSpawner inline_spawner;
  auto ctx = p.context();
  ctx.spawner = &inline_spawner;
  DispatchedEdit edit(ctx);
  edit();
  for (auto _ : st) {
    edit();
    st.PauseTiming();
    p.handle.runtime().blocking().wait_idle();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_FormulaApplyEditInline)->Unit(benchmark::kMicrosecond);

// What the inline dispatch is compared with: each iteration edits as above
// and lets its value solve settle untimed; timed is either the write phase
// alone (the solve handed off untimed) or the whole command body as the
// dispatch calls it, without decoding or answering.
void BM_FormulaApplyEditWithoutDispatch(benchmark::State& st) {
  auto& p = project();
  const bool whole_command = st.range(0) != 0;
  qw::app::spreadsheet::SolveApp solve_app;
  solve_app.state = &p.state;
  solve_app.events = &p.handle.events();
  solve_app.pool = &p.handle.runtime().blocking();
  int i = 0;
  bool timed = false;  // the warming edit runs before the timing starts
  auto edit = [&]() -> bool {
    const std::string raw = (i++ % 2) ? "7.5" : "8.5";
    if (whole_command) return app::commands::formula_apply_edit(solve_app, "work", "r500", 0, raw).has_value();
    auto receipt = app::commands::single_edit(p.state, "work", "r500", 0, raw);
    if (!receipt) return false;
    if (timed) st.PauseTiming();
    p.state.caches().invalidate_dup_keys_for_cells(receipt->cells);
    (void)qw::app::spreadsheet::enqueue_solve(solve_app, std::move(receipt->cells), receipt->needs_solve);
    if (timed) st.ResumeTiming();
    return true;
  };
  (void)edit();
  p.handle.runtime().blocking().wait_idle();
  timed = true;
  bool ok = true;
  for (auto _ : st) {
    ok = edit() && ok;
    st.PauseTiming();
    p.handle.runtime().blocking().wait_idle();
    st.ResumeTiming();
  }
  if (!ok) st.SkipWithError("the edit failed");
  st.SetLabel(whole_command ? "write phase and solve hand-off" : "write phase alone");
}
BENCHMARK(BM_FormulaApplyEditWithoutDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
