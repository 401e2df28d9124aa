// Undo and the revert of agent change sets on stored project files: undoing
// a 50,000-cell paste (the cell lane, one transaction), undoing the deletion
// of a 100,000-row x 8-column sheet (a structural restore), and reverting a
// change set of 10,000 cell inverses over 5 sheets.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/undo_replay.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace ro = qw::cascade::record_ops;
namespace inv = qw::cascade::record_ops::inverse;
namespace sp = qw::app::spreadsheet;
using qw::cascade::UndoEntry;
using qw::cascade::UndoLifo;
using qw::cascade::engine::Engine;
using qw::cascade::lang::CellKey;

struct UndoBenchProject {
  fs::path dir;
  sql::Connection conn;
  Engine eng;
  UndoLifo stacks;

  explicit UndoBenchProject(const char* tag) {
    dir = fs::temp_directory_path() / (std::string("qw_undo_bench_") + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The program's own project connection: its cache and mapping settings matter here.
    conn = std::move(qw::app::db::open_project_connection((dir / "p.qw").string(),
                                                          qw::app::db::ConnectionProfile::ProjectWriter)
                         .value());
    (void)qw::test_support::write_schema(conn);
  }
  ~UndoBenchProject() {
    conn = sql::Connection();
    fs::remove_all(dir);
  }

  // `rows` user rows and `cols` user columns, every cell holding "v<row>".
  void add_sheet(const std::string& id, int rows, int cols) {
    Engine scratch;
    auto tx = qw::app::db::WriteTx::begin(conn);
    if (!tx) std::abort();
    (void)ro::register_sheet(conn, scratch, id, "Sheet " + id, "custom", std::nullopt, false);
    for (int c = 0; c < cols; ++c) {
      (void)ro::record_column_with_id(conn, scratch, id, static_cast<std::uint32_t>(c + 1), col(id, c),
                                      qw::cascade::lang::ColumnSource::user());
    }
    for (int i = 0; i < rows; ++i) {
      (void)conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, ?2, 'user', ?3)",
                         row(id, i), id, i);
      for (int c = 0; c < cols; ++c) {
        (void)conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)",
                           id, row(id, i), col(id, c), "v" + std::to_string(i));
      }
    }
    (void)(*tx)->commit();
    (void)sp::hydrate_sheet(eng, conn, id);
  }
  static std::string row(const std::string& sheet, int i) { return sheet + "-r" + std::to_string(i); }
  static std::string col(const std::string& sheet, int c) { return sheet + "-c" + std::to_string(c); }
};

// Undo of a paste of 50,000 cells: the lane reads each cell once and writes
// them all back in one transaction.
void BM_UndoPaste50kCells(benchmark::State& state) {
  UndoBenchProject p("paste");
  constexpr int kRows = 10000, kCols = 5;
  p.add_sheet("s", kRows, kCols);
  std::vector<qw::cascade::record_ops::InverseOp> ops;
  ops.reserve(kRows * kCols);
  for (int i = 0; i < kRows; ++i) {
    for (int c = 0; c < kCols; ++c) {
      ops.emplace_back(inv::SetCellRaw{CellKey("s", UndoBenchProject::row("s", i), UndoBenchProject::col("s", c)),
                                       "old" + std::to_string(i)});
    }
  }
  p.stacks.push_undo(UndoEntry{qw::cascade::BracketDriver::user(), std::move(ops)});
  for (auto _ : state) {
    auto out =
        qw::app::db::in_own_write(p.conn, [&](qw::app::db::WriteTx& w) { return sp::replay_undo(p.eng, p.stacks, w); });
    if (!out || out->cells.size() != kRows * kCols) state.SkipWithError("undo failed");
    state.PauseTiming();
    // Redo puts the paste back (and its entry on the undo stack).
    (void)qw::app::db::in_own_write(p.conn,
                                    [&](qw::app::db::WriteTx& w) { return sp::replay_redo(p.eng, p.stacks, w); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UndoPaste50kCells)->Unit(benchmark::kMillisecond)->Iterations(3);

// Undo of deleting a 100,000-row x 8-column sheet: the sheet, its columns,
// its rows (one insert run) and 800,000 cells come back.
void BM_UndoDeleteSheet100kRows(benchmark::State& state) {
  UndoBenchProject p("sheet");
  constexpr int kRows = 100000, kCols = 8;
  p.add_sheet("big", kRows, kCols);
  for (auto _ : state) {
    state.PauseTiming();
    auto deleted = qw::app::db::in_own_write(p.conn, [&](qw::app::db::WriteTx&) -> qw::app::QwResult<void> {
      qw::cascade::Bracket b(qw::cascade::BracketContext{p.conn, p.eng, &p.stacks},
                             qw::cascade::BracketDriver::user());
      if (!qw::cascade::verbs::delete_sheet(b, "big")) state.SkipWithError("delete failed");
      (void)b.close();
      return {};
    });
    if (!deleted) state.SkipWithError(deleted.error().message().c_str());
    state.ResumeTiming();
    auto out =
        qw::app::db::in_own_write(p.conn, [&](qw::app::db::WriteTx& w) { return sp::replay_undo(p.eng, p.stacks, w); });
    if (!out) state.SkipWithError(out.error().message().c_str());
  }
}
BENCHMARK(BM_UndoDeleteSheet100kRows)->Unit(benchmark::kMillisecond)->Iterations(2);

// Revert of one change set holding 10,000 cell inverses over 5 sheets, one
// group per sheet.
void BM_RevertChangeset10kCells(benchmark::State& state) {
  UndoBenchProject p("revert");
  constexpr int kSheets = 5, kRows = 2000;
  std::vector<qw::app::OpInverse> records;
  for (int s = 0; s < kSheets; ++s) {
    const std::string id = "s" + std::to_string(s);
    p.add_sheet(id, kRows, 1);
    std::vector<qw::cascade::record_ops::InverseOp> group;
    for (int i = 0; i < kRows; ++i) {
      group.emplace_back(
          inv::SetCellRaw{CellKey(id, UndoBenchProject::row(id, i), UndoBenchProject::col(id, 0)), "agent"});
    }
    records.push_back(qw::app::OpInverse{{std::move(group)}, std::nullopt});
  }
  const std::string inverse_json = qw::app::changeset_inverses_to_json(records);
  std::int64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++seq;
    auto logged = qw::app::db::in_own_write(p.conn, [&](qw::app::db::WriteTx& tx) -> qw::app::QwResult<void> {
      QW_TRY(tx.connection().execute(
          "INSERT INTO mcp_changeset_log (seq, inverse_json, created_at) VALUES (?1, ?2, datetime('now'))", seq,
          inverse_json));
      return {};
    });
    if (!logged) std::abort();
    state.ResumeTiming();
    auto r = sp::revert_changeset(p.conn, seq);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_RevertChangeset10kCells)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
