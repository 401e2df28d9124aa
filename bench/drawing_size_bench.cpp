// How markup commands and agent change sets grow with the drawing and the
// change set: a stroke should cost what it changed, not what the drawing
// holds.
// - One line markup saved (through the tick, its answer encoded; with the
//   sheet shown and with none), twenty
//   saves in one batch, an extrusion height set, and the drawing's markups
//   loaded, on a drawing of 1 / 2,001 / 20,001 / 100,000 markups whose live
//   sheet is built, loaded and shown; the answer's size is a counter, and the
//   answer's encoding alone is timed too.
// - One agent change set of N worksheets.create, of N markups.create (on an
//   empty drawing, then on one holding N already), of N setCell.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "bench/support/drawing_mix.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace json = qw::base::json;
namespace app = qw::app;
namespace db = qw::app::db;
namespace mcp = qw::app::mcp;
namespace commands = qw::app::commands;

// The id shared by the row that Drawing inserts last, by moved_line and by the extrusion
// benchmark, so that they all work on a markup the drawing already holds.
constexpr const char* kMovedLine = "moved-line";

// The parity of i picks the length: an even i ends the line at x = 100, an odd one at x = 150, so
// two consecutive values of i give different data. kMixMeta is spliced in as the object's last
// members and so must be member text without braces of its own.
std::string line_data(int i) {
  return fmt::format(R"({{"type":"line","p1":{{"x":0,"y":0}},"p2":{{"x":{},"y":0}},{}}})", 100 + (i % 2) * 50,
                     qw::bench::kMixMeta);
}

// The process id keeps two runs at the same time apart; the tag keeps the directories within one
// run apart.
fs::path bench_dir(const std::string& tag) {
  return fs::temp_directory_path() / fmt::format("qw_drawing_size_bench_{}_{}", ::getpid(), tag);
}

// A project file of `n` markups (n − 1 of the mix and one line), its live
// sheet built, held open by an AppState with the sheet loaded.
class Drawing {
 public:
  // Setup failures are kept in error_ and end the constructor early, leaving a state without a
  // loaded sheet. Callers must therefore look at error() before using state() or sheet().
  explicit Drawing(int n) : dir_(bench_dir(std::to_string(n))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = db::open_project_connection((dir_ / "p.qw").string(), db::ConnectionProfile::ProjectWriter);
    if (!opened) {
      error_ = opened.error().message();
      return;
    }
    sql::Connection conn = std::move(*opened);
    if (!qw::test_support::write_schema_and_preset(conn)) {
      error_ = "schema";
      return;
    }
    {
      // The transaction lives in its own block so that it is committed and gone before
      // in_own_write below opens another on the same connection.
      auto tx = db::WriteTx::begin(conn);
      if (!tx) {
        error_ = tx.error().message();
        return;
      }
      (void)conn.execute("INSERT INTO documents (id) VALUES ('doc')");
      (void)conn.execute(
          "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES ('H', 'doc', 10, 'now')");
      (void)db::set_all_page_scales(**tx, "H", 10, 48, "ft");
      // For n = 2001 this inserts 2,000 mixed markups and the line below makes up the count; for n
      // = 1 it inserts none and the line stands alone.
      if (auto r = qw::bench::insert_mixed_markups(conn, "H", n - 1, 10); !r) {
        error_ = r.error().message;
        return;
      }
      (void)conn.execute(
          "INSERT INTO markups (id, content_hash, page, type, data, markup_height, created_at, updated_at) "
          "VALUES (?1, 'H', 0, 'line', ?2, 2.7, 'now', 'now')",
          kMovedLine, line_data(0));
      (void)(*tx)->commit();
    }
    auto sheet = db::in_own_write(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H"); });
    if (!sheet) {
      error_ = sheet.error().message();
      return;
    }
    sheet_ = sheet->id;
    {
      // The sheet is refreshed with a throwaway engine. The state's own engine gets its content
      // from the database through hydrate_sheet below.
      qw::cascade::engine::Engine scratch;
      auto r = db::in_own_write(
          conn, [&](db::WriteTx& tx) { return app::spreadsheet::refresh_live_for_hash(tx, scratch, "H"); });
      if (!r) {
        error_ = r.error().message();
        return;
      }
    }
    // The state owns the connection from here on, so conn must not be used again. This has to come
    // before with_spreadsheet_mut, whose transaction runs on the state's database.
    state_.set_db(std::move(conn));
    auto h = state_.with_spreadsheet_mut([&](app::state::Spreadsheet& ss, db::WriteTx& tx) {
      return app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), sheet_);
    });
    if (!h) error_ = h.error().message();
  }
  ~Drawing() {
    // The members outlive the destructor's body, so the state has to give up its connection here,
    // before the directory under the open database is deleted.
    state_.set_db(std::nullopt);
    fs::remove_all(dir_);
  }

  // Empty when the whole setup succeeded.
  const std::string& error() const { return error_; }
  app::state::AppState& state() { return state_; }
  const std::string& sheet() const { return sheet_; }

 private:
  fs::path dir_;
  app::state::AppState state_;
  std::string sheet_;
  std::string error_;
};

