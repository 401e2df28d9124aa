// Opening, creating and closing a project in the application state, on real
// project files, with simple stand-ins for the watcher, render server and preload.
#include "quarrow/state/lifecycle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/coordination.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::state {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using test_support::FakePendingRenders;
using test_support::FakeServices;
using test_support::TempDir;

// Runs opening, creating and closing against real files in a temporary folder, with fakes that
// count what gets started and stopped. Opening installs the connections, resets and preloads the
// engine, starts the watcher and render server and publishes an endpoint row; closing undoes this
// and leaves the file in rollback-journal mode. Results are checked from two sides: through
// AppState, and through a separate connection or a copy of the file. Later tests cover failed and
// faulted opens, solve connections that hold the file during a close, and the smaller operations
// that run inside the state's locked sections.
std::size_t sheet_count(AppState& s) {
  auto n = s.with_spreadsheet(
      [](const Spreadsheet& sp) -> QwResult<std::size_t> { return sp.engine.sheet_names_by_id().size(); });
  // 0 is a real count after a close, so a section that fails gets a number no test expects.
  return n ? *n : 9999;
}

class StateLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "p.qw").string();
    Connection c = test_support::make_project(path_);
    // A number other than 0 lets the tests tell a value loaded from this file from the one a new
    // project has.
    ASSERT_TRUE(c.execute("UPDATE mcp_external_change_seq SET seq = 5 WHERE id = 0"));
    // The file starts in rollback-journal mode, so a test that finds "wal" knows the project
    // connection switched it. The local connection closes when SetUp returns and does not stand in
    // the way of later switches.
    ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode=DELETE"));
  }
  // A second connection to the file, for looking at what the state wrote
  // without switching its journal mode as the project connection would.
  Connection peek() { return test_support::peek_connection(path_); }
  // A project connection as the program opens it, to install by hand.
  Connection project_connection() { return test_support::open_connection(path_); }
  // The file's journal mode as it stands.
  std::string stored_journal_mode() {
    // "?" stands for a failed query and equals neither "delete" nor "wal".
    return peek().query_scalar<std::string>("PRAGMA journal_mode").value_or("?");
  }
  std::optional<db::AppEndpoint> endpoint() {
    Connection c = peek();
    auto row = db::read_app_endpoint(c);
    // A failed read and a missing row both come back as nullopt; this expectation is what keeps a
    // failed read from passing as "no endpoint".
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // Members are destroyed in reverse order, so the state and its open connections go before the
  // folder that holds their files. `pending_` has to stand before `state_`, whose initialiser uses
  // it.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<FakePendingRenders> pending_ = std::make_shared<FakePendingRenders>();
  AppState state_{pending_};
  FakeServices services_;
};

TEST_F(StateLifecycle, OpenInstallsEverythingAndCloseTakesItAllDown) {
  ASSERT_TRUE(project_open(state_, path_, services_));

  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(true));
  EXPECT_EQ(state_.project_path(), path_);
  // An empty section is enough to ask whether the watcher connection is there: without one the
  // call answers NoProjectOpen, as after the close below.
  EXPECT_TRUE(state_.with_watcher_db([](Connection&) -> QwResult<void> { return {}; }));
  EXPECT_EQ(state_.last_external_change_seq().load(), 5);
  EXPECT_EQ(services_.preloads, 1);
  EXPECT_EQ(sheet_count(state_), 1u);  // the preload ran on the reset engine
  EXPECT_EQ(services_.watchers_running->load(), 1);
  EXPECT_EQ(services_.last_pending, pending_);
  ASSERT_EQ(services_.tokens.size(), 1u);
  // The row must carry this process's id and the very token the fakes recorded, not a second one
  // made for the file.
  EXPECT_EQ(endpoint(), (db::AppEndpoint{40100, ::getpid(), services_.tokens[0]}));

  // Stands for a running solve. The test keeps its own hold on the flag, so it can still read it
  // after the close.
  CancelFlag running = state_.solve_dispatch().register_call(mint_call_id());
  state_.caches().insert_ignore("s", "p", "file");
  ASSERT_TRUE(project_close(state_));

  EXPECT_TRUE(running->load());
  EXPECT_EQ(services_.watchers_running->load(), 0);
  EXPECT_EQ(services_.render_shutdowns->load(), 1);
  EXPECT_EQ(pending_->cancels.load(), 1);
  EXPECT_EQ(endpoint(), std::nullopt);
  EXPECT_EQ(state_.caches().ignore_sets_for_source("s"), std::nullopt);
  EXPECT_EQ(sheet_count(state_), 0u);
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
  EXPECT_EQ(state_.project_path(), std::nullopt);
  EXPECT_EQ(state_.with_watcher_db([](Connection&) -> QwResult<void> { return {}; }),
            QwResult<void>(std::unexpected(QwError::NoProjectOpen())));
  // With both side files gone and the journal mode back to "delete", the project file holds the
  // data by itself.
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_FALSE(fs::exists(path_ + "-shm"));
  EXPECT_EQ(stored_journal_mode(), "delete");
}

