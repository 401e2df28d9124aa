// The work and totals sheets from the project file to every value: a sheet of
// N rows (five columns, three of them formulas) and its five whole-column
// totals, stored once per N
// and solved cold in each variant (open a connection, solve, values in
// memory):
// - serial: one thread (the figures before the parallel paths compare with
//   BM_WorkAndTotalsColdSerialSolve), and the same with the faster roads
//   switched off (fast_roads_off);
// - parallel: the default thread budget, workers reading through sibling
//   connections; and the same with whole-column scans read cell by cell
//   instead (scan_to_slab_off), and with every scan kept serial
//   (parallel_scan_off);
// - the floor: a bare SQLite scan of the same cells, each raw parsed to a
//   double, with no solver at all.
// A second file measures formulas reading a lookup sheet by key.
// Each variant prints its totals so a reader can check them, and reports the
// solve's per-cell reads and scan counters.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "bench/support/peak_rss.hpp"
#include "cascade/solver/budget.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace solver = qw::cascade::solver;

struct WorkAndTotalsFile {
  fs::path dir;
  std::string path;

  explicit WorkAndTotalsFile(std::uint32_t n) {
    dir = fs::temp_directory_path() / fmt::format("qw_solver_bench_{}_{}", n, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = std::move(sql::Connection::open(path).value());
    (void)conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    (void)qw::test_support::write_schema(conn);
    qw::test_support::write_work_and_totals(conn, n);
  }
  ~WorkAndTotalsFile() { fs::remove_all(dir); }
};

// One stored file per N for the whole run, so every variant reads the same
// file and the (slow) writing happens once.
const WorkAndTotalsFile& work_and_totals_file(std::uint32_t n) {
  static std::map<std::uint32_t, std::unique_ptr<WorkAndTotalsFile>> files;
  auto& slot = files[n];
  if (!slot) slot = std::make_unique<WorkAndTotalsFile>(n);
  return *slot;
}

// The process's CPU time (user and system) and minor page faults so far. The
// benchmark thread waits while the solve runs, so their growth over a solve
// is the solve's own: figures that a loaded machine disturbs far less than
// the wall time.
struct ProcessUse {
  double cpu_ms = 0;
  double minor_faults = 0;
  static ProcessUse now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return {ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_minflt)};
  }
};

// A result vector grown to hold `cells` changes with every page touched, so
// that no solve pays for the first touch of the caller's memory.
void prefault_results(std::vector<qw::cascade::lang::ExportedChange>& values, std::size_t cells) {
  values.clear();
  if (values.capacity() >= cells) return;
  values.reserve(cells);
  values.resize(cells);
  values.clear();
}

enum class Variant { Serial, SerialFastRoadsOff, Parallel, ParallelSlabOff, ParallelScanOff };
const char* variant_name(Variant v) {
  switch (v) {
    case Variant::Serial:
      return "serial";
    case Variant::SerialFastRoadsOff:
      return "serial, fast_roads_off";
    case Variant::Parallel:
      return "parallel";
    case Variant::ParallelSlabOff:
      return "parallel, scan_to_slab_off";
    case Variant::ParallelScanOff:
      return "parallel, parallel_scan_off";
  }
  return "?";
}

