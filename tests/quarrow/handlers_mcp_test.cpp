// The MCP maintenance bodies: the change-set revert's reconciliation against
// the watcher, the preferences backup and the install card.
#include "quarrow/commands/mcp_maintenance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using std::chrono::milliseconds;

// The AppHandle that updater_backup_preferences runs against in these tests. An empty `data` path
// stands for a machine with no data directory: app_data_dir then fails with "no home", which the
// backup reports as "app_data_dir unresolved: no home".
class HandlersMcpApp final : public AppHandle {
 public:
  explicit HandlersMcpApp(fs::path data) : data_(std::move(data)) {}
  EventSink& events() override { return events_; }
  std::expected<fs::path, std::string> app_data_dir() override {
    if (data_.empty()) return std::unexpected(std::string("no home"));
    return data_;
  }
  std::expected<fs::path, std::string> log_dir() override { return data_ / "logs"; }
  SystemOpener& opener() override { return opener_; }
  AppIdentity identity() override { return {}; }
  AppRuntime& runtime() override { return runtime_; }

 private:
  class NoOpener final : public SystemOpener {
    std::expected<void, std::string> open(std::string_view) override { return std::unexpected(std::string("none")); }
  };
  fs::path data_;
  test_support::EventRecorder events_;
  NoOpener opener_;
  AppRuntime runtime_;
};

// Each test gets a freshly created project in its own temporary directory. The steps record what
// they were called with, and the two fail_ flags choose where a revert breaks off.
class HandlersMcp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(project_create(state_, services_, (dir_.path() / "p.qw").string(), "P")); }
  // The result is dropped because a test may already have closed the project itself, as
  // FeedLimitDefaultsTo500 does.
  void TearDown() override { (void)commands::project_close(state_); }

  // A stand-in for the change-set revert: moves the counter as the real one
  // does, or fails before writing.
  RevertSteps steps() {
    // Both lambdas capture the fixture, not copies of its flags, so a flag set after steps() has
    // returned still takes effect when the step runs.
    RevertSteps s;
    s.revert = [this](Connection& conn, std::int64_t seq) -> QwResult<std::int64_t> {
      // Recorded before the refusal check, so a refused revert is listed too.
      reverted.push_back(seq);
      if (fail_revert) return std::unexpected(QwError::RevertBlocked("Can't revert: changeset 1 has already been reverted."));
      // In a transaction of its own, as the revert writes.
      return db::in_own_write(conn, [&](db::WriteTx&) -> QwResult<std::int64_t> {
        QW_TRY(conn.execute("UPDATE mcp_external_change_seq SET seq = seq + 1 WHERE id = 0"));
        // Reads the moved counter back inside the same transaction. This is the number
        // mcp_changeset_revert hands to its caller, so one revert must give the old baseline plus
        // 1.
        QW_ASSIGN_OR_RETURN(const std::int64_t n,
                            conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0"));
        return n;
      });
    };
    s.hard_refresh = [this]() -> QwResult<void> {
      // Counts attempts, not successes: 0 proves that the refresh was never reached.
      ++refreshes;
      if (fail_refresh) return std::unexpected(QwError::Database("refresh broke"));
      // The real refresh runs on the fixture's state. The steps never touch the epochs themselves,
      // so any change in them that a test sees comes from the code under test.
      return watch::hard_refresh(state_, services_, milliseconds(0));
    };
    return s;
  }

  // Declared first so that it is destroyed last: state_ may still hold databases open inside this
  // directory.
  test_support::TempDir dir_;
  state::AppState state_;
  test_support::FakeServices services_;
  test_support::EventRecorder events_;
  std::vector<std::int64_t> reverted;
  int refreshes = 0;
  bool fail_revert = false;
  bool fail_refresh = false;
};

