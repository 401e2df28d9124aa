/*
 * Maps case, trims, decodes, encodes and checks UTF-8 text, leaving to ICU what needs Unicode
 * tables and taking short paths for ASCII. Trimming at either end goes through next_code_point and
 * is_white_space, so both ends read ill-formed bytes alike. The lossy append alternates between
 * first_invalid_utf8, which finds where a bad sequence starts, and next_code_point, which decides
 * how far it reaches. The one piece of lasting state is an ICU case map per thread.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"

namespace qw::base::unicode {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The map is opened on a thread's first call and closed by the deleter when that thread ends, so
// callers borrow the pointer and must not close it.
UCaseMap* root_case_map() {
  // Root locale: no language-specific rules (no Turkish dotless i, etc.).
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
  }();
  return map.get();
}

template <typename MapFn>
std::string map_case(std::string_view s, MapFn fn, char (*ascii)(char)) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii(c);
    return out;
  }
  std::string out;
  // Leaves room for growth by half plus 8 bytes, so 10 input bytes get 23. If that is too little,
  // ICU reports the full length in n and the second pass runs with exactly that much.
  out.resize(s.size() + s.size() / 2 + 8);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                   static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // An exact fit leaves no room for a terminating NUL, which ICU reports as a warning that
    // U_FAILURE ignores. A real failure hands back the input unmapped.
    if (U_FAILURE(err)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string to_upper(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper, ascii_upper); }
std::string to_lower(std::string_view s) { return map_case(s, ucasemap_utf8ToLower, ascii_lower); }

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  // U8_NEXT moves i past at least one byte even when the sequence is ill formed, and then sets c
  // negative. Loops built on this function rely on that progress to end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// U+20AC, for example, takes the three-byte branch: 0xE0|0x02, 0x80|0x02 and 0x80|0x2C give E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding advances a scratch copy, so pos stays in front of the first code point that is not
    // white space.
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t p = start;
    char32_t c = next_code_point(s, p);
    // With the bytes 61 E3 80 80, start walks back from 3 to 1, the decode ends at 4 and U+3000 is
    // cut. A decode that stops short of end means an ill-formed tail, which is kept.
    if (p != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t first_invalid_utf8(std::string_view s) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const auto* p = begin;
  while (p < end) {
    // Most text is ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
    if (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) {
      p += 16;
      continue;
    }
#endif
    if (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if ((x & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte, which
    // is where overlong forms, surrogates and values past U+10FFFF show.
    std::ptrdiff_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return static_cast<std::size_t>(p - begin);
    }
    // The length test comes first so that p[1] is read only when it exists. ED A0 80, which would
    // be surrogate U+D800, fails here because A0 is above 9F; the offset given is that of the lead
    // byte.
    if (end - p < len || p[1] < lo || p[1] > hi) return static_cast<std::size_t>(p - begin);
    for (std::ptrdiff_t k = 2; k < len; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return static_cast<std::size_t>(p - begin);
    }
    p += len;
  }
  return std::string_view::npos;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  while (!s.empty()) {
    // The offset counts from what is left of s, since each round drops the part already copied.
    // For 61 FF 62 the first round writes "a" and U+FFFD, and the second writes "b".
    const std::size_t bad = first_invalid_utf8(s);
    if (bad == std::string_view::npos) {
      out.append(s);
      return;
    }
    out.append(s.substr(0, bad));
    std::size_t next = bad;
    (void)next_code_point(s, next);  // steps over the ill-formed sequence
    out.append("\xEF\xBF\xBD", 3);
    s.remove_prefix(next);
  }
}

}  // namespace qw::base::unicode
