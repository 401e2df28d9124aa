// Structural verbs on stored project files: a column rename that rewrites
// 200,000 dependent formulas across sheets, one row inserted at the top of a
// stored 100,000-row sheet, and 100,000 cells written in one bracket.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace ro = qw::cascade::record_ops;
namespace verbs = qw::cascade::verbs;
using qw::cascade::Bracket;
using qw::cascade::BracketDriver;
using qw::cascade::engine::Engine;

// A fresh project file in its own folder, removed with the fixture.
struct Project {
  fs::path dir;
  sql::Connection conn;
  Engine eng;

  // The tag and the process id name the folder, so benchmarks and parallel runs do not share a
  // file. Leftovers under the same name are removed first, and the project starts empty.
  explicit Project(const char* tag) {
    dir = fs::temp_directory_path() / (std::string("qw_verbs_bench_") + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    conn = std::move(sql::Connection::open((dir / "p.qw").string()).value());
    (void)conn.execute_batch("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
    (void)qw::test_support::write_schema(conn);
  }
  ~Project() {
    // Members are destroyed only after this body has run, so the connection is replaced by an
    // empty one here. Otherwise the database would still be open while its folder is deleted.
    conn = sql::Connection();
    fs::remove_all(dir);
  }

  // A sheet of `rows` user rows and the given columns, written in bulk.
  void add_sheet(const std::string& id, const std::string& name, int rows,
                 const std::vector<std::pair<std::string, std::string>>& cols) {
    (void)ro::register_sheet(conn, eng, id, name, "custom", std::nullopt, false);
    // The sheet and its columns go through the record operations, which take both the connection
    // and the engine. The rows below are plain SQL, so the engine has to be told about them
    // separately at the end.
    std::uint32_t pos = 1;
    for (const auto& [col, label] : cols) {
      (void)ro::record_column_with_id(conn, eng, id, pos++, col, qw::cascade::lang::ColumnSource::user());
      (void)ro::update_column_name(conn, eng, id, col, label);
    }
    // One transaction spans all the inserts; without it SQLite would commit every row on its own.
    auto tx = sql::Transaction::begin(conn);
    std::vector<std::string> ids;
    ids.reserve(rows);
    for (int i = 0; i < rows; ++i) {
      // Row ids follow from the sheet id and a zero-based index: the first row of sheet "s" is
      // "s-r0". The benchmarks rebuild these ids to address cells, so the pattern must stay the
      // same in both places.
      ids.push_back(id + "-r" + std::to_string(i));
      (void)conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, ?2, 'user', ?3)",
                         ids.back(), id, i);
    }
    (void)tx->commit();
    // The ids are in stored position order. They are moved away here, which is why the count below
    // comes from `rows` and not from the vector.
    eng.set_rows(id, std::move(ids));
    eng.set_row_counts(id, static_cast<std::uint32_t>(rows), 0);
  }
};

// 4 sheets x 50,000 rows, each row holding a formula that names Prices' "Unit Cost"
// through a keyed lookup; the rename rewrites every one of them.
void BM_RenameColumnRewrites200kFormulas(benchmark::State& state) {
  Project p("rename");
  p.add_sheet("prices", "Prices", 10, {{"pk", "Item"}, {"pc", "Unit Cost"}});
  constexpr int kSheets = 4, kRows = 50000;
  for (int s = 0; s < kSheets; ++s) {
    const std::string id = "t" + std::to_string(s);
    p.add_sheet(id, "Takeoff" + std::to_string(s), kRows, {{id + "q", "Qty"}, {id + "x", "Total"}});
    auto tx = sql::Transaction::begin(p.conn);
    for (int i = 0; i < kRows; ++i) {
      (void)p.conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)",
                           id, id + "-r" + std::to_string(i), id + "x", "=Prices.UNIT_COST(\"k\")*A1+1");
    }
    (void)tx->commit();
  }
  // The sheet starts out with the first label, so the first pass renames to "Unit Price", the
  // second back to "Unit Cost", and so on. Each pass is therefore a real change of name.
  const char* labels[] = {"Unit Cost", "Unit Price"};
  int flip = 0;
  for (auto _ : state) {
    // The bracket is opened inside the transaction and closed before the commit. All three steps
    // are within the measured time.
    auto tx = sql::Transaction::begin(p.conn);
    Bracket b({p.conn, p.eng, nullptr}, BracketDriver::user());
    auto r = verbs::rename_column(b, "prices", "pc", labels[1 - flip]);
    if (!r) state.SkipWithError(r.error().display().c_str());
    (void)b.close();
    (void)tx->commit();
    flip = 1 - flip;
  }
  // Time per chunk: the rename's time divided by this.
  state.counters["chunks"] = kSheets * kRows / 50000;
}
// With a fixed iteration count the library does not rerun the function to find one, so the 200,000
// formulas are set up once.
BENCHMARK(BM_RenameColumnRewrites200kFormulas)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The inserted rows stay, so the sheet grows by one row per iteration, from 100,000 to 100,020
// over the 20 iterations.
void BM_InsertRowAtTopThroughVerb(benchmark::State& state) {
  Project p("insert");
  p.add_sheet("big", "Big", 100000, {{"c1", "A"}});
  for (auto _ : state) {
    auto tx = sql::Transaction::begin(p.conn);
    Bracket b({p.conn, p.eng, nullptr}, BracketDriver::user());
    auto r = verbs::insert_row_at(b, "big", 1, qw::cascade::lang::RowSource::User, std::nullopt, std::nullopt,
                                  {{"c1", "1"}});
    if (!r) state.SkipWithError(r.error().display().c_str());
    (void)b.close();
    (void)tx->commit();
  }
}
BENCHMARK(BM_InsertRowAtTopThroughVerb)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_BulkSetCells100k(benchmark::State& state) {
  Project p("bulk");
  constexpr int kRows = 50000;
  p.add_sheet("s", "Sheet", kRows, {{"a", "A"}, {"b", "B"}});
  int round = 0;
  for (auto _ : state) {
    // The batch is moved into the verb, so it is built anew each time, and building it counts
    // towards the measured time.
    std::vector<verbs::CellWrite> batch;
    batch.reserve(2 * kRows);
    for (int i = 0; i < kRows; ++i) {
      const std::string row = "s-r" + std::to_string(i);
      // Adding the round changes every number between iterations: row index 10 gets "10" first and
      // "11" next. The formulas stay the same, and each one reads column A of its own row, as A1
      // rows count from 1: index 0 holds "=A1*2".
      batch.push_back({{"s", row, "a"}, std::to_string(i + round), false});
      batch.push_back({{"s", row, "b"}, "=A" + std::to_string(i + 1) + "*2", false});
    }
    auto tx = sql::Transaction::begin(p.conn);
    Bracket b({p.conn, p.eng, nullptr}, BracketDriver::user());
    auto r = verbs::bulk_set_cells(b, std::move(batch));
    if (!r) state.SkipWithError(r.error().display().c_str());
    (void)b.close();
    (void)tx->commit();
    ++round;
  }
  // Two cells per row make 100,000 per iteration, 300,000 over three, which the rate flag divides
  // by the elapsed time.
  state.counters["cells_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkSetCells100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
