// The roads that write a whole sheet of many rows, at 10,000 and 100,000 rows
// (and 1,000,000 with QW_WRITE_ROADS_BENCH_MILLION set in the environment:
// several minutes and some GB of disk), each in a process of its own and
// reporting its time and its peak resident memory (`peak_rss_MiB`, the
// process's, started over where the measured part starts), so that the
// growth per ten times the rows reads off one run:
// - demo: the sample project a new user sees first (rows inserted by the row
//   verb, the cells stored by the cell drain with their formula trees);
// - import: a sheet of five columns (two numbers, three formulas) through the
//   import's whole-sheet write (rows, then the bracket's flush of the cells);
// - paste: the same cells pasted again over the imported sheet (the desktop's
//   paste: the cell drain over stored cells), one number changed per row;
// - changeset: the agent's change set building the sheet (create, five
//   columns, one insertRows, one bulkSetCells), parsed and applied; with the
//   inverse text's bytes per row and its log row's size in MB (the file
//   takes at most 1e9 bytes in one row).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "bench/support/app_project.hpp"
#include "bench/support/peak_rss.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tools/qw_demo/sample_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
using Clock = std::chrono::steady_clock;
using qw::bench::peak_rss_kib;
using qw::bench::reset_peak_rss;

constexpr int kColumns = 5;
constexpr const char* kFormulas[] = {"=[A]*[B]", "=ROUND([C]*1.08, 2)", "=IF([D]>100, [D]-100, 0)"};

fs::path fresh_dir(const std::string& tag) {
  const fs::path dir = fs::temp_directory_path() / ("qw_write_roads_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Row r's raw in column c (0-based): the demo's numbers, then its formulas.
std::string raw_at(int r, int c, int round) {
  if (c == 0) return std::to_string((r * 7) % 100 + round) + ".5";
  if (c == 1) return std::to_string((r * 13) % 50) + ".25";
  return kFormulas[c - 2];
}

qw::app::spreadsheet::ImportLayouts import_layouts(std::uint32_t first, int rows) {
  qw::app::spreadsheet::ImportLayouts out;
  for (int c = 0; c < kColumns; ++c) {
    out.columns.push_back({qw::cascade::lang::ColumnSource::user(), std::to_string(first + static_cast<std::uint32_t>(c)),
                           std::string(1, static_cast<char>('A' + c)), std::nullopt, std::nullopt, std::nullopt});
  }
  out.rows.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < kColumns; ++c) out.rows[static_cast<std::size_t>(r)].emplace(out.columns[c].id, raw_at(r, c, 0));
  }
  return out;
}

// Where a road's measured part starts: its set-up before is neither timed nor
// counted in its peak.
struct Start {
  Clock::time_point at = Clock::now();
  // The change set's road only: its log row's inverse text and whole length.
  double inverse_bytes = 0;
  double log_row_bytes = 0;
  void now() {
    reset_peak_rss();
    at = Clock::now();
  }
};

// What a case's own process reports: "<seconds> <peak KiB> <inverse bytes>
// <log row bytes>" (the last two 0 but for the change set), or "error <text>".
constexpr const char* kChildVariable = "QW_WRITE_ROADS_BENCH_CASE";

// Runs the case in a process of its own (this program again, told the case
// through the environment), so that its peak is its own and no memory the
// cases before it left behind counts; times it and its peak.
void run_road(benchmark::State& state, const char* tag) {
  const int rows = static_cast<int>(state.range(0));
  double peak_mib = 0, inverse = 0, log_row = 0;
  for (auto _ : state) {
    const std::string command = std::string(kChildVariable) + "=" + tag + ":" + std::to_string(rows) +
                                " /proc/" + std::to_string(::getpid()) + "/exe";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
      state.SkipWithError("cannot start the case's process");
      break;
    }
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    const int status = ::pclose(child);
    double seconds = 0, peak_kib = 0;
    if (!read || status != 0 || std::sscanf(line, "%lf %lf %lf %lf", &seconds, &peak_kib, &inverse, &log_row) != 4) {
      state.SkipWithError(read ? line : "the case's process gave no figures");
      break;
    }
    state.SetIterationTime(seconds);
    peak_mib = std::max(peak_mib, peak_kib / 1024.0);
  }
  state.counters["rows"] = rows;
  state.counters["peak_rss_MiB"] = peak_mib;
  if (log_row > 0) {
    state.counters["inverse_B_per_row"] = inverse / rows;
    state.counters["log_row_MB"] = log_row / 1e6;
  }
}

