// The desktop's viewport solve of the five totals of the sample project, the
// way the user interface asks for them: `solve_viewport_stream` through the
// dispatch, timed from the call until its terminal event has been emitted.
// In one binary, on one file of N work rows:
// - the cold serial solve of every cell of the file (a fresh read-only
//   connection and context, one thread), the figure the viewport is held to;
// - the viewport after a write: each iteration first edits a number of the
//   work sheet through the dispatch and lets the edit's own solve settle
//   (untimed), then asks for the totals; the totals must change with each
//   edit, so a stale answer fails the benchmark;
// - the same request again with nothing changed in between.
// Every answer is held to a cold serial solve of the totals on a connection
// of its own; the totals of the last answer are printed.
// The A1 cases ask the same with the totals written over A1 ranges
// (`=SUM(Work!C1:C100000)`), typed into the totals sheet through the dispatch.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "bench/support/bench_handle.hpp"
#include "bench/support/peak_rss.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/entry.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tools/qw_demo/sample_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = qw::app;
namespace dispatch = qw::app::dispatch;
namespace json = qw::base::json;
namespace sql = qw::base::sql;
namespace solver = qw::cascade::solver;

// Keeps the viewport's values and wakes the waiter at a terminal.
class ViewportEvents final : public app::EventSink {
 public:
  std::expected<void, app::EmitError> emit(std::string_view name, std::string_view payload) override {
    if (name != "solve-stream-event") return {};
    auto v = json::parse(payload);
    if (!v) return {};
    const json::Value* kind = v->find("kind");
    if (kind == nullptr || !kind->is_string()) return {};
    std::lock_guard lock(mu_);
    if (kind->as_string() == "viewportBatch") {
      // A batch travels under "event"; the terminal's fields sit beside "kind".
      const json::Value* event = v->find("event");
      if (event == nullptr) return {};
      const json::Value* changes = event->find("changes");
      const json::Value* indices = event->find("cellIndices");
      if (changes == nullptr || indices == nullptr) return {};
      for (std::size_t i = 0; i < changes->as_array().size() && i < indices->as_array().size(); ++i) {
        const json::Value* value = changes->as_array()[i].find("value");
        const auto at = static_cast<std::size_t>(indices->as_array()[i].as_f64());
        values_[at] = value != nullptr ? json::to_string(*value) : "null";
      }
    } else if (kind->as_string() == "terminal") {
      const json::Value* id = v->find("callId");
      const json::Value* terminal = v->find("terminal");
      if (id != nullptr && id->is_number()) {
        terminals_[static_cast<std::uint32_t>(id->as_f64())] = terminal ? json::to_string(*terminal) : "?";
      }
      cv_.notify_all();
    }
    return {};
  }
  // Waits for the terminal of `call_id`; returns its status text.
  std::string wait_terminal(std::uint32_t call_id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return terminals_.contains(call_id); });
    return terminals_[call_id];
  }
  void clear_values() {
    std::lock_guard lock(mu_);
    values_.clear();
  }
  std::map<std::size_t, std::string> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::size_t, std::string> values_;
  std::map<std::uint32_t, std::string> terminals_;
};

using BenchHandle = qw::bench::BenchHandle<ViewportEvents>;

using qw::bench::WaitedAnswer;

// The sample project of N rows behind an application state, both sheets
// hydrated as the desktop holds them once the project is open.
struct ViewportProject {
  fs::path dir;
  std::string path;
  qw::demo::SampleProject ids;
  std::vector<std::string> totals_rows;
  std::string totals_col;
  std::string edited_row;
  app::state::AppState state;
  BenchHandle handle;  // after the state: its pools are joined first

