#include <gtest/gtest.h>

#include <fstream>

#include "base/sqlite_busy.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/state/app_state.hpp"
#include "shell/startup.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::shell {
namespace {

TEST(ShellStartup, ProjectPathIsTheFirstArgumentEndingInQw) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{"quarrow", "/Jobs/Tower.QW"}, "/Jobs/Tower.QW"},
      {{"quarrow", "--flag", "plan.qw", "other.qw"}, "plan.qw"},
      {{"quarrow", "-x.qw"}, std::nullopt},
      {{"quarrow", "plan.qw.bak", "plan.qwx"}, std::nullopt},
      {{"quarrow", ".qw"}, ".qw"},
      {{"quarrow", "", "qw"}, std::nullopt},
      {{"/opt/me.qw"}, std::nullopt},  // the program's own path never counts
  };
  for (const auto& c : cases) EXPECT_EQ(project_path_from_args(c.args), c.path) << c.args.back();
}

struct SettingsRun {
  std::vector<test_support::EventRecorder::Event> events;
  std::vector<std::string> log;
  app::QwResult<std::optional<std::string>> get_other;
  // busy timeout, journal mode, synchronous and foreign keys of the installed connection.
  std::string settings;
};

SettingsRun run_user_settings_init(const DataDirResolver& dir) {
  test_support::EventRecorder recorder;
  app::state::AppState state;
  SettingsRun run;
  {
    base::log::ScopedTestSink sink(base::log::Level::Warn);
    user_settings_init(state, recorder, dir);
    run.log = sink.lines();
  }
  run.events = recorder.events();
  run.get_other = state.with_user_db([](base::sql::Connection& c) { return app::db::get_user_setting(c, "other"); });
  (void)state.with_user_db([&](base::sql::Connection& c) -> app::QwResult<void> {
    run.settings = std::to_string(base::sql::busy_timeout_ms(c)) + " " +
                   *c.query_scalar<std::string>("PRAGMA journal_mode") + " " +
                   std::to_string(*c.query_scalar<std::int64_t>("PRAGMA synchronous")) + " " +
                   std::to_string(*c.query_scalar<std::int64_t>("PRAGMA foreign_keys"));
    return {};
  });
  return run;
}

DataDirResolver settings_dir_at(std::filesystem::path p) {
  return [p]() -> std::expected<std::filesystem::path, std::string> { return p; };
}

const std::string kEmptyEntries = R"({"entries":[]})";

TEST(ShellStartup, FirstStartCreatesTheDatabaseAndAnnouncesNoSettings) {
  test_support::TempDir tmp;
  auto run = run_user_settings_init(settings_dir_at(tmp.path() / "new" / "folder"));
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].name, "user-settings-loaded");
  EXPECT_EQ(run.events[0].payload, kEmptyEntries);
  EXPECT_TRUE(run.log.empty());
  EXPECT_TRUE(run.get_other.has_value());  // connection installed
  EXPECT_EQ(run.settings, "5000 wal 1 1");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "new" / "folder" / "preferences.db"));
}

TEST(ShellStartup, StoredSettingsArriveInOneEvent) {
  test_support::TempDir tmp;
  {
    auto conn = app::db::open_user_db(tmp.path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(app::db::init_user_db(*conn).has_value());
    ASSERT_TRUE(app::db::set_user_setting(*conn, "qw.locale", "de").has_value());
    ASSERT_TRUE(app::db::set_user_setting(*conn, "qw.pulseMode", "on").has_value());
  }
  auto run = run_user_settings_init(settings_dir_at(tmp.path()));
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].payload,
            R"({"entries":[{"key":"qw.locale","value":"de"},{"key":"qw.pulseMode","value":"on"}]})");
}

// Each failure gives one warning and still exactly one event; whether the
// connection is installed depends on how far the step got.
TEST(ShellStartup, FailuresWarnAndStillAnnounceOnce) {
  test_support::TempDir tmp;
  auto blocked = tmp.path() / "blocked";
  std::ofstream(blocked) << "a file in the way";
  auto not_db = tmp.path() / "notdb";
  std::filesystem::create_directories(not_db);
  std::ofstream(not_db / "preferences.db") << std::string(4096, 'x');
  auto blob = tmp.path() / "blob";
  std::filesystem::create_directories(blob);
  {
    auto conn = base::sql::Connection::open((blob / "preferences.db").string());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE user_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, extra);"
                                    "INSERT INTO user_settings VALUES ('a', CAST(x'00ff' AS BLOB), 1);")
                    .has_value());
  }
  struct Case {
    std::string label;
    DataDirResolver dir;
    std::string warning_prefix;
    bool installed;
  };
  const Case cases[] = {
      {"unresolved", [] { return std::expected<std::filesystem::path, std::string>(std::unexpected("no home")); },
       "WARN quarrow_lib: user_settings_init: app_data_dir unresolved: no home", false},
      {"file in the way", settings_dir_at(blocked / "sub"),
       "WARN quarrow_lib: user_settings_init: open_user_db(" + (blocked / "sub").string() + ") failed: IO error: ",
       false},
      {"not a database", settings_dir_at(not_db),
       "WARN quarrow_lib: user_settings_init: open_user_db(" + not_db.string() + ") failed: Database error: ", false},
      {"blob value", settings_dir_at(blob), "WARN quarrow_lib: user_settings_init: load_all failed: ", true},
  };
  for (const auto& c : cases) {
    auto run = run_user_settings_init(c.dir);
    ASSERT_EQ(run.events.size(), 1u) << c.label;
    EXPECT_EQ(run.events[0].payload, kEmptyEntries) << c.label;
    ASSERT_EQ(run.log.size(), 1u) << c.label;
    EXPECT_TRUE(run.log[0].starts_with(c.warning_prefix)) << c.label << ": " << run.log[0];
    EXPECT_EQ(run.get_other.has_value(), c.installed) << c.label;
    if (!c.installed) {
      EXPECT_EQ(run.get_other.error().code(), "LOCK_POISONED") << c.label;
    }
  }
}

TEST(ShellStartup, AFailedEmitIsAWarning) {
  test_support::TempDir tmp;
  test_support::EventRecorder recorder;
  recorder.fail_emits();
  app::state::AppState state;
  base::log::ScopedTestSink sink(base::log::Level::Warn);
  user_settings_init(state, recorder, settings_dir_at(tmp.path()));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{
                              "WARN quarrow_lib: user_settings_init: UserSettingsLoaded emit failed: event bridge closed"});
}

}  // namespace
}  // namespace qw::shell
