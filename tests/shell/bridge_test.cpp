#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "base/json/parse_cost.hpp"
#include "shell/access.hpp"
#include "shell/bridge.hpp"
#include "tests/shell/support/running_shell.hpp"

namespace qw::shell {
namespace {

using test_support::json_at;
using test_support::LineClient;
using test_support::RunningShell;

std::string bridge_text_of(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = json_at(v, key);
  return m != nullptr ? base::json::to_string(*m) : "<absent>";
}

TEST(ShellBridge, AnswersCommandsByIdAndKeepsServingAfterABadLine) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  auto pong = client.call(7, "ping", R"({"message":"hi"})");
  EXPECT_EQ(bridge_text_of(pong, "id"), "7");
  EXPECT_EQ(bridge_text_of(pong, "resolved"), R"("pong: hi")");

  client.send("{not json");
  auto bad = base::json::parse(client.read_line().value()).value();
  EXPECT_TRUE(json_at(bad, "rejected") != nullptr);

  auto missing = client.call(8, "no_such_command");
  EXPECT_EQ(bridge_text_of(missing, "rejected"), R"("Command no_such_command not found")");
  auto current = client.call(9, "project_current", "{}", R"(,"origin":"quarrow://localhost")");
  EXPECT_EQ(bridge_text_of(current, "resolved"), "null");
}

TEST(ShellBridge, RefusesRemoteOriginsForeignWindowsAndUnlistedPluginCommands) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  struct Case {
    std::string cmd;
    std::string extra;
    bool runs;
  };
  const Case cases[] = {
      {"ping", R"(,"origin":"https://evil.example")", false},
      {"ping", R"(,"origin":"http://quarrow.localhost")", true},
      {"ping", R"(,"window":"other")", false},
      {"plugin:app|version", "", true},
      {"plugin:app|version", R"(,"origin":"https://evil.example")", false},
      {"plugin:window|close", "", false},
      {"plugin:log|log", "", false},
      {"plugin:dialog|ask", "", false},
  };
  int id = 1;
  for (const auto& c : cases) {
    auto answer = client.call(id++, c.cmd, R"({"message":"x"})", c.extra);
    EXPECT_EQ(json_at(answer, "resolved") != nullptr, c.runs) << c.cmd << c.extra << " -> " << base::json::to_string(answer);
  }
}

TEST(ShellBridge, ALineOverTheCapIsAnsweredTooLargeAndReadingGoesOn) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  // The line and the next one in one stream: the refusal names the line's id,
  // and the next line is read and answered on the same connection.
  std::thread writer([&] {
    client.send(R"({"id":5,"cmd":"ping","args":{"message":")" + std::string(kMaxRequestLineBytes, 'a') + R"("}})");
    client.send(R"({"id":6,"cmd":"ping","args":{"message":"after"}})");
  });
  // 64 MiB through a sanitized build on a loaded machine: allow well beyond the usual wait.
  constexpr auto kBigLineWait = std::chrono::seconds(90);
  auto refusal = client.read_line(kBigLineWait);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, fmt::format(R"({{"id":5,"rejected":"request too large: a line may hold at most {} bytes"}})",
                                  kMaxRequestLineBytes));
  auto next = client.read_line(kBigLineWait);
  writer.join();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, R"({"id":6,"resolved":"pong: after"})");
  // A line just under the cap is read whole (and refused only as bad JSON).
  LineClient other(shell.socket_path());
  std::thread big([&] { other.send(std::string(kMaxRequestLineBytes - 2, ' ') + "[]"); });
  auto answer = other.read_line(kBigLineWait);
  big.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("a request is a JSON object"), std::string::npos) << *answer;
}

TEST(ShellBridge, TheIdOfALineTooLongToReadIsTakenFromItsHead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":17,"cmd":"ping")", "17"},
      {R"( { "id" : "a-1" , "cmd")", R"("a-1")"},
      {R"({"id":-2.5e3,)", "-2.5e3"},       // as written, not as read
      {R"({"id":18446744073709551616,)", "18446744073709551616"},
      {R"({"cmd":"ping","id":3,)", "null"},   // not first: unknown
      {R"({"id":"a\"b",)", "null"},          // escapes are not followed
      {R"({"id":{"x":1},)", "null"},
      {R"({"id":"unterminated)", "null"},
      {R"({"id":12)", "null"},                // may go on past the head
      {"", "null"},
  };
  for (const auto& [head, id] : cases) EXPECT_EQ(bridge_leading_id(head), id) << head;
}

