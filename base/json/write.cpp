#include "base/json/write.hpp"

#include <array>
#include <cmath>

#include "base/decimal.hpp"
#include "base/unicode.hpp"

namespace qw::base::json {
namespace {

// 0: copy as is; 1: needs an escape.
constexpr std::array<std::uint8_t, 256> kEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

}  // namespace

void write_u64(std::string& out, std::uint64_t v) { append_uint(out, v); }

void write_i64(std::string& out, std::int64_t v) { append_int(out, v); }

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    write_null(out);
    return;
  }
  append_shortest(out, v, kJsonNumberLayout);
}

void append_f64_for_message(std::string& out, double v) { append_shortest(out, v, kJsonMessageNumberLayout); }

void write_string(std::string& out, std::string_view text) {
  // JSON text is UTF-8 and readers refuse anything else, so a text that is not
  // (a file name from a foreign file system, a broken stored value) is written
  // with U+FFFD in place of each ill-formed sequence rather than as raw bytes.
  if (!unicode::is_valid_utf8(text)) [[unlikely]] {
    std::string repaired;
    repaired.reserve(text.size() + 8);
    unicode::append_utf8_lossy(repaired, text);
    write_string(out, repaired);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscape[c]) [[likely]]
      continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

}  // namespace qw::base::json
