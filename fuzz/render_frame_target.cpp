// The render server's framing: whatever a client sends before it hangs up,
// read frame after frame the way the server reads its request.
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "fuzz/targets.hpp"
#include "quarrow/mcp_render/protocol.hpp"
#include "quarrow/mcp_render/socket.hpp"

namespace qw::fuzz {

namespace render = app::mcp_render;

namespace {

struct StreamPair {
  render::TcpStream near, far;
};

std::optional<StreamPair> connected_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  return StreamPair{render::TcpStream(render::SocketFd(fds[0])), render::TcpStream(render::SocketFd(fds[1]))};
}

std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
  return n;
}

// A body the reader gave back, sent as a reply and read as the client reads
// one: the same status and the same body, and nothing after it.
Failure check_reply(std::string_view body, std::uint8_t status) {
  auto pair = connected_pair();
  if (!pair) return "cannot make a socket pair";
  if (!render::write_render_reply(pair->near, status, body)) return "a reply was not written";
  pair->near.close();
  std::uint8_t read_status = 0xAA;
  if (!pair->far.read_exact({&read_status, 1})) return "a reply without its status byte";
  if (read_status != status) return "a reply's status reads back differently";
  auto read = render::read_render_frame(pair->far, render::kReplyFrameCap);
  if (!read) return "a reply's body does not read back: " + read.error().message();
  if (*read != body) return "a reply's body reads back differently: " + excerpt(*read);
  auto rest = pair->far.read_to_end();
  if (!rest || !rest->empty()) return "a reply is followed by more bytes";
  return std::nullopt;
}

}  // namespace

Failure render_frame_target(std::span<const std::uint8_t> input) {
  // Room for one frame at the cap and the start of the next, and still within
  // one socket buffer, so the whole input is sent before any is read.
  constexpr std::size_t kMaxInput = render::kRequestFrameCap + 64;
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()), std::min(input.size(), kMaxInput));
  auto pair = connected_pair();
  if (!pair) return "cannot make a socket pair";
  if (!pair->far.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
    return "cannot send the input";
  }
  pair->far.close();

  // Each frame against the format read by hand: a length past the cap is
  // refused before any of its body is read, so the next frame starts there.
  for (std::size_t at = 0;;) {
    auto frame = render::read_render_frame(pair->near, render::kRequestFrameCap);
    const std::size_t left = bytes.size() - at;
    if (left < 4) {
      if (frame || frame.error().code() != "IO_ERROR" ||
          !frame.error().message().contains("mcp render: read length: ")) {
        return "a cut length is not refused as a read of the length";
      }
      return std::nullopt;
    }
    const std::uint32_t length = big_endian_at(bytes, at);
    if (length > render::kRequestFrameCap) {
      const app::QwError expected = app::QwError::InvalidArgument(
          "mcp render: framed payload too large (" + std::to_string(length) + " bytes, cap " +
          std::to_string(render::kRequestFrameCap) + ")");
      if (frame || !(frame.error() == expected)) return "a length past the cap is not refused as too large";
      at += 4;
      continue;
    }
    if (left - 4 < length) {
      if (frame || frame.error().code() != "IO_ERROR" ||
          !frame.error().message().contains("mcp render: read body: ")) {
        return "a cut body is not refused as a read of the body";
      }
      return std::nullopt;
    }
    if (!frame) return "a whole frame is refused: " + frame.error().message();
    if (*frame != bytes.substr(at + 4, length)) return "a frame's body differs from the bytes sent";
    if (auto f = check_reply(*frame, length % 2 == 0 ? render::kReplyOk : render::kReplyFailed)) return f;
    at += 4 + length;
  }
}

}  // namespace qw::fuzz
