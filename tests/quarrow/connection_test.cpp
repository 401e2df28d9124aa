#include "quarrow/db/connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace qw::app::db {
namespace {

TEST(ConnectionProfiles, EachProfileAppliesItsSettings) {
  struct Case {
    ConnectionProfile profile;
    std::int64_t synchronous;  // 1 NORMAL, 2 FULL (the default)
    std::int64_t cache_size;
    std::int64_t busy_timeout;
    std::int64_t wal_autocheckpoint;
  };
  const Case cases[] = {
      {ConnectionProfile::ProjectWriter, 1, -65536, 0, 4000},
      {ConnectionProfile::Preferences, 1, -2000, 0, 1000},
      {ConnectionProfile::McpInit, 2, -2000, 5000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    test_support::TempDir dir;
    auto conn = open_project_connection((dir.path() / "f.db").string(), c.profile);
    ASSERT_TRUE(conn) << conn.error().debug();
    auto pragma = [&](const char* sql) { return *conn->query_scalar<std::int64_t>(sql); };
    EXPECT_EQ(*conn->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(pragma("PRAGMA synchronous"), c.synchronous);
    EXPECT_EQ(pragma("PRAGMA cache_size"), c.cache_size);
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), c.busy_timeout);
    EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), c.wal_autocheckpoint);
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

TEST(ConnectionProfiles, TheProjectConnectionTakesUriNames) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "u.qw").string();
  auto conn = open_project_connection("file:" + file + "?cache=private", ConnectionProfile::ProjectWriter);
  ASSERT_TRUE(conn) << conn.error().debug();
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qw::app::db