// Back-pressure: requests not yet answered count against their connection's
// budget and the bridge's; while spent, the connection's next line waits
// unread, and a connection holding nothing is still read.
TEST(ShellBridge, ReadingWaitsWhileAConnectionHoldsItsBudget) {
  struct Handler final : BridgeHandler {
    void on_command(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) override {
      std::lock_guard lock(mu);
      held.emplace_back(conn, std::move(request));
      seen.notify_all();
    }
    void on_fetch(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_handover(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_closed(const BridgeConnection&) override {}
    std::size_t size() {
      std::lock_guard lock(mu);
      return held.size();
    }
    bool wait_until(std::size_t n, std::chrono::seconds wait = std::chrono::seconds(30)) {
      std::unique_lock lock(mu);
      return seen.wait_for(lock, wait, [&] { return held.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable seen;
    std::vector<std::pair<std::shared_ptr<BridgeConnection>, BridgeRequest>> held;
  } handler;
  const std::string line = fmt::format(R"({{"id":1,"cmd":"ping","args":{{"message":"{}"}}}})", std::string(8000, 'm'));
  const std::size_t cost = base::json::parse_cost_bound(line);
  const std::size_t per_connection = 4 * cost, total = 5 * cost;
  Bridge bridge(handler, {.hold_bytes = total, .connection_hold_bytes = per_connection});
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("qw-bridge-hold-{}", ::getpid());
  ASSERT_TRUE(bridge.start(folder).has_value());

  constexpr int kLines = 40;
  LineClient a(bridge.socket_path());
  // More than the socket buffers hold: the writer waits while reading does.
  std::thread a_writer([&] {
    for (int i = 0; i < kLines; ++i) a.send(line);
  });
  ASSERT_TRUE(handler.wait_until(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler.size(), 4u) << "a connection reads past its budget";
  EXPECT_EQ(bridge.held_bytes(), 4 * cost);

  // Two more connections: each holding nothing gets one line read even past
  // the shared budget; their second lines wait.
  LineClient b(bridge.socket_path());
  LineClient c(bridge.socket_path());
  std::thread bc_writer([&] {
    for (int i = 0; i < 3; ++i) {
      b.send(line);
      c.send(line);
    }
  });
  ASSERT_TRUE(handler.wait_until(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler.size(), 6u) << "the shared budget is passed";
  EXPECT_EQ(bridge.held_bytes(), 6 * cost);

  // Answering gives the budget back and reading resumes, to the last line.
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < kLines + 6 && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(handler.mu);
      answered += handler.held.size();
      handler.held.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a_writer.join();
  bc_writer.join();
  EXPECT_EQ(answered, kLines + 6u);
  EXPECT_EQ(bridge.held_bytes(), 0u);
  bridge.stop();
  std::filesystem::remove_all(folder);
}

// An answer's bytes count against its connection only until they are
// written: a client that reads its answers is served without end, however
// many bytes of answers it has read.
TEST(ShellBridge, AnswersWrittenGiveTheirBytesBack) {
  constexpr std::size_t kAnswerBytes = std::size_t{1} << 20;
  struct Handler final : BridgeHandler {
    void on_command(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) override {
      conn->send(resolved_line(request.id_json, "\"" + std::string(kAnswerBytes, 'a') + "\""));
    }
    void on_fetch(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_handover(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_closed(const BridgeConnection&) override {}
  } handler;
  Bridge bridge(handler);
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("qw-bridge-answers-{}", ::getpid());
  ASSERT_TRUE(bridge.start(folder).has_value());
  // Half as many answer bytes again as one connection may hold.
  const std::size_t answers = kConnectionHoldBytes / kAnswerBytes * 3 / 2;
  LineClient client(bridge.socket_path());
  std::thread writer([&] {
    for (std::size_t i = 0; i < answers; ++i) client.send(fmt::format(R"({{"id":{},"cmd":"ping"}})", i));
  });
  std::size_t read = 0;
  for (; read < answers; ++read) {
    // Generous: the bound only turns a connection that stopped being read
    // into a failure instead of a hang, on a machine that may be busy.
    auto line = client.read_line(std::chrono::seconds(120));
    if (!line) break;
    ASSERT_EQ(line->size(), kAnswerBytes + fmt::format(R"({{"id":{},"resolved":""}})", read).size()) << read;
  }
  writer.join();
  EXPECT_EQ(read, answers) << "reading stopped after " << read << " answers";
  // The last answer's bytes go back just after its write ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (bridge.held_bytes() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(bridge.held_bytes(), 0u);
  bridge.stop();
  std::filesystem::remove_all(folder);
}

TEST(ShellBridge, ClosesAConnectionOfAnotherUserWithoutAByte) {
  RunningShell shell({"quarrow"}, [](int) -> std::optional<uid_t> { return ::getuid() + 1; });
  LineClient client(shell.socket_path());
  client.send(R"({"id":1,"cmd":"ping","args":{"message":"x"}})");
  EXPECT_EQ(client.read_line(std::chrono::seconds(5)), std::nullopt);
}

TEST(ShellBridge, RuntimeFolderMustBeOursAndPrivate) {
  test_support::TempDir dir;
  auto folder = dir.path() / "run";
  ASSERT_TRUE(secure_runtime_folder(folder).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto loose = secure_runtime_folder(folder);
  ASSERT_FALSE(loose.has_value());
  EXPECT_NE(loose.error().find("mode 755"), std::string::npos) << loose.error();

  std::filesystem::create_symlink(dir.path(), dir.path() / "link");
  EXPECT_FALSE(secure_runtime_folder(dir.path() / "link").has_value());
}

TEST(ShellBridge, EveryListeningClientGetsTheEventsItListensFor) {
  RunningShell shell;
  LineClient a(shell.socket_path());
  LineClient b(shell.socket_path());
  LineClient deaf(shell.socket_path());
  ASSERT_TRUE(json_at(a.call(1, "plugin:event|listen", R"({"event":"file-missing"})"), "resolved"));
  ASSERT_TRUE(json_at(b.call(1, "plugin:event|listen", R"({"event":"file-missing"})"), "resolved"));
  ASSERT_TRUE(json_at(deaf.call(1, "plugin:event|listen", R"({"event":"import-started"})"), "resolved"));

  ASSERT_TRUE(app::emit_event(shell.app().hub(), app::FileMissing{"s1", "/a.pdf", "h"}).has_value());
  const std::string expected =
      R"({"event":"file-missing","payload":{"sourceId":"s1","filePath":"/a.pdf","contentHash":"h"}})";
  EXPECT_EQ(a.read_line(), expected);
  EXPECT_EQ(b.read_line(), expected);
  EXPECT_EQ(deaf.read_line(std::chrono::milliseconds(200)), std::nullopt);

  // After unlisten, nothing more arrives.
  auto id = a.call(2, "plugin:event|listen", R"({"event":"file-ingested"})");
  auto sub = base::json::to_string(*json_at(id, "resolved"));
  ASSERT_TRUE(json_at(a.call(3, "plugin:event|unlisten", fmt::format(R"({{"event":"file-ingested","eventId":{}}})", sub)),
                      "resolved"));
  ASSERT_TRUE(app::emit_event(shell.app().hub(), app::FileIngested{"s1", "/a.pdf"}).has_value());
  EXPECT_EQ(a.read_line(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(ShellBridge, FetchServesTheAppOriginAndAnswersQwfileWithoutAProject) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  client.send(R"({"id":1,"fetch":{"uri":"http://quarrow.localhost/"}})");
  auto page = base::json::parse(client.read_line().value()).value();
  const auto* fetch = json_at(page, "fetch");
  ASSERT_TRUE(fetch != nullptr) << base::json::to_string(page);
  EXPECT_EQ(bridge_text_of(*fetch, "status"), "200");
  EXPECT_NE(bridge_text_of(*fetch, "headers").find("Content-Security-Policy"), std::string::npos);

  client.send(fmt::format(R"({{"id":2,"fetch":{{"uri":"qwfile://localhost/{}"}}}})", std::string(64, 'a')));
  auto file = base::json::parse(client.read_line().value()).value();
  EXPECT_EQ(bridge_text_of(*json_at(file, "fetch"), "status"), "404");
}

// A listener that stopped reading is dropped once its queue is full; the
// emitter never waits for it.
TEST(ShellBridge, AClientThatFallsBehindIsDroppedWithoutBlockingTheEmitter) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Room for four of the lines below.
  const std::size_t line_size = std::string_view(R"({"event":"file-missing","payload":{}})").size();
  auto conn = std::make_shared<BridgeConnection>(fds[0], 4 * line_size);
  // No writer thread runs here, so lines pile up in the queue as if the
  // socket were full.
  EventHub hub;
  ASSERT_TRUE(hub.listen(conn, "file-missing").has_value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hub.emit("file-missing", "{}").has_value());
  EXPECT_FALSE(conn->closed());
  ASSERT_TRUE(hub.emit("file-missing", "{}").has_value());
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(hub.subscription_count(), 0u);
  ::close(fds[1]);
}

// The queue is bounded in bytes: a client that never reads while events
// stream is dropped once a few large lines wait for it, while one that reads
// in bursts as large keeps its connection.
TEST(ShellBridge, AClientThatNeverReadsIsDroppedByTheBytesWaitingForIt) {
  struct Handler final : BridgeHandler {
    void on_command(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest) override {
      std::lock_guard lock(mu);
      conns.push_back(conn);
      seen.notify_all();
    }
    void on_fetch(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_handover(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_closed(const BridgeConnection&) override {}
    std::shared_ptr<BridgeConnection> wait_for(std::size_t n) {
      std::unique_lock lock(mu);
      seen.wait_for(lock, std::chrono::seconds(30), [&] { return conns.size() >= n; });
      return conns.size() >= n ? conns[n - 1] : nullptr;
    }
    std::mutex mu;
    std::condition_variable seen;
    std::vector<std::shared_ptr<BridgeConnection>> conns;
  } handler;
  constexpr std::size_t kCap = std::size_t{1} << 20;
  Bridge bridge(handler, {.max_queued_bytes = kCap});
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("qw-bridge-cap-{}", ::getpid());
  ASSERT_TRUE(bridge.start(folder).has_value());
  const std::string payload = fmt::format(R"({{"filePath":"{}"}})", std::string(64 << 10, 'p'));

  LineClient deaf(bridge.socket_path());
  LineClient reader(bridge.socket_path());
  deaf.send(R"({"id":1,"cmd":"hello","args":{}})");
  auto deaf_conn = handler.wait_for(1);
  ASSERT_TRUE(deaf_conn);
  reader.send(R"({"id":2,"cmd":"hello","args":{}})");
  auto reader_conn = handler.wait_for(2);
  ASSERT_TRUE(reader_conn);

  EventHub hub;
  ASSERT_TRUE(hub.listen(deaf_conn, "file-missing").has_value());
  ASSERT_TRUE(hub.listen(reader_conn, "file-missing").has_value());
  // 200 bursts of 8 lines: far more than the cap and the socket's buffers
  // hold together, read after each burst by one client only.
  constexpr int kBursts = 200, kBurst = 8;
  int received = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(hub.emit("file-missing", payload).has_value());
    for (int i = 0; i < kBurst; ++i) {
      if (!reader.read_line(std::chrono::seconds(30))) break;
      ++received;
    }
    if (deaf_conn->closed() && b > 4) break;
  }
  EXPECT_TRUE(deaf_conn->closed());
  EXPECT_FALSE(reader_conn->closed());
  EXPECT_EQ(received % kBurst, 0);
  EXPECT_GE(received, 5 * kBurst);
  EXPECT_EQ(hub.subscription_count(), 1u);
  bridge.stop();
  std::filesystem::remove_all(folder);
}

TEST(ShellBridge, LinesStillQueuedWhenTheBridgeStopsReachTheirClient) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  ASSERT_TRUE(json_at(client.call(1, "plugin:event|listen", R"({"event":"file-missing"})"), "resolved"));
  // Lines larger together than the socket's buffer, read slowly: most are
  // still queued when the loop ends and the bridge stops.
  constexpr int kLines = 150;
  const std::string path = "/" + std::string(8000, 'p');
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(app::emit_event(shell.app().hub(), app::FileMissing{fmt::format("s{}", i), path, "h"}).has_value());
  }
  int received = 0;
  std::thread reader([&] {
    while (client.read_line(std::chrono::seconds(5))) {
      ++received;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  shell.stop();
  reader.join();
  EXPECT_EQ(received, kLines);
}

TEST(ShellBridge, StickySettingsEventReachesEachLaterListenerOnce) {
  struct Recorder final : EventListener {
    bool deliver(const std::shared_ptr<const std::string>& line) override {
      lines.push_back(*line);
      return true;
    }
    std::vector<std::string> lines;
  };
  EventHub hub;
  ASSERT_TRUE(hub.emit("file-missing", R"({"x":1})").has_value());
  ASSERT_TRUE(hub.emit("user-settings-loaded", R"({"entries":[1]})").has_value());
  ASSERT_TRUE(hub.emit("user-settings-loaded", R"({"entries":[2]})").has_value());

  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  ASSERT_TRUE(hub.listen(first, "file-missing").has_value());
  EXPECT_TRUE(first->lines.empty());  // only the settings event is kept
  auto sub = hub.listen(first, "user-settings-loaded");
  ASSERT_TRUE(sub.has_value());
  hub.unlisten(*sub);
  ASSERT_TRUE(hub.listen(first, "user-settings-loaded").has_value());
  ASSERT_TRUE(hub.listen(second, "user-settings-loaded").has_value());

  const std::vector<std::string> last = {R"({"event":"user-settings-loaded","payload":{"entries":[2]}})"};
  EXPECT_EQ(first->lines, last);
  EXPECT_EQ(second->lines, last);
}

TEST(ShellAccess, PermittedTableHoldsTheKeysInByteOrderOnce) {
  EXPECT_TRUE(std::ranges::is_sorted(kPermittedPluginCommands));
  EXPECT_EQ(std::ranges::adjacent_find(kPermittedPluginCommands), kPermittedPluginCommands.end());
  for (std::string_view key : kPermittedPluginCommands) EXPECT_TRUE(key.starts_with("plugin:")) << key;
  struct Case {
    std::string_view key;
    bool permitted;
  };
  const Case cases[] = {
      {"plugin:window|maximize", true},        {"plugin:window|unminimize", false},
      {"plugin:webview|set_webview_zoom", true}, {"plugin:webview|webview_close", false},
      {"plugin:dialog|save", true},            {"plugin:dialog|message", false},
      {"plugin:process|restart", true},        {"plugin:updater|download_and_install", true},
      {"plugin:Window|maximize", false},       {"plugin:window|maximize ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permitted_plugin_command(c.key), c.permitted) << c.key;
}

// A first line is no exception to the budget: one whose parse would cost more
// than one line may is answered unparsed, and one costlier than its
// connection's own share waits while another such line is held, even on a
// connection that holds nothing.
TEST(ShellBridge, AFirstLineIsReadOnlyWithinTheSharedBudget) {
  struct Handler final : BridgeHandler {
    void on_command(const std::shared_ptr<BridgeConnection>&, BridgeRequest request) override {
      std::lock_guard lock(mu);
      ids.push_back(request.id_json);
      held.push_back(std::move(request));
      seen.notify_all();
    }
    void on_fetch(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_handover(const std::shared_ptr<BridgeConnection>&, BridgeRequest) override {}
    void on_closed(const BridgeConnection&) override {}
    bool wait_until(std::size_t n) {
      std::unique_lock lock(mu);
      return seen.wait_for(lock, std::chrono::seconds(60), [&] { return held.size() >= n; });
    }
    std::vector<std::string> seen_ids() {
      std::lock_guard lock(mu);
      return ids;
    }
    std::mutex mu;
    std::condition_variable seen;
    std::vector<BridgeRequest> held;
    std::vector<std::string> ids;
  } handler;
  // Lines of one shape, `{"id":…,"cmd":"ping","args":{"message":"x","z":[1,1,…]}}`,
  // whose cost grows with the count of ones.
  const auto ones_line = [](int id, std::size_t ones) {
    std::string z(2 * ones - 1, ',');
    for (std::size_t i = 0; i < z.size(); i += 2) z[i] = '1';
    return fmt::format(R"({{"id":{},"cmd":"ping","args":{{"message":"x","z":[{}]}}}})", id, z);
  };
  const std::string costly = ones_line(2, 2000);
  const std::size_t cost = base::json::parse_cost_bound(costly);
  // Each connection may hold half a costly line, all of them one and a half,
  // and one line's parse twice a costly line.
  const std::size_t per_connection = cost / 2, total = cost + cost / 2, per_line = 2 * cost;
  const std::string bomb = ones_line(1, 40000);
  const std::size_t bomb_cost = base::json::parse_cost_bound(bomb);
  ASSERT_GT(bomb_cost, per_line);
  Bridge bridge(handler, {.hold_bytes = total, .connection_hold_bytes = per_connection, .line_parse_bytes = per_line});
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("qw-bridge-first-{}", ::getpid());
  ASSERT_TRUE(bridge.start(folder).has_value());

  // Too costly for one line: refused with its id, never parsed, and the
  // connection's next line is read.
  LineClient bomber(bridge.socket_path());
  bomber.send(bomb);
  EXPECT_EQ(bomber.read_line(), fmt::format(R"({{"id":1,"rejected":"request too costly to read: parsing it would )"
                                            R"(take {} bytes, a request may take at most {}"}})",
                                            bomb_cost, per_line));
  EXPECT_TRUE(handler.seen_ids().empty());

  // Costlier than a connection's share but within a line's: the first such
  // line is read; a second on another connection that holds nothing waits
  // while the first is held, and is read once it is answered.
  LineClient a(bridge.socket_path());
  a.send(costly);
  ASSERT_TRUE(handler.wait_until(1));
  LineClient b(bridge.socket_path());
  b.send(ones_line(3, 2000));
  // An ordinary line from a connection holding nothing is still read.
  LineClient c(bridge.socket_path());
  c.send(R"({"id":4,"cmd":"ping","args":{"message":"x"}})");
  ASSERT_TRUE(handler.wait_until(2));
  // A line read past the budget would show within this pause; it proves
  // nothing on a slow machine, but never fails a sound bridge.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler.seen_ids(), (std::vector<std::string>{"2", "4"})) << "a costly first line passed the budget";
  {
    std::lock_guard lock(handler.mu);
    handler.held.erase(handler.held.begin());  // the first costly line is answered
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (handler.seen_ids().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handler.seen_ids(), (std::vector<std::string>{"2", "4", "3"}));
  {
    std::lock_guard lock(handler.mu);
    handler.held.clear();
  }
  bomber.send(R"({"id":5,"cmd":"ping","args":{"message":"after"}})");
  while (handler.seen_ids().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handler.seen_ids().back(), "5");
  bridge.stop();
  std::filesystem::remove_all(folder);
}

// The id goes back as the client wrote it, whatever it reads as.
TEST(ShellBridge, TheIdIsWrittenBackAsTheClientWroteIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":18446744073709551616,"cmd":"ping"})", "18446744073709551616"},  // past u64
      {R"({"id":-9223372036854775809,"cmd":"ping"})", "-9223372036854775809"},  // past i64
      {R"({"id":123456789012345678901234567890,"cmd":"ping"})", "123456789012345678901234567890"},
      {R"({"id":18446744073709551615,"cmd":"ping"})", "18446744073709551615"},
      {R"({"id":1.5,"cmd":"ping"})", "1.5"},
      {R"({"id":1e2,"cmd":"ping"})", "1e2"},
      {R"({"id":-0,"cmd":"ping"})", "-0"},
      {R"({"id":0.10,"cmd":"ping"})", "0.10"},
      {R"({"id":2.50E+1,"cmd":"ping"})", "2.50E+1"},
      {R"({"id":"a","cmd":"ping"})", R"("a")"},
      {R"({"id":"\u00e9\/","cmd":"ping"})", R"("\u00e9\/")"},
      {R"({"id":"","cmd":"ping"})", R"("")"},
      {R"({"id":null,"cmd":"ping"})", "null"},
      {R"({"cmd":"ping"})", "null"},
      {R"({ "cmd" : "ping" , "id" :  7 })", "7"},
      {R"({"id":1,"cmd":"ping","id":2.0})", "2.0"},  // the last one counts, as it does when read
      {R"({"id":{"k":[1,2]},"cmd":"ping"})", R"({"k":[1,2]})"},
  };
  for (const auto& [line, id] : cases) {
    const BridgeLine read = read_bridge_line(line);
    EXPECT_EQ(read.request.id_json, id) << line;
  }
  // And on the wire, through the whole program.
  RunningShell shell;
  LineClient client(shell.socket_path());
  for (std::string_view id : {"18446744073709551616", "-9223372036854775809", "1e2", R"("\u00e9")"}) {
    client.send(fmt::format(R"({{"id":{},"cmd":"ping","args":{{"message":"m"}}}})", id));
    EXPECT_EQ(client.read_line(), fmt::format(R"({{"id":{},"resolved":"pong: m"}})", id));
  }
}

}  // namespace
}  // namespace qw::shell