TEST_F(StateLifecycle, EveryOpenPublishesAFreshToken) {
  for (int i = 0; i < 2; ++i) {
    // Going round twice on one state also shows that a close leaves it fit for another open.
    ASSERT_TRUE(project_open(state_, path_, services_));
    ASSERT_TRUE(project_close(state_));
  }
  ASSERT_EQ(services_.tokens.size(), 2u);
  EXPECT_NE(services_.tokens[0], services_.tokens[1]);
  for (const std::string& t : services_.tokens) {
    // 32 lower-case hex digits, at 4 bits each, spell 128 bits.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

// A project in a folder without access is not missing: the open says why.
TEST_F(StateLifecycle, OpenInAFolderWithoutAccessSaysPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root, whom permission bits do not stop";
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  const std::string inside = (locked / "p.qw").string();
  test_support::make_project(inside);
  // Without search permission on the folder, looking up the file fails with "permission denied"
  // and not "no such file". The open has to keep the two apart and must not report
  // ProjectNotFound.
  fs::permissions(locked, fs::perms::none);
  auto r = project_open(state_, inside, services_);
  // Access is restored before the result is checked, so the temporary folder can be removed
  // however the comparison ends.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(r, QwResult<void>(std::unexpected(QwError::Io("open " + inside + ": Permission denied (os error 13)"))));
}

TEST_F(StateLifecycle, OpenRefusesAMissingFileAndASecondProject) {
  std::string missing = (dir_.path() / "missing.qw").string();
  EXPECT_EQ(project_open(state_, missing, services_),
            QwResult<void>(std::unexpected(QwError::ProjectNotFound(missing))));
  // SQLite creates a missing file when it opens one with its default flags, so the refusal must
  // leave nothing behind at this path.
  EXPECT_FALSE(fs::exists(missing));
  // The system would see only the text before the NUL, an existing project.
  const std::string cut_short = path_ + std::string(1, '\0') + ".bak";
  EXPECT_EQ(project_open(state_, cut_short, services_),
            QwResult<void>(std::unexpected(QwError::ProjectNotFound(cut_short))));
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));

  ASSERT_TRUE(project_open(state_, path_, services_));
  std::string other = (dir_.path() / "other.qw").string();
  test_support::make_project(other);
  EXPECT_EQ(project_open(state_, other, services_), QwResult<void>(std::unexpected(QwError::ProjectAlreadyOpen())));
  EXPECT_EQ(project_create(state_, other, "x", services_),
            QwResult<void>(std::unexpected(QwError::ProjectAlreadyOpen())));
  EXPECT_EQ(state_.project_path(), path_);  // the open project is untouched
  ASSERT_TRUE(project_close(state_));
}

