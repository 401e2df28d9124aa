// AppState: its slots, the lock runners with their poison rules, and the epochs.
#include "quarrow/state/app_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::state {
namespace {

using base::sql::Connection;
using test_support::TempDir;

// A harmless read that works only on a live connection to a project file. The tests add no
// worksheets, so 0 means that the connection is usable.
QwResult<int> count_worksheets(Connection& c) {
  QW_ASSIGN_OR_RETURN(const int n, c.query_scalar<int>("SELECT COUNT(*) FROM worksheets"));
  return n;
}

// An AppState with a real project installed as project, watcher and
// preferences connection.
class StateAppState : public ::testing::Test {
 protected:
  void SetUp() override {
    install_project();
    auto prefs = db::open_user_db(dir_.path());
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(db::init_user_db(*prefs));
    state_.set_user_db(std::move(*prefs));
  }
  // Can be called again within a test: the first call creates the project file, later ones reopen
  // it with whatever was committed. Installing into both slots also replaces a connection that an
  // earlier fault has poisoned or dropped.
  void install_project() {
    auto file = dir_.path() / "p.qw";
    state_.set_db(std::filesystem::exists(file) ? test_support::open_connection(file)
                                                : test_support::make_project(file));
    state_.set_watcher_db(test_support::open_connection(file));
  }

  // Declared before state_, so it is destroyed after it: the connections into the folder are
  // closed first.
  TempDir dir_;
  AppState state_;
};

// ---- runners over the three connections

struct ConnectionRunner {
  // Must be spelled exactly like the method. The poison test compares it with "with_watcher_db" to
  // tell which lock the runner takes.
  const char* name;
  // Wraps the method behind one signature, so that a single loop can drive all three runners with
  // the same operation.
  std::function<QwResult<int>(AppState&, std::function<QwResult<int>(Connection&)>)> run;
  const char* poison_line;  // the log line the next with_db/with_db_mut/with_watcher_db writes
};

// with_db and with_db_mut share the project lock, with_watcher_db has its own. The poison line
// names the runner that discovers the poison, not the one whose operation threw.
const ConnectionRunner kConnectionRunners[] = {
    {"with_db", [](AppState& s, auto op) { return s.with_db(op); },
     "ERROR quarrow_lib::state: AppState.db mutex poisoned in with_db; clearing connection"},
    {"with_db_mut", [](AppState& s, auto op) { return s.with_db_mut(op); },
     "ERROR quarrow_lib::state: AppState.db mutex poisoned in with_db_mut; clearing connection"},
    {"with_watcher_db", [](AppState& s, auto op) { return s.with_watcher_db(op); },
     "ERROR quarrow_lib::state: AppState.watcher_db mutex poisoned in with_watcher_db; clearing connection"},
};

TEST(StateRunners, WithNoProjectTheConnectionRunnersAnswerNoProjectOpenWithoutRunning) {
  AppState state;
  for (const ConnectionRunner& r : kConnectionRunners) {
    SCOPED_TRACE(r.name);
    // Separates refusing from running and then failing; the result alone would not show whether
    // the operation was entered.
    bool ran = false;
    auto got = r.run(state, [&](Connection&) -> QwResult<int> {
      ran = true;
      return 1;
    });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QwError::NoProjectOpen());
  }
}

TEST(StateRunners, WithoutPreferencesTheUserRunnerAnswersLockPoisoned) {
  AppState state;
  bool ran = false;
  // An empty preferences slot is reported as LockPoisoned, unlike an empty project slot, which
  // gives NoProjectOpen.
  auto got = state.with_user_db([&](Connection&) -> QwResult<int> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QwError::LockPoisoned());
}

TEST_F(StateAppState, RunnersLendTheirConnectionAndPassResultsAndErrorsThrough) {
  for (const ConnectionRunner& r : kConnectionRunners) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(state_, count_worksheets), QwResult<int>(0));
    // The operation's own error must come back unchanged, detail included, and not be replaced by
    // an error of the runner.
    auto failed =
        r.run(state_, [](Connection&) -> QwResult<int> { return std::unexpected(QwError::RowNotFound("r9")); });
    EXPECT_EQ(failed, QwResult<int>(std::unexpected(QwError::RowNotFound("r9"))));
    // An error value is no fault: the connection stays and works.
    EXPECT_EQ(r.run(state_, count_worksheets), QwResult<int>(0));
  }
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(true));
  auto user = state_.with_user_db([](Connection& c) -> QwResult<int> {
    QW_ASSIGN_OR_RETURN(const int n, c.query_scalar<int>("SELECT COUNT(*) FROM user_settings"));
    return n;
  });
  EXPECT_EQ(user, QwResult<int>(0));
}

