/*
 * Exercises the user preferences database on real files in temporary folders: opening it, reading
 * and writing settings, turning version labels into file name parts, backing up, guarding the
 * connection in a slot, and finding the data directory. open_prefs supplies the live connection,
 * and setting_in_file reads a backup through a connection of its own, so a copy is judged by its
 * content. The environment is shared by the whole process, so tests that depend on the data
 * directory redirect it with ScopedEnv before anything resolves the path.
 */
#include "quarrow/db/user_schema.hpp"

#include <gtest/gtest.h>

#include "tests/quarrow/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "quarrow/app_dirs.hpp"

namespace qw::app::db {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;

// A fresh directory under the test temp folder, removed afterwards.
using qw::test_support::TempDir;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // nullopt removes the variable, while an empty string leaves it set but empty. The data
  // directory cases need both states.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // getenv points into the environment itself, which the calls below may change, so the old text
    // is copied first.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left empty. Nested scopes end in
  // reverse order, so an inner one puts back what the outer one had set.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// Opening for output truncates, so the bytes replace whatever the file held. The parent folder
// must already exist.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

Connection open_prefs(const fs::path& dir) {
  auto conn = open_user_db(dir);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().debug());
  EXPECT_TRUE(init_user_db(*conn).has_value());
  // *conn is an object inside the local result, so a plain return would ask for a copy; the move
  // hands the connection over.
  return std::move(*conn);
}

// A missing file, a failed read and an absent key all come back as nullopt, so comparing the
// answer with a value fails for each of them.
std::optional<std::string> setting_in_file(const fs::path& db, std::string_view key) {
  if (!fs::exists(db)) return std::nullopt;
  Connection conn = test_support::peek_connection(db);
  auto v = get_user_setting(conn, key);
  return v ? *v : std::nullopt;
}

// --- the settings table -------------------------------------------------

TEST(UserSettings, OpenCreatesDirectoryFileAndConnectionSettings) {
  TempDir tmp;
  // Two levels that do not exist yet, so opening has to create the parent folder as well.
  fs::path dir = tmp.path() / "nested" / "app";
  auto conn = open_prefs(dir);
  EXPECT_TRUE(fs::exists(dir / "preferences.db"));
  EXPECT_EQ(conn.query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  // In SQLite this setting and foreign_keys belong to the connection and not to the file, so they
  // must be read on the connection that open_user_db returned.
  EXPECT_EQ(conn.query_scalar<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(conn.query_scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(init_user_db(conn).has_value());  // idempotent
}

TEST(UserSettings, GetSetAndListPassTextThrough) {
  TempDir tmp;
  auto conn = open_prefs(tmp.path());

  auto missing = get_user_setting(conn, "qw.locale");
  ASSERT_TRUE(missing.has_value());
  // An absent key is a successful call that holds nullopt; an error is reserved for the database
  // failing.
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(set_user_setting(conn, "qw.worksheet.displayDecimals", "2"));
  ASSERT_TRUE(set_user_setting(conn, "qw.markupTags", R"(["wall","d\u00e9mo"])"));
  // An empty text is a stored value, distinct from the nullopt the same key gave before.
  ASSERT_TRUE(set_user_setting(conn, "qw.locale", ""));
  // Writing a key again updates its row in place: the count stays 3, and the key keeps the first
  // position in the list below.
  ASSERT_TRUE(set_user_setting(conn, "qw.worksheet.displayDecimals", "3"));

  EXPECT_EQ(*get_user_setting(conn, "qw.worksheet.displayDecimals"), "3");
  EXPECT_EQ(*get_user_setting(conn, "qw.markupTags"), R"(["wall","d\u00e9mo"])");
  EXPECT_EQ(*get_user_setting(conn, "qw.locale"), "");
  EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT count(*) FROM user_settings"), 3);

  // Storage order, not sorted by key.
  auto all = list_user_settings(conn);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<UserSettingEntry>{{"qw.worksheet.displayDecimals", "3"},
                                                 {"qw.markupTags", R"(["wall","d\u00e9mo"])"},
                                                 {"qw.locale", ""}}));
}

TEST(UserSettings, DatabaseFailuresCarryTheDatabaseTextUnprefixed) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn);
  auto r = get_user_setting(*conn, "qw.locale");  // table never created
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("no such table: user_settings"));
  auto w = set_user_setting(*conn, "k", "v");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), QwError::Database("no such table: user_settings"));
}

// --- backup labels --------------------------------------------------------

