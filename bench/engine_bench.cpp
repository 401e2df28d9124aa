// Engine structure speed: building layouts and the binder for a large sheet,
// CellId lookups, and inserting a row at the top of a large stored sheet.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/engine/identity.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

using qw::cascade::engine::Binder;
using qw::cascade::engine::Engine;

constexpr int kRows = 100'000;
constexpr int kCols = 20;

// Row ids shaped like the UUIDs the record layer mints.
std::string row_id(int i) { return fmt::format("{:08x}-1f2e-4d3c-8b4a-{:012x}", i * 2654435761u, i); }
std::string col_id(int i) { return std::to_string(1000 + i); }

std::vector<std::string> row_ids() {
  std::vector<std::string> v;
  v.reserve(kRows);
  for (int i = 0; i < kRows; ++i) v.push_back(row_id(i));
  return v;
}
std::vector<std::string> col_ids() {
  std::vector<std::string> v;
  for (int i = 0; i < kCols; ++i) v.push_back(col_id(i));
  return v;
}

void BM_BuildLayoutsAndBinder(benchmark::State& state) {
  const auto rows = row_ids();
  const auto cols = col_ids();
  for (auto _ : state) {
    Engine e;
    e.set_columns("S", cols);
    e.set_rows("S", rows);
    Binder b;
    b.add_sheet("S", e.layout_handle("S"));
    benchmark::DoNotOptimize(b.slot_count());
  }
  state.counters["ns_per_1000_rows"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRows / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildLayoutsAndBinder)->Unit(benchmark::kMillisecond);

struct Keys {
  std::vector<std::string> rows = row_ids();
  std::vector<std::string> cols = col_ids();
  std::vector<std::pair<int, int>> probes;
  Keys() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> r(0, kRows - 1), c(0, kCols - 1);
    for (int i = 0; i < 1 << 16; ++i) probes.emplace_back(r(rng), c(rng));
  }
};

// Random cells of the whole 100,000 x 20 sheet, probed with copies of the ids
// held elsewhere (worst case: every probe misses the caches).
void BM_CellIdLookupRandomForeignIds(benchmark::State& state) {
  static const Keys keys;
  Engine e;
  e.set_columns("S", keys.cols);
  e.set_rows("S", keys.rows);
  Binder b;
  b.add_sheet("Other", std::make_shared<qw::cascade::engine::SheetLayout>());
  b.add_sheet("S", e.layout_handle("S"));
  const std::string sheet = "S";
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [r, c] = keys.probes[i++ & (keys.probes.size() - 1)];
    benchmark::DoNotOptimize(b.cell_id(sheet, keys.rows[r], keys.cols[c]));
  }
  if (b.exotic_count() != 0) state.SkipWithError("lookups fell into the exotic interner");
}
BENCHMARK(BM_CellIdLookupRandomForeignIds);

// Random cells probed with the frozen layout's own ids, as the evaluator does
// when it walks ranges through rows_between / columns_between.
void BM_CellIdLookupRandomLayoutIds(benchmark::State& state) {
  static const Keys keys;
  Engine e;
  e.set_columns("S", keys.cols);
  e.set_rows("S", keys.rows);
  Binder b;
  b.add_sheet("S", e.layout_handle("S"));
  const auto& layout = *e.layout_handle("S");
  const std::string sheet = "S";
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [r, c] = keys.probes[i++ & (keys.probes.size() - 1)];
    benchmark::DoNotOptimize(b.cell_id(sheet, layout.rows()[r], layout.cols()[c]));
  }
}
BENCHMARK(BM_CellIdLookupRandomLayoutIds);

// Column by column, row after row: the order of the solver's column scans.
void BM_CellIdLookupColumnScan(benchmark::State& state) {
  static const Keys keys;
  Engine e;
  e.set_columns("S", keys.cols);
  e.set_rows("S", keys.rows);
  Binder b;
  b.add_sheet("S", e.layout_handle("S"));
  const auto& layout = *e.layout_handle("S");
  const std::string sheet = "S";
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t r = i % kRows, c = (i / kRows) % kCols;
    ++i;
    benchmark::DoNotOptimize(b.cell_id(sheet, layout.rows()[r], layout.cols()[c]));
  }
}
BENCHMARK(BM_CellIdLookupColumnScan);

