// The qw_mcp program's command line, run as a real child process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "tests/quarrow/support/mcp_process.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qw::base::sql::Connection;
using qw::test_support::McpRun;
using qw::test_support::run_mcp_process;

// Runs the program as a child process with a fresh temporary folder as its working directory, then
// checks its exit status and both output streams. The folder starts empty for each test and is
// removed afterwards, so listing it shows any file the program left behind. The expected statuses
// are 2 for wrong usage, 1 for a project that cannot be created or opened and 0 for success. After
// a successful init the new database is also opened directly to check its contents.
class QwMcpCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "qw_mcp_cli_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and pattern holds the real folder name afterwards. If it fails, the fatal assertion keeps
    // the test body from running.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  std::vector<fs::path> entries() const {
    // A default directory_iterator is the end marker, so the pair copies the direct entries of the
    // folder without descending into subfolders.
    return {fs::directory_iterator(dir_), fs::directory_iterator()};
  }
  fs::path dir_;
};

TEST_F(QwMcpCli, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "qw-mcp: usage: qw-mcp <path-to-project.qw>  |  qw-mcp --init <path>\n"},
      {{"--init"}, "qw-mcp: usage: qw-mcp --init <path-to-project.qw>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    McpRun r = run_mcp_process(c.args, "", {.cwd = dir_});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    // Messages for the user go to the error stream, and standard output stays empty.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(QwMcpCli, InitRefusesAnExistingFile) {
  // The empty file matters: SQLite would accept a file of zero bytes as a new database, so only a
  // check on the path itself can refuse it.
  for (const char* content : {"", "not a project\n"}) {
    fs::path target = dir_ / "existing.qw";
    { std::ofstream(target, std::ios::binary) << content; }
    // The block above has closed its stream by now, so the content is on disk before the child
    // looks at the file.
    McpRun r = run_mcp_process({"--init", target.string()}, "", {.cwd = dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qw-mcp: failed to init project at " + target.string() +
                         ": Invalid argument: refusing to --init over an existing file: " + target.string() + "\n");
    EXPECT_EQ(r.out, "");
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    EXPECT_EQ(entries().size(), 1u);  // no journal or WAL files appeared beside it
  }
}

TEST_F(QwMcpCli, InitRefusesALinkEvenADanglingOne) {
  // Creating through the link would make a project file somewhere else.
  fs::create_symlink(dir_ / "elsewhere.qw", dir_ / "link.qw");
  // A check that follows links would report this target as absent. The refusal has the same text
  // as for a real file, with the path printed as it was typed.
  McpRun r = run_mcp_process({"--init", "link.qw"}, "", {.cwd = dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qw-mcp: failed to init project at link.qw: Invalid argument: refusing to --init over an existing file: "
            "link.qw\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.qw"));
}

TEST_F(QwMcpCli, InitIntoAMissingFolderFails) {
  const std::string target = (dir_ / "no" / "such" / "p.qw").string();
  McpRun r = run_mcp_process({"--init", target}, "", {.cwd = dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qw-mcp: failed to init project at " + target + ": Database error: unable to open database file\n");
  // Missing parent folders are not created, not even the first one, "no".
  EXPECT_TRUE(entries().empty());
}

TEST_F(QwMcpCli, InitCreatesAProjectAndIgnoresFurtherArguments) {
  // A relative path is taken as given, in the working folder.
  McpRun r = run_mcp_process({"--init", "new.qw", "two", "more"}, "", {.cwd = dir_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qw-mcp: initialized a fresh project at new.qw\n");
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::exists(dir_ / "new.qw"));
  EXPECT_FALSE(fs::exists(dir_ / "two"));

  Connection conn = qw::test_support::peek_connection(dir_ / "new.qw");
  auto count = [&](const char* sql) { return *conn.query_scalar<std::int64_t>(sql); };
  // SQLite keeps the "sqlite_" prefix for its own objects, such as automatic indexes, so the
  // filter leaves those out. Adding or removing a table, index or trigger in the project schema
  // means changing these three counts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 28);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 17);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  // Opening a project relies on this table: a file without it is refused as not being a project. A
  // fresh project starts with the sequence at 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_external_change_seq WHERE id = 0 AND seq = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_definitions WHERE scope = 'version'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM column_presets WHERE id = 'default' AND name = 'Default'"), 1);
  EXPECT_EQ(*conn.query_scalar<std::string>("SELECT value FROM project WHERE key = 'name'"), "da-ver-ereduvo");
  EXPECT_EQ(*conn.query_scalar<std::string>("SELECT value FROM project WHERE key = 'unit_system'"), "metric");
  // WAL mode is recorded in the database file, so a connection opened later by another process
  // still reports it.
  EXPECT_EQ(*conn.query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*conn.query_scalar<std::string>("PRAGMA integrity_check"), "ok");

  // A second --init on the same path is refused.
  McpRun again = run_mcp_process({"--init", "new.qw"}, "", {.cwd = dir_});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "qw-mcp: failed to init project at new.qw: Invalid argument: refusing to --init over an existing file: "
            "new.qw\n");
}

TEST_F(QwMcpCli, InitMatchesOnlyAsTheExactFirstArgument) {
  // "--INIT" and "--init=x" are project paths, and "--init" after a path is ignored;
  // none of them creates a file.
  for (std::vector<std::string> args : {std::vector<std::string>{"--INIT", "a.qw"},
                                        std::vector<std::string>{"--init=a.qw"},
                                        std::vector<std::string>{"b.qw", "--init", "c.qw"}}) {
    SCOPED_TRACE(args[0]);
    McpRun r = run_mcp_process(args, "", {.cwd = dir_});
    // The status is 1, not 2: these arguments count as a project path that fails to open, not as
    // wrong usage.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the prefix is compared, because the rest of the message depends on the path.
    EXPECT_TRUE(r.err.starts_with("qw-mcp: ")) << r.err;
  }
  EXPECT_TRUE(entries().empty());
}

}  // namespace
