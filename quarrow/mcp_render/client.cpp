/*
 * Carries out one render exchange with the desktop program: connect, send a length-prefixed JSON
 * request, read a status byte, then read one framed reply. The status byte decides whether that
 * reply is returned as the result or parsed into an error. The order of reads and writes is the
 * wire format, so no step can move. The stream is local to the call, and a failed step returns at
 * once with an error that says which step it was.
 */
#include "quarrow/mcp_render/client.hpp"

#include <array>
#include <limits>
#include <utility>

#include "base/json/declare.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/mcp_render/socket.hpp"

namespace qw::app::mcp_render {

namespace json = base::json;

namespace {

// The span views the text without copying it, so the text must outlive it.
std::span<const std::uint8_t> render_client_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failure reply's body mapped to its error; a body that is not JSON counts
// as an empty object.
QwError render_failure_from_body(std::string_view body) {
  // These defaults stand when a field is absent or not a string, so a malformed failure reply
  // still gives a usable error.
  std::string code = "RENDER_FAILED";
  std::string message = "the app reported a render failure";
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    if (const json::Value* c = parsed->find("code"); c != nullptr && c->is_string()) code = c->as_string();
    if (const json::Value* m = parsed->find("message"); m != nullptr && m->is_string()) message = m->as_string();
  }
  // Only two codes change the kind of error. Any other code is dropped and just its message is
  // kept: code "X" with message "no view" gives RenderFailed "no view".
  if (code == "UNAUTHORIZED") return QwError::AppNotRunning("render channel rejected the token: " + message);
  if (code == "APP_NOT_RUNNING") return QwError::AppNotRunning(std::move(message));
  return QwError::RenderFailed(std::move(message));
}

}  // namespace

std::string render_request_body(std::string_view token, const RenderRegionRequest& request) {
  // Built as an object value, so the keys come out in byte order.
  json::Value rect = nullptr;
  // Without a region the key is still written, with the value null.
  if (request.rect) {
    rect = json::Object{{"h", request.rect->h}, {"w", request.rect->w}, {"x", request.rect->x}, {"y", request.rect->y}};
  }
  const json::Value body = json::Object{{"contentHash", request.content_hash},
                                        {"page", request.page},
                                        {"rect", std::move(rect)},
                                        {"scale", request.scale},
                                        {"token", std::string(token)},
                                        {"withMarkups", request.with_markups}};
  std::string out;
  // A starting size only; the string grows past it when the token or hash is long.
  out.reserve(128);
  json::write(out, body);
  return out;
}

QwResult<std::string> render_via_app(std::uint16_t port, std::string_view token, const RenderRegionRequest& request,
                                     const RenderTimeouts& timeouts) {
  QW_ASSIGN_OR_RETURN(
      auto stream, TcpStream::connect_loopback(port, timeouts.connect),
      QwError::AppNotRunning("could not reach Quarrow's render server on 127.0.0.1:" + std::to_string(port) +
                             " (open the app on this project to render): " + _.text));
  // A failure to set a time-out leaves the stream blocking without one.
  (void)stream.set_read_timeout(timeouts.read);
  (void)stream.set_write_timeout(timeouts.write);

  const std::string body = render_request_body(token, request);
  // The length field has 32 bits. Checking before the cast keeps a larger size from being cut to a
  // wrong length.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(QwError::InvalidArgument("mcp render: request too large"));
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  // Most significant byte first, whatever the machine's byte order: a body of 300 bytes gives 0,
  // 0, 1, 44.
  const std::array<std::uint8_t, 4> length_bytes = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // The length must go out before the body, as the server needs it to know where the body ends.
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(length_bytes), render_client_bytes(body)}) {
    QW_TRY(stream.write_all(part), QwError::RenderFailed("mcp render: sending request: " + _.text));
  }

  std::array<std::uint8_t, 1> status{};
  QW_TRY(stream.read_exact(status), QwError::RenderFailed("mcp render: reading status: " + _.text));
  // The frame is read before the status is judged, because a failure also carries a body. A reply
  // over the cap ends here too, as RenderFailed.
  QW_ASSIGN_OR_RETURN(auto reply, read_render_frame(stream, kReplyFrameCap),
                      QwError::RenderFailed("reading render response: " + _.message()));
  // Any status other than kReplyOk counts as a failure, not just kReplyFailed.
  if (status[0] != kReplyOk) return std::unexpected(render_failure_from_body(reply));
  if (const std::size_t bad = base::unicode::first_invalid_utf8(reply); bad != std::string_view::npos) {
    return std::unexpected(
        QwError::RenderFailed("render response was not valid base64: invalid UTF-8 at byte " + std::to_string(bad)));
  }
  return reply;
}

}  // namespace qw::app::mcp_render
