// The desktop and an agent writing one project file at once. The agent (a
// connection of its own, as the MCP server has) commits change sets flat
// out, back to back: either each putting two rows on top of sheet S, while
// the desktop, through its command dispatch, adds a row to S and types into
// it, again and again (`rows`); or each setting one cell of S, as a script
// setting cells one at a time does, while the desktop pastes a column of
// cells over S's rows again and again (`cells`); or each making a sheet of
// 400 cells (400 rows of one column), while the desktop adds and types as in
// the first (`sheets`). Neither waits for any refresh. Reported per run:
// - `ok_pct`: the share of desktop writes (adds, edits, pastes) that succeeded;
// - `p50_ms`, `p99_ms`, `max_ms`: their latencies, from call to answer, and
//   `over_1s`, how many took longer than a second;
// - `refused`: the writes refused (busy, or the file moved under them);
// - `agent_sets`: the change sets the agent committed meanwhile;
// - `bad_positions`, `lost`, `duplicated`: after both stopped, stored row
//   positions that are not 0..n-1 on some sheet, typed values missing from
//   the file, and values stored twice (all three must be 0; the last two
//   only for `rows`, where no value is written over).
//
// A second benchmark times one desktop edit behind one agent change set, in
// a file of 3 or of 300 sheets: what a write's catch-up costs as the file
// grows (`mean_ms`, `p50_ms`, `max_ms`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "bench/support/bench_handle.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/mcp/changeset_commands.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = qw::base::json;
namespace sql = qw::base::sql;
namespace app = qw::app;
using Clock = std::chrono::steady_clock;

class IdleRenderServer final : public app::state::RenderServer {
 public:
  std::uint16_t port() const override { return 1; }
  void shutdown() override {}
};

// The desktop's services: the real metadata loads, no watcher tick (every
// catch-up is a write's own) and the write's catch-up announced as the shell
// announces it.
class BenchServices final : public app::spreadsheet::LoadingServices {
 public:
  explicit BenchServices(app::EventSink& events) : events_(events) {}
  app::state::WatchHandle spawn_watch_loop(app::state::AppState& state) override {
    return app::state::WatchHandle(state.watch_stop(), std::thread());
  }
  app::QwResult<std::unique_ptr<app::state::RenderServer>> start_render_server(
      std::shared_ptr<app::state::PendingRenders>, const std::string&) override {
    return std::make_unique<IdleRenderServer>();
  }
  std::function<app::QwResult<void>(app::state::AppState&)> external_catch_up() override {
    return [this](app::state::AppState& s) { return app::watch::catch_up_external_change(s, *this, events_); };
  }

 private:
  app::EventSink& events_;
};

std::vector<app::mcp::ChangesetCommand> parse_commands(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().message);
  std::vector<app::mcp::ChangesetCommand> out;
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    auto c = app::mcp::parse_changeset_command(v->as_array()[i], i);
    if (!c) throw std::runtime_error(c.error().message());
    out.push_back(std::move(*c));
  }
  return out;
}

struct Desktop {
  qw::bench::BenchHandle<> handle;
  BenchServices services{handle.sink()};
  app::state::AppState state;

  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto v = json::parse(args);
    if (!v) throw std::runtime_error(args);
    auto responder = std::make_shared<qw::bench::WaitedAnswer>();
    const app::dispatch::DispatchContext ctx{&handle, &state, &services, nullptr};
    if (!app::dispatch::invoke_handler(ctx, app::dispatch::CommandCall{name, std::move(*v), responder}))
      throw std::runtime_error("no command " + name);
    return responder->wait();
  }
};

// The agent's change set over the commands' text; fails the run on a refusal.
void agent_commits(const std::string& file, const std::string& commands) {
  auto conn = app::db::open_project_connection(file, app::db::ConnectionProfile::ProjectWriter);
  if (!conn) throw std::runtime_error(conn.error().message());
  auto made = app::mcp::apply_changeset(*conn, parse_commands(commands), "agent", std::nullopt);
  if (!made) throw std::runtime_error(made.error().display());
}