TEST_F(StateAppState, AnExceptionPoisonsTheConnectionAndTheNextCallDropsIt) {
  // Tries each runner as the one that faults against each as the one that follows. Of the nine
  // pairs five share a lock: four among with_db and with_db_mut, and the watcher runner with
  // itself.
  for (const ConnectionRunner& faulty : kConnectionRunners) {
    for (const ConnectionRunner& next : kConnectionRunners) {
      // The project and watcher locks are separate: only pairs on one lock meet.
      bool same_lock =
          (std::string_view(faulty.name) == "with_watcher_db") == (std::string_view(next.name) == "with_watcher_db");
      if (!same_lock) continue;
      SCOPED_TRACE(std::string(faulty.name) + " then " + next.name);
      // Every pair starts with healthy connections, because the previous one ended with a dropped
      // connection behind a poisoned lock.
      install_project();
      // The fault leaves a write transaction open on the lent connection.
      EXPECT_THROW((void)faulty.run(state_,
                                    [](Connection& c) -> QwResult<int> {
                                      // BEGIN IMMEDIATE takes SQLite's write lock at once, without
                                      // changing data. The open transaction can therefore be
                                      // observed from a second connection.
                                      EXPECT_TRUE(c.execute_batch("BEGIN IMMEDIATE"));
                                      throw std::runtime_error("fault");
                                    }),
                   std::runtime_error);
      Connection other = test_support::open_connection(dir_.path() / "p.qw");
      // The lock is held, not about to be freed: waiting out the busy timeout proves nothing more.
      ASSERT_TRUE(other.execute_batch("PRAGMA busy_timeout = 0"));
      EXPECT_FALSE(other.execute_batch("BEGIN IMMEDIATE"));  // still held by the poisoned connection

      // Opened after the fault and the reinstall, so the captured lines come only from the next
      // runner's call.
      base::log::ScopedTestSink logs;
      bool ran = false;
      auto got = next.run(state_, [&](Connection&) -> QwResult<int> {
        ran = true;
        return 1;
      });
      EXPECT_FALSE(ran);
      EXPECT_EQ(got, QwResult<int>(std::unexpected(QwError::LockPoisoned())));
      EXPECT_EQ(logs.lines(), std::vector<std::string>{next.poison_line});
      // The poisoned connection was dropped, and its transaction with it.
      EXPECT_TRUE(other.execute_batch("BEGIN IMMEDIATE; COMMIT;"));
    }
  }
}

TEST_F(StateAppState, APoisonedProjectLockFailsIsProjectOpenUntilTheConnectionIsReplaced) {
  EXPECT_THROW((void)state_.with_db_mut([](Connection&) -> QwResult<int> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  {
    // This sink lives in its own block, so the replacement below is captured by a fresh one and
    // its line stands alone.
    base::log::ScopedTestSink logs;
    EXPECT_EQ(state_.is_project_open(), QwResult<bool>(std::unexpected(QwError::LockPoisoned())));
    // Asking does not heal the lock: the second call fails like the first and logs again, hence
    // two equal lines.
    EXPECT_EQ(state_.is_project_open(), QwResult<bool>(std::unexpected(QwError::LockPoisoned())));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>(
                  2, "ERROR quarrow_lib::state: AppState.db mutex poisoned in is_project_open; clearing connection"));
  }
  base::log::ScopedTestSink logs;
  // Replacing the slot's content clears the poison even when the new content is empty. Afterwards
  // is_project_open answers a plain false instead of an error.
  state_.set_db(std::nullopt);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "ERROR quarrow_lib::state: AppState.db mutex poisoned in set_db; replacing connection"});
  EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
  state_.set_db(test_support::open_connection(dir_.path() / "p.qw"));
  EXPECT_EQ(state_.with_db(count_worksheets), QwResult<int>(0));
}

