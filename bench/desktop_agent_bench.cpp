// The desktop and an agent writing one project file at once. The agent (a
// connection of its own, as the MCP server has) commits change sets flat
// out, each putting two rows on top of sheet S; the desktop, through its
// command dispatch, adds a row to S and types into it, again and again,
// without waiting for any refresh. Reported per run:
// - `ok_pct`: the share of desktop writes (adds and edits) that succeeded;
// - `p50_ms`, `p99_ms`, `max_ms`: their latencies, from call to answer;
// - `refused`: the writes refused (busy, or the file moved under them);
// - `agent_sets`: the change sets the agent committed meanwhile;
// - `bad_positions`, `lost`, `duplicated`: after both stopped, stored row
//   positions that are not 0..n-1 on some sheet, typed values missing from
//   the file, and values stored twice (all three must be 0).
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

// The desktop's services: the real metadata load, no watcher tick (every
// catch-up is a write's own) and the write's catch-up announced as the shell
// announces it.
class BenchServices final : public app::state::ProjectServices {
 public:
  explicit BenchServices(app::EventSink& events) : events_(events) {}
  app::QwResult<void> preload_metadata(qw::cascade::engine::Engine& engine, sql::Connection& conn) override {
    return app::spreadsheet::preload_metadata(engine, conn);
  }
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

void BM_DesktopWritesWhileTheAgentCommits(benchmark::State& st) {
  const int desktop_rounds = static_cast<int>(st.range(0));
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
      std::atomic<bool> stop{false};
      std::thread agent([&] {
        auto conn = app::db::open_project_connection(file, app::db::ConnectionProfile::ProjectWriter);
        if (!conn) return;
        for (int k = 0; !stop.load(); ++k) {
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
      for (int k = 0; k < desktop_rounds; ++k) {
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
    st.counters["refused"] = refused;
    st.counters["agent_sets"] = agent_sets.load();
    st.counters["bad_positions"] = static_cast<double>(bad_positions);
    st.counters["lost"] = static_cast<double>(lost);
    st.counters["duplicated"] = static_cast<double>(duplicated);
  }
}
BENCHMARK(BM_DesktopWritesWhileTheAgentCommits)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
