// Measurement speed: the kernel over a million mixed markups (ns per markup),
// and the document read with measures for a drawing of 10,000 markups, from
// its live sheet (the viewer's path; one frame is 16 ms) and from geometry.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "bench/support/drawing_mix.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/types/measure.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
using qw::app::UnitSystem;
using qw::app::spreadsheet::ScaleRef;

using Shape = qw::bench::MixShape;
using qw::bench::random_mix_shape;

// Built on the first call and then shared, so the metric and imperial runs measure the same
// shapes. The fixed seed repeats the sequence from one process to the next. Callers fetch it
// before their timed loop, which keeps the generation out of the figures.
const std::vector<Shape>& million_shapes() {
  static const std::vector<Shape> shapes = [] {
    std::mt19937 rng(20261214);
    std::vector<Shape> v;
    v.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) v.push_back(random_mix_shape(rng));
    return v;
  }();
  return shapes;
}

// One iteration measures the whole million, so an iteration of 250 ms shows as 250 ns in
// per_markup. Argument 0 selects metric units, any other value imperial.
void BM_MeasureMixedShapes(benchmark::State& state) {
  const auto& shapes = million_shapes();
  const ScaleRef scale{48, "ft"};
  const auto system = state.range(0) == 0 ? UnitSystem::Metric : UnitSystem::Imperial;
  std::size_t measured = 0;
  for (auto _ : state) {
    for (const auto& s : shapes) {
      auto set = qw::app::spreadsheet::measure(s.data, scale, system, s.height, 0.2);
      // Adds 1 when the kernel returned a measure and 0 when it returned none; the sum runs on
      // over all iterations.
      measured += set.has_value();
      benchmark::DoNotOptimize(set);
    }
  }
  // Shown in seconds with an SI prefix ("250n" = 250 ns per markup).
  state.counters["per_markup"] = benchmark::Counter(
      static_cast<double>(shapes.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The sum covers every iteration, hence the division by shapes times iterations: 1,800,000
  // measured in 2 iterations gives 0.9. With no iterations the share is 0 instead of a division by
  // zero.
  state.counters["measured_share"] =
      state.iterations() ? static_cast<double>(measured) / (static_cast<double>(shapes.size()) * state.iterations())
                         : 0;
}
BENCHMARK(BM_MeasureMixedShapes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A project with one drawing of `n` markups on 10 pages with scales; with
// `live`, also its live sheet as the projection leaves it (one row, one
// markup_detail copy and Quantity and Unit cells per markup; count dots
// grouped into sessions of 20 under one series row each).
class Drawing {
 public:
  // Builds the whole project up front. A failure to open the connection, write the schema or begin
  // the transaction leaves its message in error_ and returns early, so callers look at error()
  // before they use conn().
  Drawing(int n, bool live)
      : dir_(fs::temp_directory_path() /
             fmt::format("qw_measure_bench_{}_{}_{}", ::getpid(), n, live ? "live" : "geometry")) {
    // Clears what an earlier fixture of the same name may have left, so the schema is written into
    // a new database file.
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
    if (!qw::test_support::write_schema(conn_)) {
      error_ = "schema";
      return;
    }
    // All inserts below share this one transaction, committed at the end of the constructor, so
    // the fill doesn't pay for a commit per row.
    auto tx = qw::app::db::WriteTx::begin(conn_);
    if (!tx) {
      error_ = tx.error().message();
      return;
    }
    (void)conn_.execute("INSERT INTO documents (id) VALUES ('doc')");
    (void)conn_.execute(
        "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES ('H', 'doc', 10, 'now')");
    (void)qw::app::db::set_all_page_scales(**tx, "H", 10, 48, "ft");
    if (live) {
      (void)conn_.execute(
          "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) VALUES ('L', 'Live', 'live', "
          "'H', 't', 't')");
      // The ids double as labels (?1 is bound to both). c_q and c_u are also the ids that
      // BM_LiveSheetReadsOnly queries, so a rename has to be made there too. c_note gets no cells.
      const char* columns[][2] = {
          {"c_type", R"({"kind":"engine","var":"Type"})"},      {"c_page", R"({"kind":"engine","var":"Page"})"},
          {"c_q", R"({"kind":"engine","var":"Quantity"})"},     {"c_u", R"({"kind":"engine","var":"Unit"})"},
          {"c_room", R"({"kind":"engine_tag","name":"Room"})"}, {"c_note", R"({"kind":"user"})"}};
      int pos = 0;
      for (const auto& c : columns)
        (void)conn_.execute(
            "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position) VALUES (?1, 'L', ?1, ?2, ?3)",
            c[0], c[1], pos++);
    }
    // One shape is drawn per markup whether or not there is a live sheet, so both variants hold
    // the same markups and their load times can be compared.
    std::mt19937 rng(7);
    std::vector<qw::app::MarkupRow> session;
    // Next free position on the sheet, shared by series rows and single-markup rows so that no two
    // get the same one.
    int row_pos = 0;
    // Writes the gathered dots as one series row, its detail and a Quantity cell holding their
    // number, then empties the session. With nothing gathered it does nothing, so no empty series
    // appears when the last session was exactly full.
    auto flush_session = [&] {
      if (session.empty()) return;
      // These pointers go into session, so the sidecar JSON has to be written before session is
      // cleared.
      std::vector<const qw::app::MarkupRow*> refs;
      for (const auto& d : session) refs.push_back(&d);
      const std::string row = fmt::format("series-{}", row_pos);
      (void)conn_.execute(
          "INSERT INTO worksheet_rows (id, worksheet_id, session_id, link_mode, source, position) VALUES (?1, 'L', "
          "?2, 'linked', 'engine.markup', ?3)",
          row, fmt::format("s{}", row_pos), row_pos);
      (void)conn_.execute(
          "INSERT INTO markup_detail (row_id, page, markup_type, data, created_at, updated_at) VALUES (?1, 0, "
          "'count', ?2, 't', 't')",
          row, qw::app::db::markups::count_sidecar_to_json(refs));
      (void)conn_.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('L', ?1, 'c_q', ?2)",
                          row, std::to_string(session.size()));
      // Advanced only after the row id, the session id and the position have all used the same
      // number.
      ++row_pos;
      session.clear();
    };
    for (int i = 0; i < n; ++i) {
      const Shape s = random_mix_shape(rng);
      qw::app::MarkupRow m;
      m.id = qw::bench::mix_markup_id(i);
      m.content_hash.push_back('H');  // g++ 12 misreports assigning a literal here under -Wrestrict
      // Pages count from 0 here, while the Page cell below shows them from 1: markup 23 is on page
      // 3 and its cell reads 4.
      m.page = i % 10;
      m.type = s.type;
      m.data = s.data;
      m.markup_height = s.height;
      // Markup 3725 gets 09:02:05.003725. Minutes wrap after an hour's worth of markups, but the
      // fraction is the index itself, which keeps the stamps distinct below a million.
      m.created_at = fmt::format("2026-12-14T09:{:02}:{:02}.{:06}Z", (i / 60) % 60, i % 60, i);
      m.updated_at = m.created_at;
      (void)conn_.execute(
          "INSERT INTO markups (id, content_hash, page, type, data, markup_height, created_at, updated_at) VALUES (?1, "
          "?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          m.id, m.content_hash, m.page, m.type, m.data, m.markup_height, m.created_at, m.updated_at);
      if (!live) continue;
      // Quantity and unit are set after the markups insert, so they reach only the session's copy
      // and, through it, the sidecar JSON. The series row takes its position when it is flushed,
      // after the single rows written in the meantime.
      if (m.type == "count") {
        m.quantity = 1;
        m.unit = "ea";
        session.push_back(m);
        if (session.size() == 20) flush_session();
        continue;
      }
      const std::string row = fmt::format("row-{}", i);
      (void)conn_.execute(
          "INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position) VALUES (?1, 'L', ?2, "
          "'linked', 'engine.markup', ?3)",
          row, m.id, row_pos++);
      (void)conn_.execute(
          "INSERT INTO markup_detail (row_id, page, markup_type, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?5)",
          row, m.page, m.type, m.data, m.created_at);
      // Uses the same 48 ft scale that was stored for the pages above, so the cells agree with the
      // drawing's own scale.
      auto set =
          qw::app::spreadsheet::measure(m.data, ScaleRef{48, "ft"}, UnitSystem::Metric, m.markup_height, std::nullopt);
      const std::pair<const char*, std::string> cells[] = {
          {"c_type", m.type},
          {"c_page", std::to_string(m.page + 1)},
          {"c_room", "101"},
          {"c_q", set ? fmt::format("{}", set->front().value) : std::string()},
          {"c_u", set ? set->front().unit : std::string()}};
      for (const auto& [col, raw] : cells) {
        // A markup without a measure gets no Quantity or Unit cell at all, rather than an empty
        // one.
        if (raw.empty()) continue;
        (void)conn_.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('L', ?1, ?2, ?3)",
                            row, col, raw);
      }
    }
    // Writes the last, partly filled session: of 47 dots, 40 went out in two full sessions and 7
    // remain. It has to run before the commit.
    flush_session();
    (void)(*tx)->commit();
  }
  // Members are destroyed only after this body, so the connection is replaced by an empty one
  // first; that closes the database before its directory is deleted.
  ~Drawing() {
    conn_ = sql::Connection();
    fs::remove_all(dir_);
  }
  const std::string& error() const { return error_; }
  sql::Connection& conn() { return conn_; }

 private:
  fs::path dir_;
  sql::Connection conn_;
  std::string error_;
};

// The fixture is built before the timed loop, so only the load is measured. The second argument
// chooses whether the drawing has a live sheet.
void BM_LoadMarkupsWithMeasures(benchmark::State& state) {
  Drawing drawing(static_cast<int>(state.range(0)), state.range(1) == 1);
  if (!drawing.error().empty()) {
    state.SkipWithError(drawing.error().c_str());
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = qw::app::db::markups::load_markups_with_measures(drawing.conn(), "H");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Overwritten on each pass, so the counter shows the size of one load, not a sum.
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["markups"] = static_cast<double>(rows);
}
// Arguments: markups, path (1 = live sheet, 0 = geometry).
BENCHMARK(BM_LoadMarkupsWithMeasures)->Args({10'000, 1})->Args({10'000, 0})->Unit(benchmark::kMillisecond);

// The floor under the live path: its reads alone (the version's markups, the
// Quantity and Unit cells, the sheet's markup rows with their detail), each
// row stepped and its texts fetched, but nothing decoded or kept. What the load
// above takes beyond this is its own work.
void BM_LiveSheetReadsOnly(benchmark::State& state) {
  Drawing drawing(static_cast<int>(state.range(0)), true);
  if (!drawing.error().empty()) {
    state.SkipWithError(drawing.error().c_str());
    return;
  }
  // A query and its texts, listed in the order of ?1, ?2.
  struct Read {
    const char* sql;
    std::vector<std::string> args;
  };
  const Read reads[] = {
      {"SELECT id, markup_height, markup_wall_thickness FROM markups WHERE content_hash = ?1", {"H"}},
      {"SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2 AND raw != ''", {"L", "c_q"}},
      {"SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2 AND raw != ''", {"L", "c_u"}},
      {"SELECT r.id, r.markup_id, r.session_id, d.page, d.markup_type, d.data, d.created_at, d.updated_at FROM "
       "worksheet_rows r JOIN markup_detail d ON d.row_id = r.id WHERE r.worksheet_id = ?1 AND r.source = "
       "'engine.markup'",
       {"L"}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& read : reads) {
      auto st = drawing.conn().prepare_cached(read.sql);
      if (!st) {
        state.SkipWithError(st.error().message.c_str());
        return;
      }
      // SQLite numbers its parameters from 1, so args[0] goes to ?1.
      for (std::size_t i = 0; i < read.args.size(); ++i) (void)st->bind(static_cast<int>(i) + 1, read.args[i]);
      // Each text is fetched for its size; other values count a flat 8 bytes and nulls 0. A cell
      // row of "row-12" and "3.5" adds 9.
      while (st->step().value_or(false))
        for (int c = 0; c < st->column_count(); ++c)
          bytes += st->column_type(c) == sql::Type::Text ? st->text_at(c).size() : st->is_null(c) ? 0 : 8;
    }
  }
  // The total is not reported; using it here keeps the compiler from dropping the fetches.
  benchmark::DoNotOptimize(bytes);
}
// The same 10,000 markups as the load above, so the two times can be subtracted.
BENCHMARK(BM_LiveSheetReadsOnly)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