// ---- runners over the engine

TEST_F(StateAppState, AWriteFaultPoisonsTheEngineForReadersAndWriters) {
  EXPECT_THROW((void)state_.with_spreadsheet_mut([](Spreadsheet& s) -> QwResult<int> {
    // The sheet is registered before the throw, so the engine is left partly changed. This is the
    // state that poisoning keeps later callers from seeing.
    s.engine.register_sheet("Half", "half");
    throw std::runtime_error("fault");
  }),
               std::runtime_error);

  base::log::ScopedTestSink logs;
  bool ran = false;
  auto read = state_.with_spreadsheet([&](const Spreadsheet&) -> QwResult<int> {
    ran = true;
    return 1;
  });
  // Tried after the reader has already been refused: a refused call does not clear the poison, so
  // the writer is refused as well.
  auto write = state_.with_spreadsheet_mut([&](Spreadsheet&) -> QwResult<int> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(read, QwResult<int>(std::unexpected(QwError::LockPoisoned())));
  EXPECT_EQ(write, QwResult<int>(std::unexpected(QwError::LockPoisoned())));
  // These lines say nothing of clearing, unlike those for the connections: the engine stays in
  // place, poisoned, until it is reset.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "ERROR quarrow_lib::state: AppState.spreadsheet RwLock poisoned in with_spreadsheet",
                "ERROR quarrow_lib::state: AppState.spreadsheet RwLock poisoned in with_spreadsheet_mut"}));
  // The connection was not involved and still works.
  EXPECT_EQ(state_.with_db(count_worksheets), QwResult<int>(0));

  // A reset replaces the value, so the engine is usable again.
  state_.reset_spreadsheet();
  // No sheets at all: the reset discarded the half-made "Half" sheet together with the poison.
  auto sheets = state_.with_spreadsheet(
      [](const Spreadsheet& s) -> QwResult<std::size_t> { return s.engine.sheet_names_by_id().size(); });
  EXPECT_EQ(sheets, QwResult<std::size_t>(0));
}

TEST_F(StateAppState, AReadFaultAndAnErrorValueLeaveTheEngineUnpoisoned) {
  // A reader receives the engine as const, so an exception in it leaves no half-made change
  // behind, and the lock is not poisoned.
  EXPECT_THROW(
      (void)state_.with_spreadsheet([](const Spreadsheet&) -> QwResult<int> { throw std::runtime_error("fault"); }),
      std::runtime_error);
  // Returning an error from a writer is an ordinary outcome. Only an exception that leaves the
  // operation poisons the engine.
  auto err = state_.with_spreadsheet_mut(
      [](Spreadsheet&) -> QwResult<int> { return std::unexpected(QwError::InvalidArgument("no")); });
  EXPECT_EQ(err, QwResult<int>(std::unexpected(QwError::InvalidArgument("no"))));
  // A single successful write settles both cases above, since poison from either would have
  // refused it.
  EXPECT_EQ(state_.with_spreadsheet_mut([](Spreadsheet&) -> QwResult<int> { return 2; }), QwResult<int>(2));
}

// Counts instead of fetching the value, so a key whose insert was rolled back gives 0 and not a
// missing-row error.
QwResult<int> count_project_key(Connection& c, const char* key) {
  QW_ASSIGN_OR_RETURN(const int n, c.query_scalar<int>("SELECT COUNT(*) FROM project WHERE key = ?1", key));
  return n;
}

