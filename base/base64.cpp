#include "base/base64.hpp"

namespace qw::base {

namespace {

// The 6-bit value of a symbol, or -1 for anything outside the alphabet.
int base64_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool is_strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - pad;
  for (std::size_t i = 0; i < data; ++i) {
    if (base64_symbol_value(text[i]) < 0) return false;
  }
  if (pad == 0) return true;
  // A decoder that keeps only whole bytes drops these bits, so text with them
  // set would not come back from encoding its own decoding.
  const int last = base64_symbol_value(text[data - 1]);
  const int unused_mask = pad == 2 ? 0x0F : 0x03;
  return (last & unused_mask) == 0;
}

}  // namespace qw::base