TEST_F(StateLifecycle, CreateMakesTheFileWithoutPreloadAndRefusesAMissingFolder) {
  std::string created = (dir_.path() / "new.qw").string();
  ASSERT_TRUE(project_create(state_, created, "Fresh", services_));
  EXPECT_EQ(services_.preloads, 0);
  // The new file starts at 0; a 5 would mean the number came from p.qw.
  EXPECT_EQ(state_.last_external_change_seq().load(), 0);
  EXPECT_TRUE(endpoint().has_value() == false);  // the endpoint went to the new file, not p.qw
  {
    // This connection lives in a block of its own and is closed before project_close. SQLite
    // cannot take a file out of WAL mode while another connection has it open.
    Connection c = test_support::open_connection(created);
    EXPECT_EQ(*c.query_scalar<std::string>("SELECT value FROM project WHERE key = 'name'"), "Fresh");
    EXPECT_TRUE(*db::read_app_endpoint(c));
  }
  ASSERT_TRUE(project_close(state_));

  // Two levels are missing. The error names the parent folder that was looked for, not the file.
  std::string nowhere = (dir_.path() / "no" / "such" / "x.qw").string();
  EXPECT_EQ(project_create(state_, nowhere, "x", services_),
            QwResult<void>(
                std::unexpected(QwError::Io("directory does not exist: " + (dir_.path() / "no" / "such").string()))));
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
}

TEST_F(StateLifecycle, AFailedPreloadTearsThePartialOpenDown) {
  // This makes the preload return an error. By then the connections are installed, so the open has
  // to take them out again itself; a preload that throws is a separate test below.
  services_.fail_preload = true;
  base::log::ScopedTestSink logs;
  EXPECT_EQ(project_open(state_, path_, services_),
            QwResult<void>(std::unexpected(QwError::Database("preload broke"))));
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
  EXPECT_EQ(state_.project_path(), std::nullopt);
  EXPECT_EQ(state_.with_watcher_db([](Connection&) -> QwResult<void> { return {}; }),
            QwResult<void>(std::unexpected(QwError::NoProjectOpen())));
  // The watcher is started after the preload, so a failed preload leaves none to stop.
  EXPECT_EQ(services_.watchers_started, 0);
  EXPECT_EQ(endpoint(), std::nullopt);
  // The two messages are searched for one by one, which leaves room for other lines in the log.
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR quarrow_lib::commands::project: preload_metadata failed, aborting project open: "
                      "Database error: preload broke"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR quarrow_lib::commands::project: project_open: failed after db install, tearing down: "
                      "Database error: preload broke"),
            lines.end());

  services_.fail_preload = false;
  // Succeeds only if the teardown was complete: a leftover connection would get
  // ProjectAlreadyOpen.
  ASSERT_TRUE(project_open(state_, path_, services_));
  ASSERT_TRUE(project_close(state_));
}

TEST_F(StateLifecycle, ARenderServerThatFailsToStartLeavesTheProjectOpenWithoutEndpoint) {
  services_.fail_render_server = true;
  base::log::ScopedTestSink logs;
  ASSERT_TRUE(project_open(state_, path_, services_));
  // Without a running server there is no port to publish, so the row is left out while the open
  // still succeeds.
  EXPECT_EQ(endpoint(), std::nullopt);
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(true));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN quarrow_lib::commands::project: project open: MCP render server failed to start: "
                      "IO error: no port"),
            lines.end());
  ASSERT_TRUE(project_close(state_));
  // No server was kept by the state, so the close has none to shut down.
  EXPECT_EQ(services_.render_shutdowns->load(), 0);
}

TEST_F(StateLifecycle, AStaleWatchHandleIsDrainedBeforeTheNewWatcherStarts) {
  // Put in with no project open, this handle imitates a watcher left over from an earlier one.
  state_.set_watch_handle(services_.spawn_watch_loop(state_));
  ASSERT_EQ(services_.watchers_running->load(), 1);
  base::log::ScopedTestSink logs;
  ASSERT_TRUE(project_open(state_, path_, services_));
  // The count includes the loop this test spawned itself: one from here and one from the open.
  EXPECT_EQ(services_.watchers_started, 2);
  EXPECT_EQ(services_.watchers_running->load(), 1);  // the old one ended, the new one runs
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN quarrow_lib::commands::project: project_open: found a stale watch handle; draining "
                      "before replace"),
            lines.end());
  ASSERT_TRUE(project_close(state_));
  EXPECT_EQ(services_.watchers_running->load(), 0);
}

