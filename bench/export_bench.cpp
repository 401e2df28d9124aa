// Exports of the sample project (sheet Work of N = 100,000 rows: two number
// columns and three formula columns; sheet Totals of five whole-column
// totals), against the cold serial solve of the same file, all in one
// process run:
// - the cold serial solve: a fresh read-only connection, one thread, both
//   sheets as Sheet targets, every value kept;
// - the XLSX export of both sheets and the CSV export of Work, as the
//   commands run them (a pinned read on a connection of their own), each on
//   a state that holds no values;
// - the two exports together as qw_demo runs them after its solve (the CSV
//   built beside the workbook), and each alone: with the values of a full
//   solve of both sheets kept in the state, and, for comparison, with nothing
//   kept (the XLSX export solves, the CSV export needs no values); the solve
//   before them is not timed;
// - the snapshot command's solve of Work on the project connection, and the
//   same snapshot on the key_batches_only road (every cell through the key
//   batches), run once for comparison.
// Each reports its time as a multiple of the serial solve (x_serial) and its
// own peak resident memory: the process's high-water mark is reset before
// each iteration (peak_mb), beside what the process held when it started
// (start_mb).
//
// QW_EXPORT_BENCH_FILE names an existing sample project (made by
// `qw_demo FILE 100000`) to use instead of building one, so that a run under
// /usr/bin/time -v measures the exports alone.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/memory_purge.hpp"
#include "base/sqlite.hpp"
#include "bench/support/peak_rss.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"
#include "tools/qw_demo/sample_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace solver = qw::cascade::solver;
using namespace qw::app;

constexpr std::uint32_t kRows = 100000;

struct ExportBenchFile {
  fs::path dir;
  std::string path;
  std::string work_id;
  std::string totals_id;
  bool own = false;

  ExportBenchFile() {
    if (const char* given = std::getenv("QW_EXPORT_BENCH_FILE"); given != nullptr && fs::exists(given)) {
      path = given;
    } else {
      own = true;
      dir = fs::temp_directory_path() / fmt::format("qw_export_bench_{}", ::getpid());
      fs::remove_all(dir);
      fs::create_directories(dir);
      path = (dir / "p.qw").string();
      if (!qw::demo::create_sample_project(path, kRows)) std::abort();
    }
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    if (!conn) std::abort();
    auto sheets = db::list_worksheets(*conn);
    if (!sheets) std::abort();
    for (const db::Worksheet& w : *sheets) {
      if (w.name == "Work") work_id = w.id;
      if (w.name == "Totals") totals_id = w.id;
    }
    if (work_id.empty() || totals_id.empty()) std::abort();
  }
  ~ExportBenchFile() {
    if (own) fs::remove_all(dir);
  }
  std::string out(std::string_view name) const {
    return ((own ? dir : fs::path(path).parent_path()) / fmt::format("export_bench_{}_{}", ::getpid(), name))
        .string();
  }
};

const ExportBenchFile& bench_file() {
  static const ExportBenchFile file;
  return file;
}

// The serial solve's time per iteration, for the ratios of the later runs.
std::optional<double> serial_solve_ms;

using Clock = std::chrono::steady_clock;

// Runs `body` once per iteration, timing it and taking its peak memory.
template <typename Body>
void run_measured(benchmark::State& state, Body&& body) {
  const double start_mb = qw::bench::rss_kib() / 1024.0;
  double total_ms = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    qw::bench::reset_peak_rss();
    const auto started = Clock::now();
    if (!body()) return;
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    peak_mb = std::max(peak_mb, qw::bench::peak_rss_kib() / 1024.0);
  }
  const double per_iteration = total_ms / static_cast<double>(state.iterations());
  state.counters["start_mb"] = start_mb;
  state.counters["peak_mb"] = peak_mb;
  if (serial_solve_ms) state.counters["x_serial"] = per_iteration / *serial_solve_ms;
}