std::optional<std::string> demo_road(const fs::path& dir, int rows, Start&) {
  auto made = qw::demo::create_sample_project((dir / "p.qw").string(), static_cast<std::uint32_t>(rows));
  if (!made) return made.error().message();
  return std::nullopt;
}

// An application state on a new project file.
struct AppOn {
  qw::app::state::AppState app;
  explicit AppOn(const fs::path& file) {
    auto conn = qw::app::db::open_project_connection(file.string(), qw::app::db::ConnectionProfile::ProjectWriter);
    if (!conn || !qw::test_support::write_schema_and_preset(*conn)) std::abort();
    app.set_db(std::move(*conn));
  }
  ~AppOn() { app.set_db(std::nullopt); }
  AppOn(const AppOn&) = delete;
  AppOn& operator=(const AppOn&) = delete;
};

std::optional<std::string> import_into(AppOn& on, int rows, std::string& sheet) {
  std::optional<std::string> id;
  auto r = qw::app::spreadsheet::run_csv_import(
      on.app, id, [rows](std::uint32_t first) { return import_layouts(first, rows); }, "Work");
  if (!r) return r.error().message();
  sheet = id.value_or("");
  return std::nullopt;
}

std::optional<std::string> import_road(const fs::path& dir, int rows, Start&) {
  AppOn on(dir / "p.qw");
  std::string sheet;
  return import_into(on, rows, sheet);
}

std::optional<std::string> paste_road(const fs::path& dir, int rows, Start& start) {
  AppOn on(dir / "p.qw");
  std::string sheet;
  if (auto e = import_into(on, rows, sheet)) return e;
  auto ids = on.app.with_spreadsheet([&](const qw::app::state::Spreadsheet& ss) -> qw::app::QwResult<std::vector<std::string>> {
    auto v = ss.engine.row_ids(sheet);
    return std::vector<std::string>(v.begin(), v.end());
  });
  if (!ids) return ids.error().message();
  std::vector<qw::app::RangeEdit> edits;
  edits.reserve(static_cast<std::size_t>(rows) * kColumns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      edits.push_back({(*ids)[static_cast<std::size_t>(r)], static_cast<std::uint32_t>(c), raw_at(r, c, 1)});
    }
  }
  start.now();
  auto pasted = qw::app::commands::paste(on.app, sheet, std::move(edits));
  if (!pasted) return pasted.error().message();
  return std::nullopt;
}

