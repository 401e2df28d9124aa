#include "base/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

// Shortest round-trip digits of a finite, non-zero |v| and the decimal
// exponent of the first digit.
struct Digits {
  char d[20];
  int n = 0;
  int exp = 0;
};

Digits shortest_digits(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.d[out.n++] = *p;
  // p at 'e'; the exponent is "+XX" or "-XX".
  ++p;
  const bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exp = neg ? -e : e;
  // to_chars gives no trailing zeros in the shortest form except a lone "0".
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  return out;
}

void append_float(std::string& out, double v, bool plus_sign) {
  if (v == 0) {
    if (std::signbit(v)) out.append("-0.0", 4);
    else out.append("0.0", 3);
    return;
  }
  char buf[64];
  // Fast paths. Integral values below 2^53 are exact: their digits and ".0".
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    char* w = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr;
    *w++ = '.';
    *w++ = '0';
    out.append(buf, static_cast<std::size_t>(w - buf));
    return;
  }
  // The shortest form chosen by to_chars is positional with a point exactly
  // when the first digit's exponent lies in [-4, 15]; then it is our text too.
  {
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)) == nullptr &&
        std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf)) != nullptr) {
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
  }
  const Digits g = shortest_digits(v);
  char* w = buf;
  if (v < 0) *w++ = '-';
  const int n = g.n;
  const int e = g.exp;
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) {
      std::memcpy(w, g.d, n);
      w += n;
      for (int i = 0; i < e - n + 1; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else if (e >= 0) {
      std::memcpy(w, g.d, e + 1);
      w += e + 1;
      *w++ = '.';
      std::memcpy(w, g.d + e + 1, n - e - 1);
      w += n - e - 1;
    } else {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -e - 1; ++i) *w++ = '0';
      std::memcpy(w, g.d, n);
      w += n;
    }
  } else {
    *w++ = g.d[0];
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, g.d + 1, n - 1);
      w += n - 1;
    }
    *w++ = 'e';
    if (e < 0) *w++ = '-';
    else if (plus_sign) *w++ = '+';
    w = std::to_chars(w, buf + sizeof buf, e < 0 ? -e : e).ptr;
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

}  // namespace

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    write_null(out);
    return;
  }
  append_float(out, v, true);
}

void append_f64_for_message(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
  } else {
    append_float(out, v, false);
  }
}

void write_string(std::string& out, std::string_view text) {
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
