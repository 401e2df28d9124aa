// Deleting a large sheet against redoing that delete after an undo: the redo
// takes the same sheet out again, so it should cost about what the delete
// costs. Both run on a stored project file in the program's own connection,
// at 10,000 and 100,000 rows of 5 columns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/sqlite.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/undo_replay.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace ro = qw::cascade::record_ops;
namespace sp = qw::app::spreadsheet;
using qw::app::QwResult;
using qw::app::db::WriteTx;
using qw::cascade::UndoLifo;
using qw::cascade::engine::Engine;

// At 100,000 rows this makes 500,000 stored cells.
constexpr int kCols = 5;
const std::string kSheet = "big";

// A stored project with its engine and undo stacks. The steps depend on each other: remove()
// records the delete on the stacks, undo() replays that entry and makes it available to redo(),
// and redo() needs an undo just before it.
struct RedoBenchProject {
  fs::path dir;
  sql::Connection conn;
  Engine eng;
  UndoLifo stacks;

  RedoBenchProject(const char* tag, int rows) {
    // The tag keeps the folders of the two benchmarks apart, the process id those of two runs.
    dir = fs::temp_directory_path() / fmt::format("qw_redo_bench_{}_{}", tag, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    conn = std::move(
        qw::app::db::open_project_connection((dir / "p.qw").string(), qw::app::db::ConnectionProfile::ProjectWriter)
            .value());
    (void)qw::test_support::write_schema(conn);
    // Takes the engine side of the record operations during the fill. The engine under test gets
    // the sheet from the stored rows instead, through hydrate_sheet after the commit.
    Engine scratch;
    auto tx = WriteTx::begin(conn);
    if (!tx) std::abort();
    (void)ro::register_sheet(conn, scratch, kSheet, "Takeoff", "custom", std::nullopt, false);
    for (int c = 0; c < kCols; ++c) {
      (void)ro::record_column_with_id(conn, scratch, kSheet, static_cast<std::uint32_t>(c + 1), fmt::format("c{}", c),
                                      qw::cascade::lang::ColumnSource::user());
    }
    for (int i = 0; i < rows; ++i) {
      const std::string row = fmt::format("r{}", i);
      (void)conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, ?2, 'user', ?3)",
                         row, kSheet, i);
      // Cell text is row times column: row 3 holds 0, 3, 6, 9 and 12.
      for (int c = 0; c < kCols; ++c) {
        (void)conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)",
                           kSheet, row, fmt::format("c{}", c), fmt::format("{}", i * c));
      }
    }
    (void)(*tx)->commit();
    (void)sp::hydrate_sheet(eng, conn, kSheet);
  }
  ~RedoBenchProject() {
    // Assigning an empty connection closes the project file before its folder is deleted.
    conn = sql::Connection();
    fs::remove_all(dir);
  }

  // Each answers what failed, or the empty text.
  std::string remove() {
    auto done = qw::app::db::in_own_write(conn, [&](WriteTx&) -> QwResult<void> {
      qw::cascade::Bracket b(qw::cascade::BracketContext{conn, eng, &stacks}, qw::cascade::BracketDriver::user());
      auto removed = qw::cascade::verbs::delete_sheet(b, kSheet);
      // The bracket is closed before either result is looked at, so a failed delete closes it too.
      // The delete's own error is then reported ahead of the close's.
      auto closed = b.close();
      if (!removed) return std::unexpected(qw::app::QwError::InvalidArgument(removed.error().display()));
      if (!closed) return std::unexpected(qw::app::QwError::InvalidArgument(closed.error().display()));
      return {};
    });
    if (!done) return "delete: " + done.error().message();
    // A call that reports success is not enough: the engine must also have lost the sheet, or the
    // next steps would time something else.
    return !eng.sheet_names_by_id().contains(kSheet) ? "" : "delete: the sheet stayed";
  }
  std::string undo() {
    auto done = qw::app::db::in_own_write(conn, [&](WriteTx& w) { return sp::replay_undo(eng, stacks, w); });
    if (!done) return "undo: " + done.error().message();
    // The opposite check to remove(): the sheet must be back in the engine, ready to be taken out
    // again.
    return eng.sheet_names_by_id().contains(kSheet) ? "" : "undo: no sheet";
  }
  std::string redo() {
    auto done = qw::app::db::in_own_write(conn, [&](WriteTx& w) { return sp::replay_redo(eng, stacks, w); });
    if (!done) return "redo: " + done.error().message();
    return !eng.sheet_names_by_id().contains(kSheet) ? "" : "redo: the sheet stayed";
  }
};

// The delete of the sheet, its undo untimed between two deletes.
void BM_DeleteSheet(benchmark::State& state) {
  RedoBenchProject p("delete", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string failed = p.remove();
    state.PauseTiming();
    // Puts the sheet back for the next delete. It is skipped after a failure, so the first error
    // text is the one reported.
    if (failed.empty()) failed = p.undo();
    state.ResumeTiming();
    // Checked only once the timer runs again, so that the loop is never left with timing paused.
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
}
BENCHMARK(BM_DeleteSheet)->ArgName("rows")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The redo of that delete, its undo untimed between two redos.
void BM_RedoDeleteSheet(benchmark::State& state) {
  RedoBenchProject p("redo", static_cast<int>(state.range(0)));
  // One delete and its undo, outside the loop, give the first timed redo an entry to replay. If
  // either fails, the loop skips its redo and reports the text in its first iteration.
  std::string failed = p.remove();
  if (failed.empty()) failed = p.undo();
  for (auto _ : state) {
    if (failed.empty()) failed = p.redo();
    state.PauseTiming();
    if (failed.empty()) failed = p.undo();
    state.ResumeTiming();
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
}
// The same sizes and iteration count as BM_DeleteSheet, so the two results can be compared row by
// row.
BENCHMARK(BM_RedoDeleteSheet)->ArgName("rows")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