  explicit ViewportProject(std::uint32_t n, bool a1_totals = false) {
    dir = fs::temp_directory_path() / fmt::format("qw_viewport_bench_{}{}_{}", n, a1_totals ? "_a1" : "", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "p.qw").string();
    auto made = qw::demo::create_sample_project(path, n);
    if (!made) throw std::runtime_error(made.error().message());
    ids = *made;
    auto conn = app::db::open_project_connection(path, app::db::ConnectionProfile::ProjectWriter);
    if (!conn) throw std::runtime_error(conn.error().message());
    const auto text = [](const sql::Statement& s) { return s.get<std::string>(0); };
    auto rows = conn->query_all<std::string>(
        "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position", text, ids.totals_sheet_id);
    auto col = conn->query_scalar<std::string>("SELECT id FROM worksheet_columns WHERE worksheet_id = ?1",
                                               ids.totals_sheet_id);
    auto edited = conn->query_scalar<std::string>(
        "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 AND position = 499", ids.work_sheet_id);
    if (!rows || !col || !edited) throw std::runtime_error("cannot read the sample's ids");
    totals_rows = std::move(*rows);
    totals_col = std::move(*col);
    edited_row = std::move(*edited);
    state.set_db(std::move(*conn));
    state.set_project_path(path);
    auto h = state.with_spreadsheet_mut([&](app::state::Spreadsheet& ss, app::db::WriteTx& tx) -> app::QwResult<void> {
      QW_TRY(app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), ids.work_sheet_id));
      return app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), ids.totals_sheet_id);
    });
    if (!h) throw std::runtime_error(h.error().message());
    if (a1_totals) {
      const std::string rows_text = std::to_string(n);
      const std::string a1[] = {"=SUM(Work!C1:C" + rows_text + ")", "=SUM(Work!D1:D" + rows_text + ")",
                                "=AVERAGE(Work!E1:E" + rows_text + ")", "=COUNTIF(Work!A1:A" + rows_text + ", \">50\")",
                                "=SUMIFS(Work!B1:B" + rows_text + ", Work!A1:A" + rows_text + ", \">50\", Work!E1:E" +
                                    rows_text + ", \">0\")"};
      for (std::size_t t = 0; t < totals_rows.size() && t < std::size(a1); ++t) {
        if (auto e = apply_edit(ids.totals_sheet_id, totals_rows[t], a1[t]); !e.empty()) throw std::runtime_error(e);
      }
    }
  }
  ~ViewportProject() {
    handle.runtime().workers().wait_idle();
    handle.runtime().blocking().wait_idle();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  dispatch::DispatchContext context() { return {&handle, &state, nullptr, nullptr}; }

  // The five totals through the dispatch; the values by request index.
  std::map<std::size_t, std::string> solve_totals(benchmark::State& st) {
    json::Array cells;
    for (const std::string& row : totals_rows) {
      cells.push_back(json::Object{{"sheetId", ids.totals_sheet_id}, {"rowId", row}, {"colId", totals_col}});
    }
    json::Value args = json::Object{
        {"req", json::Object{{"cells", std::move(cells)}, {"worldEpoch", json::Number::from_u64(state.world_epoch())}}}};
    handle.sink().clear_values();
    auto answer = std::make_shared<WaitedAnswer>();
    (void)dispatch::invoke_handler(context(), dispatch::CommandCall{"solve_viewport_stream", std::move(args), answer});
    auto [ok, text] = answer->wait();
    if (!ok) {
      st.SkipWithError(text.c_str());
      return {};
    }
    auto accepted = json::parse(text);
    const json::Value* id = accepted ? accepted->find("callId") : nullptr;
    if (id == nullptr) {
      st.SkipWithError("no call id");
      return {};
    }
    const std::string terminal = handle.sink().wait_terminal(static_cast<std::uint32_t>(id->as_f64()));
    if (terminal.find("\"ok\"") == std::string::npos) st.SkipWithError(("terminal: " + terminal).c_str());
    return handle.sink().values();
  }

  // The five totals from a cold serial solve of the totals sheet on a
  // connection of its own, keyed as the viewport request orders them: what
  // the viewport must answer.
  std::map<std::size_t, std::string> cold_totals(benchmark::State& st) const {
    std::map<std::size_t, std::string> out;
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    if (!conn) {
      st.SkipWithError(conn.error().message.c_str());
      return out;
    }
    solver::SolveContext ctx(1, *conn);
    ctx.max_threads = 1;
    const solver::SolveRequest request{{{solver::CellTarget::Sheet{ids.totals_sheet_id}}}};
    (void)solver::solve_cells_sync_stream(ctx, request, [&](qw::cascade::lang::ExportedChange c) {
      for (std::size_t i = 0; i < totals_rows.size(); ++i) {
        if (c.key.row_id != totals_rows[i] || c.key.col != totals_col) continue;
        std::string text;
        qw::cascade::lang::write_json(text, c.value);
        auto v = json::parse(text);
        out[i] = v ? json::to_string(*v) : text;
      }
    });
    if (out.size() != totals_rows.size()) st.SkipWithError("the cold solve did not give every total");
    return out;
  }

  // Writes `raw` into the first column of a row through the dispatch and lets
  // its solve settle; the refusal's text, or nothing.
  std::string apply_edit(const std::string& sheet_id, const std::string& row_id, const std::string& raw) {
    json::Value args = json::Object{{"sheetId", sheet_id}, {"rowId", row_id}, {"col", 0}, {"raw", raw}};
    auto answer = std::make_shared<WaitedAnswer>();
    (void)dispatch::invoke_handler(context(), dispatch::CommandCall{"formula_apply_edit", std::move(args), answer});
    auto [ok, text] = answer->wait();
    handle.runtime().workers().wait_idle();
    handle.runtime().blocking().wait_idle();
    return ok ? std::string() : text;
  }

  // Writes a number of column A through the dispatch and lets its solve settle.
  void edit(benchmark::State& st, const std::string& raw) {
    if (auto e = apply_edit(ids.work_sheet_id, edited_row, raw); !e.empty()) st.SkipWithError(e.c_str());
  }
};

