// Markup command latency on a drawing of 10,000 markups whose live sheet is
// built and loaded: one moved markup and one dot added to a 200-dot session
// through the tick (sheet shown or none), a page-scale write, and a layer
// rename over every markup. The tick's trace marks split each call into its
// steps, reported as mean milliseconds per step. The moved markup also goes
// through the invoke handler, from the decoded call to the answer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "bench/support/drawing_mix.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/commands/page_scale_commands.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"
#include "quarrow/db/write_tx.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = qw::base::sql;
namespace app = qw::app;
namespace db = qw::app::db;
namespace commands = qw::app::commands;

constexpr int kSessionDots = 200;

std::string dot_data(int i) {
  return fmt::format(R"({{"type":"count","sessionId":"big","x":{},"y":{},{}}})", i % 50, i / 50, qw::bench::kMixMeta);
}

// The project file, its live sheet built, and an AppState holding it open
// with the sheet loaded into the engine.
class MarkupProject {
 public:
  explicit MarkupProject(int n)
      : dir_(fs::temp_directory_path() / fmt::format("qw_markup_cmd_bench_{}_{}", ::getpid(), n)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = (dir_ / "p.qw").string();
    auto opened = db::open_project_connection(path, db::ConnectionProfile::ProjectWriter);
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
      auto tx = db::WriteTx::begin(conn);
      if (!tx) {
        error_ = tx.error().message();
        return;
      }
      (void)conn.execute("INSERT INTO documents (id) VALUES ('doc')");
      (void)conn.execute(
          "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES ('H', 'doc', 10, 'now')");
      (void)db::set_all_page_scales(**tx, "H", 10, 48, "ft");
      if (auto r = qw::bench::insert_mixed_markups(conn, "H", n - kSessionDots, 10); !r) {
        error_ = r.error().message;
        return;
      }
      for (int i = 0; i < kSessionDots; ++i) {
        (void)conn.execute(
            "INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at) VALUES (?1, 'H', 0, "
            "'count', ?2, 'now', 'now')",
            fmt::format("dot-{}", i), dot_data(i));
      }
      (void)(*tx)->commit();
    }
    auto sheet = db::in_own_write(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H"); });
    if (!sheet) {
      error_ = sheet.error().message();
      return;
    }
    sheet_ = sheet->id;
    {
      qw::cascade::engine::Engine scratch;
      auto r = db::in_own_write(
          conn, [&](db::WriteTx& tx) { return app::spreadsheet::refresh_live_for_hash(tx, scratch, "H"); });
      if (!r) {
        error_ = r.error().message();
        return;
      }
    }
    auto line = conn.query_scalar<std::string>("SELECT id FROM markups WHERE type = 'line' ORDER BY id LIMIT 1");
    if (!line) {
      error_ = line.error().message;
      return;
    }
    line_id_ = *line;
    state_.set_db(std::move(conn));
    auto h = state_.with_spreadsheet_mut([&](app::state::Spreadsheet& ss, db::WriteTx& tx) {
      return app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), sheet_);
    });
    if (!h) error_ = h.error().message();
  }
  ~MarkupProject() {
    state_.set_db(std::nullopt);
    fs::remove_all(dir_);
  }

  const std::string& error() const { return error_; }
  app::state::AppState& state() { return state_; }
  const std::string& sheet() const { return sheet_; }
  const std::string& line_id() const { return line_id_; }

 private:
  fs::path dir_;
  app::state::AppState state_;
  std::string sheet_;
  std::string line_id_;
  std::string error_;
};

MarkupProject& project() {
  static MarkupProject p(10'000);
  return p;
}

#define MARKUP_BENCH_SETUP                    \
  MarkupProject& p = project();               \
  if (!p.error().empty()) {                   \
    state.SkipWithError(p.error().c_str());   \
    return;                                   \
  }

// Adds the time between consecutive trace marks to `sums`, under the later
// mark's name.
void add_mark_spans(const qw::app::TraceLog& log, std::map<std::string, double>& sums) {
  std::optional<qw::app::TraceLog::Clock::time_point> last;
  for (const auto& e : log.entries()) {
    const auto* m = std::get_if<qw::app::TraceLog::Mark>(&e);
    if (!m) continue;
    if (last) sums[m->name] += std::chrono::duration<double, std::milli>(m->at - *last).count();
    last = m->at;
  }
}

void report_spans(benchmark::State& state, const std::map<std::string, double>& sums) {
  for (const auto& [name, total] : sums)
    state.counters[name] = benchmark::Counter(total / static_cast<double>(state.iterations()));
}

std::optional<std::string> active_of(benchmark::State& state, const MarkupProject& p) {
  return state.range(0) != 0 ? std::optional(p.sheet()) : std::nullopt;
}

// Ticks one saved markup per iteration, `next_markup(i)` giving the i-th;
// the argument says whether the live sheet is shown.
void run_ticks(benchmark::State& state, MarkupProject& p, const std::function<app::MarkupRow(int)>& next_markup) {
  const std::optional<std::string> active = active_of(state, p);
  std::map<std::string, double> spans;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app::MarkupRow m = next_markup(i++);
    m.content_hash = "H";
    m.created_at = "now";
    m.updated_at = "now";
    auto log = std::make_shared<qw::app::TraceLog>();
    p.state().trace_log().install(log);
    state.ResumeTiming();
    auto r = commands::markup_tick(p.state(), commands::MarkupChange::save(std::move(m)), active);
    state.PauseTiming();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    add_mark_spans(*log, spans);
    state.ResumeTiming();
  }
  report_spans(state, spans);
}

