// The two roads between the project file and the engine: hydrating a stored
// 100,000 x 8 sheet, draining 100,000 staged formula edits, and encoding a
// batch of 1,000 cell events for the front end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/persistence.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace sp = qw::app::spreadsheet;

// Every benchmark on the stored sheet sizes its work and its rate counters from this, so changing
// it rescales both together.
constexpr int kRows = 100000;
constexpr int kCols = 8;

// Owns a project file on disk with one sheet 's', columns c0 to c7 and rows r0 to r99999, but no
// cells. The ids are built from the indexes, so a benchmark can name a cell without querying for
// it.
struct StoredSheet {
  fs::path dir;
  sql::Connection conn;

  explicit StoredSheet(const char* tag) {
    // The process id keeps parallel runs apart and the tag keeps the benchmarks of one process
    // apart. Clearing the directory first stops a leftover database from being opened again.
    dir = fs::temp_directory_path() / (std::string("qw_hydrate_bench_") + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    conn = std::move(sql::Connection::open((dir / "p.qw").string()).value());
    (void)conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    (void)qw::test_support::write_schema(conn);
    // One transaction covers all 100,009 inserts; without it SQLite would commit each statement on
    // its own and the setup would take far longer.
    auto tx = sql::Transaction::begin(conn);
    (void)conn.execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES "
                       "('s', 'Big', 'custom', 'now', 'now')");
    for (int c = 0; c < kCols; ++c) {
      (void)conn.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, 's', ?2, ?3)",
                         "c" + std::to_string(c), "Column " + std::to_string(c), c);
    }
    for (int r = 0; r < kRows; ++r) {
      (void)conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, 's', 'user', ?2)",
                         "r" + std::to_string(r), r);
    }
    (void)tx->commit();
  }
  ~StoredSheet() {
    // Members are destroyed only after this body, so the connection is replaced first; otherwise
    // the database would still be open while its directory is removed.
    conn = sql::Connection();
    fs::remove_all(dir);
  }
};

void BM_HydrateSheet100kBy8(benchmark::State& state) {
  StoredSheet s("hydrate");
  for (auto _ : state) {
    // A new engine per pass makes every load start from nothing; building and destroying it is
    // part of the measured time.
    qw::cascade::engine::Engine e;
    auto r = sp::preload_metadata(e, s.conn);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(e.count_rows("s"));
  }
  // The rate is total rows over elapsed time: 20 passes in 4 seconds would report 500,000 rows per
  // second.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HydrateSheet100kBy8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Drain100kFormulaEdits(benchmark::State& state) {
  StoredSheet s("drain");
  sp::PendingCells batch;
  for (int r = 0; r < kRows; ++r) {
    // Row r0 gets "=[Column 0]*A1+1.5" and r99999 refers to A100000, so no two formula texts are
    // equal. The bracketed name is the label of column c0, while the edit itself goes to c1.
    batch[{"s", "r" + std::to_string(r)}]["c1"] = "=[Column 0]*A" + std::to_string(r + 1) + "+1.5";
  }
  for (auto _ : state) {
    // The drain works in a write handed to it, so the cost of opening and ending that write is
    // measured too. Nothing resets the file between passes.
    auto drained = qw::app::db::in_own_write(
        s.conn, [&](qw::app::db::WriteTx& tx) { return sp::drain_pending_in_caller_tx(batch, tx); });
    if (!drained) state.SkipWithError(drained.error().message().c_str());
  }
  state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Drain100kFormulaEdits)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EncodeBatchOf1000CellEvents(benchmark::State& state) {
  using namespace qw::cascade::lang;
  sp::SolveBatchEvent batch{1, true, 42, {}};
  for (int i = 0; i < 1000; ++i) {
    // The values run from 0 to 1248.75 in steps of 1.25, which mixes whole and fractional numbers
    // in the encoded text.
    batch.changes.push_back(ExportedChange{CellKey("sheet-1", "row-" + std::to_string(i), "col-3"),
                                           CellValue::number(i * 1.25), ChangeCause::Propagation, std::nullopt});
  }
  const sp::SolveStreamEvent event{std::move(batch)};
  std::size_t bytes = 0, capacity = 0;
  for (auto _ : state) {
    // A new string per pass keeps buffer growth in the measurement; the gap between size and
    // capacity shows how much was reserved beyond the text.
    std::string out;
    qw::base::json::write(out, event);
    bytes = out.size();
    capacity = out.capacity();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_written"] = static_cast<double>(bytes);
  state.counters["bytes_allocated"] = static_cast<double>(capacity);
}
BENCHMARK(BM_EncodeBatchOf1000CellEvents)->Unit(benchmark::kMicrosecond);

}  // namespace
