// A desktop write is one write transaction of the project file, from its
// catch-up with another program's commits to its COMMIT: no other program
// commits inside it, however its work is split, and a watcher tick that
// found the same commit before the write caught up with it reloads nothing
// after it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::state_write_transaction_test {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using test_support::CatchingUpServices;
using test_support::WaitedAnswer;

using Impatient = test_support::ImpatientWriter;

class DesktopWriteTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto sheet = test_support::create_project_with_sheet(handle_, state_, services_, file());
    ASSERT_TRUE(sheet) << sheet.error();
    sheet_ = *sheet;
    ASSERT_TRUE(call("worksheet_columns_upsert", R"({"column":{"id":"v","worksheetId":")" + sheet_ +
                                                     R"(","label":"v","source":{"kind":"user"},"defaultFormula":null,)"
                                                     R"("isKey":false,"format":null,"decimals":null,"position":0}})")
                    .resolved);
    ASSERT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }
  std::string rows_add_args() const { return R"({"worksheetId":")" + sheet_ + R"("})"; }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
  }

  // The agent's change set, committed by a connection of its own.
  void agent(std::string_view commands) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    ASSERT_TRUE(conn) << conn.error().message();
    auto out = mcp::apply_changeset(*conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
  }

  std::int64_t scalar(const std::string& sql) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto n = conn->query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }
  std::int64_t stored_rows() {
    return scalar("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '" + sheet_ + "'");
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
};

using test_support::StatementWatch;

// A row add reads before it writes. Another program that tries to commit at
// any of its reads finds the file's lock held (the add began as a writer, and
// no read of it runs outside its write transaction), so the add is never
// refused for a snapshot another program moved past: it lands, and the
// other program commits after it.
TEST_F(DesktopWriteTransaction, ARowAddHoldsTheLockFromItsFirstReadToItsWrite) {
  const std::int64_t rows_before = stored_rows();
  Impatient other(file());
  int reads = 0;
  int committed_during = 0;
  test_support::DispatchAnswer added;
  {
    const StatementWatch watch(state_, [&](sqlite3_stmt* stmt) {
      if (::sqlite3_stmt_readonly(stmt) == 0) return;
      ++reads;
      if (other.commit_now()) ++committed_during;
    });
    added = call("worksheet_rows_add", rows_add_args());
  }
  EXPECT_TRUE(added.resolved) << added.json;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(committed_during, 0) << "another program committed inside the add";
  EXPECT_EQ(stored_rows(), rows_before + 1);
  EXPECT_TRUE(other.commit_now());
}

// A desktop operation of two transactions: another program that tries to
// commit between them finds the lock held; both parts land, once each, and
// its commit comes after, caught up with by the next write.
TEST_F(DesktopWriteTransaction, AnOperationOfTwoTransactionsHoldsTheLockBetweenThem) {
  Impatient other(file());
  bool committed_between = true;
  const auto part = [&](db::WriteTx& tx, const char* key) {
    return db::in_savepoint(tx, [&]() -> QwResult<void> {
      QW_TRY(tx.connection().execute("INSERT INTO project (key, value) VALUES (?1, 'x')", key));
      return {};
    });
  };
  auto r = state_.with_spreadsheet_mut([&](state::Spreadsheet&, db::WriteTx& tx) -> QwResult<void> {
    QW_TRY(part(tx, "first part"));
    committed_between = other.commit_now();
    QW_TRY(part(tx, "second part"));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(committed_between);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM project WHERE key IN ('first part', 'second part')"), 2);
  const std::size_t refreshed = refreshes();
  EXPECT_TRUE(other.commit_now());
  EXPECT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
  EXPECT_EQ(refreshes(), refreshed + 1);
}

// A change a desktop write would make after SQLite ended its transaction
// (as an interrupted statement ends it) is refused: it never commits on its
// own. The write fails, nothing of it is in the file, and the next write
// goes through.
TEST_F(DesktopWriteTransaction, AChangeOutsideTheWritesTransactionIsRefused) {
  auto r = state_.with_spreadsheet_mut([&](state::Spreadsheet&, db::WriteTx& tx) -> QwResult<void> {
    Connection& c = tx.connection();
    QW_TRY(c.execute("INSERT INTO project (key, value) VALUES ('inside', 'x')"));
    QW_TRY(c.execute_batch("ROLLBACK"));
    QW_TRY(c.execute("INSERT INTO project (key, value) VALUES ('stray', 'x')"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("outside a transaction"), std::string::npos) << r.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM project WHERE key IN ('inside', 'stray')"), 0);
  EXPECT_TRUE(call("worksheet_rows_add", rows_add_args()).resolved);
}

// The watcher finds the agent's commit and, before it takes the engine, a
// desktop edit catches up with that same commit and writes. The watcher
// then reloads nothing and announces nothing: the edit stays undoable.
TEST_F(DesktopWriteTransaction, AWatcherBehindADesktopWriteOfTheSameCommitReloadsNothing) {
  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ + R"(","position":1,"rowHandles":["n1"]}])");
  std::mutex mu;
  std::condition_variable cv;
  bool watcher_waiting = false;
  bool released = false;
  std::optional<ExternalChangeRefresh> watcher_refresh;
  std::thread watcher([&] {
    watcher_refresh = watch::check_external_change(state_, services_, std::chrono::milliseconds(0), [&] {
      std::unique_lock lock(mu);
      watcher_waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return watcher_waiting; });
  }
  auto edit = call("worksheet_rows_add", rows_add_args());
  EXPECT_TRUE(edit.resolved) << edit.json;
  EXPECT_EQ(refreshes(), 1u);
  const std::size_t depth_after_edit = state::undo_depth(state_).value_or(0);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  watcher.join();
  EXPECT_EQ(watcher_refresh, std::nullopt);
  EXPECT_EQ(depth_after_edit, 1u) << "the catch-up keeps only the edit's own entry";
  EXPECT_EQ(state::undo_depth(state_).value_or(0), 1u) << "the watcher dropped the edit's undo entry";
  const std::int64_t rows = stored_rows();
  EXPECT_TRUE(call("formula_undo", R"({"sheetId":")" + sheet_ + R"("})").resolved);
  EXPECT_EQ(stored_rows(), rows - 1);
  EXPECT_EQ(refreshes(), 1u);
}

}  // namespace
}  // namespace qw::app::state_write_transaction_test