ViewportProject& project(std::uint32_t n, bool a1_totals = false) {
  static std::map<std::pair<std::uint32_t, bool>, std::unique_ptr<ViewportProject>> made;
  auto& slot = made[{n, a1_totals}];
  if (!slot) slot = std::make_unique<ViewportProject>(n, a1_totals);
  return *slot;
}

std::string totals_text(const std::map<std::size_t, std::string>& values) {
  std::string out;
  for (const auto& [i, v] : values) out += fmt::format(" {}", v);
  return out;
}

// The whole file solved cold on one thread, as the solver benchmark's cold
// serial solve does.
void BM_ViewportFileColdSerialSolve(benchmark::State& st) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  ViewportProject& p = project(n);
  const solver::SolveRequest request{
      {{solver::CellTarget::Sheet{p.ids.totals_sheet_id}}, {solver::CellTarget::Sheet{p.ids.work_sheet_id}}}};
  std::vector<qw::cascade::lang::ExportedChange> values;
  values.reserve(5u + 5u * n);
  for (auto _ : st) {
    values.clear();
    auto conn = sql::Connection::open(p.path, sql::OpenMode::ReadOnly);
    if (!conn) {
      st.SkipWithError(conn.error().message.c_str());
      return;
    }
    (void)conn->execute_batch("PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824;");
    solver::SolveContext ctx(1, *conn);
    ctx.max_threads = 1;
    (void)solver::solve_cells_sync_stream(ctx, request,
                                          [&](qw::cascade::lang::ExportedChange c) { values.push_back(std::move(c)); });
  }
  if (values.size() != 5u + 5u * n) st.SkipWithError("unexpected number of cells");
  st.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_ViewportFileColdSerialSolve)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A write, then the totals: the first viewport solve after a change.
void viewport_totals_after_write(benchmark::State& st, bool a1_totals) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  ViewportProject& p = project(n, a1_totals);
  std::map<std::size_t, std::string> last;
  int k = 0;
  for (auto _ : st) {
    st.PauseTiming();
    p.edit(st, (k++ % 2) ? "7.5" : "8.5");
    st.ResumeTiming();
    auto values = p.solve_totals(st);
    if (values.size() != 5) st.SkipWithError("not five totals");
    if (!last.empty() && values == last) st.SkipWithError("the totals did not follow the write");
    last = std::move(values);
  }
  if (last != p.cold_totals(st)) st.SkipWithError("the totals differ from a cold solve's");
  fmt::print("viewport totals N={}{} after a write:{}\n", n, a1_totals ? " (A1)" : "", totals_text(last));
  st.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
void BM_ViewportTotalsAfterWrite(benchmark::State& st) { viewport_totals_after_write(st, false); }
BENCHMARK(BM_ViewportTotalsAfterWrite)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ViewportA1TotalsAfterWrite(benchmark::State& st) { viewport_totals_after_write(st, true); }
BENCHMARK(BM_ViewportA1TotalsAfterWrite)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same request again with nothing changed.
void viewport_totals_again(benchmark::State& st, bool a1_totals) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  ViewportProject& p = project(n, a1_totals);
  const auto expected = p.cold_totals(st);
  if (p.solve_totals(st) != expected) st.SkipWithError("the totals differ from a cold solve's");
  const std::uint64_t served_before = p.state.kept_viewport().served();
  std::map<std::size_t, std::string> values;
  bool same = true;
  for (auto _ : st) {
    values = p.solve_totals(st);
    same = same && values == expected;
  }
  if (!same) st.SkipWithError("the repeated totals differ from a cold solve's");
  fmt::print("viewport totals N={}{} again:{}\n", n, a1_totals ? " (A1)" : "", totals_text(values));
  // How many of the repeats the kept context answered (all, unless its road is switched off).
  st.counters["served_from_kept"] = static_cast<double>(p.state.kept_viewport().served() - served_before);
  st.counters["peak_rss_mb"] = qw::bench::peak_rss_kib() / 1024.0;
}
void BM_ViewportTotalsAgain(benchmark::State& st) { viewport_totals_again(st, false); }
BENCHMARK(BM_ViewportTotalsAgain)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ViewportA1TotalsAgain(benchmark::State& st) { viewport_totals_again(st, true); }
BENCHMARK(BM_ViewportA1TotalsAgain)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