// The ids of sheet `sheet`'s rows in position order.
std::vector<std::string> row_ids(const std::string& file, const std::string& sheet) {
  auto conn = sql::Connection::open(file, sql::OpenMode::ReadOnly);
  if (!conn) throw std::runtime_error(conn.error().message);
  auto ids = conn->query_all<std::string>(
      "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) { return s.get<std::string>(0); }, sheet);
  if (!ids) throw std::runtime_error(ids.error().message);
  return *ids;
}

enum class AgentKind : std::int64_t { TwoRowsOnTop = 0, OneCellBackToBack = 1, SheetOf400Cells = 2 };
constexpr int kAgentSheetRows = 400;

// A change set that makes sheet `k` of kAgentSheetRows cells.
std::string agent_sheet_commands(int k) {
  const std::string id = "g" + std::to_string(k);
  std::string handles, cells;
  for (int i = 0; i < kAgentSheetRows; ++i) {
    const std::string h = "h" + std::to_string(i);
    handles += (i == 0 ? "\"" : ",\"") + h + "\"";
    cells += std::string(i == 0 ? "" : ",") + R"({"rowHandle":")" + h + R"(","colId":")" + id + R"(v","raw":")" +
             std::to_string(i) + R"("})";
  }
  return R"([{"kind":"worksheets.create","sheetId":")" + id + R"(","name":"G)" + std::to_string(k) + R"("},)" +
         R"({"kind":"worksheets.addColumn","sheetId":")" + id + R"(","position":1,"colId":")" + id +
         R"(v","label":"v"},)" + R"({"kind":"worksheets.insertRows","sheetId":")" + id +
         R"(","position":1,"rowHandles":[)" + handles + "]}," + R"({"kind":"worksheets.bulkSetCells","sheetId":")" +
         id + R"(","cells":[)" + cells + "]}]";
}
constexpr int kPastedRows = 200;