// A fault (an exception inside a held section) poisons one lock of the open
// project, or all three; opening the project again needs no close first.
TEST_F(StateLifecycle, AProjectPoisonedByAFaultOpensAgainWithoutAClose) {
  // The exception passes through the section while its lock is held, and that marks the lock
  // poisoned. Each of these three lambdas hits a different lock.
  auto fault_db = [](AppState& s) {
    (void)s.with_db_mut([](Connection&) -> QwResult<void> { throw std::runtime_error("fault"); });
  };
  auto fault_engine = [](AppState& s) {
    (void)s.with_spreadsheet_mut([](Spreadsheet&) -> QwResult<void> { throw std::runtime_error("fault"); });
  };
  auto fault_watcher = [](AppState& s) {
    (void)s.with_watcher_db([](Connection&) -> QwResult<void> { throw std::runtime_error("fault"); });
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(AppState&)>> faults;
  };
  const Case cases[] = {
      {"project connection", {fault_db}},
      {"engine", {fault_engine}},
      {"watcher connection", {fault_watcher}},
      // The engine first: a desktop write takes the project connection too,
      // and does not run once that is poisoned.
      {"all three", {fault_engine, fault_db, fault_watcher}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(project_open(state_, path_, services_));
    // The exception has to reach the caller as it is; a section that turned it into an error
    // result would fail here.
    for (const auto& fault : c.faults) EXPECT_THROW(fault(state_), std::runtime_error);
    ASSERT_TRUE(state_.project_locks_poisoned());
    // Registered under the faulty project, so its flag can show whether that project was really
    // closed.
    CancelFlag running = state_.solve_dispatch().register_call(mint_call_id());

    // A healthy open project would be refused here with ProjectAlreadyOpen. Poisoned locks make
    // the open run a close first and then start afresh.
    ASSERT_TRUE(project_open(state_, path_, services_));
    EXPECT_FALSE(state_.project_locks_poisoned());
    EXPECT_TRUE(running->load());                      // the faulty project was closed first
    EXPECT_EQ(services_.watchers_running->load(), 1);  // and its watcher stopped
    // The fake's counter already stands one past the port it gave out last. Each case opens twice,
    // so port and token are taken from the fake and not written as constants.
    EXPECT_EQ(endpoint(), (db::AppEndpoint{services_.next_port - 1, ::getpid(), services_.tokens.back()}));
    // This form of the section takes the engine and a write transaction on the project connection
    // together, so one call shows both locks usable again. The 5 it returns is read from the file.
    auto counted = state_.with_spreadsheet_mut([&](Spreadsheet& s, db::WriteTx& tx) -> QwResult<std::int64_t> {
      EXPECT_EQ(s.engine.sheet_names_by_id().size(), 1u);
      return db::read_external_change_seq(tx.connection());
    });
    EXPECT_EQ(counted, QwResult<std::int64_t>(5));
    EXPECT_TRUE(state_.with_watcher_db([](Connection&) -> QwResult<void> { return {}; }));
    ASSERT_TRUE(project_close(state_));
  }
  // A sound open project still refuses a second open.
  ASSERT_TRUE(project_open(state_, path_, services_));
  EXPECT_EQ(project_open(state_, path_, services_), QwResult<void>(std::unexpected(QwError::ProjectAlreadyOpen())));
  ASSERT_TRUE(project_close(state_));
}

TEST_F(StateLifecycle, AfterAFaultDuringOpenClosingAndReopeningWorks) {
  // A fault inside the preload unwinds through the engine and connection locks.
  services_.throw_in_preload = true;
  // The exception leaves project_open itself, so no result comes back and the state stays half
  // open with poisoned locks.
  EXPECT_THROW((void)project_open(state_, path_, services_), std::logic_error);
  EXPECT_EQ(state_.with_spreadsheet([](const Spreadsheet&) -> QwResult<void> { return {}; }),
            QwResult<void>(std::unexpected(QwError::LockPoisoned())));

  // Closing has to get through the poisoned locks and clear them; otherwise the process could not
  // open a project again.
  ASSERT_TRUE(project_close(state_));
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
  EXPECT_EQ(state_.project_path(), std::nullopt);

  services_.throw_in_preload = false;
  ASSERT_TRUE(project_open(state_, path_, services_));
  EXPECT_EQ(sheet_count(state_), 1u);
  EXPECT_EQ(state_.with_db([](Connection& c) { return db::read_external_change_seq(c); }), QwResult<std::int64_t>(5));
  EXPECT_EQ(endpoint(), (db::AppEndpoint{services_.next_port - 1, ::getpid(), services_.tokens.back()}));
  ASSERT_TRUE(project_close(state_));
  EXPECT_EQ(endpoint(), std::nullopt);
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
}

TEST_F(StateLifecycle, CloseWithNothingOpenRunsEveryStepAndSucceeds) {
  base::log::ScopedTestSink logs;
  EXPECT_TRUE(project_close(state_));
  EXPECT_EQ(pending_->cancels.load(), 1);
  // Two steps need the project connection and merely warn without it; the close still goes on and
  // reports success. The order matters too: the endpoint row is cleared while the connection is
  // still in use, before the journal switch.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN quarrow_lib::commands::project: project_close: clearing the render endpoint "
                              "failed: No project is open",
                              "WARN quarrow_lib::commands::project: journal_mode=DELETE at project_close failed: No "
                              "project is open"}));
}

