/*
 * Copies at most max bytes into a message, with control bytes spelled in hex (a newline becomes
 * \x0a) and an ellipsis after a cut.
 */
#include <cstdio>

#include "fuzz/targets.hpp"

namespace qw::fuzz {

std::string excerpt(std::string_view s, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > max) out += "…";
  return out;
}

}  // namespace qw::fuzz