void BM_DesktopWritesWhileTheAgentCommits(benchmark::State& st) {
  const int desktop_rounds = static_cast<int>(st.range(0));
  const auto kind = static_cast<AgentKind>(st.range(1));
  st.SetLabel(kind == AgentKind::TwoRowsOnTop ? "rows" : kind == AgentKind::OneCellBackToBack ? "cells" : "sheets");
  // The desktop's side of `rows` and `sheets`.
  const bool adds_rows = kind != AgentKind::OneCellBackToBack;
  for (auto _ : st) {
    const fs::path dir = fs::temp_directory_path() / ("qw_desktop_agent_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "p.qw").string();
    std::vector<double> latencies_ms;
    std::vector<std::string> typed;
    int refused = 0;
    std::atomic<int> agent_sets{0};
    std::vector<std::string> agent_values;
    {
      Desktop desktop;
      if (!app::commands::project_create(desktop.state, desktop.services, file, "P"))
        throw std::runtime_error("create");
      {
        auto conn = app::db::open_project_connection(file, app::db::ConnectionProfile::ProjectWriter);
        if (!conn) throw std::runtime_error(conn.error().message());
        auto made = app::mcp::apply_changeset(
            *conn,
            parse_commands(R"([{"kind":"worksheets.create","sheetId":"s","name":"S"},)"
                           R"({"kind":"worksheets.addColumn","sheetId":"s","position":1,"colId":"v","label":"v"},)"
                           R"({"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":["a"]}])"),
            "agent", std::nullopt);
        if (!made) throw std::runtime_error(made.error().display());
      }
      std::vector<std::string> rows_of_s;
      if (kind == AgentKind::OneCellBackToBack) {
        std::string handles;
        for (int i = 0; i < kPastedRows; ++i) handles += (i == 0 ? "\"h" : ",\"h") + std::to_string(i) + "\"";
        agent_commits(file, R"([{"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":[)" +
                                handles + "]}]");
        rows_of_s = row_ids(file, "s");
      }
      std::atomic<bool> stop{false};
      std::thread agent([&] {
        auto conn = app::db::open_project_connection(file, app::db::ConnectionProfile::ProjectWriter);
        if (!conn) return;
        for (int k = 0; !stop.load(); ++k) {
          if (kind == AgentKind::OneCellBackToBack) {
            const std::string& row = rows_of_s[static_cast<std::size_t>(k) % rows_of_s.size()];
            auto out = app::mcp::apply_changeset(
                *conn,
                parse_commands(R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":")" + row +
                               R"(","colId":"v","raw":"A)" + std::to_string(k) + R"("}])"),
                "agent", std::nullopt);
            if (out) ++agent_sets;
            continue;
          }
          if (kind == AgentKind::SheetOf400Cells) {
            if (app::mcp::apply_changeset(*conn, parse_commands(agent_sheet_commands(k)), "agent", std::nullopt)) {
              ++agent_sets;
            }
            continue;
          }
          const std::string a = "A" + std::to_string(k) + "-1", b = "A" + std::to_string(k) + "-2";
          auto out = app::mcp::apply_changeset(
              *conn,
              parse_commands(R"([{"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":["x","y"]},)"
                             R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[)"
                             R"({"rowHandle":"x","colId":"v","raw":")" + a + R"("},)"
                             R"({"rowHandle":"y","colId":"v","raw":")" + b + R"("}]}])"),
              "agent", std::nullopt);
          if (out) {
            agent_values.push_back(a);
            agent_values.push_back(b);
            ++agent_sets;
          }
        }
      });
      const auto timed = [&](const std::string& name, const std::string& args) {
        const auto t0 = Clock::now();
        auto answer = desktop.call(name, args);
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!answer.first) ++refused;
        return answer;
      };
      // The user has seen sheet S before pasting into it by position: a
      // write whose columns the desktop never loaded is refused as stale.
      if (kind == AgentKind::OneCellBackToBack) {
        (void)desktop.call("formula_apply_edit", R"({"sheetId":"s","rowId":")" + rows_of_s[0] + R"(","col":0,"raw":"0"})");
      }
      for (int k = 0; k < desktop_rounds && kind == AgentKind::OneCellBackToBack; ++k) {
        std::string edits;
        for (std::size_t i = 0; i < rows_of_s.size(); ++i) {
          edits += std::string(i == 0 ? "" : ",") + R"({"rowId":")" + rows_of_s[i] + R"(","col":0,"raw":"D)" +
                   std::to_string(k) + "-" + std::to_string(i) + R"("})";
        }
        (void)timed("formula_apply_range", R"({"sheetId":"s","edits":[)" + edits + "]}");
      }
      for (int k = 0; k < desktop_rounds && adds_rows; ++k) {
        if (!timed("worksheet_rows_add", R"({"worksheetId":"s"})").first) continue;
        auto listed = desktop.call("worksheet_rows_list", R"({"worksheetId":"s"})");
        auto rows = json::parse(listed.second);
        if (!listed.first || !rows || rows->as_array().size() == 0) continue;
        const std::string last = rows->as_array()[rows->as_array().size() - 1].find("id")->as_string();
        const std::string value = "D" + std::to_string(k);
        if (timed("formula_apply_edit", R"({"sheetId":"s","rowId":")" + last + R"(","col":0,"raw":")" + value +
                                            R"("})")
                .first) {
          typed.push_back(value);
        }
      }
      stop.store(true);
      agent.join();
      (void)app::commands::project_close(desktop.state);
    }
    // What the file holds once both have stopped.
    auto conn = sql::Connection::open(file, sql::OpenMode::ReadOnly);
    if (!conn) throw std::runtime_error(conn.error().message);
    std::map<std::string, std::vector<std::int64_t>> positions;
    (void)conn->for_each_row(
        "SELECT worksheet_id, position FROM worksheet_rows ORDER BY worksheet_id, position",
        [&](const sql::Statement& s) -> sql::Result<void> {
          positions[s.get<std::string>(0).value_or("")].push_back(s.get<std::int64_t>(1).value_or(-1));
          return {};
        });
    std::int64_t bad_positions = 0;
    for (const auto& [sheet, ps] : positions) {
      for (std::size_t i = 0; i < ps.size(); ++i) bad_positions += ps[i] == static_cast<std::int64_t>(i) ? 0 : 1;
    }
    std::multiset<std::string> stored;
    (void)conn->for_each_row("SELECT raw FROM worksheet_cells WHERE col_id = 'v'",
                             [&](const sql::Statement& s) -> sql::Result<void> {
                               stored.insert(s.get<std::string>(0).value_or(""));
                               return {};
                             });
    std::int64_t lost = 0, duplicated = 0;
    for (const auto* list : {&typed, &agent_values}) {
      for (const std::string& v : *list) {
        const auto n = stored.count(v);
        lost += n == 0 ? 1 : 0;
        duplicated += n > 1 ? 1 : 0;
      }
    }
    conn = sql::Connection();
    fs::remove_all(dir);

    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) {
      return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))];
    };
    const double writes = static_cast<double>(latencies_ms.size());
    st.counters["ok_pct"] = writes == 0 ? 0 : 100.0 * (writes - refused) / writes;
    st.counters["p50_ms"] = at(0.50);
    st.counters["p99_ms"] = at(0.99);
    st.counters["max_ms"] = latencies_ms.empty() ? 0.0 : latencies_ms.back();
    st.counters["over_1s"] =
        static_cast<double>(latencies_ms.end() - std::upper_bound(latencies_ms.begin(), latencies_ms.end(), 1000.0));
    st.counters["refused"] = refused;
    st.counters["agent_sets"] = agent_sets.load();
    st.counters["bad_positions"] = static_cast<double>(bad_positions);
    if (kind == AgentKind::TwoRowsOnTop) {
      st.counters["lost"] = static_cast<double>(lost);
      st.counters["duplicated"] = static_cast<double>(duplicated);
    }
  }
}
BENCHMARK(BM_DesktopWritesWhileTheAgentCommits)
    ->Args({200, static_cast<std::int64_t>(AgentKind::TwoRowsOnTop)})
    ->Args({1000, static_cast<std::int64_t>(AgentKind::OneCellBackToBack)})
    ->Args({300, static_cast<std::int64_t>(AgentKind::SheetOf400Cells)})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One desktop edit behind one agent change set, with `sheets` sheets in the
