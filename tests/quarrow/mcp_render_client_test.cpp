// The render client against a plain loopback listener that plays the desktop
// program's part byte for byte, and the endpoint row it is pointed at.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/mcp_render/client.hpp"
#include "quarrow/mcp_render/socket.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::mcp_render {
namespace mcp_render_client_test {

using namespace std::string_literals;
using namespace std::chrono_literals;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string frame(std::uint8_t status, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out(1, static_cast<char>(status));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + body;
}

// One connection served on a thread: the request frame is read raw (length
// and body) and `reply` decides what goes back before the stream closes.
class OneShotServer {
 public:
  using Reply = std::function<void(TcpStream&)>;
  explicit OneShotServer(Reply reply) {
    auto l = TcpListener::bind_loopback();
    if (!l) throw std::runtime_error(l.error().text);
    listener_ = std::move(*l);
    port_ = listener_->local_port().value();
    thread_ = std::thread([this, reply = std::move(reply)] {
      auto s = listener_->accept();
      if (!s) return;
      std::array<std::uint8_t, 4> len{};
      if (!s->read_exact(len)) return;
      const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                              (std::uint32_t{len[2]} << 8) | len[3];
      std::string body(n, '\0');
      if (!s->read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()})) return;
      request_ = std::string(reinterpret_cast<const char*>(len.data()), 4) + body;
      reply(*s);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The raw request bytes; valid once the client call has returned.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::optional<TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

OneShotServer::Reply send(std::string bytes) {
  return [bytes = std::move(bytes)](TcpStream& s) { (void)s.write_all(as_bytes(bytes)); };
}

const RenderRegionRequest kWholePage{"abc123", 2, std::nullopt, 1.5, true};
const RenderTimeouts kShort{1000ms, 2000ms, 2000ms};

TEST(McpRenderClient, SendsOneFrameWithKeysInByteOrderAndReturnsTheBodyAsItCame) {
  struct Case {
    RenderRegionRequest request;
    std::string body;
  } cases[] = {
      {kWholePage, R"({"contentHash":"abc123","page":2,"rect":null,"scale":1.5,"token":"tok-1","withMarkups":true})"},
      {{"h", 0, Rect{1, 2.5, 30, 40}, 2, false},
       R"({"contentHash":"h","page":0,"rect":{"h":40.0,"w":30.0,"x":1.0,"y":2.5},"scale":2.0,"token":"tok-1",)"
       R"("withMarkups":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    OneShotServer server(send(frame(0, "not base64, kept as sent")));
    auto r = render_via_app(server.port(), "tok-1", c.request, kShort);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "not base64, kept as sent");
    const auto n = static_cast<std::uint32_t>(c.body.size());
    const std::string length = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
    EXPECT_EQ(server.request(), length + c.body);
  }
}

TEST(McpRenderClient, FailureRepliesMapToTheirErrors) {
  struct Case {
    std::uint8_t status;
    std::string body;
    QwError error;
  } cases[] = {
      {1, R"({"code":"UNAUTHORIZED","message":"bad token"})",
       QwError::AppNotRunning("render channel rejected the token: bad token")},
      {1, R"({"code":"APP_NOT_RUNNING","message":"render cancelled: the project was closed"})",
       QwError::AppNotRunning("render cancelled: the project was closed")},
      {1, R"({"code":"RENDER_FAILED","message":"the app did not return a render in time"})",
       QwError::RenderFailed("the app did not return a render in time")},
      {7, R"({"message":"odd status","code":"SOMETHING_ELSE"})", QwError::RenderFailed("odd status")},
      {1, "<html>502</html>", QwError::RenderFailed("the app reported a render failure")},
      {1, R"({"code":5,"message":["x"]})", QwError::RenderFailed("the app reported a render failure")},
      {1, R"({"code":"UNAUTHORIZED"})",
       QwError::AppNotRunning("render channel rejected the token: the app reported a render failure")},
      {1, "", QwError::RenderFailed("the app reported a render failure")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    OneShotServer server(send(frame(c.status, c.body)));
    auto r = render_via_app(server.port(), "tok", kWholePage, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(McpRenderClient, BrokenRepliesFailAsRenderFailedWithTheirStage) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;
  } cases[] = {
      {"closed before the status", "", "mcp render: reading status: unexpected end of stream"},
      {"too long a frame, body never sent", "\x00\x08\x00\x00\x01"s,
       "reading render response: Invalid argument: mcp render: framed payload too large (134217729 bytes, cap "
       "134217728)"},
      {"short body", "\x00\x00\x00\x00\x09" "abc"s,
       "reading render response: IO error: mcp render: read body: unexpected end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The oversized frame's server holds the stream open a while: a client
    // that read on for the body would fail on that read instead.
    const bool hold = c.reply.size() == 5 && c.reply[1] == '\x08';
    OneShotServer server([&](TcpStream& s) {
      (void)s.write_all(as_bytes(c.reply));
      if (hold) std::this_thread::sleep_for(500ms);
    });
    auto r = render_via_app(server.port(), "tok", kWholePage, {1000ms, 5000ms, 5000ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::RenderFailed(c.message));
  }
  OneShotServer invalid(send(frame(0, "ok\xFF")));
  auto r = render_via_app(invalid.port(), "tok", kWholePage, kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::RenderFailed);
  EXPECT_EQ(r.error().detail().rfind("render response was not valid base64: ", 0), 0u) << r.error().detail();
}

TEST(McpRenderClient, ASilentServerTimesOutReadingTheStatus) {
  OneShotServer server([](TcpStream&) { std::this_thread::sleep_for(1500ms); });
  auto r = render_via_app(server.port(), "tok", kWholePage, {1000ms, 300ms, 1000ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::RenderFailed);
  EXPECT_EQ(r.error().detail().rfind("mcp render: reading status: ", 0), 0u) << r.error().detail();
}

TEST(McpRenderClient, AClosedPortCannotBeReached) {
  std::uint16_t port = 0;
  {
    auto l = TcpListener::bind_loopback();
    ASSERT_TRUE(l);
    port = l->local_port().value();
  }
  auto r = render_via_app(port, "tok", kWholePage, kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AppNotRunning);
  const std::string prefix = "could not reach Quarrow's render server on 127.0.0.1:" + std::to_string(port) +
                             " (open the app on this project to render): ";
  EXPECT_EQ(r.error().detail().rfind(prefix, 0), 0u) << r.error().detail();
  EXPECT_GT(r.error().detail().size(), prefix.size());
}

// ------------------------------------------------------------ the endpoint

class McpAppEndpointTest : public test_support::ProjectDbTest {};

TEST_F(McpAppEndpointTest, OnlyAUsablePortAndTokenMakeAnEndpoint) {
  EXPECT_EQ(db::read_app_endpoint(conn()).value(), std::nullopt);
  struct Case {
    std::int64_t port;
    std::int64_t pid;
    std::string token;
    std::optional<db::AppEndpoint> endpoint;
    std::string warning;
  } cases[] = {
      {40100, 321, "t", db::AppEndpoint{40100, 321, "t"}, ""},
      {1, 0, "t", db::AppEndpoint{1, 0, "t"}, ""},
      {65535, 4294967295, "t", db::AppEndpoint{65535, 4294967295, "t"}, ""},
      {40100, 4294967296, "t", db::AppEndpoint{40100, 0, "t"}, ""},
      {40100, -5, "t", db::AppEndpoint{40100, 0, "t"}, ""},
      {0, 321, "t", std::nullopt, "app_endpoint row invalid (port=0, empty_token=false); ignoring"},
      {70000, 321, "t", std::nullopt, "app_endpoint row invalid (port=70000, empty_token=false); ignoring"},
      {65536, 321, "t", std::nullopt, "app_endpoint row invalid (port=65536, empty_token=false); ignoring"},
      {-1, 321, "t", std::nullopt, "app_endpoint row invalid (port=-1, empty_token=false); ignoring"},
      {40100, 321, "", std::nullopt, "app_endpoint row invalid (port=40100, empty_token=true); ignoring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " " << c.pid << " '" << c.token << "'");
    ASSERT_TRUE(conn().execute("INSERT OR REPLACE INTO app_endpoint (id, port, pid, token) VALUES (0, ?1, ?2, ?3)",
                               c.port, c.pid, c.token));
    base::log::ScopedTestSink log;
    EXPECT_EQ(db::read_app_endpoint(conn()).value(), c.endpoint);
    const std::vector<std::string> expected_log =
        c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{"WARN quarrow_lib::db::mcp: " + c.warning};
    EXPECT_EQ(log.lines(), expected_log);
  }
  ASSERT_TRUE(conn().execute("UPDATE app_endpoint SET port = 'x'"));
  auto bad = db::read_app_endpoint(conn());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

}  // namespace mcp_render_client_test
}  // namespace qw::app::mcp_render