struct LabelCase {
  // An owned string, because some rows are built at run time by repeat or by a fill constructor.
  std::string input;
  std::string want;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class SanitizeBackupLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(SanitizeBackupLabel, Maps) { EXPECT_EQ(sanitize_backup_label(GetParam().input), GetParam().want); }

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// ASCII letters, digits, dot, dash and underscore stay; any other character becomes one
// underscore. Dots survive but separators do not, so "../.." turns into the single name ".._..".
// The cut comes at 64 characters: 64 / 4 leaves 16 whole groups of "ab/c", and a label of exactly
// 64 is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeBackupLabel,
    ::testing::Values(LabelCase{"1.2.3", "1.2.3"}, LabelCase{"v0.9.1-rc_2", "v0.9.1-rc_2"},
                      LabelCase{"1.2 beta/3", "1.2_beta_3"}, LabelCase{"", "unknown"},
                      LabelCase{"caf\u00e9", "caf_"}, LabelCase{"\u0661\u0662", "__"},  // Arabic-Indic digits
                      LabelCase{"a\\b:c*?\"<>|\n", "a_b_c_______"}, LabelCase{"../..", ".._.."},
                      LabelCase{"x\xffy", "x_y"},  // a stray byte counts as one character
                      // 100 characters: the first 64, mapped.
                      LabelCase{repeat("ab/c", 25), repeat("ab_c", 16)},
                      // Characters, not bytes: 70 two-byte letters give 64 underscores.
                      LabelCase{repeat("\u00e9", 70), std::string(64, '_')},
                      LabelCase{std::string(64, '7'), std::string(64, '7')}));

// --- VACUUM INTO backups --------------------------------------------------

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_prefs(tmp_.path() / "app");
    ASSERT_TRUE(set_user_setting(conn_, "qw.updater.policy", "auto"));
    backups_ = tmp_.path() / "app" / "backups";
    // The folder is made here because vacuum_into_backup fails when the target's folder is
    // missing, as a test below shows.
    fs::create_directories(backups_);
  }

  // Declared before the connection and therefore destroyed after it, so the database is closed by
  // the time its folder is removed.
  TempDir tmp_;
  Connection conn_;
  fs::path backups_;
};

TEST_F(Backup, WritesACompleteCopyAndLeavesNoTemporaryFile) {
  fs::path target = backups_ / "preferences-1.2.3.db";
  ASSERT_TRUE(vacuum_into_backup(conn_, target).has_value());
  EXPECT_EQ(setting_in_file(target, "qw.updater.policy"), "auto");
  // The temporary file is named by swapping the last extension: preferences-1.2.3.db is first
  // written as preferences-1.2.3.tmp.
  EXPECT_FALSE(fs::exists(backups_ / "preferences-1.2.3.tmp"));
}

TEST_F(Backup, RemovesAStaleTemporaryFileFirst) {
  fs::path target = backups_ / "preferences-2.0.db";
  // VACUUM INTO refuses a file that already has content, so a leftover under this name would block
  // later backups of the same version.
  write_file(backups_ / "preferences-2.0.tmp", "half-written garbage from a crash");
  ASSERT_TRUE(vacuum_into_backup(conn_, target).has_value());
  EXPECT_EQ(setting_in_file(target, "qw.updater.policy"), "auto");
  EXPECT_FALSE(fs::exists(backups_ / "preferences-2.0.tmp"));
}

TEST_F(Backup, ReplacesAnExistingTarget) {
  fs::path target = backups_ / "preferences-2.0.db";
  ASSERT_TRUE(vacuum_into_backup(conn_, target).has_value());
  ASSERT_TRUE(set_user_setting(conn_, "qw.updater.policy", "manual"));
  ASSERT_TRUE(vacuum_into_backup(conn_, target).has_value());
  EXPECT_EQ(setting_in_file(target, "qw.updater.policy"), "manual");

  // The old target need not be a readable database to be replaced.
  write_file(target, "not a database");
  ASSERT_TRUE(vacuum_into_backup(conn_, target).has_value());
  EXPECT_EQ(setting_in_file(target, "qw.updater.policy"), "manual");
}

