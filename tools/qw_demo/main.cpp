// qw_demo: what a new user sees first. Creates a sample project file, opens
// it afresh, computes every cell of its two worksheets from the file, and
// prints the five totals beside the same totals computed independently, with
// the time taken. Then it exports both sheets as one XLSX workbook, whose
// formulas compute the same totals in any spreadsheet, and the Work sheet as
// CSV, beside the project file, and prints both paths.
//
//   qw_demo <new-project.qw> [rows]      rows of the Work sheet, 10000 by default
//   qw_demo --help | --version
//
// Exit status: 0 when every total matches (and after --help or --version,
// which write nothing), 1 on a failure or a mismatch, 2 on a usage error (an
// unknown option among them, rather than a project named after it).
#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/memory_purge.hpp"
#include "cascade/solver/budget.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"
#include "shell/app_config.hpp"
#include "tools/qw_demo/sample_project.hpp"

namespace {

namespace solver = qw::cascade::solver;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::uint32_t kDefaultRows = 10000;
// The engine sums in binary floating point; the check allows for its rounding.
constexpr double kRelativeTolerance = 1e-9;

constexpr std::string_view kUsage =
    "usage: qw_demo <new-project.qw> [rows >= 1]\n"
    "       qw_demo --help | --version\n"
    "\n"
    "Creates a sample project (a Work sheet of <rows> rows, 10000 by default,\n"
    "and a Totals sheet), solves it from the file, checks the totals, and\n"
    "exports <name>.xlsx and <name>.work.csv beside it.\n"
    "\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool close_enough(double got, double want) {
  return std::fabs(got - want) <= kRelativeTolerance * std::fmax(1.0, std::fabs(want));
}