std::optional<std::string> changeset_road(const fs::path& dir, int rows, Start& start) {
  namespace mcp = qw::app::mcp;
  auto conn = qw::app::db::open_project_connection((dir / "p.qw").string(), qw::app::db::ConnectionProfile::ProjectWriter);
  if (!conn || !qw::test_support::write_schema_and_preset(*conn)) {
    return std::string("cannot make the project");
  }
  std::string text = R"([{"kind":"worksheets.create","sheetId":"w1","name":"Work"},)";
  for (int c = 0; c < kColumns; ++c) {
    text += R"({"kind":"worksheets.addColumn","sheetId":"w1","position":)" + std::to_string(c + 1) + R"(,"colId":"k)" +
            std::to_string(c) + R"(","label":")" + std::string(1, static_cast<char>('A' + c)) + R"("},)";
  }
  text += R"({"kind":"worksheets.insertRows","sheetId":"w1","position":1,"rowHandles":[)";
  for (int r = 0; r < rows; ++r) text += "\"h" + std::to_string(r) + (r + 1 < rows ? "\"," : "\"]},");
  text += R"({"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[)";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      text += R"({"rowHandle":"h)" + std::to_string(r) + R"(","colId":"k)" + std::to_string(c) + R"(","raw":")" +
              raw_at(r, c, 0) + "\"}";
      text += (r + 1 == rows && c + 1 == kColumns) ? "]}]" : ",";
    }
  }
  std::vector<mcp::ChangesetCommand> commands;
  {
    auto v = qw::base::json::parse(text);
    if (!v) return v.error().message;
    text = std::string();
    for (std::size_t i = 0; i < v->as_array().size(); ++i) {
      auto c = mcp::parse_changeset_command(v->as_array()[i], i);
      if (!c) return c.error().message();
      commands.push_back(std::move(*c));
    }
  }
  start.now();
  auto out = mcp::apply_changeset(*conn, commands, "bench", std::nullopt);
  if (!out) return out.error().display();
  // Not timed: how much of the file's limit on one row the change set's
  // log row takes.
  auto inverse = conn->query_scalar<std::int64_t>("SELECT length(CAST(inverse_json AS BLOB)) FROM mcp_changeset_log");
  auto row = conn->query_scalar<std::int64_t>(
      "SELECT length(CAST(inverse_json AS BLOB)) + length(CAST(description AS BLOB))"
      " + coalesce(length(CAST(artifact_created AS BLOB)), 0) + coalesce(length(CAST(artifact_touched AS BLOB)), 0)"
      " FROM mcp_changeset_log");
  if (!inverse || !row) return std::string("cannot read the log row");
  start.inverse_bytes = static_cast<double>(*inverse);
  start.log_row_bytes = static_cast<double>(*row);
  return std::nullopt;
}

// In a case's own process: runs the case named in the environment before
// the benchmarks start, prints its figures and ends the process.
[[maybe_unused]] const bool kRanCase = [] {
  const char* named = std::getenv(kChildVariable);
  if (named == nullptr) return false;
  const std::string text(named);
  const auto colon = text.find(':');
  const std::string tag = text.substr(0, colon);
  const int rows = std::atoi(text.c_str() + colon + 1);
  std::optional<std::string> (*road)(const fs::path&, int, Start&) = nullptr;
  if (tag == "demo") road = demo_road;
  if (tag == "import") road = import_road;
  if (tag == "paste") road = paste_road;
  if (tag == "changeset") road = changeset_road;
  if (road == nullptr || rows <= 0) {
    std::printf("error unknown case %s\n", named);
    std::exit(1);
  }
  const fs::path dir = fresh_dir(tag);
  Start start;
  start.now();
  auto error = road(dir, rows, start);
  const double seconds = std::chrono::duration<double>(Clock::now() - start.at).count();
  const double peak = peak_rss_kib();
  const double inverse = start.inverse_bytes, log_row = start.log_row_bytes;
  fs::remove_all(dir);
  if (error) {
    std::printf("error %s\n", error->c_str());
    std::exit(1);
  }
  std::printf("%.6f %.0f %.0f %.0f\n", seconds, peak, inverse, log_row);
  std::exit(0);
}();

void BM_Demo(benchmark::State& state) { run_road(state, "demo"); }
void BM_Import(benchmark::State& state) { run_road(state, "import"); }
void BM_Paste(benchmark::State& state) { run_road(state, "paste"); }
void BM_Changeset(benchmark::State& state) { run_road(state, "changeset"); }

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("rows")->Arg(10000)->Arg(100000);
  if (std::getenv("QW_WRITE_ROADS_BENCH_MILLION") != nullptr) b->Arg(1000000);
  b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
}

BENCHMARK(BM_Demo)->Apply(sizes);
BENCHMARK(BM_Import)->Apply(sizes);
BENCHMARK(BM_Paste)->Apply(sizes);
BENCHMARK(BM_Changeset)->Apply(sizes);

}  // namespace
