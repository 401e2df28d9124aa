// Application state speed: the cost of a runner call that does nothing (take
// the lock, check the mark and the slot, return), alone and with 8 threads
// sharing the engine's read lock; and a whole project open and close of a
// project with 100 sheets, with a stand-in watcher, render server and a
// metadata preload that registers every sheet's rows and columns.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
using qw::app::QwError;
using qw::app::QwResult;
using qw::app::state::AppState;
using qw::app::state::Spreadsheet;
using qw::base::sql::Connection;

// An open of the built project registers 100 sheets with 1,000 column ids and 5,000 row ids. The
// sheets have no cells, so the figures cover metadata only.
constexpr int kSheets = 100;
constexpr int kColsPerSheet = 10;
constexpr int kRowsPerSheet = 50;

QwResult<void> nothing() { return {}; }

// The one state behind the three no-op benchmarks, built on the first call. The language runs the
// initialiser of a static local once even when 8 threads arrive together, so all of them share
// this state and its lock. It is never deleted, which keeps its destructor out of program exit.
// The in-memory database gets no schema, as the callbacks run no SQL.
AppState& shared_state() {
  static AppState* state = [] {
    auto* s = new AppState();
    auto conn = Connection::open_memory();
    if (!conn) std::abort();
    s->set_db(std::move(*conn));
    return s;
  }();
  return *state;
}

void BM_WithSpreadsheetNoop(benchmark::State& st) {
  AppState& state = shared_state();
  for (auto _ : st) {
    auto r = state.with_spreadsheet([](const Spreadsheet&) { return nothing(); });
    // Keeps the result observable, so that the optimiser cannot drop the call whose cost is being
    // measured.
    benchmark::DoNotOptimize(r);
  }
}
// With real time the figures rest on the wall clock. CPU time would leave out what a thread spends
// asleep waiting for a lock.
BENCHMARK(BM_WithSpreadsheetNoop)->Threads(1)->Threads(8)->UseRealTime();

