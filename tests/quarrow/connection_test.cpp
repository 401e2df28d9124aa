#include "base/sqlite_busy.hpp"
#include "quarrow/db/connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::db {
namespace {

namespace fs = std::filesystem;

// A project-like file in write-ahead-log mode with one marker row, so the
// profiles that only open existing files have something to open.
void make_file(const std::string& path) {
  auto c = open_project_connection(path, ConnectionProfile::ProjectWriter);
  ASSERT_TRUE(c) << c.error().debug();
  ASSERT_TRUE(c->execute_batch("BEGIN; CREATE TABLE marker (v); INSERT INTO marker VALUES (7); COMMIT;"));
}

struct ProfileCase {
  ConnectionProfile profile;
  bool creates;  // opens a path where nothing exists yet
  std::int64_t foreign_keys;
  std::int64_t synchronous;  // 1 NORMAL, 2 FULL (the default)
  std::int64_t cache_size;
  std::int64_t busy_timeout;
  std::int64_t wal_autocheckpoint;
  std::int64_t mmap_size;
  std::int64_t query_only;
  bool refuses_autocommit;  // a change outside a transaction
};
const ProfileCase kCases[] = {
    {ConnectionProfile::ProjectWriter, true, 1, 1, -65536, 5000, 4000, 1073741824, 0, true},
    {ConnectionProfile::ProjectWatcher, false, 0, 2, -2000, 0, 1000, 0, 1, false},
    {ConnectionProfile::Preferences, true, 1, 1, -2000, 5000, 1000, 0, 0, false},
    {ConnectionProfile::McpCheck, false, 0, 2, -2000, 5000, 1000, 0, 0, false},
    {ConnectionProfile::McpRead, false, 0, 2, -2000, 5000, 1000, 1073741824, 0, false},
    {ConnectionProfile::McpInit, true, 1, 2, -2000, 5000, 1000, 0, 0, false},
};

TEST(ConnectionProfiles, EachProfileAppliesItsSettings) {
  for (const ProfileCase& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    test_support::TempDir dir;
    const std::string path = (dir.path() / "f.db").string();
    if (!c.creates) make_file(path);
    auto conn = open_project_connection(path, c.profile);
    ASSERT_TRUE(conn) << conn.error().debug();
    auto pragma = [&](const char* sql) { return *conn->query_scalar<std::int64_t>(sql); };
    // Asking the journal mode counts as a change, which the project writer
    // refuses in autocommit.
    const base::sql::Connection::AutocommitWriteLift asking(*conn);
    EXPECT_EQ(*conn->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), c.foreign_keys);
    EXPECT_EQ(pragma("PRAGMA synchronous"), c.synchronous);
    EXPECT_EQ(pragma("PRAGMA cache_size"), c.cache_size);
    EXPECT_EQ(base::sql::busy_timeout_ms(*conn), c.busy_timeout);
    EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), c.wal_autocheckpoint);
    EXPECT_EQ(pragma("PRAGMA mmap_size"), c.mmap_size);
    EXPECT_EQ(pragma("PRAGMA query_only"), c.query_only);
  }
}

// The project connection's wait for another program's write lock can be
// shortened for the connections opened while the setting stands; the others
// keep their own.
TEST(ConnectionProfiles, TheProjectWritersBusyWaitIsSettable) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "p.qw").string();
  auto busy_timeout = [&](ConnectionProfile profile) {
    auto conn = open_project_connection(path, profile);
    EXPECT_TRUE(conn) << conn.error().debug();
    return conn ? base::sql::busy_timeout_ms(*conn) : -1;
  };
  EXPECT_EQ(project_writer_busy_timeout_ms(), kProjectWriterBusyTimeoutMs);
  auto before = open_project_connection(path, ConnectionProfile::ProjectWriter);
  ASSERT_TRUE(before);
  {
    ScopedProjectWriterBusyTimeout shortened(40);
    EXPECT_EQ(busy_timeout(ConnectionProfile::ProjectWriter), 40);
    EXPECT_EQ(connection_settings(ConnectionProfile::ProjectWriter).open.busy_timeout_ms, 40);
    EXPECT_EQ(busy_timeout(ConnectionProfile::McpRead), 5000);
    EXPECT_EQ(base::sql::busy_timeout_ms(*before), 5000);
  }
  EXPECT_EQ(busy_timeout(ConnectionProfile::ProjectWriter), 5000);
}

TEST(ConnectionProfiles, OnlyTheCreatingProfilesMakeAMissingFileAndReadOnlyOnesRefuseWrites) {
  for (const ProfileCase& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    test_support::TempDir dir;
    const std::string path = (dir.path() / "f.db").string();
    auto conn = open_project_connection(path, c.profile);
    EXPECT_EQ(conn.has_value(), c.creates);
    EXPECT_EQ(fs::exists(path), c.creates);
    if (c.creates) continue;

    make_file(path);
    conn = open_project_connection(path, c.profile);
    ASSERT_TRUE(conn) << conn.error().debug();
    EXPECT_EQ(conn->execute("INSERT INTO marker VALUES (8)").has_value(), c.query_only == 0);
  }
}

TEST(ConnectionProfiles, InitRefusesAnExistingFileWhileTheOthersOpenIt) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "p.qw").string();
  ASSERT_TRUE(open_project_connection(path, ConnectionProfile::McpInit));
  auto again = open_with_settings(path, ConnectionProfile::McpInit);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, base::sql::Error::kExists);
  EXPECT_TRUE(open_project_connection(path, ConnectionProfile::ProjectWriter));
}

