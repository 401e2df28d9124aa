// W1: a cold serial solve of every cell of a stored sheet of N rows (five
// columns, three of them formulas) and its five whole-column totals, from the
// project file to values in memory: open a connection, solve, collect.
// The totals are printed so a reader can check them.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/solver/entry.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/cascade/support/w1_sheet.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace solver = qw::cascade::solver;

struct W1File {
  fs::path dir;
  std::string path;

  explicit W1File(std::uint32_t n) {
    dir = fs::temp_directory_path() / fmt::format("qw_solver_bench_{}_{}", n, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = std::move(sql::Connection::open(path).value());
    (void)conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    (void)qw::app::db::ensure_schema(conn);
    qw::test_support::write_w1_sheet(conn, n);
  }
  ~W1File() { fs::remove_all(dir); }
};

void BM_W1ColdSerialSolve(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  W1File file(n);
  const solver::SolveRequest request{{{solver::CellTarget::Sheet{"totals"}}, {solver::CellTarget::Sheet{"work"}}}};
  std::vector<qw::cascade::lang::ExportedChange> values;
  values.reserve(5u + 5u * n);
  std::uint64_t per_cell_reads = 0;
  for (auto _ : state) {
    values.clear();
    auto conn = sql::Connection::open(file.path, sql::OpenMode::ReadOnly);
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      return;
    }
    solver::SolveContext ctx(1, *conn);
    const auto outcome = solver::solve_cells_sync_stream(
        ctx, request, [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
    if (outcome.status != solver::SolverOutcome::Status::Complete) state.SkipWithError("solve did not complete");
    const auto d = ctx.diagnostics();
    per_cell_reads = d.per_cell_sql_fallbacks;
    state.counters["solver_total_ms"] = static_cast<double>(d.solver_total) / 1e6;
    state.counters["solver_prewalk_ms"] = static_cast<double>(d.solver_prewalk) / 1e6;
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
  fmt::print("W1 N={} totals:{}\n", n, totals);
  state.counters["cells"] = static_cast<double>(values.size());
  state.counters["per_cell_reads"] = static_cast<double>(per_cell_reads);
  state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * values.size(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_W1ColdSerialSolve)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
