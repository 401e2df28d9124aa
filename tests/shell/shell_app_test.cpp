/*
 * Runs the shell headless and drives it over its socket as a client would, then checks the
 * answers, the window state, the log and the files left behind. The open-path tests turn on one
 * switch: until a client calls open_path_take, a path is held as pending, and from then on it is
 * emitted as an event. Launches are fed in either directly through on_second_instance or over the
 * socket with hand_over. The remaining tests cover the instance lock, the closing steps and the
 * plugin commands, where stop() returns the exit code of the loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "quarrow/db/schema.hpp"
#include "shell/single_instance.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/shell/support/running_shell.hpp"

namespace qw::shell {
namespace {

using test_support::json_at;
using test_support::LineClient;
using test_support::RunningShell;

// A file that cannot be opened reads as an empty string, so a comparison with "" also passes when
// no log was written.
std::string shell_read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShellOpenPath, StartupPathWaitsForTheTakeAndLaterPathsAreEmitted) {
  RunningShell shell({"quarrow", "--x", "/p/Start.QW"});
  LineClient client(shell.socket_path());
  ASSERT_TRUE(json_at(client.call(1, "plugin:event|listen", R"({"event":"open-path-requested"})"), "resolved"));

  // Two hand-overs before the take: the later one stays pending.
  shell.app().on_second_instance({"quarrow", "/p/first.qw"}, "/");
  shell.app().on_second_instance({"quarrow", "/p/second.qw"}, "/");
  auto taken = client.call(2, "open_path_take");
  // There is one pending slot, and the last path wins: both the startup path and first.qw have
  // been replaced.
  EXPECT_EQ(base::json::to_string(*json_at(taken, "resolved")), R"("/p/second.qw")");
  // The client was already listening during both hand-overs, so silence here shows that pending
  // paths are not emitted as well.
  EXPECT_EQ(client.read_line(std::chrono::milliseconds(100)), std::nullopt);

  // Put the window out of sight first, so the checks below prove that the hand-over restores and
  // focuses it.
  shell.app().window().minimized = true;
  shell.app().window().focused = false;
  // A relative path is joined to the working directory of the second launch, not to that of the
  // running shell.
  shell.app().on_second_instance({"quarrow", "rel/plan.qw"}, "/p/here");
  EXPECT_EQ(client.read_line(), R"({"event":"open-path-requested","payload":{"path":"/p/here/rel/plan.qw"}})");
  EXPECT_FALSE(shell.app().window().minimized);
  EXPECT_TRUE(shell.app().window().focused);
  // A path that was emitted is not stored too, so a second take finds nothing.
  auto again = client.call(3, "open_path_take");
  EXPECT_EQ(base::json::to_string(*json_at(again, "resolved")), "null");
}

TEST(ShellOpenPath, HandoverIsAcknowledgedAfterTheCallbackRan) {
  RunningShell shell;
  LineClient listener(shell.socket_path());
  // The take comes first so that the path handed over below is emitted rather than held.
  ASSERT_TRUE(json_at(listener.call(1, "open_path_take"), "resolved"));
  ASSERT_TRUE(json_at(listener.call(2, "plugin:event|listen", R"({"event":"open-path-requested"})"), "resolved"));
  shell.app().window().minimized = true;
  auto sent = hand_over(shell.socket_path(), {"quarrow", "b.qw"}, "/somewhere");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // Read with no waiting. That holds only if the acknowledgement ending hand_over is sent after
  // the callback has changed the window.
  EXPECT_FALSE(shell.app().window().minimized);
  EXPECT_EQ(listener.read_line(), R"({"event":"open-path-requested","payload":{"path":"/somewhere/b.qw"}})");

  // The path alone fills the whole limit, so with the program name and the rest of the line the
  // message must exceed it.
  std::vector<std::string> huge = {"quarrow", std::string(kMaxHandoverBytes, 'a')};
  EXPECT_FALSE(hand_over(shell.socket_path(), huge, "/").has_value());
}

// A second launch that stopped waiting (interrupted, told it failed) before
// the busy program got to its hand-over: the hand-over is dropped, not carried
// out late.
TEST(ShellOpenPath, AHandoverWhoseLaunchEndedIsWithdrawn) {
  RunningShell shell;
  LineClient listener(shell.socket_path());
  ASSERT_TRUE(json_at(listener.call(1, "open_path_take"), "resolved"));
  ASSERT_TRUE(json_at(listener.call(2, "plugin:event|listen", R"({"event":"open-path-requested"})"), "resolved"));
  shell.app().window().minimized = true;

  // The main loop is busy while the launch sends its line and gives up.
  std::promise<void> gate;
  // Shared, so that the posted task can hold its own copy. If an assertion leaves the test early,
  // destroying the unset promise also makes the future ready, and the blocked loop is let go
  // before the shell is torn down.
  std::shared_future<void> released = gate.get_future().share();
  ASSERT_TRUE(shell.app().loop().post([released] { released.wait(); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  {
    LineClient launch(shell.socket_path());
    // Accepted first: a connection the bridge has not taken yet also counts
    // one, and its line would then be read after the loop was freed.
    while (shell.app().bridge().connection_count() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The two connections are the listener and the launch.
    ASSERT_EQ(shell.app().bridge().connection_count(), 2u) << "the launch's connection was not accepted";
    // Sends the line without waiting for a reply. The end of the scope then closes the connection,
    // which is the launch giving up.
    launch.send(handover_line({"quarrow", "late.qw"}, "/somewhere"));
  }
  // The loop may be freed only after the bridge has noticed the close. Otherwise the hand-over
  // could still look wanted and be carried out.
  while (shell.app().bridge().connection_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(shell.app().bridge().connection_count(), 1u) << "the launch's connection was not seen to close";
  gate.set_value();

  // Served after the hand-over's turn on the loop.
  ASSERT_TRUE(json_at(listener.call(3, "ping", R"({"message":"after"})"), "resolved"));
  EXPECT_TRUE(shell.app().window().minimized);
  // front() is evaluated only if the expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(listener.events.empty()) << base::json::to_string(listener.events.front());
  EXPECT_EQ(listener.read_line(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(ShellInstance, OnlyOneLockHolderAtATime) {
  test_support::TempDir tmp;
  auto first = InstanceLock::acquire(tmp.path());
  // The outer value says whether the attempt itself worked, and the inner one whether the lock was
  // obtained. A lock held elsewhere is therefore a success with an empty inner value, as the
  // second attempt shows.
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = InstanceLock::acquire(tmp.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // Destroying the holder releases the lock, which lets the third attempt succeed.
  first->reset();
  auto third = InstanceLock::acquire(tmp.path());
  EXPECT_TRUE(third.has_value() && third->has_value());
}

TEST(ShellClose, WithoutAProjectTheCloseIsAWarningAndTheLoopEnds) {
  RunningShell shell;
  EXPECT_EQ(shell.stop(), 0);
  // With no project there is no journal to switch back. The close logs that as a warning, and the
  // exit code stays 0.
  EXPECT_NE(shell_read_text(shell.log_file()).find("[quarrow_lib][WARN] journal_mode=DELETE on window close failed: No project is open\n"),
            std::string::npos)
      << shell_read_text(shell.log_file());
}

TEST(ShellClose, AnOpenProjectGoesBackToARollbackJournal) {
  RunningShell shell;
  auto file = shell.dir() / "p.qw";
  { auto conn = test_support::make_project(file); }
  LineClient client(shell.socket_path());
  auto opened = client.call(1, "project_open", fmt::format(R"({{"filePath":"{}"}})", file.string()));
  ASSERT_TRUE(json_at(opened, "resolved")) << base::json::to_string(opened);
  EXPECT_EQ(shell.stop(), 0);
  // An empty log shows that the journal switch raised no warning, unlike the close without a
  // project.
  EXPECT_EQ(shell_read_text(shell.log_file()), "");
  auto peek = test_support::peek_connection(file);
  EXPECT_EQ(peek.query_scalar<std::string>("PRAGMA journal_mode").value(), "delete");
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
}

// The rows run in order against one shell and build on each other: the window starts maximized,
// the toggle clears that, and maximize sets it again. Reordering them changes the expected
// answers.
TEST(ShellPlugins, HeadlessWindowAndProcessCommands) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  struct Case {
    std::string cmd;
    std::string args;
    std::string answer;  // the whole answer without its id
  };
  const Case cases[] = {
      {"plugin:window|is_maximized", "{}", R"("resolved":true)"},
      {"plugin:window|internal_toggle_maximize", "{}", R"("resolved":null)"},
      {"plugin:window|is_maximized", "{}", R"("resolved":false)"},
      {"plugin:window|maximize", "{}", R"("resolved":null)"},
      {"plugin:window|is_maximized", "{}", R"("resolved":true)"},
      {"plugin:window|is_minimized", "{}", R"("resolved":false)"},
      {"plugin:dialog|open", "{}", R"("resolved":null)"},
      {"plugin:updater|check", "{}", R"("resolved":null)"},
      {"plugin:updater|download", "{}", R"("rejected":"updates are not available in this shell")"},
      {"plugin:webview|set_webview_zoom", R"({"value":1.5})", R"("resolved":null)"},
      {"plugin:menu|new", "{}", R"("rejected":"plugin:menu|new is unsupported in this shell")"},
  };
  int id = 1;
  // Comparing the whole text, id included, also catches an extra field or an answer to the wrong
  // call. The id runs on into the second table.
  for (const auto& c : cases) {
    auto answer = base::json::to_string(client.call(id, c.cmd, c.args));
    EXPECT_EQ(answer, fmt::format("{{\"id\":{},{}}}", id, c.answer)) << c.cmd;
    ++id;
  }
  // Checks the effect of the zoom row, whose answer is only null.
  EXPECT_DOUBLE_EQ(shell.app().window().zoom.load(), 1.5);

  // Numbers that do not fit the integer they stand for are refused, not cast.
  const Case refused[] = {
      {"plugin:process|exit", R"({"code":1e300})",
       R"("rejected":"invalid args `code` for command `plugin:process|exit`: )"
       R"(invalid type: floating point `1e300`, expected i32")"},
      {"plugin:process|exit", R"({"code":3000000000})",
       R"("rejected":"invalid args `code` for command `plugin:process|exit`: )"
       R"(invalid value: integer `3000000000`, expected i32")"},
      {"plugin:event|unlisten", R"({"event":"file-missing","eventId":-1})",
       R"("rejected":"invalid args `eventId` for command `plugin:event|unlisten`: )"
       R"(invalid value: integer `-1`, expected u64")"},
      {"plugin:event|unlisten", R"({"event":"file-missing","eventId":1.8e19})",
       R"("rejected":"invalid args `eventId` for command `plugin:event|unlisten`: )"
       R"(invalid type: floating point `1.8e19`, expected u64")"},
  };
  // 3000000000 is an integer but exceeds the i32 maximum of 2147483647. 1.8e19 would fit below
  // 2^64, yet it is refused for its type, being written as a floating point number.
  for (const auto& c : refused) {
    auto answer = base::json::to_string(client.call(id, c.cmd, c.args));
    EXPECT_EQ(answer, fmt::format("{{\"id\":{},{}}}", id, c.answer)) << c.cmd << " " << c.args;
    ++id;
  }

  // The command is answered before the loop ends, and its code then becomes the result of stop().
  auto exit = client.call(id, "plugin:process|exit", R"({"code":3})");
  EXPECT_TRUE(json_at(exit, "resolved"));
  EXPECT_EQ(shell.stop(), 3);
}

}  // namespace
}  // namespace qw::shell
