// The desktop opener with stand-in programs in place of xdg-open: what it
// hands the program, how the program's end is read, and how a failed open
// reaches export_open_path and open_external_url.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/commands/project.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any stand-in to end even on a loaded machine: only the
// test of the grace itself shortens it.
constexpr std::chrono::milliseconds kOpenerTestGrace = 120s;

class SystemOpenerTest : public ::testing::Test {
 protected:
  // An executable shell script in the test folder.
  std::string script(std::string_view name, std::string_view body) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string read(std::string_view name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir dir_;
};

TEST_F(SystemOpenerTest, TheTargetIsOneArgumentAndTheProgramsEndDecides) {
  // Records its arguments and fails unless it got exactly one.
  XdgOpener recording(script("record.sh", "printf '%s' \"$1\" > \"$(dirname \"$0\")/seen\"\n[ $# -eq 1 ]\n"),
                      kOpenerTestGrace);
  const std::string target = "/tmp/a b'; $(touch x) \"c\".pdf";
  ASSERT_TRUE(recording.open(target));
  EXPECT_EQ(read("seen"), target);

  struct Case {
    const char* what;
    std::string program;
    std::string want;  // empty: success
  };
  const std::string fails = script("fails.sh", "exit 4\n");
  const std::string killed = script("killed.sh", "kill -9 $$\n");
  const std::string missing = (dir_.path() / "no-such-opener").string();
  const Case cases[] = {
      {"exit 0", script("ok.sh", "exit 0\n"), ""},
      {"exit 4", fails, fails + " exited with status 4"},
      {"signal", killed, killed + " was ended by signal 9"},
      {"not there", missing, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XdgOpener opener(c.program, kOpenerTestGrace);
    const auto r = opener.open("/tmp/x.pdf");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST_F(SystemOpenerTest, AFailedOpenIsTheCommandsIoError) {
  const std::string program = script("fails.sh", "exit 1\n");
  XdgOpener failing(program, kOpenerTestGrace);
  const std::string sheet = (dir_.path() / "book.xlsx").string();
  std::ofstream(sheet) << "x";
  const auto exported = export_open_path(failing, sheet);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), QwError::Io("failed to open " + sheet + ": " + program + " exited with status 1"));
  const auto browsed = open_external_url(failing, "https://example.com/a");
  ASSERT_FALSE(browsed);
  EXPECT_EQ(browsed.error(), (CommandError{"IO_ERROR", "IO error: failed to open browser for https://example.com/a: " +
                                                           program + " exited with status 1"}));
}

// Without a desktop session xdg-open may stay in the foreground as long as
// the viewer it started: past the grace the open counts as accepted.
TEST_F(SystemOpenerTest, AProgramStillRunningAfterTheGraceHasAcceptedTheTarget) {
  const fs::path gate = dir_.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  XdgOpener opener(script("viewer.sh", "read line < \"$(dirname \"$0\")/gate\"\nexit 3\n"), 50ms);
  auto opened = std::async(std::launch::async, [&] { return opener.open("/tmp/x.pdf"); });
  const bool returned = opened.wait_for(60s) == std::future_status::ready;
  std::expected<void, std::string> result = std::unexpected(std::string("never returned"));
  if (returned) result = opened.get();
  // The stand-in waits on the gate until a writer opens it; it ran unless
  // the open failed at once.
  if (!returned || result) std::ofstream(gate) << "go\n";
  ASSERT_TRUE(returned);
  EXPECT_TRUE(result) << result.error();
}

}  // namespace
}  // namespace qw::app::commands
