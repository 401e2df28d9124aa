// qw_mcp opening the project named on its command line, run as a real child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarrow/mcp/init.hpp"
#include "tests/quarrow/support/mcp_process.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using qw::test_support::McpRun;

class QwMcpOpenCli : public ::testing::Test {
 protected:
  McpRun run(const std::vector<std::string>& args) { return qw::test_support::run_mcp_process(args, "", {.cwd = work_}); }
  qw::test_support::TempDir dir_;
  fs::path work_ = [this] {
    fs::create_directory(dir_.path() / "work");
    return dir_.path() / "work";
  }();
};

TEST_F(QwMcpOpenCli, OpenFailuresExitWithStatusOneAndNameThePath) {
  { std::ofstream(work_ / "notes.qw") << "plain text that is not a database at all, not even close\n"; }
  struct Case {
    std::string arg, err;
  } cases[] = {
      {"missing.qw", "qw-mcp: failed to open project at missing.qw: Database error: unable to open database file\n"},
      {"--help", "qw-mcp: failed to open project at --help: Database error: unable to open database file\n"},
      {"notes.qw",
       "qw-mcp: failed to open project at notes.qw: Invalid argument: not a Quarrow project (no "
       "mcp_external_change_seq): notes.qw: Database error: file is not a database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    McpRun r = run({c.arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(work_ / "missing.qw"));
  EXPECT_FALSE(fs::exists(work_ / "--help"));
}

TEST_F(QwMcpOpenCli, AProjectOpensAndIsServedUntilTheEndOfInput) {
  ASSERT_TRUE(qw::app::mcp::init_project((work_ / "p.qw").string()));
  McpRun r = run({"p.qw", "--init", "ignored.qw"});
  EXPECT_EQ(r.err, "qw-mcp: serving p.qw over stdio (JSON-RPC 2.0)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(work_ / "ignored.qw"));
}

}  // namespace