// A read-only connection to the file as a cold solve leaves it kept: it has
// read, so it holds its share of the file.
void keep_solve_connection(AppState& state, const std::string& path) {
  // The lease carries a generation that has to be handed back along with the connection.
  auto lease = state.solve_read_connection().take(path);
  auto reader = cascade::solver::open_sibling_read_connection_unpinned(path);
  ASSERT_TRUE(reader) << reader.error().message;
  // SQLite touches the file at the first read, not on opening. Without this query the kept
  // connection would hold nothing, and the tests would pass without meeting the case they are
  // about.
  ASSERT_TRUE(reader->query_scalar<std::int64_t>("SELECT COUNT(*) FROM project"));
  state.solve_read_connection().give_back(path, lease.generation, std::move(*reader));
  // Confirms that the connection was really kept. A failed ASSERT leaves this helper alone, and
  // the calling test runs on.
  ASSERT_TRUE(state.solve_read_connection().holds_connection());
}

// The value of `key` in the project table of a copy of the file alone, made
// in a folder of its own: what someone who takes only the .qw gets.
std::optional<std::string> project_value_in_a_copy(const std::string& path, const fs::path& folder,
                                                   std::string_view key) {
  fs::create_directories(folder);
  const fs::path copy = folder / "copy.qw";
  // The log file is left behind on purpose: a value that still sits in "-wal" does not reach the
  // copy.
  fs::copy_file(path, copy);
  Connection c = test_support::peek_connection(copy);
  auto v = c.query_optional<std::string>(
      "SELECT value FROM project WHERE key = ?1", [](const base::sql::Statement& s) { return s.get<std::string>(0); },
      key);
  // A failed query and a missing key both give nullopt, which fails the callers' comparison with
  // the text they wrote.
  return v ? *v : std::nullopt;
}

QwResult<void> write_project_note(AppState& state, std::string_view value) {
  return state.with_db_mut([&](Connection& c) -> QwResult<void> {
    // A scoped object that lives until the lambda returns, so it spans the write below.
    const base::sql::Connection::AutocommitWriteLift arranging(c);
    QW_TRY(c.execute("INSERT OR REPLACE INTO project (key, value) VALUES ('note', ?1)", value));
    return {};
  });
}

TEST_F(StateLifecycle, CloseDropsTheKeptSolveConnectionBeforeLeavingTheLog) {
  ASSERT_TRUE(project_open(state_, path_, services_));
  ASSERT_TRUE(write_project_note(state_, "after the edit"));
  keep_solve_connection(state_, path_);

  // From Warn level up, an empty list means that no step of the close complained, above all not
  // the journal switch.
  base::log::ScopedTestSink logs(base::log::Level::Warn);
  ASSERT_TRUE(project_close(state_));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  EXPECT_FALSE(state_.solve_read_connection().holds_connection());
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_FALSE(fs::exists(path_ + "-shm"));
  EXPECT_EQ(stored_journal_mode(), "delete");
  EXPECT_EQ(project_value_in_a_copy(path_, dir_.path() / "elsewhere", "note"), "after the edit");
}

