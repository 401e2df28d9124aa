#include "base/text_decode.hpp"

#include <array>
#include <cstdint>

#include "base/unicode.hpp"

namespace qw::base::text {
namespace {

// 0x80..0x9F; the rest of the table is the identity of Latin-1.
constexpr std::array<char16_t, 32> kWin1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool decode_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  unicode::append_utf8_lossy(out, bytes);
  return out;
}

std::string decode_utf16(std::string_view bytes, Utf16Order order) {
  const std::string_view mark = order == Utf16Order::Little ? std::string_view("\xFF\xFE", 2) : "\xFE\xFF";
  if (decode_starts_with(bytes, mark)) bytes.remove_prefix(2);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return order == Utf16Order::Little ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  const std::size_t units = bytes.size() / 2;
  std::size_t i = 0;
  while (i < units) {
    const char16_t u = unit_at(2 * i);
    ++i;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i < units) {
        const char16_t low = unit_at(2 * i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          ++i;
          unicode::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      unicode::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      unicode::append_utf8(out, 0xFFFD);
    } else {
      unicode::append_utf8(out, u);
    }
  }
  if (bytes.size() % 2 != 0) unicode::append_utf8(out, 0xFFFD);
  return out;
}

std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      unicode::append_utf8(out, kWin1252High[b - 0x80]);
    } else {
      unicode::append_utf8(out, b);
    }
  }
  return out;
}

std::string decode_windows1252_bom_sniffed(std::string_view bytes) {
  if (decode_starts_with(bytes, "\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
  if (decode_starts_with(bytes, "\xFF\xFE")) return decode_utf16(bytes, Utf16Order::Little);
  if (decode_starts_with(bytes, "\xFE\xFF")) return decode_utf16(bytes, Utf16Order::Big);
  return decode_windows1252(bytes);
}

}  // namespace qw::base::text
