// Worksheet operations under the runners on a custom sheet of 100,000 rows x
// 8 columns: the whole-sheet import, the duplicate with its hydration, the
// delete, a column upsert that moves and relabels (no formula names the
// column) and a preset application with its engine steps.
#include <benchmark/benchmark.h>

#include "bench/support/app_project.hpp"
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/commands/ws_presets.hpp"
#include "quarrow/commands/ws_sheets.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace sp = qw::app::spreadsheet;
namespace cmd = qw::app::commands;
using qw::app::state::AppState;

constexpr int kRows = 100000;
constexpr int kCols = 8;

// Builds the layouts once the import hands over `first`, so the ids are not fixed beforehand: with
// `first` = 40 the columns get ids "40" to "47". Each row keys its cells by those same strings, so
// the two loops must derive the ids in the same way.
sp::ImportLayouts big_layouts(std::uint32_t first) {
  sp::ImportLayouts out;
  for (int c = 0; c < kCols; ++c) {
    out.columns.push_back({qw::cascade::lang::ColumnSource::user(), std::to_string(first + c),
                           "Col " + std::to_string(c), std::nullopt, c == 1 ? std::optional<std::string>("number")
                                                                             : std::nullopt,
                           std::nullopt});
  }
  out.rows.reserve(kRows);
  for (int r = 0; r < kRows; ++r) {
    qw::cascade::verbs::RowCells cells;
    for (int c = 0; c < kCols; ++c) {
      // Column 1 is the one tagged "number", so it gets digits only. Its values run from 0 to 976
      // and then repeat: row 976 holds "976" and row 977 holds "0". The other seven columns of a
      // row share one text, such as "item 977".
      cells.emplace(std::to_string(first + c), c == 1 ? std::to_string(r % 977) : "item " + std::to_string(r));
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}

// A project file in its own folder behind an application state.
struct BenchProject : qw::bench::AppBenchProject {
  explicit BenchProject(const char* tag) : AppBenchProject("qw_ws_ops_bench_", tag) {}

  // Returns the new sheet's id, which the import writes through `id`. A failed import aborts the
  // whole run, since no case has anything to measure without its sheet.
  std::string import_big(const std::string& name) {
    std::optional<std::string> id;
    if (!sp::run_csv_import(app, id, big_layouts, name)) std::abort();
    return *id;
  }
};

// The timed part covers building the 800,000 cells in `big_layouts` as well as storing them.
void BM_Import100kRows(benchmark::State& state) {
  BenchProject p("import");
  int n = 0;
  for (auto _ : state) {
    auto id = p.import_big("Sheet " + std::to_string(n++));
    // Deleting the sheet off the clock keeps earlier imports from piling up in the project, so
    // each pass starts without them.
    state.PauseTiming();
    if (!cmd::delete_worksheet(p.app, id)) std::abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Import100kRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DuplicateWithHydrate100kRows(benchmark::State& state) {
  BenchProject p("duplicate");
  // Imported once before the loop, so its cost is not timed and every pass copies the same sheet.
  auto source = p.import_big("Source");
  for (auto _ : state) {
    auto copy = cmd::duplicate_and_hydrate(p.app, source);
    if (!copy) state.SkipWithError(copy.error().message().c_str());
    state.PauseTiming();
    if (copy && !sp::run_silent_unregister_sheet(p.app, copy->id)) std::abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DuplicateWithHydrate100kRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Delete100kRows(benchmark::State& state) {
  BenchProject p("delete");
  int n = 0;
  for (auto _ : state) {
    // A delete uses up its sheet, so each pass needs a fresh import, kept out of the measured
    // time.
    state.PauseTiming();
    auto id = p.import_big("Doomed " + std::to_string(n++));
    state.ResumeTiming();
    if (!cmd::delete_worksheet(p.app, id)) state.SkipWithError("delete failed");
  }
}
BENCHMARK(BM_Delete100kRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UpsertMoveAndRename100kRows(benchmark::State& state) {
  BenchProject p("upsert");
  auto id = p.import_big("Upserts");
  auto cols = p.app.with_db([&](sql::Connection& c) { return qw::app::db::list_worksheet_columns(c, id); });
  if (!cols || cols->size() < 2) std::abort();
  const std::string col = (*cols)[0].id;
  int flip = 0;
  for (auto _ : state) {
    // Read again in each pass because the previous upsert changed the column, and the upsert takes
    // this state as its starting point. The read is part of the measured time.
    auto prior = p.app.with_db([&](sql::Connection& c) { return qw::app::db::read_column_for_upsert(c, col); });
    if (!prior || !*prior) std::abort();
    // Alternates between two targets so that no pass repeats the one before: the first asks for
    // position 5 and "Moved", the second for position 1 and the imported label "Col 0", and so on.
    sp::ColumnUpsert want{id, col, flip == 0 ? 5u : 1u, qw::cascade::lang::ColumnSource::user(),
                          flip == 0 ? "Moved" : "Col 0", std::nullopt, false, std::nullopt, std::nullopt};
    if (!cmd::upsert_sheet_column(p.app, *prior, want)) state.SkipWithError("upsert failed");
    flip = 1 - flip;
  }
}
BENCHMARK(BM_UpsertMoveAndRename100kRows)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The sheet is not reset between passes, so from the second pass on the preset is applied to a
// sheet that already went through it.
void BM_PresetApplication100kRows(benchmark::State& state) {
  BenchProject p("preset");
  auto id = p.import_big("Preset");
  for (auto _ : state) {
    auto cols = cmd::write_preset_columns(p.app, "default", id);
    if (!cols) {
      state.SkipWithError(cols.error().message().c_str());
      // The steps below all work from the written columns, so the loop ends here when there are
      // none to read.
      break;
    }
    std::vector<sp::PresetColumn> preset;
    // The layout step takes just ids and positions, while the order step below takes the full
    // columns from the same write.
    for (const auto& c : *cols) preset.push_back({c.id, static_cast<std::uint32_t>(c.position)});
    if (!cmd::sync_column_layout_after_preset(p.app, id, preset)) state.SkipWithError("sync failed");
    if (!cmd::set_column_order(p.app, id, *cols)) state.SkipWithError("order failed");
    if (!cmd::refresh_after_preset(p.app, id)) state.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_PresetApplication100kRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
