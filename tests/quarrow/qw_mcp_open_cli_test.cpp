// qw_mcp opening the project named on its command line, run as a real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarrow/mcp/init.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

#ifndef QW_MCP_EXE
#error "QW_MCP_EXE must name the qw_mcp executable"
#endif

namespace {

namespace fs = std::filesystem;

struct Exit {
  int status = -1;
  std::string err;
};

// Runs qw_mcp with `args` in `cwd`, standard input from /dev/null and
// standard error captured in a file beside the test's files.
Exit run_qw_mcp(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& err_file) {
  std::vector<std::string> text = {QW_MCP_EXE};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(std::istreambuf_iterator<char>(in), {})};
}

class QwMcpOpenCli : public ::testing::Test {
 protected:
  Exit run(const std::vector<std::string>& args) { return run_qw_mcp(args, work_, dir_.path() / "stderr.txt"); }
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
    Exit r = run({c.arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(work_ / "missing.qw"));
  EXPECT_FALSE(fs::exists(work_ / "--help"));
}

TEST_F(QwMcpOpenCli, AProjectOpensAndIsServedUntilTheEndOfInput) {
  ASSERT_TRUE(qw::app::mcp::init_project((work_ / "p.qw").string()));
  Exit r = run({"p.qw", "--init", "ignored.qw"});
  EXPECT_EQ(r.err, "qw-mcp: serving p.qw over stdio (JSON-RPC 2.0)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(work_ / "ignored.qw"));
}

}  // namespace