void BM_ExportColdSerialSolve(benchmark::State& state) {
  const ExportBenchFile& file = bench_file();
  const solver::SolveRequest request{
      {{solver::CellTarget::Sheet{file.totals_id}}, {solver::CellTarget::Sheet{file.work_id}}}};
  std::vector<qw::cascade::lang::ExportedChange> values;
  double total_ms = 0;
  for (auto _ : state) {
    values.clear();
    const auto started = Clock::now();
    auto conn = sql::Connection::open(file.path, sql::OpenMode::ReadOnly);
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      return;
    }
    // The page cache and memory map of the application's project connection.
    if (!conn->execute_batch("PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824;")) std::abort();
    solver::SolveContext ctx(1, *conn);
    ctx.max_threads = 1;
    const auto outcome = solver::solve_cells_sync_stream(
        ctx, request, [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
    if (outcome.status != solver::SolverOutcome::Status::Complete) state.SkipWithError("solve did not complete");
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
  serial_solve_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["cells"] = static_cast<double>(values.size());
}
BENCHMARK(BM_ExportColdSerialSolve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportXlsxBothSheets(benchmark::State& state) {
  const ExportBenchFile& file = bench_file();
  state::AppState app;
  const std::string dest = file.out("both.xlsx");
  run_measured(state, [&] {
    auto r = commands::export_xlsx(app, file.path, commands::XlsxExportRequest{{file.work_id, file.totals_id}, dest});
    if (!r) state.SkipWithError(r.error().message().c_str());
    return r.has_value();
  });
  state.counters["file_mb"] = static_cast<double>(fs::file_size(dest)) / (1024.0 * 1024.0);
  fs::remove(dest);
}
BENCHMARK(BM_ExportXlsxBothSheets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportCsvWork(benchmark::State& state) {
  const ExportBenchFile& file = bench_file();
  state::AppState app;
  const std::string dest = file.out("work.csv");
  run_measured(state, [&] {
    auto r = commands::export_worksheet_csv(app, file.path, file.work_id, dest, commands::CsvDialect::English, true);
    if (!r) state.SkipWithError(r.error().message().c_str());
    return r.has_value();
  });
  state.counters["file_mb"] = static_cast<double>(fs::file_size(dest)) / (1024.0 * 1024.0);
  fs::remove(dest);
}
BENCHMARK(BM_ExportCsvWork)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The exports as qw_demo runs them after its solve, on one state holding the
// project connection: the XLSX export of both sheets and the CSV export of
// Work together (the CSV built beside the workbook), or either alone. With
// `after_solve` a full solve of both sheets ran first (untimed) and left its
// values there; what the solve itself held is freed and given back first, so
// peak_mb is what the exports hold beside the kept values.
enum class Exports { Both, Xlsx, Csv };

void run_exports(benchmark::State& state, bool after_solve, Exports which) {
  const ExportBenchFile& file = bench_file();
  const std::string xlsx = file.out("both_after.xlsx");
  const std::string csv = file.out("work_after.csv");
  std::size_t solves = 0;
  double total_ms = 0;
  double peak_mb = 0;
  double start_mb = 0;
  double start_file_mb = 0;  // of start_mb, the pages of the project file the solve's memory map brought in
  for (auto _ : state) {
    state::AppState app;
    auto conn = db::open_project_connection(file.path, db::ConnectionProfile::ProjectWriter);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    if (after_solve) {
      const auto stamp = spreadsheet::read_stamp(app, *conn);
      std::vector<qw::cascade::lang::ExportedChange> values;
      {
        solver::SolveContext ctx(1, *conn);
        ctx.worker_connections = [path = file.path] { return solver::open_sibling_read_connection(path); };
        const solver::SolveRequest request{
            {{solver::CellTarget::Sheet{file.totals_id}}, {solver::CellTarget::Sheet{file.work_id}}}};
        (void)solver::solve_cells_sync_stream(
            ctx, request, [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
      }
      app.set_db(std::move(*conn));
      const std::vector<std::string> sheets{file.work_id, file.totals_id};
      if (!stamp || !app.with_db([&](sql::Connection& c) {
            return spreadsheet::keep_solved_sheets(app, *stamp, c, sheets, values);
          })) {
        state.SkipWithError("the solved values were not kept");
        return;
      }
    } else {
      app.set_db(std::move(*conn));
    }
    app.set_project_path(file.path);
    qw::base::purge_memory();
    start_mb = qw::bench::rss_kib() / 1024.0;
    start_file_mb = qw::bench::proc_status_kib("RssFile:") / 1024.0;
    qw::bench::reset_peak_rss();
    const std::uint64_t solves_before = spreadsheet::sheet_snapshot_solves();
    const auto started = Clock::now();
    const qw::demo::SampleProject project{file.work_id, file.totals_id};
    QwResult<void> done;
    switch (which) {
      case Exports::Both: done = qw::demo::export_sample_project(app, file.path, project, xlsx, csv); break;
      case Exports::Xlsx:
        done = commands::export_xlsx(app, file.path, commands::XlsxExportRequest{{file.work_id, file.totals_id}, xlsx});
        break;
      case Exports::Csv:
        done = commands::export_worksheet_csv(app, file.path, file.work_id, csv, commands::CsvDialect::English, true);
        break;
    }
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    peak_mb = std::max(peak_mb, qw::bench::peak_rss_kib() / 1024.0);
    solves = spreadsheet::sheet_snapshot_solves() - solves_before;
  }
  const double per_iteration = total_ms / static_cast<double>(state.iterations());
  state.counters["start_mb"] = start_mb;
  state.counters["start_file_mb"] = start_file_mb;
  state.counters["peak_mb"] = peak_mb;
  state.counters["sheet_solves"] = static_cast<double>(solves);
  if (serial_solve_ms) state.counters["x_serial"] = per_iteration / *serial_solve_ms;
  fs::remove(xlsx);
  fs::remove(csv);
}

void BM_ExportBothAfterSolve(benchmark::State& state) { run_exports(state, true, Exports::Both); }
BENCHMARK(BM_ExportBothAfterSolve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportXlsxAfterSolve(benchmark::State& state) { run_exports(state, true, Exports::Xlsx); }
BENCHMARK(BM_ExportXlsxAfterSolve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportCsvAfterSolve(benchmark::State& state) { run_exports(state, true, Exports::Csv); }
BENCHMARK(BM_ExportCsvAfterSolve)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExportBothNothingKept(benchmark::State& state) { run_exports(state, false, Exports::Both); }
BENCHMARK(BM_ExportBothNothingKept)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The snapshot command's locked step on the project connection.
void run_snapshot(benchmark::State& state, bool key_batches_only) {
  const ExportBenchFile& file = bench_file();
  state::AppState app;
  auto conn = db::open_project_connection(file.path, db::ConnectionProfile::ProjectWriter);
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  app.set_db(std::move(*conn));
  app.set_project_path(file.path);
  std::size_t cells = 0;
  run_measured(state, [&] {
    auto got = key_batches_only ? app.with_db([&](sql::Connection& c) {
      return spreadsheet::solve_sheet_snapshot(c, file.work_id, nullptr, false, true);
    })
                         : spreadsheet::formula_snapshot_sheet_cells(app, file.work_id);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return false;
    }
    cells = got->size();
    return true;
  });
  state.counters["cells"] = static_cast<double>(cells);
}

void BM_SnapshotSheetCellsWork(benchmark::State& state) { run_snapshot(state, false); }
BENCHMARK(BM_SnapshotSheetCellsWork)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SnapshotSheetCellsWorkKeyBatchesOnly(benchmark::State& state) { run_snapshot(state, true); }
BENCHMARK(BM_SnapshotSheetCellsWorkKeyBatchesOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
