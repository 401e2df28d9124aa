/*
 * Renders arbitrary text for messages in two ways, each appending to a string the caller owns. The
 * quoted form decodes one code point at a time, so ill-formed bytes collapse into a replacement
 * character. The escaped form instead copies well-formed runs and spells out the bytes between
 * them, so nothing is lost.
 */
#include "base/debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/unicode.hpp"

namespace qw::base {
namespace {

// Non-printable: control, format, surrogate, private-use and unassigned code
// points, and separators other than the ASCII space.
bool is_printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    // Plain ASCII is copied without decoding. The quote and the backslash are kept out because
    // they need escapes; those, control bytes and everything from 0x7f up go to the decoder below,
    // which must advance pos itself.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    char32_t c = unicode::next_code_point(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          unicode::append_utf8(out, c);  // ill-formed input is written as U+FFFD
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

void append_utf8_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (!s.empty()) {
    const std::size_t bad = unicode::first_invalid_utf8(s);
    const std::string_view good = s.substr(0, bad);
    for (const char c : good) {
      // Without the doubling, a literal \xFF in the input would look the same as an escaped byte
      // FF.
      if (c == '\\') out += '\\';
      out += c;
    }
    // With npos the substr above already took the whole rest.
    if (bad == std::string_view::npos) return;
    const auto b = static_cast<unsigned char>(s[bad]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    // Drops one byte only, then scans again: the bytes 61 FF 5C give a, \xFF and a doubled
    // backslash.
    s.remove_prefix(bad + 1);
  }
}

}  // namespace qw::base