// Random cells of a 1,000-row sheet whose index stays in cache.
void BM_CellIdLookupSmallSheet(benchmark::State& state) {
  static const Keys keys;
  std::vector<std::string> rows(keys.rows.begin(), keys.rows.begin() + 1000);
  Engine e;
  e.set_columns("S", keys.cols);
  e.set_rows("S", rows);
  Binder b;
  b.add_sheet("S", e.layout_handle("S"));
  const std::string sheet = "S";
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [r, c] = keys.probes[i++ & (keys.probes.size() - 1)];
    benchmark::DoNotOptimize(b.cell_id(sheet, rows[r % 1000], keys.cols[c]));
  }
}
BENCHMARK(BM_CellIdLookupSmallSheet);

void BM_CellKeyRefRoundTrip(benchmark::State& state) {
  static const Keys keys;
  Engine e;
  e.set_columns("S", keys.cols);
  e.set_rows("S", keys.rows);
  Binder b;
  b.add_sheet("S", e.layout_handle("S"));
  std::vector<qw::cascade::engine::CellId> ids;
  for (const auto& [r, c] : keys.probes) ids.push_back(b.cell_id("S", keys.rows[r], keys.cols[c]));
  std::size_t i = 0;
  for (auto _ : state) {
    auto ref = b.cell_key_ref(ids[i++ & (ids.size() - 1)]);
    benchmark::DoNotOptimize(ref.row_id().data());
  }
}
BENCHMARK(BM_CellKeyRefRoundTrip);

// The engine half of an insert at the top: the layout shifts its list and
// renumbers 100,000 positions (taken as an unshared layout, no copy).
void BM_LayoutInsertAtTop(benchmark::State& state) {
  Engine e;
  e.set_columns("S", col_ids());
  e.set_rows("S", row_ids());
  int minted = 0;
  for (auto _ : state) {
    auto& l = e.layout_mut("S");
    l.insert_row_at(0, "new-" + std::to_string(minted++));
    state.PauseTiming();
    l.remove_row_at(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LayoutInsertAtTop)->Unit(benchmark::kMicrosecond);

// One record_row at position 1 of a stored 100,000-row sheet: the statements
// it runs (counted by the connection) and its time.
void BM_InsertRowAtTopOfStoredSheet(benchmark::State& state) {
  namespace fs = std::filesystem;
  namespace sql = qw::base::sql;
  namespace ops = qw::cascade::record_ops;
  const fs::path dir = fs::temp_directory_path() / ("qw_engine_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto opened =
        qw::app::db::open_project_connection((dir / "p.qw").string(), qw::app::db::ConnectionProfile::ProjectWriter);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    sql::Connection conn = std::move(*opened);
    if (!qw::test_support::write_schema(conn)) {
      state.SkipWithError("schema");
      return;
    }
    Engine e;
    {
      auto tx = qw::app::db::WriteTx::begin(conn);
      if (!tx) {
        state.SkipWithError(tx.error().message().c_str());
        return;
      }
      (void)ops::register_sheet(conn, e, "1", "Big", "custom", {}, false);
      std::vector<std::string> rows = row_ids();
      for (int i = 0; i < kRows; ++i) {
        (void)conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, '1', 'user', ?2)",
                           rows[i], i);
      }
      (void)(*tx)->commit();
      e.set_rows("1", std::move(rows));
      e.set_row_counts("1", kRows, 0);
    }
    const std::uint64_t statements_before = conn.statements_run();
    std::int64_t ops_done = 0;
    for (auto _ : state) {
      auto tx = sql::Transaction::begin(conn);
      auto id = ops::record_row(conn, e, "1", 1, qw::cascade::lang::RowSource::User, {}, {});
      if (!id) state.SkipWithError(id.error().message().c_str());
      (void)tx->commit();
      ++ops_done;
    }
    const auto statements = static_cast<double>(conn.statements_run() - statements_before);
    // BEGIN, sheet test, SAVEPOINT, one bulk shift, insert, RELEASE, COMMIT.
    state.counters["statements_per_insert"] = ops_done ? statements / static_cast<double>(ops_done) : 0;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertRowAtTopOfStoredSheet)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
