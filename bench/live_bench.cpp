// Live worksheet speed on the drawing of measure_bench (10,000 markups of the
// typical mix on 10 scaled pages, count dots in sessions): the whole-sheet
// re-derivation as a first build, as an unchanged re-run and after one markup
// moved; the pieces it is made of, each on its own; and the markup delta over
// the built 10,000-row sheet with nothing to change.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/drawing_mix.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/meta_keys.hpp"
#include "quarrow/spreadsheet/sheet_delta.hpp"
#include "quarrow/db/write_tx.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace sp = qw::app::spreadsheet;
namespace db = qw::app::db;
using qw::app::MarkupRow;

// A project with one drawing of `n` markups and its (empty) live sheet with
// the default columns; `built` also runs the first re-derivation.
class LiveDrawing {
 public:
  // Each step needs the one before it: schema, document and scales, markups, live sheet, engine,
  // and then the optional first build. A failed step stores its message in error_ and returns, so
  // the object always exists and the caller has to check error() before using it.
  LiveDrawing(int n, bool built)
      : dir_(fs::temp_directory_path() / fmt::format("qw_live_bench_{}_{}_{}", ::getpid(), n, built ? 1 : 0)) {
    // The name holds the process id, the markup count and the built flag, so a built and an
    // unbuilt drawing of the same size do not share a directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The project connection, with its settings.
    auto opened = qw::app::db::open_project_connection((dir_ / "p.qw").string(),
                                                      qw::app::db::ConnectionProfile::ProjectWriter);
    if (!opened) {
      error_ = opened.error().message();
      return;
    }
    conn_ = std::move(*opened);
    if (!qw::test_support::write_schema_and_preset(conn_)) {
      error_ = "schema";
      return;
    }
    {
      // The block ends this write before ensure_live gets one of its own on the same connection.
      // An early return inside it leaves the inserts uncommitted.
      auto tx = db::WriteTx::begin(conn_);
      if (!tx) {
        error_ = tx.error().message();
        return;
      }
      (void)conn_.execute("INSERT INTO documents (id) VALUES ('doc')");
      (void)conn_.execute(
          "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES ('H', 'doc', 10, 'now')");
      (void)db::set_all_page_scales(**tx, "H", 10, 48, "ft");
      if (auto r = qw::bench::insert_mixed_markups(conn_, "H", n, 10); !r) {
        error_ = r.error().message;
        return;
      }
      (void)(*tx)->commit();
    }
    auto sheet = db::in_own_write(conn_, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H"); });
    if (!sheet) {
      error_ = sheet.error().message();
      return;
    }
    sheet_ = sheet->id;
    // The engine has to know the sheet and its default columns before a re-derivation can work on
    // it.
    if (auto h = sp::hydrate_sheet(engine_, conn_, sheet_); !h) {
      error_ = h.error().message();
      return;
    }
    // This build happens outside the measured loops and is the state that later rollbacks return
    // to.
    if (built) {
      auto r = db::in_own_write(conn_, [&](db::WriteTx& tx) { return run_in(tx); });
      if (!r) error_ = r.error().message();
    }
  }
  ~LiveDrawing() {
    // The open write uses the connection, so it goes first, then the connection, and the files
    // last. Assigning conn_ in this body comes before any member is destroyed, so the order has to
    // be spelled out here.
    write_.reset();
    conn_ = sql::Connection();
    fs::remove_all(dir_);
  }

  // In the write `begin` opened.
  qw::app::QwResult<sp::RematerializeOutcome> run() { return run_in(*write_); }
  // Every write runs inside a write, as under the commands; `roll_back`
  // takes it back and re-reads the sheet, `drop_write` only takes it back.
  void begin() {
    if (auto tx = db::WriteTx::begin(conn_)) write_ = std::move(*tx);
  }
  // Needs a successful begin() with no drop_write() or roll_back() since; otherwise write_ is
  // null. run() has the same precondition.
  db::WriteTx& write() { return *write_; }
  void drop_write() { write_.reset(); }
  void roll_back() {
    // The file has to go back first: hydrating while the write was still open would read the rows
    // that are about to disappear.
    drop_write();
    (void)sp::hydrate_sheet(engine_, conn_, sheet_);
  }

  const std::string& error() const { return error_; }
  sql::Connection& conn() { return conn_; }
  qw::cascade::engine::Engine& engine() { return engine_; }
  const std::string& sheet() const { return sheet_; }

 private:
  qw::app::QwResult<sp::RematerializeOutcome> run_in(db::WriteTx& tx) {
    // The markups are read inside the open write, so a change made after begin() is seen, and the
    // load is part of what run() costs. A failed load returns its error before the sheet is
    // touched.
    QW_ASSIGN_OR_RETURN(auto markups, db::markups::load(conn_, "H"));
    return sp::rematerialize_live_sheet(tx, engine_, "H", markups);
  }

  fs::path dir_;
  sql::Connection conn_;
  std::unique_ptr<db::WriteTx> write_;  // the write `begin` opened, until it is rolled back
  // Lives in memory, so taking back a database write does not restore it; that is why roll_back()
  // hydrates again.
  qw::cascade::engine::Engine engine_;
  std::string sheet_;
  // Empty means the setup succeeded.
  std::string error_;
};

// A macro because its return has to leave the benchmark itself when the setup failed. It declares
// `d` in the caller's scope, with the benchmark's first argument as the markup count. The whole
// setup runs before the loop and is not measured.
#define LIVE_BENCH_SETUP(built)                                 \
  LiveDrawing d(static_cast<int>(state.range(0)), built);       \
  if (!d.error().empty()) {                                     \
    state.SkipWithError(d.error().c_str());                     \
    return;                                                     \
  }

// Returns void so that a benchmark can report the error and leave in one statement, `return
// fail(...)`.
void fail(benchmark::State& state, const qw::app::QwError& e) { state.SkipWithError(e.message().c_str()); }

// ---------------------------------------------------------------- whole

void BM_RematerializeFirstBuild(benchmark::State& state) {
  // The sheet starts with its default columns and no rows, so the run has to create every row.
  LIVE_BENCH_SETUP(false)
  for (auto _ : state) {
    state.PauseTiming();
    d.begin();
    state.ResumeTiming();
    auto r = d.run();
    state.PauseTiming();
    if (!r) return fail(state, r.error());
    // Without this the second pass would find the rows already built and measure an unchanged
    // re-run. The rollback and the hydrate stay outside the measured time.
    d.roll_back();
    state.ResumeTiming();
  }
}
// Every row new: the cost grows with the rows added, 2,000 to 20,000 about
// tenfold.
BENCHMARK(BM_RematerializeFirstBuild)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_RematerializeUnchanged(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  for (auto _ : state) {
    state.PauseTiming();
    d.begin();
    state.ResumeTiming();
    // The markups are those the setup built from, so this measures the cost of loading, deriving
    // and comparing when no difference comes out.
    auto r = d.run();
    state.PauseTiming();
    if (!r) return fail(state, r.error());
    d.roll_back();
    state.ResumeTiming();
  }
}
// The library chooses its own iteration counts from measured time alone; a fixed count bounds the
// unmeasured hydrates as well.
BENCHMARK(BM_RematerializeUnchanged)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RematerializeOneMarkupMoved(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  for (auto _ : state) {
    state.PauseTiming();
    // The update has to follow begin() so that roll_back() undoes it and each pass starts from the
    // same page. The modulo keeps the page within the ten scaled ones: 3 becomes 4 and 9 becomes
    // 0.
    d.begin();
    (void)d.conn().execute(
        "UPDATE markups SET page = (page + 1) % 10 WHERE id = (SELECT id FROM markups WHERE type = 'line' LIMIT 1)");
    state.ResumeTiming();
    auto r = d.run();
    state.PauseTiming();
    if (!r) return fail(state, r.error());
    d.roll_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RematerializeOneMarkupMoved)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Every other markup gone: the cost grows with the rows taken, 2,000 to
// 20,000 about tenfold.
void BM_RematerializeHalfRemoved(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  for (auto _ : state) {
    state.PauseTiming();
    // The delete belongs to this write, so the rollback brings the markups back. Otherwise the
    // second pass would find no even rowids left and remove nothing.
    d.begin();
    (void)d.conn().execute("DELETE FROM markups WHERE rowid % 2 = 0");
    state.ResumeTiming();
    auto r = d.run();
    state.PauseTiming();
    if (!r) return fail(state, r.error());
    d.roll_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RematerializeHalfRemoved)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// --------------------------------------------------------------- pieces

void BM_PieceLoadAndMeasure(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  auto cols = db::list_engine_columns(d.conn(), d.sheet());
  for (auto _ : state) {
    auto markups = db::markups::load(d.conn(), "H");
    if (!markups) return fail(state, markups.error());
    std::size_t cells = 0;
    // Every markup gets the scale the setup gave to all pages, so the time holds no scale lookup.
    // Adding up the cell counts keeps the projections in use.
    for (const MarkupRow& m : *markups) cells += sp::project_markup_cells(m, sp::ScaleRef{48, "ft"}, qw::app::UnitSystem::Metric, *cols).size();
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_PieceLoadAndMeasure)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_PieceReconcile(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  auto markups = db::markups::load(d.conn(), "H");
  std::set<std::string> keys;
  // Collects the distinct metadata keys of all markups; merge leaves duplicates behind in the
  // temporary set. This is done before the loop and is not measured.
  for (const MarkupRow& m : *markups) keys.merge(sp::extract_meta_keys(m.data));
  for (auto _ : state) {
    // Each pass has its own write inside the measured time, unlike the benchmarks that open theirs
    // with begin() while the clock is paused.
    auto r =
        db::in_own_write(d.conn(), [&](db::WriteTx& tx) { return db::reconcile_columns(tx, d.sheet(), "H", keys); });
    if (!r) return fail(state, r.error());
    // Runs after the reconcile because it brings the engine's columns in line with what the
    // database now holds.
    if (auto r = sp::sync_engine_columns(d.conn(), d.engine(), d.sheet()); !r) return fail(state, r.error());
  }
}
BENCHMARK(BM_PieceReconcile)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_PieceCellDiffRead(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  for (auto _ : state) {
    auto cells = db::list_sheet_cells(d.conn(), d.sheet());
    if (!cells) return fail(state, cells.error());
    // Maps row to column to raw text. The views point into the strings of `cells`, so that list
    // has to outlive the map; being declared first, it is destroyed last.
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::string_view>> stored;
    // If a row and column pair came twice, the later text would replace the earlier one.
    for (const auto& c : *cells) stored[c.row_id].insert_or_assign(c.col_id, c.raw);
    benchmark::DoNotOptimize(stored.size());
  }
}
BENCHMARK(BM_PieceCellDiffRead)->Arg(10'000)->Unit(benchmark::kMillisecond);

// One changed cell per projected row through one engine-driven bracket.
void BM_PieceBulkWrite(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  auto type_col = d.conn().query_scalar<std::string>(
      "SELECT id FROM worksheet_columns WHERE worksheet_id = ?1 AND label = 'Type'", d.sheet());
  // Count dots share a row per session, so there are fewer rows than markups; the "cells" counter
  // reports the real number.
  auto rows = d.conn().query_all<std::string>(
      "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 AND source = 'engine.markup'",
      [](const sql::Statement& s) { return s.get<std::string>(0); }, d.sheet());
  if (!type_col || !rows) return state.SkipWithError("setup read");
  for (auto _ : state) {
    state.PauseTiming();
    d.begin();
    // The list is rebuilt for each pass because the bulk write takes it by move; building it is
    // not measured.
    std::vector<qw::cascade::verbs::CellWrite> writes;
    for (const auto& r : *rows) writes.push_back({qw::cascade::lang::CellKey(d.sheet(), r, *type_col), "changed", false});
    state.ResumeTiming();
    // Created after the clock resumes and closed before it pauses, so opening and closing the
    // bracket count along with the writes.
    qw::cascade::Bracket b(qw::cascade::BracketContext{d.conn(), d.engine(), nullptr},
                           qw::cascade::BracketDriver::engine_driven());
    if (auto r = qw::cascade::verbs::bulk_set_cells(b, std::move(writes)); !r) return state.SkipWithError("bulk");
    (void)b.close();
    state.PauseTiming();
    // Takes back only the database side; the engine is not hydrated again between passes.
    d.drop_write();
    state.ResumeTiming();
  }
  state.counters["cells"] = static_cast<double>(rows->size());
}
BENCHMARK(BM_PieceBulkWrite)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PieceDetailUpserts(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  auto markups = db::markups::load(d.conn(), "H");
  // The regular markups: each has a row of its own (count dots share theirs).
  std::erase_if(*markups, [](const MarkupRow& m) { return sp::markup_series_key(m.type, m.data).has_value(); });
  std::vector<std::string> ids;
  // Entry i belongs to markup i, so the ids have to be made after the count dots are erased or the
  // two lists would no longer match.
  for (const MarkupRow& m : *markups) ids.push_back(db::live_row_id(d.sheet(), db::LiveRowOwner::markup(m.id)));
  for (auto _ : state) {
    state.PauseTiming();
    d.begin();
    state.ResumeTiming();
    for (std::size_t i = 0; i < markups->size(); ++i) {
      if (auto r = db::upsert_markup_detail(d.write(), ids[i], (*markups)[i]); !r) return fail(state, r.error());
    }
    state.PauseTiming();
    d.roll_back();
    state.ResumeTiming();
  }
  state.counters["upserts"] = static_cast<double>(markups->size());
}
BENCHMARK(BM_PieceDetailUpserts)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_PieceReorder(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  for (auto _ : state) {
    state.PauseTiming();
    d.begin();
    state.ResumeTiming();
    // Works on both the stored rows and the engine, so the full roll_back() is needed to give the
    // next pass the same order to start from.
    if (auto r = sp::reorder_live_rows(d.write(), d.engine(), "H"); !r) return fail(state, r.error());
    state.PauseTiming();
    d.roll_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PieceReorder)->Arg(10'000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- delta

void BM_ApplySheetNothingToChange(benchmark::State& state) {
  LIVE_BENCH_SETUP(true)
  std::size_t rows = 0;
  for (auto _ : state) {
    // The deltas are read from the stored sheet itself, so applying them asks for what is already
    // there. This read is measured; only opening and dropping the write is not.
    auto deltas = sp::markup_delta::sheet_shape_for(d.conn(), d.sheet());
    if (!deltas) return fail(state, deltas.error());
    // Reports the row count of the first delta, or 0 when there is none.
    rows = deltas->empty() ? 0 : deltas->front().row_ids.size();
    state.PauseTiming();
    d.begin();
    state.ResumeTiming();
    if (auto r = sp::markup_delta::apply_sheet(d.engine(), d.write(), *deltas); !r) return fail(state, r.error());
    state.PauseTiming();
    // Since nothing changed, the engine still agrees with the file and a new hydrate is not
    // needed.
    d.drop_write();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ApplySheetNothingToChange)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
