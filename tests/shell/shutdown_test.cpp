// Ending work on a project file, with the real program pieces: closing after
// an edit and ending the program while a solve runs leave the file whole in
// a rollback journal, with nothing of it in a -wal companion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/entry.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/solve_events.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/shell/support/running_shell.hpp"

namespace qw::shell {
namespace shutdown_test {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using test_support::json_at;
using test_support::LineClient;
using test_support::RunningShell;

std::string shutdown_read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes 18 and 19 of the header: 1 and 1 for a rollback journal, 2 and 2 for
// write-ahead logging.
std::pair<int, int> journal_bytes(const fs::path& file) {
  std::string header = shutdown_read_text(file).substr(0, 20);
  if (header.size() < 20) return {-1, -1};
  return {static_cast<unsigned char>(header[18]), static_cast<unsigned char>(header[19])};
}

std::vector<std::string> table_names(const fs::path& file) {
  auto c = test_support::peek_connection(file);
  auto names = c.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                                        [](const base::sql::Statement& s) { return s.get<std::string>(0); });
  EXPECT_TRUE(names);
  return names ? *names : std::vector<std::string>{};
}

// The resolved value of an answer; fails the test when it was rejected.
json::Value resolved(const json::Value& answer) {
  const json::Value* value = json_at(answer, "resolved");
  EXPECT_NE(value, nullptr) << json::to_string(answer);
  return value != nullptr ? *value : json::Value();
}

// Reads event lines until the terminal of `call_id`; its status, or "none".
std::string terminal_status(LineClient& client, std::uint32_t call_id) {
  auto status_in = [&](const json::Value& line) -> std::optional<std::string> {
    const json::Value* payload = json_at(line, "payload");
    if (payload == nullptr || json_at(*payload, "kind") == nullptr) return std::nullopt;
    if (payload->find("kind")->as_string() != "terminal") return std::nullopt;
    if (static_cast<std::uint32_t>(payload->find("callId")->as_f64()) != call_id) return std::nullopt;
    return payload->find("terminal")->find("status")->as_string();
  };
  for (const json::Value& e : client.events) {
    if (auto s = status_in(e)) return *s;
  }
  while (auto line = client.read_line(30s)) {
    if (auto s = status_in(json::parse(*line).value())) return *s;
  }
  return "none";
}

// A project made through the commands, with one sheet "Takeoff" of one user
// column and one row.
struct ShellProject {
  fs::path file;
  std::string sheet;
  std::string row;
};

ShellProject create_project(LineClient& c, const fs::path& file) {
  ShellProject p{file, {}, {}};
  resolved(c.call(101, "project_create", fmt::format(R"({{"filePath":"{}","name":"Job"}})", file.string())));
  p.sheet = resolved(c.call(102, "worksheets_create", R"({"name":"Takeoff","kind":"custom"})")).find("id")->as_string();
  resolved(c.call(103, "worksheet_columns_upsert",
                  fmt::format(R"({{"column":{{"id":"qty","worksheetId":"{}","label":"Qty","source":{{"kind":"user"}},)"
                              R"("defaultFormula":null,"isKey":false,"format":null,"decimals":null,"position":0}}}})",
                              p.sheet)));
  resolved(c.call(104, "worksheet_rows_add", fmt::format(R"({{"worksheetId":"{}"}})", p.sheet)));
  json::Value rows = resolved(c.call(105, "worksheet_rows_list", fmt::format(R"({{"worksheetId":"{}"}})", p.sheet)));
  p.row = rows.as_array().at(0).find("id")->as_string();
  return p;
}

TEST(ShellProjectClose, AfterAnEditTheFileAloneHoldsEverything) {
  RunningShell shell;
  LineClient c(shell.socket_path());
  resolved(c.call(1, "plugin:event|listen", R"({"event":"solve-stream-event"})"));
  ShellProject p = create_project(c, shell.dir() / "job.qw");
  json::Value edit = resolved(c.call(
      2, "formula_apply_edit", fmt::format(R"({{"sheetId":"{}","rowId":"{}","col":0,"raw":"42"}})", p.sheet, p.row)));
  ASSERT_EQ(terminal_status(c, static_cast<std::uint32_t>(edit.find("callId")->as_f64())), "ok");
  // The edit's solve left its read connection for the next one.
  ASSERT_TRUE(shell.app().state().solve_read_connection().holds_connection());

  resolved(c.call(3, "project_close"));
  EXPECT_FALSE(fs::exists(p.file.string() + "-wal"));
  EXPECT_FALSE(fs::exists(p.file.string() + "-shm"));
  EXPECT_EQ(journal_bytes(p.file), std::make_pair(1, 1));

  // Only the .qw, somewhere else: every table of a project and the edit.
  const fs::path elsewhere = shell.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(p.file, elsewhere / "job.qw");
  { auto fresh = test_support::make_project(elsewhere / "fresh.qw"); }
  std::vector<std::string> tables = table_names(elsewhere / "job.qw");
  for (const std::string& t : table_names(elsewhere / "fresh.qw")) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  }
  auto copy = test_support::peek_connection(elsewhere / "job.qw");
  EXPECT_EQ(copy.query_scalar<std::string>("PRAGMA integrity_check").value_or("?"), "ok");
  auto edited = copy.query_scalar<std::string>(
      "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = 'qty'", p.sheet, p.row);
  EXPECT_EQ(edited.value_or("<none>"), "42");
  EXPECT_EQ(shutdown_read_text(shell.log_file()).find("failed"), std::string::npos)
      << shutdown_read_text(shell.log_file());
}