// The same empty callback through the mutable runner, so the gap to BM_WithSpreadsheetNoop is what
// the other access path costs.
void BM_WithSpreadsheetMutNoop(benchmark::State& st) {
  AppState& state = shared_state();
  for (auto _ : st) {
    auto r = state.with_spreadsheet_mut([](Spreadsheet&) { return nothing(); });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WithSpreadsheetMutNoop)->Threads(1)->Threads(8)->UseRealTime();

void BM_WithDbNoop(benchmark::State& st) {
  AppState& state = shared_state();
  for (auto _ : st) {
    auto r = state.with_db([](Connection&) { return nothing(); });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WithDbNoop)->Threads(1)->Threads(8)->UseRealTime();

// ---- open and close

class BenchServer final : public qw::app::state::RenderServer {
 public:
  // A fixed number to hand back; no socket is opened behind it, so the timed open holds no network
  // set-up.
  std::uint16_t port() const override { return 40000; }
  void shutdown() override {}
};

class BenchServices final : public qw::app::spreadsheet::LoadingServices {
 public:
  // Reads the sheet list in one query, then the columns and rows of each sheet in two more, which
  // makes 201 queries for 100 sheets.
  QwResult<void> preload_metadata(qw::cascade::engine::Engine& engine, Connection& conn) override {
    auto sheets = conn.query_all<std::pair<std::string, std::string>>(
        "SELECT id, name FROM worksheets ORDER BY id", [](const qw::base::sql::Statement& s) {
          // The texts are copied into strings of their own, because SQLite's column text lasts
          // only until the statement steps on or is reset.
          return qw::base::sql::Result<std::pair<std::string, std::string>>(
              std::pair(std::string(s.text_at(0)), std::string(s.text_at(1))));
        });
    QW_TRY(sheets);
    auto ids = [](const qw::base::sql::Statement& s) {
      return qw::base::sql::Result<std::string>(std::string(s.text_at(0)));
    };
    for (const auto& [id, name] : *sheets) {
      auto cols = conn.query_all<std::string>(
          "SELECT id FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position", ids, id);
      auto rows = conn.query_all<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
                                              ids, id);
      // Both lists are checked before this sheet reaches the engine, so a failed query never
      // leaves it registered without its columns or rows.
      if (!cols || !rows) return std::unexpected(QwError::Database("preload"));
      engine.register_sheet(name, id);
      engine.set_columns(id, std::move(*cols));
      engine.set_rows(id, std::move(*rows));
    }
    return {};
  }
  // Its own preload above: a catch-up reloads the whole, never single sheets.
  QwResult<bool> reload_sheets(qw::cascade::engine::Engine&, Connection&, std::span<const std::string>,
                               std::span<const std::string>) override {
    return false;
  }
  qw::app::state::WatchHandle spawn_watch_loop(AppState& state) override {
    auto stop = state.watch_stop();
    // Cleared before the thread starts: a flag still set from an earlier close would end the new
    // loop at its first check.
    stop->store(false);
    // The thread holds its own copy of the flag pointer and looks at it about once a millisecond,
    // so stopping it adds only about that much to a close.
    return qw::app::state::WatchHandle(stop, std::thread([stop] {
                                         while (!stop->load())
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       }));
  }
  QwResult<std::unique_ptr<qw::app::state::RenderServer>> start_render_server(
      std::shared_ptr<qw::app::state::PendingRenders>, const std::string&) override {
    return std::make_unique<BenchServer>();
  }
};

std::string make_project_with_sheets() {
  // The process id keeps two runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / fmt::format("qw_state_bench_{}", ::getpid());
  fs::create_directories(dir);
  std::string path = (dir / "p.qw").string();
  fs::remove(path);
  auto conn = Connection::open(path);
  if (!conn || !conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;")) std::abort();
  if (!qw::test_support::write_new_project(*conn, "bench")) std::abort();
  // One transaction for all 6,100 inserts (100 sheets, each with 1 sheet, 10 column and 50 row
  // records); otherwise SQLite would commit each one by itself.
  if (!conn->execute_batch("BEGIN")) std::abort();
  for (int s = 0; s < kSheets; ++s) {
    // Three padded digits make the text order of ORDER BY id the number order: sheet-002 sorts
    // before sheet-010.
    std::string sid = fmt::format("sheet-{:03}", s);
    if (!conn->execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES (?1, ?2, 'custom', "
                       "'now', 'now')",
                       sid, fmt::format("Sheet{}", s)))
      std::abort();
    for (int c = 0; c < kColsPerSheet; ++c) {
      if (!conn->execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, ?2, ?3, ?4)",
                         fmt::format("{}-c{}", sid, c), sid, fmt::format("Col{}", c), c))
        std::abort();
    }
    for (int r = 0; r < kRowsPerSheet; ++r) {
      if (!conn->execute("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, ?2, ?3)",
                         fmt::format("{}-r{}", sid, r), sid, r))
        std::abort();
    }
  }
  // The commit has to come first, since SQLite cannot leave WAL mode inside a transaction. Leaving
  // it folds the log back into the main file, so the project is a single file when the first open
  // is timed.
  if (!conn->execute_batch("COMMIT; PRAGMA journal_mode=DELETE;")) std::abort();
  return path;
}

// Open and close, timed apart; close includes its fixed 100 ms pause after
// cancelling the running solves.
void BM_ProjectOpenClose100Sheets(benchmark::State& st) {
  // Built once, before the timed loop; each iteration opens and closes this same file in the same
  // state object.
  std::string path = make_project_with_sheets();
  AppState state;
  BenchServices services;
  // The benchmark's own time covers open and close together; these sums keep the halves apart and
  // are divided by the iteration count at the end.
  double open_ms = 0, close_ms = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (!qw::app::state::project_open(state, path, services)) st.SkipWithError("open failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!qw::app::state::project_close(state)) st.SkipWithError("close failed");
    auto t2 = std::chrono::steady_clock::now();
    open_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    close_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  st.counters["open_ms"] = open_ms / static_cast<double>(st.iterations());
  st.counters["close_ms"] = close_ms / static_cast<double>(st.iterations());
  fs::remove_all(fs::path(path).parent_path());
}
// The count is fixed, and the pause in each close alone takes 20 x 100 ms = 2 s of the run.
BENCHMARK(BM_ProjectOpenClose100Sheets)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