// An operation that also takes a WriteTx runs inside a database write while the engine is locked.
// It must reach the database through tx.connection(), because the project runners refuse to be
// called from there.
TEST_F(StateAppState, EngineOperationsReachTheDatabaseFromInsideTheEngineLock) {
  auto r = state_.with_spreadsheet_mut([&](Spreadsheet& s, db::WriteTx& tx) -> QwResult<int> {
    s.engine.register_sheet("One", "one");
    return count_worksheets(tx.connection());
  });
  EXPECT_EQ(r, QwResult<int>(0));
  // A fault after a step on the write's connection poisons the engine lock
  // and rolls the write back; the connection, left with no transaction,
  // stays and works.
  EXPECT_THROW((void)state_.with_spreadsheet_mut([&](Spreadsheet&, db::WriteTx& tx) -> QwResult<int> {
    // The insert itself succeeds, so the count of 0 further down can only come from the rollback.
    EXPECT_TRUE(tx.connection().execute("INSERT INTO project (key, value) VALUES ('faulted', 'x')"));
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  base::log::ScopedTestSink logs;
  EXPECT_EQ(state_.with_spreadsheet([](const Spreadsheet&) -> QwResult<int> { return 1; }),
            QwResult<int>(std::unexpected(QwError::LockPoisoned())));
  // This call would log a line and fail if the project lock were poisoned too. The log check at
  // the end, with its single engine line, confirms that it was not.
  EXPECT_EQ(state_.with_db([](Connection& c) { return count_project_key(c, "faulted"); }), QwResult<int>(0));
  Connection other = test_support::open_connection(dir_.path() / "p.qw");
  ASSERT_TRUE(other.execute_batch("PRAGMA busy_timeout = 0"));
  EXPECT_TRUE(other.execute_batch("BEGIN IMMEDIATE; COMMIT;"));  // nothing holds the file's write lock
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "ERROR quarrow_lib::state: AppState.spreadsheet RwLock poisoned in with_spreadsheet"});
}

// A project runner called from inside a desktop write, on its thread, would
// wait for the connection lock the write holds: it throws at once, naming
// itself, runs nothing, and nothing of the write stands. Bounded, so that a
// runner that waits fails the test rather than hanging it.
TEST_F(StateAppState, AProjectRunnerCalledInsideADesktopWriteThrowsAndWritesNothing) {
  // ran is handed in by reference, so the caller can see whether the inner operation was entered
  // even when the runner throws and returns nothing.
  struct Nested {
    const char* name;
    std::function<QwResult<int>(AppState&, bool& ran)> call;
  };
  // The two writing runners insert the key 'nested', so a nested operation that ran and was
  // committed would also show in the database, not just in the flag.
  const Nested nested[] = {
      {"with_db",
       [](AppState& s, bool& ran) {
         return s.with_db([&](Connection& c) {
           ran = true;
           return count_worksheets(c);
         });
       }},
      {"with_db_mut",
       [](AppState& s, bool& ran) {
         return s.with_db_mut([&](Connection& c) -> QwResult<int> {
           ran = true;
           QW_TRY(c.execute("INSERT INTO project (key, value) VALUES ('nested', 'x')"));
           return 1;
         });
       }},
      {"with_db_write",
       [](AppState& s, bool& ran) {
         return s.with_db_write([&](db::WriteTx& tx) -> QwResult<int> {
           ran = true;
           QW_TRY(tx.connection().execute("INSERT INTO project (key, value) VALUES ('nested', 'x')"));
           return 1;
         });
       }},
  };
  for (const Nested& n : nested) {
    // Covers both forms of with_spreadsheet_mut: the one that gets only the engine and the one
    // that gets the write transaction as well. A nested runner must be refused in either.
    for (const bool takes_write : {false, true}) {
      SCOPED_TRACE(std::string(n.name) + (takes_write ? " in a write's operation" : " in an engine operation"));
      // A new state for each round, since the exception poisons its engine. It lives on the heap
      // so that it can be left behind if the writer thread never returns.
      auto state = std::make_unique<AppState>();
      state->set_db(test_support::open_connection(dir_.path() / "p.qw"));
      bool ran = false;
      std::string thrown;
      // A std::thread cannot be joined with a time limit, so the writer signals its end through
      // this promise and the test waits on the future instead.
      std::promise<void> ended;
      auto done = ended.get_future();
      std::thread writer([&, s = state.get()] {
        try {
          if (takes_write) {
            (void)s->with_spreadsheet_mut([&](Spreadsheet&, db::WriteTx& tx) -> QwResult<int> {
              // The outer insert is done before the nested call, so the exception has something to
              // roll back. Were it committed, the count of 'outer' below would be 1.
              QW_TRY(tx.connection().execute("INSERT INTO project (key, value) VALUES ('outer', 'x')"));
              return n.call(*s, ran);
            });
          } else {
            (void)s->with_spreadsheet_mut([&](Spreadsheet&) { return n.call(*s, ran); });
          }
        } catch (const std::logic_error& e) {
          // The refusal is a std::logic_error. Another type of exception is not caught here and
          // would end the whole program, as it would leave a thread's function.
          thrown = e.what();
        }
        // Placed after the try block, so the signal is given whether the call returned or threw.
        ended.set_value();
      });
      if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The writer waits on a lock it holds: it and its state are left behind.
        writer.detach();
        (void)state.release();
        FAIL() << n.name << " waited inside the write instead of refusing";
      }
      // Joining comes before thrown and ran are read, so the writer's changes to them are complete
      // and visible here.
      writer.join();
      EXPECT_TRUE(thrown.starts_with(std::string(n.name) + " called inside a desktop write")) << thrown;
      EXPECT_FALSE(ran);
      // Both counts go through the fixture's own connection, which sees only what was committed to
      // the file.
      EXPECT_EQ(state_.with_db([](Connection& c) { return count_project_key(c, "outer"); }), QwResult<int>(0));
      EXPECT_EQ(state_.with_db([](Connection& c) { return count_project_key(c, "nested"); }), QwResult<int>(0));
      // Outside the write the same runner runs, on the same thread.
      state->reset_spreadsheet();
      // Cleared so that the check after the call speaks of this run alone.
      ran = false;
      EXPECT_TRUE(n.call(*state, ran));
      EXPECT_TRUE(ran);
      // Outside a write the two writing runners do commit their 'nested' row. It has to go before
      // the next round, which expects a count of 0; after with_db there is nothing to delete.
      ASSERT_TRUE(state_.with_db_mut([](Connection& c) -> QwResult<void> {
        QW_TRY(c.execute("DELETE FROM project WHERE key = 'nested'"));
        return {};
      }));
    }
  }
}

