// Unicode helpers over ICU for UTF-8 text: full case mapping in the root
// locale (so "ß" upper-cases to "SS", independent of the user's locale), the
// White_Space property, trimming and code-point decoding, and the one
// validity check of UTF-8 text that every reader of outside bytes uses.
//
// Invalid UTF-8 never fails the mapping helpers: ill-formed sequences decode
// as U+FFFD. Every function is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qw::base::unicode {

// Full upper/lower case mapping (length may change: "ß" -> "SS").
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space code points at both ends (or one end).
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Decodes the code point at `pos` and advances `pos` past it; U+FFFD for an
// ill-formed sequence. Requires pos < s.size().
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

bool is_ascii(std::string_view s);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence. The offset of the first byte that starts an
// ill-formed sequence, or npos when the whole text is well formed.
std::size_t first_invalid_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

// Appends `s` with each ill-formed sequence (as next_code_point reads it)
// replaced by U+FFFD, so the result is always well formed.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace qw::base::unicode
