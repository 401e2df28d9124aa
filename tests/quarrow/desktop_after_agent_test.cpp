// Desktop writes after the agent changed the project behind the program's
// back: each write first brings the program in step with the file (layout,
// undo history, caches), announced as the watcher announces it, and only then
// acts, so rows keep distinct positions in the order the user meant. A write
// that cannot be brought in step is refused and writes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/runners.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::desktop_after_agent_test {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;

using test_support::CatchingUpServices;
using test_support::WaitedAnswer;

class DesktopAfterAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto r = commands::project_create(state_, services_, file().string(), "P");
    ASSERT_TRUE(r) << r.error().message();
    auto created = call("worksheets_create", R"({"name":"W1","kind":"custom"})");
    ASSERT_TRUE(created.resolved) << created.json;
    auto v = base::json::parse(created.json);
    ASSERT_TRUE(v && v->find("id") != nullptr) << created.json;
    sheet_ = v->find("id")->as_string();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
    user_rows_ = rows();  // Ra, Rb, Rc
    ASSERT_EQ(user_rows_.size(), 3u);
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }
  std::string rows_add_args() const { return R"({"worksheetId":")" + sheet_ + R"("})"; }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    auto v = base::json::parse(args);
    EXPECT_TRUE(v) << args;
    auto responder = std::make_shared<WaitedAnswer>();
    const dispatch::DispatchContext ctx{&handle_, &state_, &services_, nullptr};
    EXPECT_TRUE(dispatch::invoke_handler(ctx, dispatch::CommandCall{std::string(name), std::move(*v), responder}));
    return responder->wait();
  }

  // The agent's change set, committed by a connection of its own as the
  // agent server does, which bumps the external-change counter.
  void agent(std::string_view commands) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    ASSERT_TRUE(conn) << conn.error().message();
    auto out = mcp::apply_changeset(*conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
  }

  // The sheet's stored rows in position order, as "id@position".
  std::vector<std::string> stored() {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto r = conn->query_all<std::string>(
        "SELECT id || '@' || position FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position, id",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); }, sheet_);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  std::vector<std::string> rows() {
    std::vector<std::string> ids;
    for (const std::string& s : stored()) ids.push_back(s.substr(0, s.find('@')));
    return ids;
  }
  std::vector<std::string> engine_rows() {
    std::vector<std::string> out;
    auto r = state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      const auto ids = ss.engine.row_ids(sheet_);
      out.assign(ids.begin(), ids.end());
      return {};
    });
    EXPECT_TRUE(r);
    return out;
  }
  static std::vector<std::string> at_positions(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(ids[i] + "@" + std::to_string(i));
    return out;
  }
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const auto& e : services_.events.events()) n += e.name == "external-change-refresh" ? 1 : 0;
    return n;
  }

  test_support::TempDir dir_;
  CatchingUpServices services_;
  state::AppState state_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
  std::string sheet_;
  std::vector<std::string> user_rows_;
};

// The agent inserts two rows at the top; at once the user deletes Rb, adds a
// row and undoes both. Every write sees the agent's rows: the added row goes
// last, and Rb comes back between Ra and Rc.
TEST_F(DesktopAfterAgent, WritesAfterTheAgentsRowsKeepPositionsDistinctAndAsMeant) {
  const std::string& ra = user_rows_[0];
  const std::string& rb = user_rows_[1];
  const std::string& rc = user_rows_[2];
  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ +
        R"(","position":1,"rowHandles":["n1","n2"]}])");
  const std::vector<std::string> after_agent = rows();
  ASSERT_EQ(after_agent.size(), 5u);
  const std::string& n1 = after_agent[0];
  const std::string& n2 = after_agent[1];

  auto deleted = call("worksheet_rows_delete", R"({"rowId":")" + rb + R"("})");
  ASSERT_TRUE(deleted.resolved) << deleted.json;
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(stored(), at_positions({n1, n2, ra, rc}));

  ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  const std::vector<std::string> with_added = rows();
  ASSERT_EQ(with_added.size(), 5u);
  EXPECT_EQ(stored(), at_positions({n1, n2, ra, rc, with_added[4]}));

  for (int i = 0; i < 2; ++i) {
    auto undone = call("formula_undo", R"({"sheetId":")" + sheet_ + R"("})");
    ASSERT_TRUE(undone.resolved) << undone.json;
  }
  EXPECT_EQ(stored(), at_positions({n1, n2, ra, rb, rc}));
  EXPECT_EQ(engine_rows(), (std::vector<std::string>{n1, n2, ra, rb, rc}));
  EXPECT_EQ(refreshes(), 1u);  // one move of the counter, one refresh
}

// When the program cannot be brought in step, the write is refused with the
// text that says so and writes nothing; once the refresh works it goes through.
TEST_F(DesktopAfterAgent, AWriteThatCannotCatchUpIsRefusedAndWritesNothing) {
  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ + R"(","position":1,"rowHandles":["n1"]}])");
  const std::vector<std::string> before = stored();
  services_.fail_preload = true;
  auto refused = call("worksheet_rows_add", rows_add_args());
  ASSERT_FALSE(refused.resolved);
  auto v = base::json::parse(refused.json);
  ASSERT_TRUE(v && v->find("code") != nullptr) << refused.json;
  EXPECT_EQ(v->find("code")->as_string(), "DATABASE_BUSY");
  EXPECT_NE(v->find("message")->as_string().find(state::kStaleLayoutText), std::string::npos) << refused.json;
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(state_.project_locks_poisoned());

  services_.fail_preload = false;
  ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  const std::vector<std::string> after = rows();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(stored(), at_positions(after));
}

}  // namespace
}  // namespace qw::app::desktop_after_agent_test
