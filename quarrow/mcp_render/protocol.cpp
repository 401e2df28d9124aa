/*
 * Reads and writes the length-prefixed frames of the render channel, converts their bodies from
 * and to JSON, and compares tokens. Reading and writing are not mirror images: the writer puts a
 * status byte before the length, while the reader starts at the length, so whoever reads a reply
 * must take the status byte off first.
 */
#include "quarrow/mcp_render/protocol.hpp"

#include <array>
#include <limits>

#include "base/json/codec.hpp"
#include "base/try.hpp"

namespace qw::app::mcp_render {

QwResult<std::string> read_render_frame(TcpStream& stream, std::uint32_t cap,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::array<std::uint8_t, 4> length_bytes{};
  QW_TRY(stream.read_exact(length_bytes, deadline), QwError::Io("mcp render: read length: " + _.text));
  // Each byte is widened to unsigned 32 bits before its shift; otherwise a first byte of 128 or
  // more would be shifted into the sign bit of an int. Bytes 0, 1, 0, 0 give 65,536.
  const std::uint32_t length = (std::uint32_t{length_bytes[0]} << 24) | (std::uint32_t{length_bytes[1]} << 16) |
                               (std::uint32_t{length_bytes[2]} << 8) | std::uint32_t{length_bytes[3]};
  // Checked before the allocation below, so a huge announced length costs no memory. A length
  // equal to the cap passes.
  if (length > cap) {
    return std::unexpected(QwError::InvalidArgument("mcp render: framed payload too large (" + std::to_string(length) +
                                                    " bytes, cap " + std::to_string(cap) + ")"));
  }
  std::string body(length, '\0');
  QW_TRY(stream.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, deadline),
         QwError::Io("mcp render: read body: " + _.text));
  return body;
}

QwResult<void> write_render_reply(TcpStream& stream, std::uint8_t status, std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(QwError::Io("mcp render: response payload too large"));
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  // Five is the status byte plus four length bytes; one buffer lets the whole reply go out in a
  // single write_all.
  frame.reserve(5 + body.size());
  frame.push_back(static_cast<char>(status));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(body);
  QW_TRY(stream.write_all({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}),
         QwError::Io("mcp render: write response: " + _.text));
  return {};
}

std::string render_error_body(std::string_view code, std::string_view message) {
  std::string out;
  write_json(out, CommandError{std::string(code), std::string(message)});
  return out;
}

QwResult<WireRequest> parse_wire_request(std::string_view bytes) {
  QW_ASSIGN_OR_RETURN(auto request, base::json::from_text<WireRequest>(bytes),
                      QwError::InvalidArgument("mcp render: bad request json: " + _.message));
  return request;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // Past this check one index is valid for both texts.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A bit once set in `diff` stays set, so a single unequal pair decides the result without
    // ending the loop early.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace qw::app::mcp_render
