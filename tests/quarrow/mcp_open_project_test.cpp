// The MCP server's project open and its per-call read connection.
#include "base/sqlite_busy.hpp"
#include "quarrow/mcp/open_project.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "quarrow/mcp/init.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::mcp {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using test_support::TempDir;

// Runs open_project and open_read_connection on files built in a temporary folder: valid projects,
// other files, damaged, unwritable or unreachable ones, and names that look like URIs. A test
// usually creates a project, alters it through a separate connection or the file system, then
// opens it and compares the exact error or the returned state. Setup connections are temporaries
// or sit in their own braces, so they are gone before the file is opened again. The helper below
// builds the message shared by refusals whose cause comes from reading the counter.
std::string not_a_project(const std::string& path, const std::string& cause) {
  return "not a Quarrow project (no mcp_external_change_seq): " + path + ": Database error: " + cause;
}

TEST(McpOpenProject, AMissingFileIsADatabaseErrorAndIsNotCreated) {
  TempDir dir;
  std::string path = (dir.path() / "missing.qw").string();
  auto r = open_project(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("unable to open database file"));
  EXPECT_FALSE(fs::exists(path));
  // SQLite's default open mode creates a missing file, so the per-call connection is held to the
  // same rule as open_project, and existence is checked again after it.
  EXPECT_EQ(open_read_connection(path).error(), QwError::Database("unable to open database file"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(McpOpenProject, FilesThatAreNotProjectsAreRefusedWithTheCause) {
  TempDir dir;
  std::string text = (dir.path() / "notes.txt").string();
  { std::ofstream(text) << "just some text, long enough to be read as a header of a database file\n"; }
  std::string empty_db = (dir.path() / "empty.db").string();
  { test_support::open_connection(empty_db).execute_batch("CREATE TABLE t (x)").value(); }
  std::string no_row = (dir.path() / "norow.qw").string();
  // Only the row goes and the table stays, so this case reaches a different cause from the
  // database that has no such table.
  test_support::make_project(no_row).execute("DELETE FROM mcp_external_change_seq").value();

  struct Case {
    std::string path, cause;
  } cases[] = {
      {text, "file is not a database"},
      {empty_db, "no such table: mcp_external_change_seq"},
      {no_row, "mcp_external_change_seq singleton row missing \xE2\x80\x94 project not initialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = open_project(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::InvalidArgument(not_a_project(c.path, c.cause)));
  }
  // Reading the text back shows that the refused open did not change its content.
  std::ifstream in(text);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "just some text, long enough to be read as a header of a database file\n");
}

// Binary mode and the iterator pair keep each byte, zeros included, so two results can be compared
// for exact equality. A file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A project whose second page is zeroed: its path and its bytes.
std::string zero_second_page(const std::string& path) {
  std::int64_t page = 0;
  {
    // The braces close this connection before the file is overwritten by hand below.
    auto conn = test_support::open_connection(path);
    page = *conn.query_scalar<std::int64_t>("PRAGMA page_size");
  }
  // Opening for both reading and writing keeps the existing content; output mode alone would
  // truncate the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Pages follow each other from offset 0, so the second one starts at one page size: with
  // 4096-byte pages, bytes 4096 to 8191 are zeroed. The first page keeps the database header, so
  // the file still counts as a database, but a malformed one.
  f.seekp(page);
  const std::string zeros(static_cast<std::size_t>(page), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  // Closing flushes the zeros to the file before it is read back.
  f.close();
  return file_bytes(path);
}

// A damaged file is refused as the desktop program refuses it, before any
// call could switch its journal or write a change set into it.
TEST(McpOpenProject, ADamagedProjectIsRefusedAndLeftAsItIs) {
  TempDir dir;
  std::string path = (dir.path() / "p.qw").string();
  ASSERT_TRUE(init_project(path));
  // The baseline is taken after the damage, so the later comparison covers open_project alone.
  const std::string before = zero_second_page(path);
  auto r = open_project(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("not a project file (database disk image is malformed): " + path));
  EXPECT_EQ(file_bytes(path), before);
  // SQLite keeps its write-ahead log under this suffix, so a leftover one would show that the
  // journal had been switched.
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

// A file or folder the server may not write is refused at start, naming the
// cause, rather than served with every call failing.
TEST(McpOpenProject, AProjectThatCannotBeWrittenIsRefusedAtStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root, whom permission bits do not stop";
  TempDir dir;
  fs::create_directory(dir.path() / "ro");
  std::string path = (dir.path() / "ro" / "p.qw").string();
  ASSERT_TRUE(init_project(path));
  // The folder is still writable here, so the refusal can only be about the file itself.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto file = open_project(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            QwError::Io("the project file cannot be written: " + path + ": Permission denied (os error 13)"));
  // Refused before anything opened it: no journal files are left beside it.
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-shm"));
  // The file becomes writable again, which leaves the folder as the only obstacle in the next
  // step.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  // Read and search permission without write lets the file be found and opened, but no journal can
  // be created beside it.
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto folder = open_project(path);
  // Permissions come back before the assertions, because a failed ASSERT leaves the test at once
  // and the folder would stay locked.
  fs::permissions(dir.path() / "ro", fs::perms::owner_all);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), QwError::Io("the project's folder cannot be written (its journal is kept there): " +
                                        (dir.path() / "ro").string() + ": Permission denied (os error 13)"));
  // Without search permission on the folder even looking up the file fails, which gives the third
  // message instead of the folder one.
  fs::permissions(dir.path() / "ro", fs::perms::none);
  auto shut = open_project(path);
  fs::permissions(dir.path() / "ro", fs::perms::owner_all);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error(),
            QwError::Io("the project file cannot be reached: " + path + ": Permission denied (os error 13)"));
}

// A path that cannot be looked at is refused with its cause, not with
// SQLite's "unable to open database file" (here a file where the folder
// should be, which stops root too).
TEST(McpOpenProject, APathThatCannotBeReachedNamesTheCause) {
  TempDir dir;
  { std::ofstream(dir.path() / "plain") << "x"; }
  // A regular file stands in the middle of the path, so the lookup fails with "Not a directory". A
  // file that is merely absent from a real folder gives the Database error of the first test
  // instead.
  const std::string path = (dir.path() / "plain" / "p.qw").string();
  auto r = open_project(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Io("the project file cannot be reached: " + path + ": Not a directory (os error 20)"));
}

TEST(McpOpenProject, AnInitialisedProjectOpensWithItsCounter) {
  TempDir dir;
  std::string path = (dir.path() / "p.qw").string();
  ASSERT_TRUE(init_project(path));
  auto fresh = open_project(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->project_path, path);
  EXPECT_EQ(fresh->narrative, std::nullopt);
  EXPECT_EQ(fresh->last_seen_external_seq, 0);

  // Another connection moves the counter on, and the next open must start from the stored 7, not
  // from 0.
  test_support::open_connection(path).execute("UPDATE mcp_external_change_seq SET seq = 7").value();
  EXPECT_EQ(open_project(path)->last_seen_external_seq, 7);
}

// The path is a file name: "file:p.qw" is that file, not a URI naming "p.qw".
TEST(McpOpenProject, APathThatLooksLikeAUriNamesThatFile) {
  TempDir dir;
  // The name has to be relative to begin with "file:", so the test works from inside the temporary
  // folder.
  test_support::WorkingFolder in(dir.path());
  // The two projects differ in their counter, 3 here and the initial 0 in p.qw, so the value read
  // back tells which file was opened.
  test_support::make_project("file:p.qw").execute("UPDATE mcp_external_change_seq SET seq = 3").value();
  test_support::make_project("p.qw");  // what the name would mean as a URI
  auto server = open_project("file:p.qw");
  ASSERT_TRUE(server) << server.error().debug();
  EXPECT_EQ(server->project_path, "file:p.qw");
  EXPECT_EQ(server->last_seen_external_seq, 3);
  auto c = open_read_connection("file:p.qw");
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(*c->query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq"), 3);

  // Creating a project must take the name as literally as opening one does.
  ASSERT_TRUE(init_project("file:new.qw"));
  EXPECT_TRUE(fs::exists(dir.path() / "file:new.qw"));
  EXPECT_FALSE(fs::exists(dir.path() / "new.qw"));
}

TEST(McpOpenProject, NarrativeTimeoutComesFromTheEnvironment) {
  TempDir dir;
  std::string path = (dir.path() / "p.qw").string();
  ASSERT_TRUE(init_project(path));
  ::setenv("QW_MCP_NARRATIVE_TIMEOUT_SECS", "+600", 1);
  // The variable is read during the open, so setting it just before the call is enough.
  EXPECT_EQ(open_project(path)->narrative_timeout, std::chrono::seconds(600));
  ::unsetenv("QW_MCP_NARRATIVE_TIMEOUT_SECS");
  EXPECT_EQ(open_project(path)->narrative_timeout, std::chrono::seconds(1800));
}

// Accepted values are decimal digits with at most one leading plus. Spaces, a minus, a fraction,
// an exponent or no digits give the default of 1800 seconds. So does 18446744073709551616, one
// past the unsigned 64-bit range, while the value just below it is valid and is capped to the
// signed maximum.
TEST(McpOpenProject, NarrativeTimeoutParsing) {
  struct Case {
    std::optional<std::string_view> value;
    std::int64_t seconds;
  } cases[] = {
      {"600", 600},   {"+600", 600}, {"0", 0},          {"007", 7},
      {" 600", 1800}, {"600 ", 1800}, {"-1", 1800},     {"1.5", 1800},
      {"1e3", 1800},  {"", 1800},     {"+", 1800},      {"++1", 1800},
      {"18446744073709551616", 1800}, {std::nullopt, 1800},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
    EXPECT_EQ(narrative_timeout_from(c.value).count(), c.seconds);
  }
  // The largest unsigned value is valid; a signed count holds at most its maximum.
  EXPECT_EQ(narrative_timeout_from("18446744073709551615").count(), std::numeric_limits<std::int64_t>::max());
}

TEST(McpOpenProject, ReadConnectionSwitchesToWalWithBusyTimeoutAndMmap) {
  TempDir dir;
  std::string path = (dir.path() / "p.qw").string();
  { test_support::make_project(path).execute_batch("PRAGMA journal_mode=DELETE").value(); }
  // The project was put back to a rollback journal above, so finding "wal" below proves that this
  // open made the switch.
  auto c = open_read_connection(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(base::sql::busy_timeout_ms(*c), 5000);
  // The size is in bytes: 1024 * 1024 * 1024, or 1 GiB.
  EXPECT_EQ(*c->query_scalar<std::int64_t>("PRAGMA mmap_size"), 1073741824);
  // Foreign key enforcement is a per-connection setting in SQLite, and this connection is expected
  // to have it off.
  EXPECT_EQ(*c->query_scalar<std::int64_t>("PRAGMA foreign_keys"), 0);
  EXPECT_EQ(*c->query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq"), 0);
}

}  // namespace
}  // namespace qw::app::mcp
