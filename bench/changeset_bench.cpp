// Agent change sets end to end (parse, apply, log, commit, counter):
// - 1,000 commands, mostly setCell on a 1,000-row sheet that holds formulas,
//   with some structure (a column, a block of rows) among them;
// - building a sheet in one change set: create, five addColumn, one
//   insertRows of N + 1 handles and one bulkSetCells of 5N + 5 cells, at
//   N = 10,000 and 100,000 (peak resident memory reported as a counter), on
//   the grouped road and on the step-by-step one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "bench/support/peak_rss.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace json = qw::base::json;
namespace mcp = qw::app::mcp;

// The file sits in a folder named after the process id, so two runs side by side do not share it.
// A repeated tag gives the same path again. The -wal and -shm files are removed with the database,
// since SQLite would otherwise pair an old log with the new file.
fs::path bench_file(const char* tag) {
  const fs::path dir = fs::temp_directory_path() / (std::string("qw_changeset_bench_") + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / (std::string(tag) + ".qw");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  return file;
}

// The file must hold no schema yet, which bench_file sees to by removing it. A failed open or
// schema write throws, so no case is timed on a half-made project.
sql::Connection bench_open(const fs::path& file) {
  auto c = qw::app::db::open_project_connection(file.string(), qw::app::db::ConnectionProfile::ProjectWriter);
  if (!c) throw std::runtime_error(c.error().message());
  if (!qw::test_support::write_schema_and_preset(*c)) throw std::runtime_error("schema");
  return std::move(*c);
}

// Turns a failed seeding statement into an exception; the row count of a successful one is
// dropped.
void must(const sql::Result<std::int64_t>& r) {
  if (!r) throw std::runtime_error(r.error().message);
}

using qw::bench::peak_rss_kib;
using qw::bench::reset_peak_rss;

// Reads the text as one JSON array and parses its elements in order, passing each one's index
// along. The first bad element throws, so no partial list reaches apply_changeset. Both cases call
// this with the clock running.
std::vector<mcp::ChangesetCommand> bench_parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().message);
  std::vector<mcp::ChangesetCommand> out;
  out.reserve(v->as_array().size());
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    auto c = mcp::parse_changeset_command(v->as_array()[i], i);
    if (!c) throw std::runtime_error(c.error().message());
    out.push_back(std::move(*c));
  }
  return out;
}

// One project serves every round, so the sheet grows by one column and four rows each time and a
// later round works on a slightly larger sheet.
void BM_ThousandCommands(benchmark::State& state) {
  const fs::path file = bench_file("thousand");
  auto conn = bench_open(file);
  auto setup = qw::app::db::WriteTx::begin(conn);
  if (!setup) throw std::runtime_error(setup.error().message());
  must(conn.execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at)"
                    " VALUES ('1', 'Items', 'custom', 'c', 'u')"));
  for (int c = 0; c < 4; ++c) {
    must(conn.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, source, position)"
                      " VALUES (?1, '1', ?2, '{\"kind\":\"user\"}', ?3)",
                      "c" + std::to_string(c), "Col" + std::to_string(c), c));
  }
  for (int r = 0; r < 1000; ++r) {
    const std::string row = "r" + std::to_string(r);
    must(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, '1', 'user', ?2)",
                      row, r));
    // Row r gets the number r in c0 and a formula in c1, so r12 holds 12 and =1+12. Columns c2 and
    // c3 start empty and are filled by the timed commands.
    must(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('1', ?1, 'c0', ?2)",
                      row, std::to_string(r)));
    must(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('1', ?1, 'c1', ?2)",
                      row, "=1+" + std::to_string(r)));
  }
  // Committed before the loop, so the seeding stays out of the measured time and apply_changeset
  // finds no transaction open on the connection.
  if (auto r = (*setup)->commit(); !r) throw std::runtime_error(r.error().message());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    std::string text = "[";
    // The round number keeps the column id new on a sheet that still has the earlier rounds'
    // columns: x1, then x2.
    text += R"({"kind":"worksheets.addColumn","sheetId":"1","position":5,"colId":"x)" + std::to_string(round) +
            R"(","label":"X)" + std::to_string(round) + R"("},)";
    text += R"({"kind":"worksheets.insertRows","sheetId":"1","position":1,"rowHandles":["h1","h2","h3","h4"]},)";
    for (int i = 0; i < 996; ++i) {
      const bool formula = i % 10 == 0;
      // 37 shares no factor with 1000, so the rows of one round are scattered and none repeats. In
      // round 2, i = 28 gives 1036 % 1000, row r36, with 28 + 2 = 30 in c3; i = 30 gives r110 with
      // =2*30 in c2. Adding the round changes the c3 values from one round to the next.
      text += R"({"kind":"worksheets.setCell","sheetId":"1","rowId":"r)" + std::to_string((i * 37) % 1000) +
              R"(","colId":")" + (formula ? "c2" : "c3") + R"(","raw":")" +
              (formula ? "=2*" + std::to_string(i) : std::to_string(i + round)) + R"("})";
      text += i + 1 < 996 ? "," : "]";
    }
    state.ResumeTiming();
    auto commands = bench_parse(text);
    auto out = mcp::apply_changeset(conn, commands, "bench", std::nullopt);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
  }
  state.counters["commands"] = 1000;
}
// A fixed count of rounds also fixes how far the shared sheet grows: 1,000 rows become 1,020.
BENCHMARK(BM_ThousandCommands)->Unit(benchmark::kMillisecond)->Iterations(5);