// The baseline must end equal to the counter in the database. If it lagged behind, the watcher
// would take the revert for a foreign change and reconcile it a second time, moving the epochs
// again.
TEST_F(HandlersMcp, RevertReconcilesOnceAndTheWatcherFindsNothingLeft) {
  const std::uint64_t world = state_.world_epoch();
  const std::uint64_t shape = state_.shape_epoch();
  const std::int64_t base_seq = state_.last_external_change_seq().load();

  auto n = mcp_changeset_revert(state_, events_, steps(), 7);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, base_seq + 1);
  EXPECT_EQ(reverted, std::vector<std::int64_t>{7});
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(state_.last_external_change_seq().load(), *n);
  EXPECT_EQ(state_.world_epoch(), world + 1);
  EXPECT_EQ(state_.shape_epoch(), shape + 1);
  // Compared as exact text, so key order and spacing count: seq 1 after a world epoch of 4 must
  // give {"seq":1,"worldEpoch":5}.
  const std::string payload = R"({"seq":)" + std::to_string(*n) + R"(,"worldEpoch":)" + std::to_string(world + 1) + "}";
  EXPECT_EQ(events_.events(), (std::vector<test_support::EventRecorder::Event>{{"external-change-refresh", payload}}));

  // The watcher's next look at the counter has nothing to reconcile.
  EXPECT_EQ(watch::check_external_change(state_, services_, milliseconds(0)), std::nullopt);
  EXPECT_EQ(state_.world_epoch(), world + 1);
}

TEST_F(HandlersMcp, AFailedRefreshLeavesTheBaselineForTheWatcher) {
  fail_refresh = true;
  const std::int64_t base_seq = state_.last_external_change_seq().load();
  const std::uint64_t world = state_.world_epoch();
  auto r = mcp_changeset_revert(state_, events_, steps(), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("refresh broke"));
  EXPECT_EQ(state_.last_external_change_seq().load(), base_seq);
  EXPECT_EQ(state_.world_epoch(), world);
  EXPECT_TRUE(events_.events().empty());
  // The revert stands, so the watcher picks the change up on its own.
  EXPECT_NE(watch::check_external_change(state_, services_, milliseconds(0)), std::nullopt);
}

