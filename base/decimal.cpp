#include "base/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/ascii.hpp"

namespace qw::base {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest round-trip digits of a finite, non-zero |v|, and the decimal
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
  // The shortest form has no trailing zeros except a lone "0".
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  return out;
}

// A literal that from_chars calls out of range is either beyond the largest
// double (infinity) or below half the smallest subnormal (zero); its decimal
// order of magnitude tells which. `lit` has the shape parse_decimal checked.
double out_of_range_value(std::string_view lit) {
  std::int64_t order = 0;  // decimal exponent of the first significant digit
  bool seen_point = false;
  bool found = false;
  std::int64_t int_digits = 0;
  std::int64_t leading_frac_zeros = 0;
  std::size_t i = 0;
  for (; i < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (!found && c != '0') {
      found = true;
      order = seen_point ? -(leading_frac_zeros + 1) : 0;
    }
    if (!seen_point) {
      if (found) ++int_digits;
    } else if (!found) {
      ++leading_frac_zeros;
    }
  }
  if (!found) return 0.0;
  if (order == 0) order = int_digits - 1;
  std::int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return order + exp >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_shortest(std::string& out, double v, const NumberLayout& layout) {
  if (std::isnan(v)) {
    out.append("NaN", 3);
    return;
  }
  if (std::isinf(v)) {
    v < 0 ? out.append("-inf", 4) : out.append("inf", 3);
    return;
  }
  if (v == 0) {
    if (!layout.point_zero) out.push_back('0');
    else if (std::signbit(v)) out.append("-0.0", 4);
    else out.append("0.0", 3);
    return;
  }
  char buf[40];
  // Fast paths where the layout writes these values positionally. Integral
  // values below 1e16 are exact in int64 and their digits are the shortest.
  if (layout.fixed_min <= 0 && layout.fixed_max >= 15 && std::fabs(v) < 1e16 && v == std::trunc(v)) {
    char* w = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr;
    if (layout.point_zero) {
      *w++ = '.';
      *w++ = '0';
    }
    out.append(buf, static_cast<std::size_t>(w - buf));
    return;
  }
  // The shortest form chosen by to_chars is positional with a point only
  // when the first digit's exponent lies in [-4, 15]; then it is our text too.
  if (layout.fixed_min <= -4 && layout.fixed_max >= 15) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const auto len = static_cast<std::size_t>(r.ptr - buf);
    if (std::memchr(buf, 'e', len) == nullptr && std::memchr(buf, '.', len) != nullptr) {
      out.append(buf, len);
      return;
    }
  }
  const Digits g = shortest_digits(v);
  const int n = g.n;
  const int e = g.exp;
  if (v < 0) out.push_back('-');
  if (e >= layout.fixed_min && e <= layout.fixed_max) {
    if (e >= n - 1) {
      out.append(g.d, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      if (layout.point_zero) out.append(".0", 2);
    } else if (e >= 0) {
      out.append(g.d, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(g.d + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
      out.append("0.", 2);
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(g.d, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(g.d[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(g.d + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  if (e < 0) out.push_back('-');
  else if (layout.exponent_plus) out.push_back('+');
  append_uint(out, static_cast<std::uint64_t>(e < 0 ? -e : e));
}

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The shape is checked here: the library readers accept more (hex floats,
  // a bare exponent) than a decimal literal may hold.
  std::size_t i = 0;
  bool digits = false;
  while (i < text.size() && is_digit(text[i])) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < text.size() && is_digit(text[i])) ++i, exp_digits = true;
    if (!exp_digits) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) {
    // from_chars leaves the value untouched on overflow and on underflow to zero.
    value = out_of_range_value(text);
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace qw::base
