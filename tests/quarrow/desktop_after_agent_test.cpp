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
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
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
    auto sheet = test_support::create_project_with_sheet(handle_, state_, services_, file());
    ASSERT_TRUE(sheet) << sheet.error();
    sheet_ = *sheet;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
    user_rows_ = rows();  // Ra, Rb, Rc
    ASSERT_EQ(user_rows_.size(), 3u);
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }
  std::string rows_add_args() const { return R"({"worksheetId":")" + sheet_ + R"("})"; }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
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
  // How many cells the file holds for the row.
  std::int64_t count_cells_of(const std::string& row) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto n = conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells WHERE row_id = ?1", row);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // How many cells the file holds for the row in the column.
  std::int64_t count_cells_of_in(const std::string& row, const std::string& col) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto n = conn->query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2", row, col);
    EXPECT_TRUE(n);
    return n ? *n : -1;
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
// text that says so (the sheets were reset, not refreshed) and writes
// nothing; once the refresh works it goes through.
TEST_F(DesktopAfterAgent, AWriteThatCannotCatchUpIsRefusedAndWritesNothing) {
  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ + R"(","position":1,"rowHandles":["n1"]}])");
  const std::vector<std::string> before = stored();
  services_.fail_preload = true;
  auto refused = call("worksheet_rows_add", rows_add_args());
  ASSERT_FALSE(refused.resolved);
  auto v = base::json::parse(refused.json);
  ASSERT_TRUE(v && v->find("code") != nullptr) << refused.json;
  EXPECT_EQ(v->find("code")->as_string(), "DATABASE_BUSY");
  EXPECT_NE(v->find("message")->as_string().find(state::kCatchUpFailedText), std::string::npos) << refused.json;
  EXPECT_EQ(v->find("message")->as_string().find("refreshed"), std::string::npos) << refused.json;
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(state_.project_locks_poisoned());

  services_.fail_preload = false;
  ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  const std::vector<std::string> after = rows();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(stored(), at_positions(after));
}

// A write whose COMMIT fails left nothing in the file; the engine and the
// undo history it had already changed are read again from the file, so that
// the rows the user sees and undoes are the file's.
TEST_F(DesktopAfterAgent, AWriteWhoseCommitFailsLeavesTheEngineAsTheFileIs) {
  const std::vector<std::string> before = stored();
  // A deferred check that fails only at the write's COMMIT.
  state_.set_write_gap_for_test([&](Connection& c) {
    auto made = c.execute_batch(
        "CREATE TEMP TABLE IF NOT EXISTS fault_parent (id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE IF NOT EXISTS commit_fault (x REFERENCES fault_parent (id) "
        "DEFERRABLE INITIALLY DEFERRED); INSERT INTO commit_fault VALUES (1)");
    ASSERT_TRUE(made) << made.error().message;
  });
  auto failed = call("worksheet_rows_add", rows_add_args());
  state_.set_write_gap_for_test({});
  ASSERT_FALSE(failed.resolved) << failed.json;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(engine_rows(), rows());
  // The undo reaches no row the file never held.
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + sheet_ + R"("})").resolved);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(engine_rows(), rows());
}

// A write that caught up with the agent tells the views the sheets' shapes
// moved, as the watcher's refresh does, so that none keeps the old layout.
TEST_F(DesktopAfterAgent, ACatchUpInsideAWriteMovesTheShapeEpoch) {
  auto shape = state_.shape_epoch();
  ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  const auto by_the_write = state_.shape_epoch() - shape;
  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ + R"(","position":1,"rowHandles":["n1"]}])");
  shape = state_.shape_epoch();
  ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(state_.shape_epoch() - shape, by_the_write + 1);
}

