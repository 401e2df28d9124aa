#include "cascade/lang/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace qw::cascade::lang {

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  char buf[40];
  if (value == std::trunc(value) && std::fabs(value) < 1e16) {
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    out.append(buf, r.ptr);
    return;
  }
  if (value < 0) out.push_back('-');
  // The shortest round-trip digits come from the scientific form; they are
  // then placed around the decimal point by their exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = sci.find('e');
  char digits[24];
  int n = 0;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  const char* ep = sci.data() + epos + 1;
  if (*ep == '+') ++ep;
  std::from_chars(ep, sci.data() + sci.size(), exp);
  if (exp >= n - 1) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exp - n + 1), '0');
  } else if (exp >= 0) {
    out.append(digits, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  }
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace qw::cascade::lang
