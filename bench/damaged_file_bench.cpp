// What checking a whole project file for damage costs when it is opened, at
// 100,000 and 1,000,000 rows of four cells: SQLite's quick check on a fresh
// connection, beside the check the open runs today (the project's name row).
// The figures decide whether the open runs the quick check.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/sqlite.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace db = qw::app::db;

constexpr int kCols = 4;

// A closed project holding one sheet of `rows` rows, each with a number in
// every column, written as the desktop writes a project (its connection
// profile: write-ahead log, 16 KiB pages).
struct StoredProject {
  fs::path dir;
  std::string path;

  explicit StoredProject(int rows) {
    dir = fs::temp_directory_path() / ("qw_damaged_file_bench_" + std::to_string(rows) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto conn = db::open_project_connection(path, db::ConnectionProfile::ProjectWriter);
    if (!conn || !qw::test_support::write_new_project(*conn, "Bench")) std::abort();
    auto tx = sql::Transaction::begin(*conn, sql::Behavior::Immediate);
    if (!tx) std::abort();
    auto ok = [](const auto& r) {
      if (!r) std::abort();
    };
    ok(conn->execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES "
                     "('s', 'Big', 'custom', 'now', 'now')"));
    for (int c = 0; c < kCols; ++c) {
      ok(conn->execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, 's', ?2, ?3)",
                       "c" + std::to_string(c), "Column " + std::to_string(c), c));
    }
    for (int r = 0; r < rows; ++r) {
      const std::string row = "r" + std::to_string(r);
      ok(conn->execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, 's', 'user', ?2)",
                       row, r));
      for (int c = 0; c < kCols; ++c) {
        ok(conn->execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s', ?1, ?2, ?3)",
                         row, "c" + std::to_string(c), std::to_string(r * kCols + c)));
      }
    }
    ok(tx->commit());
    // As a project's close leaves it: the journal pragma runs outside any
    // transaction, under the lift the close takes.
    const sql::Connection::AutocommitWriteLift journal_pragma(*conn);
    ok(conn->execute_batch("PRAGMA journal_mode=DELETE;"));
  }
  ~StoredProject() { fs::remove_all(dir); }
};

// Built once for each size, shared by the cases.
const StoredProject& project_of(int rows) {
  static std::map<int, std::unique_ptr<StoredProject>> built;
  auto& p = built[rows];
  if (!p) p = std::make_unique<StoredProject>(rows);
  return *p;
}

void BM_QuickCheckAtOpen(benchmark::State& state) {
  const StoredProject& p = project_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto conn = db::open_project_connection(p.path, db::ConnectionProfile::McpCheck);
    if (!conn) state.SkipWithError(conn.error().message().c_str());
    auto verdict = conn->query_scalar<std::string>("PRAGMA quick_check");
    if (!verdict || *verdict != "ok") state.SkipWithError("the quick check did not answer ok");
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(p.path)) / 1e6;
}
BENCHMARK(BM_QuickCheckAtOpen)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCheckToday(benchmark::State& state) {
  const StoredProject& p = project_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = qw::app::state::require_project_file(p.path);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_OpenCheckToday)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