// ---- epochs

TEST(StateEpochs, WorldEpochCountsFromOneAndNotesItsReason) {
  AppState state;
  EXPECT_EQ(state.world_epoch(), 0u);
  // The bump returns the new value, not the one before it: 0 becomes 1 and 1 is returned.
  EXPECT_EQ(state.bump_world_epoch(WorldReason::CellEdit), 1u);  // no trace log: nothing recorded
  auto trace = std::make_shared<TraceLog>();
  // Installed only after the first bump, so exactly one entry is expected although the epoch
  // stands at 2.
  state.trace_log().install(trace);
  EXPECT_EQ(state.bump_world_epoch(WorldReason::UndoRedo), 2u);
  EXPECT_EQ(state.world_epoch(), 2u);
  auto entries = trace->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<TraceLog::Note>(entries[0]).text, "undo_redo");
}

TEST(StateEpochs, ConcurrentBumpsReturnDistinctValues) {
  AppState state;
  constexpr int kThreads = 8, kEach = 500;
  // One list per thread, all created before the threads start: each thread appends to its own
  // without a lock, and the references they hold stay valid.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&state, &out] {
      for (int i = 0; i < kEach; ++i) out.push_back(state.bump_world_epoch(WorldReason::Markup));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  // 8 threads with 500 bumps each make 4000 values. That many distinct ones, with 1 the smallest
  // and 4000 the largest, means that no number was skipped or returned twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(state.world_epoch(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(StateEpochs, ShapeBumpLogsTheNewValueAndItsReasonAtDebugLevel) {
  AppState state;
  state.bump_shape_epoch(ShapeReason::WorksheetsCreate);
  state.bump_shape_epoch(ShapeReason::PageScaleSet);
  // The first two bumps happen before the sink exists. Only the third is captured, and its line
  // must show 3, the value after the bump.
  base::log::ScopedTestSink logs;
  state.bump_shape_epoch(ShapeReason::WorksheetsRename);
  EXPECT_EQ(state.shape_epoch(), 3u);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"DEBUG quarrow_lib::state: shape_epoch bump \xE2\x86\x92 3 (worksheets_rename)"});
  EXPECT_EQ(state.world_epoch(), 0u);  // the epochs move apart
  EXPECT_EQ(state.schema_epoch().load(), 0u);
  // schema_epoch() exposes the atomic itself. fetch_add returns the value before the addition, so
  // adding 1 gives the new one, as the other epochs' bumps do.
  EXPECT_EQ(state.schema_epoch().fetch_add(1) + 1, 1u);
  EXPECT_EQ(state.shape_epoch(), 3u);
}