TEST_F(HandlersMcp, ARefusedRevertChangesNothingAndAFailedEmitOnlyWarns) {
  fail_revert = true;
  const std::uint64_t world = state_.world_epoch();
  auto r = mcp_changeset_revert(state_, events_, steps(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "REVERT_BLOCKED");
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(state_.world_epoch(), world);

  fail_revert = false;
  events_.fail_emits();
  base::log::ScopedTestSink logs;
  // The call still succeeds: by the time the event is sent, the revert is committed and the
  // refresh is done, so a lost event is only logged.
  auto ok = mcp_changeset_revert(state_, events_, steps(), 1);
  ASSERT_TRUE(ok);
  bool warned = false;
  for (const std::string& line : logs.lines()) {
    warned |= line == "WARN quarrow_lib::commands::mcp_activity: mcp_changeset_revert: ExternalChangeRefresh emit "
                      "failed: event bridge closed";
  }
  EXPECT_TRUE(warned);
}

// At the end of the program a long revert stops at its next statement, its
// transaction rolls back, and nothing is reconciled: the close is not kept
// waiting for it.
TEST_F(HandlersMcp, OnceTheProgramIsEndingALongRevertStopsAndChangesNothing) {
  // Read from the database, not from the baseline in state_, because what has to be shown is that
  // the row itself was rolled back.
  const std::int64_t before = state_.with_db([](Connection& conn) {
    return QwResult<std::int64_t>(conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq").value());
  }).value();
  RevertSteps s = steps();
  s.revert = [](Connection& conn, std::int64_t) -> QwResult<std::int64_t> {
    QW_ASSIGN_OR_RETURN(auto tx, base::sql::Transaction::begin(conn, base::sql::Behavior::Immediate));
    // Written before the long query on purpose: without a rollback, the counter read at the end
    // would be `before` + 1.
    QW_TRY(conn.execute("UPDATE mcp_external_change_seq SET seq = seq + 1 WHERE id = 0"));
    // Work long enough to be stopped midway.
    QW_ASSIGN_OR_RETURN(
        const std::int64_t n,
        conn.query_scalar<std::int64_t>(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT COUNT(*) FROM c"));
    // Reached only if the count runs to its end. A stopped query returns early through the macro
    // above, leaving the transaction uncommitted.
    QW_TRY(tx.commit());
    return n;
  };
  // Requested before the revert starts, so the outcome doesn't hang on the timing of a second
  // thread.
  state_.stop_long_work();
  const std::uint64_t world = state_.world_epoch();
  auto r = mcp_changeset_revert(state_, events_, s, 1);
  ASSERT_FALSE(r) << "the revert ran to its end";
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR") << r.error().message();
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(state_.world_epoch(), world);
  EXPECT_TRUE(events_.events().empty());
  auto after = state_.with_db([](Connection& conn) {
    return QwResult<std::int64_t>(conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq").value());
  });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, before);
}

TEST_F(HandlersMcp, FeedLimitDefaultsTo500) {
  std::vector<std::uint32_t> limits;
  std::function<QwResult<std::vector<int>>(Connection&, std::uint32_t)> read =
      [&](Connection&, std::uint32_t limit) -> QwResult<std::vector<int>> {
    // The rows returned are arbitrary; the test looks only at the limit passed in.
    limits.push_back(limit);
    return std::vector<int>(3, 1);
  };
  ASSERT_TRUE(mcp_activity_feed_list<int>(state_, std::nullopt, read));
  // An explicit 0 is passed on as 0; only an absent limit becomes 500.
  ASSERT_TRUE(mcp_activity_feed_list<int>(state_, 0u, read));
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{500, 0}));
  ASSERT_TRUE(commands::project_close(state_));
  EXPECT_EQ(mcp_activity_feed_list<int>(state_, 5u, read).error(), QwError::NoProjectOpen());
  // Still two: with no project open, the reader isn't called at all.
  EXPECT_EQ(limits.size(), 2u);
}

TEST_F(HandlersMcp, PreferencesBackupNamesTheFileByTheSanitisedVersion) {
  auto prefs = db::open_user_db(dir_.path());
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(db::init_user_db(*prefs));
  state_.set_user_db(std::move(*prefs));
  // Not created here, so the backup has to make both this directory and "backups" within it.
  const fs::path data = dir_.path() / "data";
  HandlersMcpApp app(data);

  struct Case {
    std::string version;
    const char* file;
  };
  // The space and the slash each become an underscore while dots stay, and an empty version
  // becomes "unknown". A null file marks the overlong case: 70 nines are cut to 64, and the loop
  // builds that name.
  const Case cases[] = {
      {"1.4.2", "preferences-1.4.2.db"},
      {"2.0 beta/1", "preferences-2.0_beta_1.db"},
      {"", "preferences-unknown.db"},
      {std::string(70, '9'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string name = c.file ? c.file : "preferences-" + std::string(64, '9') + ".db";
    auto path = updater_backup_preferences(state_, app, c.version);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, (data / "backups" / name).string());
    EXPECT_TRUE(fs::exists(*path));
  }
  ASSERT_TRUE(updater_backup_preferences(state_, app, "1.4.2"));  // replaces the earlier one

  // Braces are needed: with parentheses this line would declare a function.
  HandlersMcpApp homeless{fs::path()};
  auto r = updater_backup_preferences(state_, homeless, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Io("app_data_dir unresolved: no home"));
}

// A completed render fills only the first field; a failed one leaves it nullopt, distinct from an
// empty string, and carries the code and message.
TEST_F(HandlersMcp, RenderAnswersTravelUnchanged) {
  std::vector<std::pair<std::uint64_t, RenderAnswer>> got;
  ResolveRender resolve = [&](std::uint64_t id, RenderAnswer a) { got.emplace_back(id, std::move(a)); };
  mcp_render_complete(resolve, 41, "iVBORw0KGgo=");
  mcp_render_failed(resolve, 42, "ENGINE_RUNTIME_UNAVAILABLE", "no engine");
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, RenderAnswer>>{
                     {41, RenderAnswer{"iVBORw0KGgo=", "", ""}},
                     {42, RenderAnswer{std::nullopt, "ENGINE_RUNTIME_UNAVAILABLE", "no engine"}}}));
}

TEST_F(HandlersMcp, InstallInfoLooksBesideTheProgram) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  EXPECT_EQ(mcp_install_info_for(bin / "quarrow"), (McpInstallInfo{(bin / "qw_mcp").string(), false}));
  // The temporary stream closes at the end of this statement, so the file is on disk for the next
  // check.
  std::ofstream(bin / "qw_mcp") << "x";
  EXPECT_EQ(mcp_install_info_for(bin / "quarrow"), (McpInstallInfo{(bin / "qw_mcp").string(), true}));
  // A program path without a directory gives the bare file name, with no "./" in front.
  EXPECT_EQ(mcp_install_info_for("quarrow").server_path, "qw_mcp");
  EXPECT_TRUE(mcp_install_info());
}

}  // namespace
}  // namespace qw::app::commands
