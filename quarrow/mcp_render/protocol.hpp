// The render protocol between the MCP server (client) and the desktop
// program (server), over one loopback TCP connection per request:
//   request  u32 big-endian length N, N bytes of JSON holding a WireRequest
//   reply    one status byte (0 success, non-zero failure), u32 big-endian
//            length L, L bytes: the PNG as Base64 text on success, else
//            {"code":…,"message":…}
// The server reads requests of at most 65,536 bytes; the client replies of
// at most 134,217,728.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/declare.hpp"
#include "base/limits.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp_render/socket.hpp"

namespace qw::app::mcp_render {

// Their reasons: base/limits.hpp.
inline constexpr std::uint32_t kRequestFrameCap = base::limits::kRenderRequestFrameBytes;
inline constexpr std::uint32_t kReplyFrameCap = base::limits::kRenderReplyFrameBytes;

inline constexpr std::uint8_t kReplyOk = 0;
inline constexpr std::uint8_t kReplyFailed = 1;

// A page region in PDF points, in the page's coordinate frame.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};
constexpr auto json_record(base::json::tag_t<Rect>) {
  namespace json = base::json;
  return json::record("Rect", json::field("x", &Rect::x), json::field("y", &Rect::y), json::field("w", &Rect::w),
                      json::field("h", &Rect::h));
}

// One render request; `rect` absent (missing or null) means the whole page.
struct WireRequest {
  std::string token;
  std::string content_hash;
  std::int64_t page = 0;
  std::optional<Rect> rect;
  double scale = 0;
  bool with_markups = false;
};
constexpr auto json_record(base::json::tag_t<WireRequest>) {
  namespace json = base::json;
  return json::record("WireRequest", json::field("token", &WireRequest::token),
                      json::field("contentHash", &WireRequest::content_hash), json::field("page", &WireRequest::page),
                      json::field("rect", &WireRequest::rect), json::field("scale", &WireRequest::scale),
                      json::field("withMarkups", &WireRequest::with_markups));
}

// One frame's body: Io "mcp render: read length: …" / "mcp render: read
// body: …"; InvalidArgument "mcp render: framed payload too large (<n>
// bytes, cap <cap>)" before any of the body is read. A deadline bounds the
// whole frame, not each read.
[[nodiscard]] QwResult<std::string> read_render_frame(
    TcpStream& stream, std::uint32_t cap, std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The status byte, the length and the body: Io "mcp render: response payload
// too large" (nothing written) or "mcp render: write response: …".
[[nodiscard]] QwResult<void> write_render_reply(TcpStream& stream, std::uint8_t status, std::string_view body);

// The failure body {"code":…,"message":…}.
std::string render_error_body(std::string_view code, std::string_view message);

// The request in a frame's bytes, as an object or an array of its fields:
// InvalidArgument "mcp render: bad request json: <reader's message>".
[[nodiscard]] QwResult<WireRequest> parse_wire_request(std::string_view bytes);

// Equal texts, compared in time that does not depend on where they differ.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace qw::app::mcp_render