// The agent's change set, sent between the moment a desktop write brought
// itself in step and its work, waits for the write's commit: the write holds
// the file's lock from its catch-up on. The desktop's row goes last of the
// rows it saw, the agent's rows come after it in the file, and the next
// desktop write catches up with them; every position stays distinct.
TEST_F(DesktopAfterAgent, AnAgentCommitBetweenTheCheckAndTheWriteWaitsForTheWrite) {
  std::optional<std::thread> agent_thread;
  state_.set_write_gap_for_test([&](Connection&) {
    if (!agent_thread) {
      agent_thread.emplace([this] {
        agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ +
              R"(","position":1,"rowHandles":["n1","n2"]}])");
      });
    }
  });
  auto added = call("worksheet_rows_add", rows_add_args());
  state_.set_write_gap_for_test({});
  ASSERT_TRUE(agent_thread);
  agent_thread->join();
  EXPECT_TRUE(added.resolved) << added.json;
  const std::vector<std::string> after = rows();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(stored(), at_positions(after));  // distinct and dense
  EXPECT_EQ((std::vector<std::string>{after[2], after[3], after[4]}), user_rows_);
  EXPECT_EQ(refreshes(), 0u);
  ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(engine_rows(), rows());
}

// A write that names its column by position, after the agent put a column
// in front of the ones the user saw, is refused and writes nothing (the
// catch-up at the write's start finds the new layout). The agent's column
// sent in the gap after the catch-up waits for the write, which lands in the
// column the user addressed. Rows, named by id, would hold.
TEST_F(DesktopAfterAgent, APositionalWriteAfterTheAgentMovedTheColumnsIsRefused) {
  ASSERT_TRUE(call("worksheet_columns_upsert", R"({"column":{"id":"v","worksheetId":")" + sheet_ +
                                                   R"(","label":"v","source":{"kind":"user"},"defaultFormula":null,)"
                                                   R"("isKey":false,"format":null,"decimals":null,"position":0}})")
                  .resolved);
  struct Case {
    const char* name;
    const char* command;
    bool in_the_gap;
  };
  const Case cases[] = {
      {"edit, caught up first", "formula_apply_edit", false},
      {"edit, committed in the gap", "formula_apply_edit", true},
      {"paste, caught up first", "formula_apply_range", false},
      {"paste, committed in the gap", "formula_apply_range", true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = user_rows_[static_cast<std::size_t>(k) % user_rows_.size()];
    const std::string col = "a" + std::to_string(k++);
    const std::string add_column = R"([{"kind":"worksheets.addColumn","sheetId":")" + sheet_ +
                                   R"(","position":1,"colId":")" + col + R"(","label":")" + col + R"("}])";
    // The user has seen the sheet as it stands: nothing stale is pending.
    ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
    const std::size_t refreshed_before = refreshes();
    const std::int64_t cells_before = count_cells_of(row);
    std::optional<std::thread> agent_thread;
    if (c.in_the_gap) {
      state_.set_write_gap_for_test([&](Connection&) {
        if (!agent_thread) agent_thread.emplace([&] { agent(add_column); });
      });
    } else {
      agent(add_column);
    }
    const std::string args =
        std::string(c.command) == "formula_apply_edit"
            ? R"({"sheetId":")" + sheet_ + R"(","rowId":")" + row + R"(","col":0,"raw":"typed"})"
            : R"({"sheetId":")" + sheet_ + R"(","edits":[{"rowId":")" + row + R"(","col":0,"raw":"typed"}]})";
    auto answer = call(c.command, args);
    state_.set_write_gap_for_test({});
    if (c.in_the_gap) {
      ASSERT_TRUE(agent_thread);
      agent_thread->join();
      EXPECT_TRUE(answer.resolved) << answer.json;
      EXPECT_EQ(count_cells_of(row), cells_before + 1);
      EXPECT_EQ(count_cells_of_in(row, col), 0) << "the write landed in the agent's column";
      EXPECT_EQ(refreshes(), refreshed_before);
      continue;
    }
    ASSERT_FALSE(answer.resolved) << answer.json;
    auto v = base::json::parse(answer.json);
    ASSERT_TRUE(v && v->find("code") != nullptr) << answer.json;
    EXPECT_EQ(v->find("code")->as_string(), "DATABASE_BUSY");
    EXPECT_NE(v->find("message")->as_string().find(state::kStaleLayoutText), std::string::npos) << answer.json;
    EXPECT_EQ(count_cells_of(row), cells_before) << "a refused write stored a cell";
    EXPECT_EQ(refreshes(), refreshed_before + 1);
  }
}

}  // namespace
}  // namespace qw::app::desktop_after_agent_test
