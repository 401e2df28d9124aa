// worksheets.search speed over 1,000,000 stored cells in one project file
// written once per run: per mode (substring, regex) and case setting, with
// no match (a full scan) and with one match in 10,000 cells,
// - in process, the tool body as the server runs it (its own connection per
//   call), by the table scan and, for comparison, by the key-order
//   statements; CPU time is the whole process's, the scan's worker threads
//   included;
// - through a running qw_mcp: a tools/call line written to its input and its
//   response line read back.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/mcp_child.hpp"
#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/mcp/tools_search.hpp"
#include "tests/quarrow/support/schema_written.hpp"

// The build names the qw_mcp it made; a tree without it runs the release one.
#ifndef QW_MCP_EXE
#define QW_MCP_EXE "build/release/apps/qw_mcp/qw_mcp"
#endif

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace json = qw::base::json;
namespace mcp = qw::app::mcp;

// One sheet of 100,000 rows by 10 columns: numbers, texts and formulas, and
// every 10,000th cell holding "needle".
constexpr std::uint32_t kSearchRows = 100000;
constexpr std::uint32_t kSearchCols = 10;
constexpr std::uint32_t kSearchMatchEvery = 10000;

struct SearchProject {
  fs::path dir;
  std::string path;
  SearchProject() {
    dir = fs::temp_directory_path() / fmt::format("qw_mcp_search_bench_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = qw::app::db::open_project_connection(path, qw::app::db::ConnectionProfile::ProjectWriter).value();
    // A project as the server opens it: the schema and its name.
    if (!qw::test_support::write_new_project(conn, "Search")) std::abort();
    auto tx = sql::Transaction::begin(conn).value();
    (void)conn.execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) "
                       "VALUES ('search', 'Search', 'custom', 'c', 'u')");
    for (std::uint32_t c = 0; c < kSearchCols; ++c) {
      (void)conn.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, 'search', ?1, ?2)",
                         fmt::format("c{}", c), static_cast<int>(c));
    }
    std::uint64_t n = 0;
    for (std::uint32_t r = 0; r < kSearchRows; ++r) {
      const std::string row = fmt::format("r{:06}", r);
      (void)conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, 'search', ?2)", row,
                         static_cast<std::int64_t>(r));
      for (std::uint32_t c = 0; c < kSearchCols; ++c, ++n) {
        std::string raw;
        if (n % kSearchMatchEvery == kSearchMatchEvery / 2) raw = fmt::format("needle {}", n);
        else if (c % 3 == 0) raw = fmt::format("{}.5", (n * 7) % 100000);
        else if (c % 3 == 1) raw = fmt::format("Item {} concrete C30/37 {}", r % 977, c);
        else raw = fmt::format("=[c{}]*{}", c - 2, r % 13);
        (void)conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('search', ?1, ?2, ?3)",
                           row, fmt::format("c{}", c), raw);
      }
    }
    (void)tx.commit();
  }
  ~SearchProject() { fs::remove_all(dir); }
};

const SearchProject& search_project() {
  static const auto p = std::make_unique<SearchProject>();
  return *p;
}

struct SearchCase {
  bool regex, case_sensitive, matching;
  json::Value arguments() const {
    const std::string pattern = matching ? (regex ? "ne+dle" : "needle") : (regex ? "ze+bra" : "zebra");
    return json::Object{{"pattern", json::Value(pattern)},
                        {"regex", json::Value(regex)},
                        {"caseSensitive", json::Value(case_sensitive)}};
  }
  std::string label() const {
    return fmt::format("{} {} {}", regex ? "regex" : "substring", case_sensitive ? "case" : "nocase",
                       matching ? "1-in-10000" : "no-match");
  }
};

// Arguments: key-order statements (0/1), regex (0/1), case sensitive (0/1),
// matching (0/1).
void BM_SearchToolMillionCells(benchmark::State& state) {
  const mcp::CellSearchPlan plan{.ordered = state.range(0) != 0};
  const SearchCase c{state.range(1) != 0, state.range(2) != 0, state.range(3) != 0};
  const json::Value args = c.arguments();
  const SearchProject& p = search_project();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = mcp::worksheets_search(p.path, args, plan);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    hits = r->find("cells")->as_array().size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(fmt::format("{}{}", plan.ordered ? "key-order " : "", c.label()));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchToolMillionCells)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(5);

// Arguments: regex (0/1), case sensitive (0/1), matching (0/1).
void BM_SearchRoundTripMillionCells(benchmark::State& state) {
  const SearchCase c{state.range(0) != 0, state.range(1) != 0, state.range(2) != 0};
  const json::Value request = json::Object{
      {"jsonrpc", json::Value("2.0")},
      {"id", json::Value(std::int64_t{7})},
      {"method", json::Value("tools/call")},
      {"params", json::Object{{"name", json::Value("worksheets.search")}, {"arguments", c.arguments()}}}};
  const std::string line = json::to_string(request);
  qw::bench::McpChildProcess child(QW_MCP_EXE, search_project().path);
  // Warm up: the program has started and answered once.
  if (const std::string first = child.round_trip(line); first.find("\"result\"") == std::string::npos) {
    state.SkipWithError(first.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = child.round_trip(line).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(c.label());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SearchRoundTripMillionCells)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
