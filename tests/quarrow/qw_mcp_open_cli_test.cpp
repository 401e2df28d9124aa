// qw_mcp opening the project named on its command line, run as a real child process.
#include <gtest/gtest.h>

#include <algorithm>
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

// Starts the program as a child process on a project path and checks how opening ends: refused
// with status 1 and a message that names the path, or served until the input ends. The child gets
// empty input and runs in a work folder inside the test's temporary directory, so relative paths
// resolve there. Valid projects are made in the test process by calling init_project before the
// child starts.
class QwMcpOpenCli : public ::testing::Test {
 protected:
  McpRun run(const std::vector<std::string>& args) { return qw::test_support::run_mcp_process(args, "", {.cwd = work_}); }
  qw::test_support::TempDir dir_;
  // This initializer uses dir_, so dir_ must stay declared above it: members are initialized in
  // the order of their declaration.
  fs::path work_ = [this] {
    fs::create_directory(dir_.path() / "work");
    return dir_.path() / "work";
  }();
};

TEST_F(QwMcpOpenCli, OpenFailuresExitWithStatusOneAndNameThePath) {
  { std::ofstream(work_ / "notes.qw") << "plain text that is not a database at all, not even close\n"; }
  // "--help" is no option here but a path like any other. For notes.qw the message nests two
  // errors: the file opens, but the first read of it finds no database.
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
  // Opening must not create what it cannot find, or a mistyped path would leave an empty database
  // behind.
  EXPECT_FALSE(fs::exists(work_ / "missing.qw"));
  EXPECT_FALSE(fs::exists(work_ / "--help"));
}

TEST_F(QwMcpOpenCli, AProjectOpensAndIsServedUntilTheEndOfInput) {
  ASSERT_TRUE(qw::app::mcp::init_project((work_ / "p.qw").string()));
  // The input is empty, so the server meets its end at once and exits with status 0. Arguments
  // after the path are ignored, "--init" included.
  McpRun r = run({"p.qw", "--init", "ignored.qw"});
  EXPECT_EQ(r.err, "qw-mcp: serving p.qw over stdio (JSON-RPC 2.0)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(work_ / "ignored.qw"));
}

// A project whose second page is zeroed: refused at start with the desktop
// program's text, the file left byte for byte as it was.
TEST_F(QwMcpOpenCli, ADamagedProjectIsRefusedAtStart) {
  const fs::path path = work_ / "p.qw";
  ASSERT_TRUE(qw::app::mcp::init_project(path.string()));
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The page size is the big-endian word at offset 16 of the header.
  const std::size_t page_size = (static_cast<unsigned char>(bytes.at(16)) << 8) | static_cast<unsigned char>(bytes.at(17));
  // The fill below needs two whole pages in the buffer. Header bytes 0x10 0x00, for example, give
  // (16 << 8) | 0 = 4096, so the file must hold at least 8192 bytes.
  ASSERT_GE(bytes.size(), 2 * page_size);
  // The first page, with the file header, stays intact, so the file still looks like a database
  // and the damage shows only when the second page is read.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(page_size),
            bytes.begin() + static_cast<std::ptrdiff_t>(2 * page_size), '\0');
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

  McpRun r = run({"p.qw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qw-mcp: failed to open project at p.qw: Database error: not a project file (database disk image is "
            "malformed): p.qw\n");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // A refused open must not leave a write-ahead log beside the project either.
  EXPECT_FALSE(fs::exists(work_ / "p.qw-wal"));
}

}  // namespace
