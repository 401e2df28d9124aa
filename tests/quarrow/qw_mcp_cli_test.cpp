// The qw_mcp program's command line, run as a real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

#ifndef QW_MCP_EXE
#error "QW_MCP_EXE must name the qw_mcp executable"
#endif

namespace {

namespace fs = std::filesystem;
using qw::base::sql::Connection;

struct RunResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

// Runs qw_mcp with `args`, standard input from /dev/null, in `cwd`.
RunResult run_qw_mcp(const std::vector<std::string>& args, const fs::path& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_text = {QW_MCP_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  // The program writes a line or two; both fit a pipe buffer, so sequential reads cannot block it.
  r.err = drain(err_pipe[0]);
  r.out = drain(out_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

class QwMcpCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "qw_mcp_cli_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<fs::path> entries() const {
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
    RunResult r = run_qw_mcp(c.args, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(QwMcpCli, InitRefusesAnExistingFile) {
  for (const char* content : {"", "not a project\n"}) {
    fs::path target = dir_ / "existing.qw";
    { std::ofstream(target, std::ios::binary) << content; }
    RunResult r = run_qw_mcp({"--init", target.string()}, dir_);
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
  RunResult r = run_qw_mcp({"--init", "link.qw"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qw-mcp: failed to init project at link.qw: Invalid argument: refusing to --init over an existing file: "
            "link.qw\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.qw"));
}

TEST_F(QwMcpCli, InitIntoAMissingFolderFails) {
  const std::string target = (dir_ / "no" / "such" / "p.qw").string();
  RunResult r = run_qw_mcp({"--init", target}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qw-mcp: failed to init project at " + target + ": Database error: unable to open database file\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(QwMcpCli, InitCreatesAProjectAndIgnoresFurtherArguments) {
  // A relative path is taken as given, in the working folder.
  RunResult r = run_qw_mcp({"--init", "new.qw", "two", "more"}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qw-mcp: initialized a fresh project at new.qw\n");
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::exists(dir_ / "new.qw"));
  EXPECT_FALSE(fs::exists(dir_ / "two"));

  Connection conn = qw::test_support::peek_connection(dir_ / "new.qw");
  auto count = [&](const char* sql) { return *conn.query_scalar<std::int64_t>(sql); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 27);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_external_change_seq WHERE id = 0 AND seq = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_definitions WHERE scope = 'version'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM column_presets WHERE id = 'default' AND name = 'Default'"), 1);
  EXPECT_EQ(*conn.query_scalar<std::string>("SELECT value FROM project WHERE key = 'name'"), "da-ver-ereduvo");
  EXPECT_EQ(*conn.query_scalar<std::string>("SELECT value FROM project WHERE key = 'unit_system'"), "metric");
  EXPECT_EQ(*conn.query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*conn.query_scalar<std::string>("PRAGMA integrity_check"), "ok");

  // A second --init on the same path is refused.
  RunResult again = run_qw_mcp({"--init", "new.qw"}, dir_);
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
    RunResult r = run_qw_mcp(args, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("qw-mcp: ")) << r.err;
  }
  EXPECT_TRUE(entries().empty());
}

}  // namespace