TEST_F(Backup, TemporaryPathThatCannotBeRemovedIsAnIoErrorAndKeepsTheTarget) {
  fs::path target = backups_ / "preferences-3.db";
  write_file(target, "previous backup");
  // A folder with something in it cannot be removed like a file, which forces the clean-up step to
  // fail.
  fs::create_directories(backups_ / "preferences-3.tmp" / "inside");
  auto r = vacuum_into_backup(conn_, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  std::ifstream in(target, std::ios::binary);
  // The error has to come before the target is touched, so the older backup is still whole.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous backup");
}

TEST_F(Backup, PathThatIsNotUtf8IsRefused) {
  // The byte 0xFF never occurs in valid UTF-8, though a Linux file name may hold it.
  fs::path target = backups_ / "preferences-\xff.db";
  auto r = vacuum_into_backup(conn_, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::InvalidArgument("backup path is not valid UTF-8"));
  // The path is refused before any file, temporary or final, is written.
  EXPECT_TRUE(fs::is_empty(backups_));
}

TEST_F(Backup, VacuumFailureIsADatabaseErrorAndLeavesNoTarget) {
  fs::path target = backups_ / "missing-folder" / "preferences-4.db";
  auto r = vacuum_into_backup(conn_, target);
  ASSERT_FALSE(r);
  // No temporary file exists to be removed, so the failure comes from the VACUUM statement and is
  // reported as Database, not Io.
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(fs::exists(target));
}

// --- the guarded connection -----------------------------------------------

TEST(UserDbSlot, WithoutAConnectionEveryOperationIsLockPoisoned) {
  TempDir tmp;
  // Points the data directory at the scratch folder, so that the last check looks where a backup
  // would have gone.
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  UserDbSlot slot;
  bool ran = false;
  auto get = slot.run([&](Connection& c) {
    ran = true;
    return get_user_setting(c, "qw.locale");
  });
  auto set = slot.run([&](Connection& c) {
    ran = true;
    return set_user_setting(c, "qw.locale", "de");
  });
  auto backup = backup_preferences(slot, "1.0.0");
  // The operations must not be called at all; an error returned after running them would not be
  // enough.
  EXPECT_FALSE(ran);
  EXPECT_EQ(get.error(), QwError::LockPoisoned());
  EXPECT_EQ(set.error(), QwError::LockPoisoned());
  EXPECT_EQ(backup.error(), QwError::LockPoisoned());
  EXPECT_FALSE(fs::exists(tmp.path() / std::string(kAppIdentifier) / "backups" / "preferences-1.0.0.db"));
}

TEST(UserDbSlot, PoisonedLockDropsTheConnectionUntilReplaced) {
  TempDir tmp;
  UserDbSlot slot;
  slot.set(open_prefs(tmp.path()));
  ASSERT_TRUE(slot.run([](Connection& c) { return set_user_setting(c, "qw.locale", "fr"); }));

  // The exception still reaches the caller, but leaves the slot's lock poisoned, which the next
  // run discovers. The lambda only throws, so its return type has to be spelled out or it would be
  // deduced as plain void.
  EXPECT_THROW(slot.run([](Connection&) -> QwResult<void> { throw std::logic_error("bug in an operation"); }),
               std::logic_error);

  base::log::ScopedTestSink log;
  bool ran = false;
  auto op = [&](Connection& c) {
    ran = true;
    return get_user_setting(c, "qw.locale");
  };
  EXPECT_EQ(slot.run(op).error(), QwError::LockPoisoned());
  EXPECT_EQ(slot.run(op).error(), QwError::LockPoisoned());  // the connection is gone for good
  EXPECT_FALSE(ran);
  // One line for each of the two runs: the first does not clear the poisoned state, so the second
  // meets it and warns again.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN quarrow_lib::state: AppState.user_db mutex poisoned; clearing connection",
                             "WARN quarrow_lib::state: AppState.user_db mutex poisoned; clearing connection"}));

  // Emptied so that the next comparison sees only what set logs.
  log.sink().clear();
  slot.set(open_prefs(tmp.path()));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN quarrow_lib::state: AppState.user_db mutex poisoned in set_user_db; replacing"}));
  // The value was written before the poisoning and is read back from the same file through the new
  // connection; it also shows that set made the slot usable again.
  EXPECT_EQ(*slot.run(op), "fr");
}

TEST(UserDbSlot, BackupGoesToTheDataDirectoryAndReplacesTheSameVersion) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  UserDbSlot slot;
  // Resolved after the variable was redirected, so the live database lies in the scratch folder
  // too.
  slot.set(open_prefs(*app_data_dir()));
  ASSERT_TRUE(slot.run([](Connection& c) { return set_user_setting(c, "qw.pulseMode", "on"); }));

  auto first = backup_preferences(slot, "2.1.0 beta");
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  fs::path want = tmp.path() / std::string(kAppIdentifier) / "backups" / "preferences-2.1.0_beta.db";
  EXPECT_EQ(*first, want.string());
  EXPECT_EQ(setting_in_file(want, "qw.pulseMode"), "on");

  ASSERT_TRUE(slot.run([](Connection& c) { return set_user_setting(c, "qw.pulseMode", "off"); }));
  auto second = backup_preferences(slot, "2.1.0 beta");
  ASSERT_TRUE(second.has_value());
  // The same label maps to the same file name, so the second backup overwrites the first and the
  // next check finds the newer value.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(setting_in_file(want, "qw.pulseMode"), "off");
}

// --- the application data directory ---------------------------------------

struct DirCase {
  const char* name;
  std::optional<std::string> xdg;  // nullopt: unset
  std::string want;                // relative to the scratch root
};

TEST(AppDataDir, FollowsXdgDataHomeWithHomeFallback) {
  TempDir tmp;
  std::string root = tmp.path().string();
  // Set for the whole loop, because the rows with XDG_DATA_HOME unset, empty or relative fall back
  // to it.
  ScopedEnv home("HOME", root + "/home");
  const DirCase cases[] = {
      {"absolute XDG_DATA_HOME", root + "/data", "/data/dev.quarrow.app"},
      {"unset", std::nullopt, "/home/.local/share/dev.quarrow.app"},
      {"empty", std::string(), "/home/.local/share/dev.quarrow.app"},
      {"relative is ignored", std::string("rel/data"), "/home/.local/share/dev.quarrow.app"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row starts from the variable's original state.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.has_value()) << c.name;
    EXPECT_EQ(dir->string(), root + c.want) << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "home"));  // resolving creates nothing
}

}  // namespace
}  // namespace qw::app::db
