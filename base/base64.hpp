// Base64 text checks (RFC 4648, the standard alphabet with "+" and "/").
#pragma once

#include <string_view>

namespace qw::base {

// True when `text` is canonical standard Base64: whole four-character groups
// of the alphabet, with "=" only as the padding of the last group (one or
// two), and unused bits of the last symbol before the padding zero. No white
// space, no URL-safe alphabet, no missing padding. The empty text is valid.
bool is_strict_base64(std::string_view text);

}  // namespace qw::base