// One line markup moved back and forth.
void BM_TickMoveMarkup(benchmark::State& state) {
  MARKUP_BENCH_SETUP
  run_ticks(state, p, [&](int i) {
    app::MarkupRow m;
    m.id = p.line_id();
    m.type = "line";
    m.data = fmt::format(R"({{"type":"line","p1":{{"x":0,"y":0}},"p2":{{"x":{},"y":0}},{}}})", 100 + (i % 2) * 50,
                         qw::bench::kMixMeta);
    return m;
  });
}
BENCHMARK(BM_TickMoveMarkup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// A dot added to the 200-dot session (each iteration adds one more).
void BM_TickAddSessionDot(benchmark::State& state) {
  MARKUP_BENCH_SETUP
  static int next = kSessionDots;
  run_ticks(state, p, [&](int) {
    app::MarkupRow m;
    m.id = fmt::format("dot-{}", next);
    m.type = "count";
    m.data = dot_data(next++);
    return m;
  });
}
BENCHMARK(BM_TickAddSessionDot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// Keeps the length of the last answer, so the answer is not optimised away.
class BenchAnswerSink final : public qw::app::dispatch::Responder {
 public:
  void resolve(std::string json) override { last = json.size(); }
  void reject(std::string json) override {
    last = 0;
    error = std::move(json);
  }
  std::size_t last = 0;
  std::string error;
};

// The same move through `markups_apply_change` of the invoke handler: the
// arguments as the web view sends them (already parsed JSON), the change
// decoded by key, the body run and the reply encoded.
void BM_DispatchApplyChange(benchmark::State& state) {
  MARKUP_BENCH_SETUP
  namespace dispatch = qw::app::dispatch;
  const dispatch::DispatchContext ctx{nullptr, &p.state(), nullptr, nullptr};
  auto sink = std::make_shared<BenchAnswerSink>();
  const bool shown = state.range(0) != 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string data = fmt::format(R"({{"type":"line","p1":{{"x":0,"y":0}},"p2":{{"x":{},"y":0}},{}}})",
                                         100 + (i++ % 2) * 50, qw::bench::kMixMeta);
    qw::base::json::Object markup{{"id", p.line_id()},     {"contentHash", "H"}, {"page", 0},
                                  {"type", "line"},         {"data", data},       {"createdAt", "now"},
                                  {"updatedAt", "now"}};
    qw::base::json::Object args{
        {"change", qw::base::json::Object{{"kind", "save"}, {"markup", std::move(markup)}}}};
    if (shown) args.insert_or_assign("activeSheetId", p.sheet());
    dispatch::CommandCall call{"markups_apply_change", qw::base::json::Value(std::move(args)), sink};
    state.ResumeTiming();
    const bool handled = dispatch::invoke_handler(ctx, std::move(call));
    state.PauseTiming();
    if (!handled || !sink->error.empty()) return state.SkipWithError(sink->error.c_str());
    benchmark::DoNotOptimize(sink->last);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DispatchApplyChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// Page 0's scale switched between 1:48 and 1:96: its markups re-derive.
void BM_PageScaleSet(benchmark::State& state) {
  MARKUP_BENCH_SETUP
  int k = 0;
  for (auto _ : state) {
    auto r = commands::page_scale_set(p.state(), db::PageScale{"H", 0, (k++ % 2) != 0 ? 48.0 : 96.0, "ft"});
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_PageScaleSet)->Unit(benchmark::kMillisecond)->Iterations(10);

// Every markup's layer renamed and back.
void BM_LayerRename(benchmark::State& state) {
  MARKUP_BENCH_SETUP
  int k = 0;
  for (auto _ : state) {
    const bool there = (k++ % 2) == 0;
    auto r = commands::layers_rename(p.state(), there ? "Walls" : "Walls B", there ? "Walls B" : "Walls");
    if (!r) return state.SkipWithError(r.error().message().c_str());
    if (r->rows_changed == 0) return state.SkipWithError("rename changed nothing");
  }
}
BENCHMARK(BM_LayerRename)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
