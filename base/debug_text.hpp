// The quoted debug form of a text, used wherever an error or value is written
// into a log line or into another failure's text: double quotes around it, a
// backslash before '"' and '\', the escapes \n \r \t \0, and \u{hex}
// (lower-case, no leading zeros) for every other control or non-printable
// character. Apostrophes and printable non-ASCII characters stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace qw::base {

std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// Appends `text` as well-formed UTF-8 that still tells every byte, where the
// quoted form above would replace ill-formed bytes: a backslash is written as
// two and each byte of an ill-formed sequence as "\xHH" (upper-case hex), the
// rest as it is. Different inputs never give the same text.
void append_utf8_escaped(std::string& out, std::string_view text);

}  // namespace qw::base
