/*
 * Checks the log file and the handling of fatal errors that writes to it. The sink tests open a
 * FileLogSink in a temporary folder, write records and then look at the file's text or size. The
 * panic tests check the description text and the place a fatal error carries, then let one go
 * uncaught on a thread. That ends the process, so it happens in a death test's child, and the
 * parent reads the log file the child left behind.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fatal.hpp"
#include "shell/log_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::shell {
namespace {

using base::log::Level;

// Returns the whole file unchanged; a file that cannot be opened gives an empty string.
std::string log_file_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellLogFile, LineCarriesUtcDateTimeTargetAndLevel) {
  // 2024-02-29 23:59:07 UTC, whatever the machine's zone.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // Makes the C library take up the changed TZ. That zone is 14 hours ahead of UTC, so a line
  // written in local time would read 2024-03-01 13:59:07 and fail the comparison.
  tzset();
  EXPECT_EQ(log_line(1709251147, "quarrow_lib::watch", Level::Warn, "a\nb"),
            "[2024-02-29][23:59:07][quarrow_lib::watch][WARN] a\nb\n");
  // Removes the zone again so that later tests in the same process do not run under it.
  unsetenv("TZ");
  tzset();
}

TEST(ShellLogFile, KeepsWarningsAndErrorsOnly) {
  test_support::TempDir tmp;
  auto sink = FileLogSink::open(tmp.path() / "logs");
  ASSERT_TRUE(sink.has_value());
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    (*sink)->write({l, "t", base::log::level_name(l)});
  }
  // The sink is still open here, so each record must have reached the file by the time write
  // returns.
  std::string text = log_file_read((*sink)->path());
  EXPECT_NE(text.find("[t][ERROR] ERROR\n"), std::string::npos);
  EXPECT_NE(text.find("[t][WARN] WARN\n"), std::string::npos);
  EXPECT_EQ(text.find("INFO"), std::string::npos);
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
  EXPECT_EQ(text.find("TRACE"), std::string::npos);
}

// Sizes in a small limit stand for the 4 MiB one: the rules are the same.
TEST(ShellLogFile, KeepsOneFileBelowTheLimit) {
  constexpr std::uint64_t kLimit = 1000;
  // The length of a line around an empty message, 33 bytes here. The date and time have a fixed
  // width, so time 0 measures as well as any other; target and level must match those written
  // below.
  const std::size_t line_len = log_line(0, "t", Level::Warn, "").size();
  struct Case {
    std::string label;
    std::size_t existing;             // bytes in the file before opening
    std::vector<std::size_t> records; // message lengths written
    std::uint64_t final_size;
  };
  // Turns a wanted line length into a message length: for a line of 100 bytes the message has 67.
  auto msg_for = [&](std::size_t total) { return total - line_len; };
  // With the limit at 1000: 999 + 100 would pass it, so the file restarts and ends at 100, while
  // 900 + 100 fills it exactly and is kept. A file at or over the limit is begun anew by the next
  // record, and a single record larger than the limit is still written whole.
  const Case cases[] = {
      {"full at start is begun anew", kLimit, {}, 0},
      {"one byte short stays", kLimit - 1, {}, kLimit - 1},
      {"record that does not fit starts a new file", kLimit - 1, {msg_for(100)}, 100},
      {"record reaching the limit exactly is appended", kLimit - 100, {msg_for(100)}, kLimit},
      {"the record after the exact fill starts anew", kLimit - 100, {msg_for(100), msg_for(200)}, 200},
      {"oversized record on an empty file is written whole", 0, {msg_for(2 * kLimit)}, 2 * kLimit},
      {"the record after an oversized one starts anew", 0, {msg_for(2 * kLimit), msg_for(300)}, 300},
  };
  for (const auto& c : cases) {
    test_support::TempDir tmp;
    auto logs = tmp.path() / "logs";
    std::filesystem::create_directories(logs);
    std::ofstream(logs / "Quarrow.log", std::ios::binary) << std::string(c.existing, 'x');
    {
      auto sink = FileLogSink::open(logs, kLimit);
      ASSERT_TRUE(sink.has_value()) << c.label;
      for (std::size_t n : c.records) (*sink)->write({Level::Warn, "t", std::string(n, 'm')});
    }
    EXPECT_EQ(std::filesystem::file_size(logs / "Quarrow.log"), c.final_size) << c.label;
  }
}

TEST(ShellLogFile, OpeningFailsWhenTheFolderCannotBeMade) {
  test_support::TempDir tmp;
  // A regular file already holds the folder's name, so the folder cannot be created.
  std::ofstream(tmp.path() / "logs") << "file in the way";
  EXPECT_FALSE(FileLogSink::open(tmp.path() / "logs").has_value());
}

TEST(ShellPanic, DescriptionNamesThePlaceAndTheMessageOnTheNextLine) {
  EXPECT_EQ(panic_description("shell/x.cpp", 12, 5, std::string("broken")), "panicked at shell/x.cpp:12:5:\nbroken");
  EXPECT_EQ(panic_description("shell/x.cpp", 12, 5, std::nullopt), "panicked at shell/x.cpp:12:5");
}

TEST(ShellPanic, FatalErrorCarriesItsCallersPlace) {
  std::uint32_t line = 0;
  try {
    // The comma keeps __LINE__ and the call on one source line; split over two, the recorded line
    // would no longer match.
    line = __LINE__, base::fatal("invariant broken");
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(e.what(), "invariant broken");
    EXPECT_TRUE(std::string_view(e.where().file_name()).ends_with("log_file_test.cpp"));
    EXPECT_EQ(e.where().line(), line);
  }
}

// The hook logs (once a logger is installed), reports on standard error with
// the thread's name and ends the process with 101.
TEST(ShellPanicDeathTest, UncaughtFatalErrorIsLoggedBeforeTheProcessEnds) {
  test_support::TempDir tmp;
  auto logs = tmp.path() / "logs";
  EXPECT_EXIT(
      {
        install_panic_hook();
        if (!install_file_log(logs)) std::abort();
        std::thread([] {
          // The name is set before the error is raised because the report on standard error quotes
          // it.
          pthread_setname_np(pthread_self(), "sky-watch");
          base::fatal("the sky fell");
        }).join();
      },
      testing::ExitedWithCode(101), "thread 'sky-watch' panicked at .*log_file_test.cpp:[0-9]+:[0-9]+:\nthe sky fell\n");
  // The child wrote this file before it ended; the folder belongs to the parent, so it is still
  // there to read.
  std::string text = log_file_read(logs / "Quarrow.log");
  EXPECT_NE(text.find("][quarrow_lib::logging][ERROR] panic: panicked at "), std::string::npos) << text;
  EXPECT_NE(text.find(":\nthe sky fell\n"), std::string::npos) << text;
}

TEST(ShellPanicDeathTest, APanicBeforeTheLogIsInstalledLeavesNoLine) {
  test_support::TempDir tmp;
  auto logs = tmp.path() / "logs";
  // The folder is made beforehand, so a missing log file cannot be put down to a missing folder.
  std::filesystem::create_directories(logs);
  EXPECT_DEATH(
      {
        base::log::set_sink(nullptr);
        install_panic_hook();
        std::thread([] { base::fatal("too early"); }).join();
      },
      "");
  EXPECT_FALSE(std::filesystem::exists(logs / "Quarrow.log"));
}

}  // namespace
}  // namespace qw::shell