// A solve that runs until it is cancelled: it reads through its connection
// and a worker connection of its own, as a long solve does, and keeps both
// until a while after it sees its cancel flag (or a bound passes, so a broken
// close cannot hang the test).
class BusySolve {
 public:
  app::spreadsheet::SolveFn fn() {
    return [this](cascade::solver::SolveContext& ctx, const cascade::solver::SolveRequest&,
                  const cascade::solver::SolveSink&) {
      std::optional<base::sql::Connection> worker = ctx.worker_connections ? ctx.worker_connections() : std::nullopt;
      if (worker) (void)worker->query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets");
      {
        std::lock_guard lock(mu_);
        started_ = true;
      }
      cv_.notify_all();
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!ctx.cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      saw_cancel = ctx.cancelled();
      // The rest of the cell it was on: it lets go of the file a while after
      // the cancel.
      std::this_thread::sleep_for(500ms);
      return saw_cancel ? cascade::solver::SolverOutcome::cancelled() : cascade::solver::SolverOutcome::complete();
    };
  }
  bool wait_started() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return started_; });
  }
  std::atomic<bool> saw_cancel{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
};

// SIGINT and SIGTERM post the close request; "plugin:process|exit" runs the
// same hook before the loop ends. A solve under the project connection and
// a cold solve on connections of its own are each cancelled first, and the
// project is closed with nothing of it left in a -wal companion.
TEST(ShellShutdown, EndingDuringASolveCancelsItAndLeavesTheFileWhole) {
  enum class Kind { UnderTheProjectConnection, OnItsOwnConnections };
  struct Case {
    const char* name;
    Kind kind;
    bool exit_command;
  };
  const Case cases[] = {
      {"close request, solve under the project connection", Kind::UnderTheProjectConnection, false},
      {"close request, cold solve", Kind::OnItsOwnConnections, false},
      {"exit command, solve under the project connection", Kind::UnderTheProjectConnection, true},
      {"exit command, cold solve", Kind::OnItsOwnConnections, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunningShell shell;
    LineClient c(shell.socket_path());
    ShellProject p = create_project(c, shell.dir() / "job.qw");
    resolved(c.call(1, "formula_apply_edit",
                    fmt::format(R"({{"sheetId":"{}","rowId":"{}","col":0,"raw":"7"}})", p.sheet, p.row)));

    BusySolve busy;
    test_support::EventRecorder events;
    app::spreadsheet::SolveApp solve_app{&shell.app().state(), &events, nullptr, busy.fn()};
    app::state::CallId call_id = 0;
    std::thread solve;
    if (k.kind == Kind::UnderTheProjectConnection) {
      call_id = app::state::mint_call_id();
      std::vector<cascade::solver::CellTarget> targets{
          cascade::solver::CellTarget{cascade::solver::CellTarget::Cells{p.sheet, {{p.row, "qty"}}}}};
      solve = std::thread([&, call_id, targets] { app::spreadsheet::solve_cells_impl(solve_app, call_id, targets); });
    } else {
      app::state::AcceptedCall call = shell.app().state().solve_dispatch().register_new_call();
      call_id = call.id;
      solve = std::thread([&, call] {
        app::spreadsheet::run_user_solve(solve_app, call.id, call.flag,
                                         {cascade::lang::CellKey(p.sheet, p.row, "qty")});
      });
    }
    if (!busy.wait_started()) {
      solve.join();
      FAIL() << "the solve did not start";
    }

    int code = -1;
    if (k.exit_command) {
      resolved(c.call(2, "plugin:process|exit", R"({"code":0})"));
      code = shell.stop();
    } else {
      code = shell.stop();
    }
    solve.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(busy.saw_cancel.load());
    auto got = test_support::call_events(events, call_id);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status, "cancelled");
    EXPECT_EQ(journal_bytes(p.file), std::make_pair(1, 1));
    EXPECT_FALSE(fs::exists(p.file.string() + "-wal"));
    EXPECT_EQ(shutdown_read_text(shell.log_file()).find("failed"), std::string::npos)
        << shutdown_read_text(shell.log_file());
    auto after = test_support::peek_connection(p.file);
    EXPECT_EQ(after.query_scalar<std::string>("SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1", p.sheet)
                  .value_or("<none>"),
              "7");
  }
}

// A close request tells long work to stop at once, while the loop is still
// busy with a command of its own: the close itself waits for the loop, and
// the command would otherwise run to its end first.
TEST(ShellShutdown, ACloseRequestStopsLongWorkBeforeTheLoopIsFree) {
  RunningShell shell;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool release = false;
  ASSERT_TRUE(shell.app().loop().post([&] {
    std::unique_lock lock(mu);
    running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running; });
  }
  EXPECT_FALSE(shell.app().state().long_work_stop().load());
  shell.app().request_close();
  EXPECT_TRUE(shell.app().state().long_work_stop().load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(shell.stop(), 0);
}

}  // namespace shutdown_test
}  // namespace qw::shell