// Second argument 1: the step-by-step road (the bulk write road switched off).
void BM_BuildSheetInOneChangeset(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Holds the chosen road until the function returns, so it has to be a named object.
  const qw::cascade::record_ops::BulkWriteOffScope road(state.range(1) != 0);
  // Reset once, ahead of the loop, so the peak leaves out earlier cases but takes in the request
  // text built below.
  reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = bench_file(("build_" + std::to_string(n)).c_str());
    auto conn = bench_open(file);
    std::string text = R"([{"kind":"worksheets.create","sheetId":"w1","name":"Takeoff"},)";
    for (int c = 0; c < 5; ++c) {
      text += R"({"kind":"worksheets.addColumn","sheetId":"w1","position":)" + std::to_string(c + 1) +
              R"(,"colId":"k)" + std::to_string(c) + R"(","label":"K)" + std::to_string(c) + R"("},)";
    }
    text += R"({"kind":"worksheets.insertRows","sheetId":"w1","position":1,"rowHandles":[)";
    // The bound is inclusive, giving n + 1 handles. The last one closes the list and its command:
    // n = 2 ends with "h2"]}, and the next command follows.
    for (int r = 0; r <= n; ++r) text += "\"h" + std::to_string(r) + (r < n ? "\"," : "\"]},");
    text += R"({"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[)";
    for (int r = 0; r <= n; ++r) {
      for (int c = 0; c < 5; ++c) {
        // The first column holds text and the other four hold numbers that never repeat: row 2,
        // column 3 gets 2 * 5 + 3 = 13.
        text += R"({"rowHandle":"h)" + std::to_string(r) + R"(","colId":"k)" + std::to_string(c) + R"(","raw":")" +
                (c == 0 ? "item " + std::to_string(r) : std::to_string(r * 5 + c)) + "\"}";
        text += (r == n && c == 4) ? "]}]" : ",";
      }
    }
    state.ResumeTiming();
    auto commands = bench_parse(text);
    auto out = mcp::apply_changeset(conn, commands, "build", std::nullopt);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    state.PauseTiming();
    // The connection is let go before its file is deleted, with the clock stopped so that closing
    // is not counted. The clock then restarts because the next round begins by pausing it.
    conn = sql::Connection();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_kib() / 1024.0;
  state.counters["rows"] = n + 1;
}
// A single iteration makes the peak that of one build. The grouped road runs first at both sizes,
// then the step-by-step one.
BENCHMARK(BM_BuildSheetInOneChangeset)
    ->ArgNames({"n", "step_by_step"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