// Every road that puts a new project connection in place (or none) goes
// through set_db: the kept connection must close before the old project
// connection, which then, closing last, folds the log into the file.
TEST_F(StateLifecycle, ReplacingTheProjectConnectionClosesTheKeptSolveConnectionFirst) {
  // Installed by hand, with no watcher or render server, so that what follows is down to set_db
  // alone.
  state_.set_db(project_connection());
  state_.set_project_path(path_);
  ASSERT_TRUE(write_project_note(state_, "written"));
  keep_solve_connection(state_, path_);

  // No journal switch is asked for here. The log goes because SQLite folds it into the file and
  // deletes it when the last connection closes; a solve connection that closed later would hold
  // that up.
  state_.set_db(std::nullopt);
  EXPECT_FALSE(state_.solve_read_connection().holds_connection());
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_EQ(project_value_in_a_copy(path_, dir_.path() / "elsewhere", "note"), "written");
}

// A solve that is cancelled finishes its current cell before it lets go of
// the file (here it takes a while); close waits for it rather than failing
// to leave the log.
TEST_F(StateLifecycle, CloseWaitsForACancelledSolveToLetGoOfTheFile) {
  ASSERT_TRUE(project_open(state_, path_, services_));
  ASSERT_TRUE(write_project_note(state_, "last write"));
  CancelFlag flag = state_.solve_dispatch().register_call(mint_call_id());
  // Makes the main thread wait until the solve is reading. Otherwise the close could be over
  // before there was anything to wait for.
  std::promise<bool> reading;
  std::thread solve([&] {
    // Declared before the reader and so destroyed after it: the hold ends once the connection is
    // closed, on the early return as well.
    SolveDispatch::FileHold hold(state_.solve_dispatch());
    auto reader = cascade::solver::open_sibling_read_connection_unpinned(path_);
    // BEGIN DEFERRED takes no lock by itself; the SELECT starts the read that keeps the file in
    // WAL mode.
    const bool ok = reader && reader->execute("BEGIN DEFERRED") &&
                    reader->query_scalar<std::int64_t>("SELECT COUNT(*) FROM project");
    // Set before the early return, so the main thread gets its answer in the failing case too.
    reading.set_value(ok);
    if (!ok) return;
    // The limit lets the test end with a failure, not a hang, if the cancel does not arrive.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the rest of its cell
    (void)reader->execute("ROLLBACK");
  });
  if (!reading.get_future().get()) {
    // Destroying a thread that is still joinable ends the process, so it is joined before FAIL
    // returns from the test.
    solve.join();
    FAIL() << "the solve's connection could not read";
  }

  base::log::ScopedTestSink logs(base::log::Level::Warn);
  ASSERT_TRUE(project_close(state_));
  solve.join();
  // A close that did not wait would try the switch during the solve's remaining 500 ms, fail, and
  // leave a warning here.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_EQ(stored_journal_mode(), "delete");
  EXPECT_EQ(project_value_in_a_copy(path_, dir_.path() / "elsewhere", "note"), "last write");
}

// The close at the end of the process: nothing to do without a project (the
// caller reports that), else the whole close, answering the journal switch.
TEST_F(StateLifecycle, TheCloseAtExitRunsOnlyWithAProjectOpen) {
  {
    base::log::ScopedTestSink logs(base::log::Level::Warn);
    // Unlike project_close, which succeeds with two warnings when nothing is open, this one
    // answers an error, logs nothing and does not cancel the pending renders.
    EXPECT_EQ(close_project_at_exit(state_), QwResult<void>(std::unexpected(QwError::NoProjectOpen())));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});
    EXPECT_EQ(pending_->cancels.load(), 0);
  }
  ASSERT_TRUE(project_open(state_, path_, services_));
  // The kept reader would block the journal switch, so the success below also shows that this path
  // drops it first.
  keep_solve_connection(state_, path_);
  CancelFlag running = state_.solve_dispatch().register_call(mint_call_id());
  EXPECT_TRUE(close_project_at_exit(state_));
  EXPECT_TRUE(running->load());
  EXPECT_EQ(pending_->cancels.load(), 1);
  EXPECT_EQ(services_.watchers_running->load(), 0);
  EXPECT_EQ(endpoint(), std::nullopt);
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_EQ(stored_journal_mode(), "delete");
}

