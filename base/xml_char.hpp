// The characters an XML 1.0 document can carry: tab, line feed, carriage
// return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF. A
// reader refuses a document holding any other (or stops there and loses what
// follows), and no reference can stand for one. Every text written into an
// XML part, and every XML document read, is held to this one rule.
#pragma once

#include <string_view>

#include "base/unicode.hpp"

namespace qw::base::xml {

constexpr bool xml_char_allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether `text` holds a character XML cannot carry or an ill-formed UTF-8
// sequence, which no XML document may hold either.
inline bool holds_non_xml_text(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!xml_char_allowed(unicode::next_code_point(text, pos))) return true;
  }
  return false;
}

}  // namespace qw::base::xml
