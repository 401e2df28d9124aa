// Cell edits and the solves that follow them, on the work and totals sheets
// (work: N rows, five columns, three of them formulas; totals: five
// whole-column totals over work):
// - the write phase of a one-cell edit with warm caches (preflight snapshots
//   cached, engine hydrated), alternating two raws so every edit writes;
//   once more with each edit's value solve run between, untimed, on a kept
//   read connection and on one per solve;
// - a paste of 10,000 cells (2,000 rows x the two literal columns x 2.5), on
//   the bulk road and with it switched off;
// - a viewport of 60 x 5 work cells, with and without the five totals in
//   view, under the engine and connection locks as the viewport task runs it;
// - the cold solve after a one-cell work edit, on the kept read connection
//   and on one of its own;
// - the duplicate keys of the work sheet's first column.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/key_ledger.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace app = qw::app;
using qw::cascade::solver::CellTarget;

constexpr std::uint32_t kRows = 100'000;

// One project of kRows work rows, opened into an application state with the
// work sheet hydrated; built once for the whole binary.
struct EditsProject {
  fs::path dir;
  std::string path;
  app::state::AppState state;
  qw::test_support::EventRecorder events;
  qw::base::TaskPool pool{2, qw::base::kBigStackBytes, "qw-bench"};
  app::spreadsheet::SolveApp handle;

  EditsProject() {
    dir = fs::temp_directory_path() / fmt::format("qw_solve_edits_bench_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    {
      auto conn = app::db::open_project_connection(path, app::db::ConnectionProfile::ProjectWriter);
      if (!conn) throw std::runtime_error(conn.error().message());
      if (!qw::test_support::write_schema(*conn)) throw std::runtime_error("schema");
      qw::test_support::write_work_and_totals(*conn, kRows);
    }
    auto conn = app::db::open_project_connection(path, app::db::ConnectionProfile::ProjectWriter);
    if (!conn) throw std::runtime_error(conn.error().message());
    state.set_db(std::move(*conn));
    state.set_project_path(path);
    auto h = state.with_spreadsheet_mut([&](app::state::Spreadsheet& ss, app::db::WriteTx& tx) -> app::QwResult<void> {
      QW_TRY(app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "work"));
      return app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "totals");
    });
    if (!h) throw std::runtime_error(h.error().message());
    handle = app::spreadsheet::SolveApp{&state, &events, &pool};
  }
  ~EditsProject() {
    pool.wait_idle();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

EditsProject& project() {
  static EditsProject p;
  return p;
}

void BM_EditWritePhaseWarm(benchmark::State& st) {
  auto& p = project();
  // Warm: the preflight snapshots cached, the statements prepared.
  (void)app::commands::single_edit(p.state, "work", "r500", 0, "9.5");
  int i = 0;
  for (auto _ : st) {
    auto r = app::commands::single_edit(p.state, "work", "r500", 0, (i++ % 2) ? "7.5" : "8.5");
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
  st.SetLabel(fmt::format("{} rows", kRows));
}
BENCHMARK(BM_EditWritePhaseWarm)->Unit(benchmark::kMicrosecond);

// The same write phase with the value solve of each edit run outside the
// timing, as it runs after an edit through the dispatch: the figure the
// dispatch's own cost is measured against.
void BM_EditWritePhaseAfterSolves(benchmark::State& st) {
  auto& p = project();
  app::spreadsheet::SolveReadReuseOffScope road(st.range(0) != 0);
  (void)app::commands::single_edit(p.state, "work", "r500", 0, "9.5");
  int i = 0;
  for (auto _ : st) {
    auto r = app::commands::single_edit(p.state, "work", "r500", 0, (i++ % 2) ? "7.5" : "8.5");
    st.PauseTiming();
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      break;
    }
    auto call = p.state.solve_dispatch().register_new_call();
    app::spreadsheet::run_user_solve(p.handle, call.id, call.flag, std::move(r->cells));
    st.ResumeTiming();
  }
  st.SetLabel(fmt::format("{} rows, {}", kRows, st.range(0) != 0 ? "connection per solve" : "kept connection"));
}
BENCHMARK(BM_EditWritePhaseAfterSolves)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Paste10000Cells(benchmark::State& st) {
  auto& p = project();
  qw::cascade::record_ops::BulkWriteOffScope road(st.range(0) != 0);
  (void)app::commands::single_edit(p.state, "work", "r500", 1, "9.5");  // warm the caches
  int round = 0;
  for (auto _ : st) {
    std::vector<app::commands::RangeEdit> edits;
    edits.reserve(10'000);
    for (int r = 1; edits.size() < 10'000; ++r) {
      for (std::uint32_t c = 0; c < 2 && edits.size() < 10'000; ++c) {
        edits.push_back({"r" + std::to_string(r), c, std::to_string(r % 90 + round % 2) + ".5"});
      }
    }
    ++round;
    auto r = app::commands::paste(p.state, "work", std::move(edits));
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
  st.SetLabel(st.range(0) != 0 ? "one read per cell, upserts in batch order" : "grouped reads, updates in key order");
}
BENCHMARK(BM_Paste10000Cells)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Viewport60x5(benchmark::State& st) {
  auto& p = project();
  const bool totals = st.range(0) != 0;
  std::vector<app::spreadsheet::ViewportCell> cells;
  for (int r = 1; r <= 60; ++r) {
    for (int c = 1; c <= 5; ++c) cells.push_back({"work", "r" + std::to_string(r), "c" + std::to_string(c)});
  }
  if (totals) {
    for (int t = 1; t <= 5; ++t) cells.push_back({"totals", "t" + std::to_string(t), "tc"});
  }
  const auto targets = app::spreadsheet::group_viewport_cells(cells);
  const app::spreadsheet::ViewportCellIndex index(cells);
  for (auto _ : st) {
    auto call = p.state.solve_dispatch().register_new_call();
    auto r = app::spreadsheet::solve_viewport_locked(p.handle, call.flag, call.id, targets, index,
                                                     std::chrono::steady_clock::now(), 0, 0);
    p.state.solve_dispatch().unregister_call(call.id);
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
  st.SetLabel(totals ? "with totals" : "work cells only");
}
BENCHMARK(BM_Viewport60x5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 1: each solve opens its own read connection (the earlier road).
void BM_ColdEditSolveOneCell(benchmark::State& st) {
  auto& p = project();
  app::spreadsheet::SolveReadReuseOffScope road(st.range(0) != 0);
  for (auto _ : st) {
    auto call = p.state.solve_dispatch().register_new_call();
    app::spreadsheet::run_user_solve(p.handle, call.id, call.flag, {qw::cascade::lang::CellKey("work", "r500", "c1")});
  }
  st.SetLabel(st.range(0) != 0 ? "connection per solve" : "kept connection");
}
BENCHMARK(BM_ColdEditSolveOneCell)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DuplicateKeys100000Rows(benchmark::State& st) {
  auto& p = project();
  for (auto _ : st) {
    auto r = p.state.with_db(
        [](sql::Connection& c) { return app::spreadsheet::cold_solve_key_column(c, "work", "c1"); });
    if (!r) st.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DuplicateKeys100000Rows)->Unit(benchmark::kMillisecond);

}  // namespace