// ---- operations run through the runners

TEST_F(StateLifecycle, HydrateFillsTheIgnoreCacheAndSkipsUnknownKinds) {
  {
    Connection c = peek();
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO sources (id, kind, path, added_at) VALUES ('s1', 'folder', '/a', 'now'), "
        "('s2', 'folder', '/b', 'now');"
        "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES "
        "('s1', 'x.pdf', 'file', 1), ('s1', 'dir', 'folder', 2);"
        "PRAGMA ignore_check_constraints = ON;"
        "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s2', 'odd', 'glob', 3);"));
  }
  state_.caches().insert_ignore("gone", "old", "file");  // replaced wholesale
  state_.set_db(project_connection());
  base::log::ScopedTestSink logs;
  ASSERT_TRUE(hydrate_ignored_paths_cache(state_));
  EXPECT_EQ(state_.caches().ignore_sets_for_source("s1"), (IgnoreSets{{"x.pdf"}, {"dir"}}));
  // The odd row is skipped, yet its source has an entry with empty sets, the same outcome as
  // insert_ignore with an unknown kind.
  EXPECT_EQ(state_.caches().ignore_sets_for_source("s2"), IgnoreSets{});
  EXPECT_EQ(state_.caches().ignore_sets_for_source("gone"), std::nullopt);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN quarrow_lib::state: hydrate_ignored_paths_cache: skipping "
                                                   "row with unknown kind 'glob': odd"});

  // A failed read leaves the cache as it was.
  state_.set_db(std::nullopt);
  // This failure comes before any query runs; the dropped table below makes the query itself fail.
  // In both cases the old sets must survive, so the new ones may go in only after the whole read
  // has succeeded.
  EXPECT_EQ(hydrate_ignored_paths_cache(state_), QwResult<void>(std::unexpected(QwError::NoProjectOpen())));
  EXPECT_EQ(state_.caches().ignore_sets_for_source("s1"), (IgnoreSets{{"x.pdf"}, {"dir"}}));
  Connection broken = project_connection();
  ASSERT_TRUE(broken.execute_batch("DROP TABLE ignored_paths"));
  state_.set_db(std::move(broken));
  auto failed = hydrate_ignored_paths_cache(state_);
  // Has to stop the test: calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(state_.caches().ignore_sets_for_source("s1"), (IgnoreSets{{"x.pdf"}, {"dir"}}));
}

