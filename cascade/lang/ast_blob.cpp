/*
 * Turns a formula tree into a four-byte header plus JSON and back. Decoding tests length, then
 * magic, then version, and only then gives the remaining text to the JSON reader, so each kind of
 * failure has its own message.
 */
#include "cascade/lang/ast_blob.hpp"

#include "base/json/cursor.hpp"

namespace qw::cascade::lang {

namespace json = base::json;

std::string encode_ast_blob(const Expr& e) {
  std::string out;
  out.reserve(128);
  out.append("QWA", 3);
  out.push_back(static_cast<char>(kAstBlobVersion));
  expr_to_json(e, out);
  return out;
}

std::expected<Expr, AstDecodeError> expr_from_json(std::string_view text) {
  json::Cursor cur(text, json::Mode::Text);
  Expr e;
  // Both calls must succeed: a complete tree followed by more text fails at finish().
  if (read_json(cur, e) && cur.finish()) return e;
  return std::unexpected(AstDecodeError{cur.take_error().message});
}

// Four bytes pass this length test and leave the JSON reader an empty text.
std::expected<Expr, AstDecodeError> decode_ast_blob(std::string_view blob) {
  if (blob.size() < 4) {
    return std::unexpected(AstDecodeError{"blob too short: " + std::to_string(blob.size()) + " bytes"});
  }
  if (blob.substr(0, 3) != "QWA") return std::unexpected(AstDecodeError{"bad magic"});
  // Unsigned, so that byte 0xFF is reported as 255 even where char is signed.
  const auto version = static_cast<std::uint8_t>(blob[3]);
  if (version != kAstBlobVersion) {
    return std::unexpected(AstDecodeError{"unsupported version " + std::to_string(version)});
  }
  return expr_from_json(blob.substr(4));
}

std::expected<Expr, AstDecodeError> decode_ast_blob(std::span<const std::uint8_t> blob) {
  return decode_ast_blob(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

}  // namespace qw::cascade::lang