int run(const std::string& path, std::uint32_t rows) {
  const auto start = Clock::now();
  auto project = qw::demo::create_sample_project(path, rows);
  if (!project) {
    fmt::print(stderr, "qw_demo: cannot create the sample project at {}: {}\n", path, project.error().message());
    return kExitFailure;
  }
  const double create_s = seconds_since(start);
  fmt::print("Created {} in {:.2f} s: sheet Work ({} rows; A and B numbers, C, D and E formulas) and sheet Totals\n",
             path, create_s, rows);

  // From here on only the file is shared with the creation above.
  const auto solve_start = Clock::now();
  auto conn = qw::app::db::open_project_connection(path, qw::app::db::ConnectionProfile::ProjectWriter);
  if (!conn) {
    fmt::print(stderr, "qw_demo: cannot open {}: {}\n", path, conn.error().message());
    return kExitFailure;
  }
  // The exports below take this solve's values, kept under the stamp of what
  // it reads.
  qw::app::state::AppState app;
  const auto stamp = qw::app::spreadsheet::read_stamp(app, *conn);
  // Let go before the exports: it holds what the solve read of the file.
  std::optional<solver::SolveContext> ctx;
  ctx.emplace(1, *conn);
  ctx->worker_connections = [path] { return solver::open_sibling_read_connection(path); };
  const solver::SolveRequest request{
      {{solver::CellTarget::Sheet{project->totals_sheet_id}}, {solver::CellTarget::Sheet{project->work_sheet_id}}}};
  std::vector<qw::cascade::lang::ExportedChange> values;
  values.reserve(qw::demo::kTotalCount + std::size_t{5} * rows);
  const auto outcome = solver::solve_cells_sync_stream(
      *ctx, request, [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
  const double solve_s = seconds_since(solve_start);
  if (outcome.status != solver::SolverOutcome::Status::Complete) {
    fmt::print(stderr, "qw_demo: the solve did not complete: {}\n", outcome.reason);
    return kExitFailure;
  }
  const auto d = ctx->diagnostics();
  fmt::print("Solved all {} cells from the file in {:.3f} s ({} threads allowed; {} cells read one by one, {} columns "
             "scanned)\n",
             values.size(), solve_s, solver::solver_thread_budget(*ctx), d.per_cell_sql_fallbacks, d.columns_scanned);

  bool ok = values.size() == qw::demo::kTotalCount + std::size_t{5} * rows;
  if (!ok) fmt::print(stderr, "qw_demo: expected {} cells\n", qw::demo::kTotalCount + std::size_t{5} * rows);
  const auto expected = qw::demo::expected_totals(rows);
  for (std::size_t t = 0; t < qw::demo::kTotalCount && t < values.size(); ++t) {
    const auto& v = values[t].value;
    const std::string_view formula = qw::demo::kTotalFormulas[t].substr(1);
    if (!v.is_number()) {
      fmt::print("  {:<50} not a number\n", formula);
      ok = false;
      continue;
    }
    const bool match = close_enough(v.as_number(), expected[t]);
    ok = ok && match;
    fmt::print("  {:<50} {:>14.10g}   {} {:.10g}\n", formula, v.as_number(), match ? "expected" : "MISMATCH, expected",
               expected[t]);
  }
  ctx.reset();
  // The exports read the file on a connection of their own; the state holds
  // the project connection, whose stamp tells them that the values solved
  // above are still those of the file, so they take them instead of solving.
  const auto export_start = Clock::now();
  app.set_db(std::move(*conn));
  app.set_project_path(path);
  if (stamp) {
    const std::vector<std::string> sheets{project->work_sheet_id, project->totals_sheet_id};
    auto kept = app.with_db([&](qw::base::sql::Connection& c) {
      return qw::app::spreadsheet::keep_solved_sheets(app, *stamp, c, sheets, values);
    });
    if (!kept) fmt::print(stderr, "qw_demo: the solved values are not kept: {}\n", kept.error().message());
  }
  std::vector<qw::cascade::lang::ExportedChange>().swap(values);
  qw::base::purge_memory();
  std::filesystem::path base(path);
  const std::string xlsx_path = std::filesystem::path(base).replace_extension(".xlsx").string();
  const std::string csv_path = std::filesystem::path(base).replace_extension(".work.csv").string();
  if (auto exported = qw::demo::export_sample_project(app, path, *project, xlsx_path, csv_path); !exported) {
    fmt::print(stderr, "qw_demo: the export failed: {}\n", exported.error().message());
    return kExitFailure;
  }
  const double export_s = seconds_since(export_start);
  fmt::print("Exported in {:.2f} s:\n  XLSX (sheets Work and Totals; open it in any spreadsheet for the same totals): "
             "{}\n  CSV (sheet Work): {}\n",
             export_s, xlsx_path, csv_path);
  fmt::print("Total time {:.2f} s (create {:.2f} s, open and solve {:.3f} s, export {:.2f} s)\n", seconds_since(start),
             create_s, solve_s, export_s);
  return ok ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite's memory statistics take a global mutex on every allocation; they
  // can only be switched off before SQLite's first use.
  (void)qw::base::sql::disable_memory_statistics();
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  // Before anything is written: no option names a project.
  for (const std::string_view a : args) {
    if (a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (a == "--version") {
      fmt::print("qw_demo {}\n", qw::shell::kAppVersion);
      return 0;
    }
  }
  for (const std::string_view a : args) {
    if (a.starts_with('-')) {
      fmt::print(stderr, "qw_demo: unknown option '{}'\n{}", a, kUsage);
      return kExitUsage;
    }
  }
  std::uint32_t rows = kDefaultRows;
  bool usable = args.size() == 1 || args.size() == 2;
  if (args.size() == 2) {
    const char* first = args[1].data();
    const char* last = first + args[1].size();
    const auto [end, ec] = std::from_chars(first, last, rows);
    usable = ec == std::errc() && end == last && rows >= 1;
  }
  if (!usable) {
    fmt::print(stderr, "{}", kUsage);
    return kExitUsage;
  }
  return run(std::string(args[0]), rows);
}