TEST_F(StateLifecycle, EndpointPublishReplacesAndClearIsIdempotent) {
  state_.set_db(project_connection());
  // Clearing with no row counts as success, so a close need not know whether an endpoint was
  // published.
  EXPECT_TRUE(clear_app_endpoint(state_));  // no row yet
  ASSERT_TRUE(publish_app_endpoint(state_, 1000, "t1"));
  ASSERT_TRUE(publish_app_endpoint(state_, 2000, "t2"));
  Connection c = peek();
  // The second publish takes the place of the first row; a reader does not have to choose between
  // ports 1000 and 2000.
  EXPECT_EQ(*c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_endpoint"), 1);
  EXPECT_EQ(endpoint(), (db::AppEndpoint{2000, ::getpid(), "t2"}));
  ASSERT_TRUE(clear_app_endpoint(state_));
  EXPECT_EQ(endpoint(), std::nullopt);
}

TEST_F(StateLifecycle, ResetAndPreloadResetsEvenWithoutAProject) {
  // The engine exists without a project, so a sheet and an undo entry can be set up before any
  // connection is there.
  ASSERT_TRUE(state_.with_spreadsheet_mut([](Spreadsheet& s) -> QwResult<void> {
    s.engine.register_sheet("Old", "old");
    push_single_undo_entry(s.undo, cascade::lang::CellKey("old", "r", "c"), "");
    return {};
  }));
  EXPECT_EQ(undo_depth(state_), QwResult<std::size_t>(1));
  // The error comes from the preload, which needs a connection. The reset has already happened by
  // then, as the two zeros below show: a failure does not bring the old sheets back.
  EXPECT_EQ(reset_and_preload(state_, services_), QwResult<void>(std::unexpected(QwError::NoProjectOpen())));
  EXPECT_EQ(sheet_count(state_), 0u);
  EXPECT_EQ(undo_depth(state_), QwResult<std::size_t>(0));

  state_.set_db(project_connection());
  ASSERT_TRUE(reset_and_preload(state_, services_));
  EXPECT_EQ(sheet_count(state_), 1u);
}

TEST_F(StateLifecycle, UndoDepthAndTruncateNeedOnlyTheEngine) {
  EXPECT_EQ(undo_depth(state_), QwResult<std::size_t>(0));
  ASSERT_TRUE(state_.with_spreadsheet_mut([](Spreadsheet& s) -> QwResult<void> {
    // Three entries go in and a truncation to 1 leaves one: the argument is the depth to keep, not
    // the number to drop.
    for (int i = 0; i < 3; ++i)
      push_single_undo_entry(s.undo, cascade::lang::CellKey("s", "r", "c"), std::to_string(i));
    return {};
  }));
  ASSERT_TRUE(truncate_undo_lifo(state_, 1));  // no project is open: the connection is not needed
  EXPECT_EQ(undo_depth(state_), QwResult<std::size_t>(1));
  // Neither pushing nor dropping undo entries counts as a change of the data or its shape, so both
  // epochs stay at 0.
  EXPECT_EQ(state_.world_epoch(), 0u);
  EXPECT_EQ(state_.shape_epoch(), 0u);

  EXPECT_THROW((void)state_.with_spreadsheet_mut([](Spreadsheet&) -> QwResult<void> { throw std::runtime_error("x"); }),
               std::runtime_error);
  // A poisoned engine is reported as an error; a depth of 0 would look like an empty undo history.
  EXPECT_EQ(truncate_undo_lifo(state_, 0), QwResult<void>(std::unexpected(QwError::LockPoisoned())));
  EXPECT_EQ(undo_depth(state_), QwResult<std::size_t>(std::unexpected(QwError::LockPoisoned())));
}

TEST_F(StateLifecycle, UserSettingsAndBackupGoThroughThePreferencesConnection) {
  // Before a preferences connection is set the answer is LockPoisoned, not NoProjectOpen, because
  // these settings do not belong to a project.
  EXPECT_EQ(user_setting_get(state_, "k"),
            QwResult<std::optional<std::string>>(std::unexpected(QwError::LockPoisoned())));
  auto prefs = db::open_user_db(dir_.path());
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(db::init_user_db(*prefs));
  state_.set_user_db(std::move(*prefs));

  // A key that was never set is a success holding nullopt, so callers can tell it from a failed
  // read.
  EXPECT_EQ(user_setting_get(state_, "theme"), QwResult<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(user_setting_set(state_, "theme", "dark"));
  ASSERT_TRUE(user_setting_set(state_, "theme", "light"));
  EXPECT_EQ(user_setting_get(state_, "theme"), QwResult<std::optional<std::string>>("light"));

  fs::path backup = dir_.path() / "preferences-1.2.db";
  ASSERT_TRUE(backup_preferences(state_, backup));
  // The backup is opened as a database of its own and must hold the second value, "light", which
  // replaced "dark".
  Connection copy = test_support::open_connection(backup);
  EXPECT_EQ(*copy.query_scalar<std::string>("SELECT value FROM user_settings WHERE key = 'theme'"), "light");
}

TEST_F(StateLifecycle, TheCloseAtExitSwitchesTheOpenFileToARollbackJournal) {
  state_.set_db(project_connection());
  // Checked first, since the file began in "delete" mode: without this the final comparison could
  // pass with nothing switched.
  ASSERT_EQ(stored_journal_mode(), "wal");
  ASSERT_TRUE(close_project_at_exit(state_));
  EXPECT_EQ(stored_journal_mode(), "delete");
  // The first call took the connection out, so a repeat finds no project and reports that without
  // touching the file.
  EXPECT_EQ(close_project_at_exit(state_), QwResult<void>(std::unexpected(QwError::NoProjectOpen())));
}

}  // namespace
}  // namespace qw::app::state