void run_work_and_totals_solve(benchmark::State& state, Variant variant) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const WorkAndTotalsFile& file = work_and_totals_file(n);
  const solver::SolveRequest request{{{solver::CellTarget::Sheet{"totals"}}, {solver::CellTarget::Sheet{"work"}}}};
  // One result vector for the whole process, grown once: the solve is
  // measured, not the first touch of its pages.
  static std::vector<qw::cascade::lang::ExportedChange> values;
  prefault_results(values, 5u + 5u * n);
  solver::SolveDiagnostics d;
  std::size_t threads = 1;
  ProcessUse used;
  // Kept for the process: the library runs a benchmark more than once and
  // keeps the counters of the last run only.
  static std::optional<double> first_ms;
  for (auto _ : state) {
    values.clear();
    const auto started = std::chrono::steady_clock::now();
    auto conn = sql::Connection::open(file.path, sql::OpenMode::ReadOnly);
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      return;
    }
    // The page cache and memory map the application's project connection uses.
    if (auto r = conn->execute_batch("PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824;"); !r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    solver::SolveContext ctx(1, *conn);
    if (variant == Variant::Serial || variant == Variant::SerialFastRoadsOff) {
      ctx.max_threads = 1;
      ctx.switches.fast_roads_off = variant == Variant::SerialFastRoadsOff;
    } else {
      ctx.worker_connections = [&file] { return solver::open_sibling_read_connection(file.path); };
      ctx.switches.scan_to_slab_off = variant == Variant::ParallelSlabOff;
      ctx.switches.parallel_scan_off = variant == Variant::ParallelScanOff;
    }
    threads = solver::solver_thread_budget(ctx);
    const ProcessUse before = ProcessUse::now();
    const auto outcome = solver::solve_cells_sync_stream(
        ctx, request, [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
    const ProcessUse after = ProcessUse::now();
    used.cpu_ms += after.cpu_ms - before.cpu_ms;
    used.minor_faults += after.minor_faults - before.minor_faults;
    if (outcome.status != solver::SolverOutcome::Status::Complete) state.SkipWithError("solve did not complete");
    d = ctx.diagnostics();
    // The first solve of the process pays for the cold page cache and the
    // allocator's first growth; it is reported apart from the repeats.
    if (static bool first = true; first) {
      first = false;
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
  }
  if (values.size() != 5u + 5u * n) {
    state.SkipWithError("unexpected number of cells");
    return;
  }
  std::string totals;
  for (int t = 0; t < 5; ++t) {
    const auto& v = values[t].value;
    totals += v.is_number() ? fmt::format(" {}", v.as_number()) : " (not a number)";
  }
  fmt::print("work and totals N={} {} totals:{}\n", n, variant_name(variant), totals);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["cells"] = static_cast<double>(values.size());
  state.counters["per_cell_reads"] = static_cast<double>(d.per_cell_sql_fallbacks);
  state.counters["columns_scanned"] = static_cast<double>(d.columns_scanned);
  state.counters["rows_scanned"] = static_cast<double>(d.rows_scanned);
  state.counters["scan_shards"] = static_cast<double>(d.scan_shards);
  state.counters["read_shards"] = static_cast<double>(d.covered_read_shards);
  state.counters["block_cells"] = static_cast<double>(d.row_block_cells);
  state.counters["parallel_scans"] = static_cast<double>(d.parallel_scans_applied);
  state.counters["guard_fires"] = static_cast<double>(d.coherence_guard_fires);
  state.counters["scan_ms"] = static_cast<double>(d.scan_wall_ns) / 1e6;
  state.counters["solver_total_ms"] = static_cast<double>(d.solver_total) / 1e6;
  state.counters["solver_prewalk_ms"] = static_cast<double>(d.solver_prewalk) / 1e6;
  state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * values.size(),
                                                     benchmark::Counter::kIsRate);
  if (first_ms) state.counters["process_first_solve_ms"] = *first_ms;  // whichever benchmark ran first
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["solve_cpu_ms"] = used.cpu_ms / runs;
  state.counters["solve_minor_faults"] = used.minor_faults / runs;
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}

// The floor: open the file, SELECT every raw of the sheet and parse each to a
// double (formulas do not parse and are only counted). Registered first, so
// that it runs before the solves: its connection maps the whole file, and
// those pages, counted in the process's resident memory while it runs, would
// otherwise come on top of what the solves keep.
void BM_WorkAndTotalsBareSqliteScan(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const WorkAndTotalsFile& file = work_and_totals_file(n);
  std::uint64_t cells = 0, numbers = 0;
  double sum = 0;
  for (auto _ : state) {
    cells = numbers = 0;
    sum = 0;
    // The read connection the solver's scan workers use (memory-mapped, large cache).
    auto conn = solver::open_sibling_read_connection(file.path);
    if (!conn) {
      state.SkipWithError("cannot open the project file");
      return;
    }
    auto scanned = conn->for_each_row(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1",
        [&](const sql::Statement& s) -> sql::Result<void> {
          const std::string_view raw = s.text_at(0);
          double v = 0;
          const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
          ++cells;
          if (ec == std::errc() && end == raw.data() + raw.size()) {
            ++numbers;
            sum += v;
          }
          return {};
        },
        "work");
    if (!scanned) {
      state.SkipWithError(scanned.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(sum);
  }
  if (cells != 5u * n) {
    state.SkipWithError("unexpected number of cells");
    return;
  }
  fmt::print("work and totals N={} bare scan: {} raws, {} numbers, their sum {}\n", n, cells, numbers, sum);
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["numbers"] = static_cast<double>(numbers);
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
  state.counters["cells_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * cells, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkAndTotalsBareSqliteScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The figures before the parallel paths were built; the name stays so they compare.
void BM_WorkAndTotalsColdSerialSolve(benchmark::State& state) { run_work_and_totals_solve(state, Variant::Serial); }
BENCHMARK(BM_WorkAndTotalsColdSerialSolve)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkAndTotalsSolve(benchmark::State& state, Variant variant) { run_work_and_totals_solve(state, variant); }
BENCHMARK_CAPTURE(BM_WorkAndTotalsSolve, serial_fast_roads_off, Variant::SerialFastRoadsOff)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkAndTotalsSolve, parallel, Variant::Parallel)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkAndTotalsSolve, parallel_scan_to_slab_off, Variant::ParallelSlabOff)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkAndTotalsSolve, parallel_parallel_scan_off, Variant::ParallelScanOff)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The scattered road: a lookup sheet Prices (Code as key, Price; 10,000 rows)
// read by a sheet Orders of N rows, each with a literal Code and a formula
// =Prices.Price([Code]). The lookup columns are read by key batches, not in
// one pass; Orders, the target, is read in one pass.
struct LookupOrdersFile {
  fs::path dir;
  std::string path;

  explicit LookupOrdersFile(std::uint32_t n) {
    dir = fs::temp_directory_path() / fmt::format("qw_solver_bench_lookup_{}_{}", n, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = std::move(sql::Connection::open(path).value());
    (void)conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    (void)qw::test_support::write_schema(conn);
    const auto check = [](const auto& r) {
      if (!r) throw std::runtime_error(r.error().message);
    };
    check(conn.execute_batch(
        "BEGIN;"
        "INSERT INTO worksheets (id, name, kind, is_lookup_table, created_at, updated_at) VALUES "
        "('prices', 'Prices', 'custom', 1, 'now', 'now'), ('orders', 'Orders', 'custom', 0, 'now', 'now');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position, is_key) VALUES "
        "('pk', 'prices', 'Code', 0, 1), ('pv', 'prices', 'Price', 1, 0), "
        "('oc', 'orders', 'Code', 0, 0), ('ov', 'orders', 'Value', 1, 0);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT 'p' || i, 'prices', i - 1 FROM n;"
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
        "SELECT 'prices', id, 'pk', 'K' || (position + 1) FROM worksheet_rows WHERE worksheet_id = 'prices';"
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
        "SELECT 'prices', id, 'pv', CAST((position + 1) * 0.25 AS TEXT) FROM worksheet_rows "
        "WHERE worksheet_id = 'prices';"));
    check(conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                       "INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT 'o' || i, 'orders', i - 1 FROM n",
                       static_cast<std::int64_t>(n)));
    check(conn.execute_batch(
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
        "SELECT 'orders', id, 'oc', 'K' || ((position * 37) % 10000 + 1) FROM worksheet_rows "
        "WHERE worksheet_id = 'orders';"
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
        "SELECT 'orders', id, 'ov', '=Prices.Price([Code])' FROM worksheet_rows WHERE worksheet_id = 'orders';"
        "COMMIT;"));
  }
  ~LookupOrdersFile() { fs::remove_all(dir); }
};

void BM_LookupOrdersSerialSolve(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  static std::map<std::uint32_t, std::unique_ptr<LookupOrdersFile>> files;
  auto& file = files[n];
  if (!file) file = std::make_unique<LookupOrdersFile>(n);
  const solver::SolveRequest request{{{solver::CellTarget::Sheet{"orders"}}}};
  static std::vector<qw::cascade::lang::ExportedChange> values;
  prefault_results(values, 2u * n);
  solver::SolveDiagnostics d;
  for (auto _ : state) {
    values.clear();
    auto conn = sql::Connection::open(file->path, sql::OpenMode::ReadOnly);
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      return;
    }
    (void)conn->execute_batch("PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824;");
    solver::SolveContext ctx(1, *conn);
    ctx.max_threads = 1;
    const auto outcome = solver::solve_cells_sync_stream(
        ctx, request, [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
    if (outcome.status != solver::SolverOutcome::Status::Complete) state.SkipWithError("solve did not complete");
    d = ctx.diagnostics();
  }
  if (values.size() != 2u * n) {
    state.SkipWithError("unexpected number of cells");
    return;
  }
  double sum = 0;
  for (const auto& v : values) sum += v.value.is_number() ? v.value.as_number() : 0;
  fmt::print("lookup orders N={} serial: value sum {}\n", n, sum);
  state.counters["per_cell_reads"] = static_cast<double>(d.per_cell_sql_fallbacks);
  state.counters["closure_cells"] = static_cast<double>(d.closure_cells);
  state.counters["solver_prewalk_ms"] = static_cast<double>(d.solver_prewalk) / 1e6;
  state.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_LookupOrdersSerialSolve)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