TEST(StateEpochs, ReasonTextsAreDistinct) {
  std::set<std::string_view> shape(kShapeReasonTexts.begin(), kShapeReasonTexts.end());
  std::set<std::string_view> world(kWorldReasonTexts.begin(), kWorldReasonTexts.end());
  // A set drops duplicates, so equal sizes mean that no two reasons share a text. With a shared
  // one, a log or trace line would no longer tell which reason caused the bump.
  EXPECT_EQ(shape.size(), kShapeReasonTexts.size());
  EXPECT_EQ(world.size(), kWorldReasonTexts.size());
  EXPECT_EQ(reason_text(ShapeReason::UndoRedoStructuralReplay), "undo_redo:structural_replay");
  EXPECT_EQ(reason_text(WorldReason::FieldDefs), "field_defs");
}

// ---- slots

TEST(StateSlots, ProjectOpenFollowsTheInstalledConnection) {
  TempDir dir;
  AppState state;
  EXPECT_EQ(state.is_project_open(), QwResult<bool>(false));
  EXPECT_EQ(state.project_path(), std::nullopt);
  state.set_db(test_support::make_project(dir.path() / "p.qw"));
  // The path is a slot of its own: installing a connection does not fill it, and removing one does
  // not clear it. Callers have to set and clear the two together.
  state.set_project_path("p.qw");
  EXPECT_EQ(state.is_project_open(), QwResult<bool>(true));
  EXPECT_EQ(state.project_path(), "p.qw");
  state.set_db(std::nullopt);
  state.set_project_path(std::nullopt);
  EXPECT_EQ(state.is_project_open(), QwResult<bool>(false));
  EXPECT_EQ(state.project_path(), std::nullopt);
}

TEST(StateSlots, OpenPathIsKeptUntilTakenThenHandedBack) {
  AppState state;
  // An empty answer means that the state has kept the path for later; getting the path back means
  // that it was not kept and the caller must deliver it.
  EXPECT_EQ(state.stash_open_path("a.qw"), std::nullopt);
  EXPECT_EQ(state.stash_open_path("b.qw"), std::nullopt);  // only the latest is kept
  EXPECT_EQ(state.take_open_path(), "b.qw");
  // The first take removed the path, so it cannot be opened twice.
  EXPECT_EQ(state.take_open_path(), std::nullopt);
  EXPECT_EQ(state.stash_open_path("c.qw"), "c.qw");  // the interface listens now
  EXPECT_EQ(state.take_open_path(), std::nullopt);

  // Taking when nothing is stored also counts as the interface being ready, so the next path is
  // handed straight back.
  AppState fresh;
  EXPECT_EQ(fresh.take_open_path(), std::nullopt);  // started without a path
  EXPECT_EQ(fresh.stash_open_path("d.qw"), "d.qw");
}

TEST(StateSlots, ReplacingAStoredWatchHandleLogsTheLeakAndBothShareTheStopFlag) {
  AppState state;
  test_support::FakeServices services;
  state.set_watch_handle(services.spawn_watch_loop(state));
  // Opened after the first handle is stored, so the one captured line belongs to the replacement.
  base::log::ScopedTestSink logs;
  state.set_watch_handle(services.spawn_watch_loop(state));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "ERROR quarrow_lib::state: set_watch_handle: replacing an existing handle \xE2\x80\x94 "
                              "caller forgot to shutdown the prior one (leak)"});
  EXPECT_EQ(services.watchers_running->load(), 2);  // the first task was not stopped

  // Taking moves the handle out, which leaves the slot empty and makes the caller responsible for
  // stopping the task.
  auto handle = state.take_watch_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(state.take_watch_handle(), std::nullopt);
  handle->stop_and_wait();  // the shared flag ends both tasks
  // The replaced handle is no longer there to wait on, so the count is polled instead: up to 2000
  // pauses of a millisecond, about two seconds, before the check below decides.
  for (int i = 0; i < 2000 && services.watchers_running->load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(services.watchers_running->load(), 0);
}

}  // namespace
}  // namespace qw::app::state
