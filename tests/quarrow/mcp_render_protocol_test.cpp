// The render protocol's frames and request record, over a connected socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "quarrow/mcp_render/protocol.hpp"
#include "quarrow/mcp_render/socket.hpp"

namespace qw::app::mcp_render {
namespace mcp_render_protocol_test {

struct StreamPair {
  TcpStream near, far;
};
StreamPair connected_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {TcpStream(SocketFd(fds[0])), TcpStream(SocketFd(fds[1]))};
}

void send_text(TcpStream& s, const std::string& bytes) {
  ASSERT_TRUE(s.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

TEST(McpRenderProtocol, FramesAreReadWholeOrRefusedWithTheirTexts) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    QwResult<std::string> body;
  } cases[] = {
      {"\x00\x00\x00\x03" "abc"s, "abc"},
      {"\x00\x00\x00\x00"s, ""},
      {"\x00\x00\x10\x00"s + std::string(4096, 'z'), std::string(4096, 'z')},
      {"\x00\x01"s, std::unexpected(QwError::Io("mcp render: read length: unexpected end of stream"))},
      {"\x00\x01\x00\x01"s,
       std::unexpected(QwError::InvalidArgument("mcp render: framed payload too large (65537 bytes, cap 65536)"))},
      {"\xFF\xFF\xFF\xFF"s,
       std::unexpected(QwError::InvalidArgument("mcp render: framed payload too large (4294967295 bytes, cap 65536)"))},
      {"\x00\x00\x00\x05" "abc"s, std::unexpected(QwError::Io("mcp render: read body: unexpected end of stream"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    StreamPair pair = connected_pair();
    send_text(pair.far, c.bytes);
    pair.far.close();
    EXPECT_EQ(read_render_frame(pair.near, kRequestFrameCap), c.body);
  }
}

TEST(McpRenderProtocol, RepliesAreStatusLengthAndBody) {
  using namespace std::string_literals;
  StreamPair pair = connected_pair();
  ASSERT_TRUE(write_render_reply(pair.near, kReplyOk, "iVBORw0KGgo="));
  ASSERT_TRUE(write_render_reply(pair.near, kReplyFailed, render_error_body("RENDER_FAILED", "no \"view\"")));
  pair.near.close();
  EXPECT_EQ(pair.far.read_to_end().value(),
            "\x00\x00\x00\x00\x0c" "iVBORw0KGgo="
            "\x01\x00\x00\x00\x30" R"({"code":"RENDER_FAILED","message":"no \"view\""})"s);
}

TEST(McpRenderProtocol, RequestsReadAsObjectOrArrayAndAnythingElseIsRefused) {
  struct Case {
    std::string text;
    bool ok;
    std::string message_part;
  } cases[] = {
      {R"({"token":"t","contentHash":"h","page":-1,"scale":16,"withMarkups":false,"x":1})", true, ""},
      {R"({"token":"t","contentHash":"h","page":1,"rect":null,"scale":0.5,"withMarkups":true})", true, ""},
      {R"(["t","h",1,[1,2,3,4],2.0,true])", true, ""},
      {R"(["t","h",1,null,2.0])", false, "struct WireRequest with 6 elements"},
      {R"(["t","h",1,[1,2,3],2.0,true])", false, "struct Rect with 4 elements"},
      {R"({"token":"t","contentHash":"h","page":1,"scale":2})", false, "missing field `withMarkups`"},
      {R"({"token":"t","contentHash":"h","page":1.5,"scale":2,"withMarkups":true})", false, ""},
      {R"({"token":"t","token":"t","contentHash":"h","page":1,"scale":2,"withMarkups":true})", false,
       "duplicate field `token`"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_wire_request(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
    EXPECT_TRUE(r.error().detail().starts_with("mcp render: bad request json: ")) << r.error().detail();
    EXPECT_NE(r.error().detail().find(c.message_part), std::string::npos) << r.error().detail();
  }
  auto full = parse_wire_request(R"(["t","h",7,[1,2,3,4],2.5,true])").value();
  EXPECT_EQ(full.page, 7);
  ASSERT_TRUE(full.rect);
  EXPECT_EQ(full.rect->h, 4.0);
  EXPECT_EQ(full.scale, 2.5);
  EXPECT_TRUE(full.with_markups);
}

TEST(McpRenderProtocol, TokensMatchOnlyByteForByte) {
  EXPECT_TRUE(tokens_equal("0a1b", "0a1b"));
  EXPECT_FALSE(tokens_equal("0a1b", "0A1B"));
  EXPECT_FALSE(tokens_equal("0a1b", "0a1"));
  EXPECT_FALSE(tokens_equal("0a1b", "0a1c"));
  EXPECT_FALSE(tokens_equal("", "x"));
  EXPECT_TRUE(tokens_equal("", ""));
}

}  // namespace mcp_render_protocol_test
}  // namespace qw::app::mcp_render