// Only the profiles that create project files give a new (or empty) file the
// larger pages; a file that exists keeps the size it was made with.
TEST(ConnectionProfiles, NewProjectFilesTakeTheLargerPagesAndExistingFilesKeepTheirs) {
  auto page_size = [](base::sql::Connection& conn) { return *conn.query_scalar<std::int64_t>("PRAGMA page_size"); };
  for (const ProfileCase& c : kCases) {
    if (!c.creates) continue;
    SCOPED_TRACE(static_cast<int>(c.profile));
    test_support::TempDir dir;
    const std::string path = (dir.path() / "f.db").string();
    auto conn = open_project_connection(path, c.profile);
    ASSERT_TRUE(conn) << conn.error().debug();
    ASSERT_TRUE(conn->execute_batch("BEGIN; CREATE TABLE t (v); COMMIT;"));
    const bool project = c.profile != ConnectionProfile::Preferences;
    EXPECT_EQ(page_size(*conn), project ? kNewProjectPageSize : 4096);
  }
  test_support::TempDir dir;
  const std::string old_file = (dir.path() / "old.qw").string();
  {
    auto made = base::sql::Connection::open(old_file, {.mode = base::sql::OpenMode::ReadWriteCreate});
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->execute_batch("PRAGMA page_size = 8192; CREATE TABLE t (v);"));
  }
  auto conn = open_project_connection(old_file, ConnectionProfile::ProjectWriter);
  ASSERT_TRUE(conn) << conn.error().debug();
  ASSERT_TRUE(conn->execute_batch("BEGIN; INSERT INTO t VALUES (1); COMMIT;"));
  EXPECT_EQ(page_size(*conn), 8192);
  const std::string empty_file = (dir.path() / "empty.qw").string();
  { std::ofstream touch(empty_file); }
  auto fresh = open_project_connection(empty_file, ConnectionProfile::ProjectWriter);
  ASSERT_TRUE(fresh) << fresh.error().debug();
  ASSERT_TRUE(fresh->execute_batch("BEGIN; CREATE TABLE t (v); COMMIT;"));
  EXPECT_EQ(page_size(*fresh), kNewProjectPageSize);
}

// The project writer refuses a change outside a transaction from its open
// on, with nothing else of the program set up, and on both of its opens;
// inside a transaction it takes it. The watcher takes no change at all; the
// other profiles take one in autocommit.
TEST(ConnectionProfiles, OnlyTheProjectWriterRefusesAChangeInAutocommit) {
  const auto expect_refusal = [](base::sql::Connection& conn, bool refuses, bool read_only) {
    auto outside = conn.execute("INSERT INTO marker VALUES (8)");
    EXPECT_EQ(outside.has_value(), !refuses && !read_only);
    if (!outside) {
      EXPECT_EQ(outside.error().code == base::sql::Error::kOutsideTransaction, refuses) << outside.error().message;
    }
    EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM marker").value_or(-1), outside ? 2 : 1);
    if (read_only) return;
    ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO marker VALUES (9); COMMIT;"));
  };
  for (const ProfileCase& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    test_support::TempDir dir;
    const std::string path = (dir.path() / "f.db").string();
    if (c.profile == ConnectionProfile::McpInit) {
      auto conn = open_project_connection(path, c.profile);
      ASSERT_TRUE(conn) << conn.error().debug();
      ASSERT_TRUE(conn->execute_batch("BEGIN; CREATE TABLE marker (v); INSERT INTO marker VALUES (7); COMMIT;"));
      expect_refusal(*conn, c.refuses_autocommit, false);
      continue;
    }
    make_file(path);
    auto conn = open_project_connection(path, c.profile);
    ASSERT_TRUE(conn) << conn.error().debug();
    expect_refusal(*conn, c.refuses_autocommit, c.query_only != 0);
  }
  test_support::TempDir dir;
  const std::string path = (dir.path() / "k.qw").string();
  make_file(path);
  auto kept = open_project_writer_keeping_journal(path);
  ASSERT_TRUE(kept) << kept.error().debug();
  expect_refusal(*kept, true, false);
}

// A project path is a file name whatever it begins with: "file:x.qw" is the
// file of that name, not a URI naming "x.qw".
TEST(ConnectionProfiles, ANameThatLooksLikeAUriIsAFileName) {
  test_support::TempDir dir;
  test_support::WorkingFolder in(dir.path());
  make_file("file:x.qw");
  EXPECT_TRUE(fs::exists(dir.path() / "file:x.qw"));
  EXPECT_FALSE(fs::exists(dir.path() / "x.qw"));

  for (const ProfileCase& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    if (c.profile == ConnectionProfile::McpInit) continue;
    auto conn = open_project_connection("file:x.qw", c.profile);
    ASSERT_TRUE(conn) << conn.error().debug();
    EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT v FROM marker").value_or(-1), 7);
  }
  ASSERT_TRUE(open_project_connection("file:new.qw", ConnectionProfile::McpInit));
  EXPECT_TRUE(fs::exists(dir.path() / "file:new.qw"));
  EXPECT_FALSE(fs::exists(dir.path() / "new.qw"));

  // URI parameters are part of the name too: this names a file in a folder
  // "file:" that does not exist, so nothing opens and nothing is created.
  const std::string uri = "file:" + (dir.path() / "u.qw").string() + "?mode=rwc";
  EXPECT_FALSE(open_project_connection(uri, ConnectionProfile::ProjectWriter));
  EXPECT_FALSE(fs::exists(dir.path() / "u.qw"));
  // And ":memory:" is a file, not a private in-memory database.
  ASSERT_TRUE(open_project_connection(":memory:", ConnectionProfile::Preferences));
  EXPECT_TRUE(fs::exists(dir.path() / ":memory:"));
}

}  // namespace
}  // namespace qw::app::db