// file: the edit's wait is mostly its catch-up.
void BM_DesktopWriteBehindOneAgentSet(benchmark::State& st) {
  const int sheets = static_cast<int>(st.range(0));
  constexpr int kRounds = 30;
  for (auto _ : st) {
    const fs::path dir = fs::temp_directory_path() / ("qw_desktop_behind_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "p.qw").string();
    std::vector<double> latencies_ms;
    int refused = 0;
    {
      Desktop desktop;
      if (!app::commands::project_create(desktop.state, desktop.services, file, "P"))
        throw std::runtime_error("create");
      std::string made = "[";
      for (int i = 0; i < sheets; ++i) {
        const std::string id = "s" + std::to_string(i);
        made += std::string(i == 0 ? "" : ",") + R"({"kind":"worksheets.create","sheetId":")" + id +
                R"(","name":"S)" + std::to_string(i) + R"("},{"kind":"worksheets.addColumn","sheetId":")" + id +
                R"(","position":1,"colId":"v)" + std::to_string(i) + R"(","label":"v"},{"kind":"worksheets.insertRows","sheetId":")" + id +
                R"(","position":1,"rowHandles":["a","b","c"]})";
      }
      agent_commits(file, made + "]");
      const std::vector<std::string> rows = row_ids(file, "s0");
      // The first write loads the file; the rounds after it each catch up
      // with one change set.
      (void)desktop.call("formula_apply_edit", R"({"sheetId":"s0","rowId":")" + rows[0] + R"(","col":0,"raw":"0"})");
      for (int k = 0; k < kRounds; ++k) {
        agent_commits(file, R"([{"kind":"worksheets.setCell","sheetId":"s0","rowId":")" + rows[1] +
                                R"(","colId":"v0","raw":"A)" + std::to_string(k) + R"("}])");
        const auto t0 = Clock::now();
        auto answer = desktop.call("formula_apply_edit", R"({"sheetId":"s0","rowId":")" + rows[0] +
                                                             R"(","col":0,"raw":"D)" + std::to_string(k) + R"("})");
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!answer.first) ++refused;
      }
      (void)app::commands::project_close(desktop.state);
    }
    fs::remove_all(dir);
    std::sort(latencies_ms.begin(), latencies_ms.end());
    double sum = 0;
    for (double v : latencies_ms) sum += v;
    st.counters["mean_ms"] = sum / static_cast<double>(latencies_ms.size());
    st.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
    st.counters["max_ms"] = latencies_ms.back();
    st.counters["refused"] = refused;
  }
}
BENCHMARK(BM_DesktopWriteBehindOneAgentSet)->Arg(3)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