// Builds the drawing of size n on first use and keeps it until the process ends, so the costly
// setup is paid once per size. Benchmarks of the same size share it, and what one writes is there
// for the next. A drawing whose setup failed is kept too, and each benchmark asking for it is
// skipped with the same message.
Drawing& drawing(int n) {
  static std::map<int, std::unique_ptr<Drawing>> drawings;
  auto& d = drawings[n];
  if (!d) d = std::make_unique<Drawing>(n);
  return *d;
}

// A macro because its return has to leave the benchmark itself. It needs a parameter named state,
// declares d for the rest of the body, and stands before the timing loop so that building the
// drawing is not timed.
#define DRAWING_SETUP                                     \
  Drawing& d = drawing(static_cast<int>(state.range(0))); \
  if (!d.error().empty()) {                               \
    state.SkipWithError(d.error().c_str());               \
    return;                                               \
  }

// Only the line's length depends on i. Fields not set here, such as the page, keep the defaults of
// MarkupRow.
app::MarkupRow moved_line(int i) {
  app::MarkupRow m;
  m.id = kMovedLine;
  m.content_hash = "H";
  m.type = "line";
  m.data = line_data(i);
  m.created_at = "now";
  m.updated_at = "now";
  return m;
}

// One saved stroke and its answer's encoding, the sheet shown.
void BM_SaveOnDrawing(benchmark::State& state) {
  DRAWING_SETUP
  int i = 0;
  // Overwritten in each iteration, so the counter reports the size of the last answer.
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Counting starts at 1, so the first save asks for length 150 where the fixture stored 100,
    // and each later save differs from the one before it.
    auto r = commands::markup_tick(d.state(), commands::MarkupChange::save(moved_line(++i)), d.sheet());
    // Once an error is reported the loop must not go on, so the first failure ends the benchmark.
    if (!r) return state.SkipWithError(r.error().message().c_str());
    bytes = commands::markup_tick_response_json(*r).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
// The fixed count is even: the tenth save has i = 10 and leaves the line at length 100, as the
// fixture made it, so the next benchmark that starts at i = 1 again begins with a real change.
BENCHMARK(BM_SaveOnDrawing)
    ->ArgName("markups")
    ->Arg(1)
    ->Arg(2001)
    ->Arg(20001)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The answer of one such stroke encoded, the share of the stroke's cost that
// carrying every row of the shown sheet takes.
void BM_EncodeShownAnswer(benchmark::State& state) {
  // The tick runs once, ahead of the loop, so the iterations time nothing but encoding the same
  // answer again.
  DRAWING_SETUP
  auto r = commands::markup_tick(d.state(), commands::MarkupChange::save(moved_line(0)), d.sheet());
  if (!r) return state.SkipWithError(r.error().message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(commands::markup_tick_response_json(*r).size());
}
BENCHMARK(BM_EncodeShownAnswer)
    ->ArgName("markups")
    ->Arg(20001)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The same stroke with no sheet shown: the save alone, without the answer's
// rows.
void BM_SaveOnDrawingNoneShown(benchmark::State& state) {
  DRAWING_SETUP
  int i = 0;
  for (auto _ : state) {
    auto r = commands::markup_tick(d.state(), commands::MarkupChange::save(moved_line(++i)), std::nullopt);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(commands::markup_tick_response_json(*r).size());
  }
}
BENCHMARK(BM_SaveOnDrawingNoneShown)
    ->ArgName("markups")
    ->Arg(1)
    ->Arg(20001)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Twenty saves of the same stroke in one batch.
void BM_TwentySavesOnDrawing(benchmark::State& state) {
  DRAWING_SETUP
  int i = 0;
  for (auto _ : state) {
    std::vector<commands::MarkupChange> changes;
    // i runs on across batches: the first holds 1 to 20, the second 21 to 40. Neighbouring saves
    // thus alternate between lengths 150 and 100. Building the vector is part of the timing.
    for (int k = 0; k < 20; ++k) changes.push_back(commands::MarkupChange::save(moved_line(++i)));
    auto r = commands::markups_apply_changes(d.state(), changes, d.sheet());
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(commands::markup_tick_response_json(*r).size());
  }
}
BENCHMARK(BM_TwentySavesOnDrawing)
    ->ArgName("markups")
    ->Arg(1)
    ->Arg(2001)
    ->Arg(20001)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The stroke's extrusion height switched between two values.
void BM_ExtrusionSetOnDrawing(benchmark::State& state) {
  DRAWING_SETUP
  int i = 0;
  for (auto _ : state) {
    // Odd calls set 3.0 and even ones 2.7, so no call repeats the height of the call before it.
    auto r = commands::markup_extrusion_set(d.state(), kMovedLine, (++i % 2) != 0 ? 3.0 : 2.7, std::nullopt, d.sheet());
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(commands::markup_tick_response_json(*r).size());
  }
}
BENCHMARK(BM_ExtrusionSetOnDrawing)
    ->ArgName("markups")
    ->Arg(1)
    ->Arg(2001)
    ->Arg(20001)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Times reading the drawing's markups by content hash; the rows are counted but not encoded,
// unlike the answers above.
void BM_LoadDrawing(benchmark::State& state) {
  DRAWING_SETUP
  for (auto _ : state) {
    auto r = commands::markups_load(d.state(), "H");
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_LoadDrawing)->ArgName("markups")->Arg(20001)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

// ------------------------------------------------------------ change sets

sql::Connection changeset_file(const std::string& tag) {
  // The change-set files share one directory, and the tag names the file in it.
  const fs::path dir = bench_dir("cs");
  fs::create_directories(dir);
  const fs::path file = dir / (tag + ".qw");
  // SQLite keeps a write-ahead log and its index beside the database, and leftovers of an earlier
  // file must not meet the new one. Removing a file that does not exist is no error. The earlier
  // connection has to be closed by now, which holds because callers keep it local to one
  // iteration.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  auto c = db::open_project_connection(file.string(), db::ConnectionProfile::ProjectWriter);
  if (!c) throw std::runtime_error(c.error().message());
  if (!qw::test_support::write_schema_and_preset(*c)) throw std::runtime_error("schema");
  return std::move(*c);
}

// The text must be a JSON array. Each element is parsed together with its index, and the first
// failure throws, so a malformed command stops the run instead of shortening the change set.
std::vector<mcp::ChangesetCommand> parse_commands(const std::string& text) {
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

// Joins `n` commands, the i-th written by `one(i)`, into a change set.
template <typename F>
std::string command_list(int n, F one) {
  // The comma goes before each command but the first: two commands give [a,b], and n = 0 gives an
  // empty array.
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += one(i);
  }
  return text + "]";
}

bool apply_or_skip(benchmark::State& state, sql::Connection& conn, const std::string& text) {
  // The text is parsed within this call, so where the timer is running the figure covers parsing
  // as well as applying. On false the skip is already recorded and the caller only has to return.
  auto out = mcp::apply_changeset(conn, parse_commands(text), "bench", std::nullopt);
  if (!out) state.SkipWithError(out.error().display().c_str());
  return out.has_value();
}

void BM_ChangesetCreateSheets(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = command_list(n, [](int i) {
    return fmt::format(R"({{"kind":"worksheets.create","sheetId":"s{}","name":"Sheet {}"}})", i, i);
  });
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh file for each iteration, since the ids s0, s1 and so on repeat and must not meet
    // sheets made before.
    auto conn = changeset_file("sheets");
    state.ResumeTiming();
    if (!apply_or_skip(state, conn, text)) return;
  }
  state.counters["steps"] = n;
}
BENCHMARK(BM_ChangesetCreateSheets)
    ->ArgName("n")
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The second argument 1: the drawing holds n markups already, made by a
// first change set like the timed one.
void BM_ChangesetCreateMarkups(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool loaded = state.range(1) != 0;
  // The ids start at first: with n = 5000 the preload makes m0 to m4999 and the timed set m5000 to
  // m9999, so they do not clash. The data member is a string that itself holds JSON, hence the
  // escaped quotes inside it. The page is taken modulo 10 to stay within the version's ten pages.
  auto batch = [&](int first) {
    return command_list(n, [&](int i) {
      return fmt::format(
          R"({{"kind":"markups.create","markupId":"m{}","contentHash":"H","markupType":"line","page":{},)"
          R"("data":"{{\"type\":\"line\",\"p1\":{{\"x\":0,\"y\":0}},\"p2\":{{\"x\":{},\"y\":0}}}}"}})",
          first + i, (first + i) % 10, 10 + i);
    });
  };
  const std::string first = batch(0);
  const std::string timed = batch(loaded ? n : 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = changeset_file("markups");
    {
      // The document and version that the commands refer to by hash H are committed here, and the
      // block closes the transaction before the change set writes on the same connection.
      auto tx = db::WriteTx::begin(conn);
      if (!tx) return state.SkipWithError(tx.error().message().c_str());
      auto doc = conn.execute("INSERT INTO documents (id) VALUES ('doc')");
      auto version = conn.execute(
          "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES ('H', 'doc', 10, 'now')");
      if (!doc || !version) return state.SkipWithError("drawing");
      if (auto r = (*tx)->commit(); !r) return state.SkipWithError(r.error().message().c_str());
    }
    // Still paused, so the preload stays out of the figure.
    if (loaded && !apply_or_skip(state, conn, first)) return;
    state.ResumeTiming();
    if (!apply_or_skip(state, conn, timed)) return;
  }
  state.counters["steps"] = n;
}
BENCHMARK(BM_ChangesetCreateMarkups)
    ->ArgNames({"n", "loaded"})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({20000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// N setCell over a 1,000-row sheet of four columns, each cell once.
void BM_ChangesetSetCells(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // One file serves all iterations, so later rounds overwrite cells that earlier ones filled.
  auto conn = changeset_file("cells");
  {
    std::string setup = R"([{"kind":"worksheets.create","sheetId":"w","name":"Items"},)";
    for (int c = 0; c < 4; ++c)
      setup += fmt::format(R"({{"kind":"worksheets.addColumn","sheetId":"w","position":{},"colId":"c{}",)"
                           R"("label":"C{}"}},)",
                           c + 1, c, c);
    setup += R"({"kind":"worksheets.insertRows","sheetId":"w","position":1,"rowHandles":[)";
    for (int r = 0; r < 1000; ++r) setup += fmt::format(R"({}"h{}")", r > 0 ? "," : "", r);
    setup += "]}]";
    if (!apply_or_skip(state, conn, setup)) return;
  }
  // The insert named its rows by handle only, while setCell takes row ids, so the ids are read
  // back in position order.
  auto rows = conn.query_all<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = 'w' ORDER BY position",
                                          [](const sql::Statement& s) { return s.get<std::string>(0); });
  // The commands below index the first 1,000 entries without a further check.
  if (!rows || rows->size() < 1000) return state.SkipWithError("rows");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Four consecutive commands fill one row: i = 5 goes to row 1, column c1, and i = 4001 wraps
    // to row 0, column c1. So 4,000 commands touch each cell once, and 30,000 go round the same
    // cells seven and a half times. Adding round gives the same command a new value in each
    // iteration.
    const std::string text = command_list(n, [&](int i) {
      return fmt::format(R"({{"kind":"worksheets.setCell","sheetId":"w","rowId":"{}","colId":"c{}","raw":"{}"}})",
                         (*rows)[static_cast<std::size_t>(i / 4 % 1000)], i % 4, i + round);
    });
    state.ResumeTiming();
    if (!apply_or_skip(state, conn, text)) return;
  }
  state.counters["steps"] = n;
}
BENCHMARK(BM_ChangesetSetCells)->ArgName("n")->Arg(4000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
