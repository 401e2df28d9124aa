// SUM, MIN, MAX, AVERAGE, COUNT, the rounding functions, ABS, SQRT, MOD,
// POWER, SUMPRODUCT and AGGREGATE. Every sum, minimum and maximum goes
// through the fold kernels over one list gathered first.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/try.hpp"
#include "cascade/eval/fold_kernel.hpp"
#include "cascade/eval/functions.hpp"
#include "cascade/eval/operators.hpp"

namespace qw::cascade::eval {
namespace {

CellValue num(double d) { return CellValue::number(d); }

// 2^-52, the spacing of doubles at 1.
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kTwoTo51 = 2251799813685248.0;
constexpr double kTwoTo52 = 4503599627370496.0;

// +1 for +0 and positive, -1 for -0 and negative, NaN for NaN.
double sign_of(double d) {
  if (d != d) return d;
  return std::signbit(d) ? -1.0 : 1.0;
}

bool signs_differ(double number, double other) {
  return number != 0.0 && !(sign_of(number) == sign_of(other));
}

// 10^0 to 10^22: the powers of ten a double holds exactly.
constexpr std::array<double, 23> kExactPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double nearest v * 10^e, rounded once. Up to 10^22 the power is exact
// and one product or quotient rounds once; past it the power itself is
// inexact and a second rounding would show (100000 at -5 digits coming back
// as 99999.99999999999), so v's exact decimal digits, their exponent moved
// by e, are read back instead.
double times_power_of_ten(double v, std::int64_t e) {
  if (v == 0.0 || !std::isfinite(v)) return v;
  const auto exact = static_cast<std::int64_t>(kExactPowersOfTen.size()) - 1;
  if (e >= 0 && e <= exact) return v * kExactPowersOfTen[static_cast<std::size_t>(e)];
  if (e < 0 && e >= -exact) return v / kExactPowersOfTen[static_cast<std::size_t>(-e)];
  // A double's exact decimal expansion has at most 767 significant digits.
  std::array<char, 832> text{};
  const auto digits = std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific, 766);
  std::string_view written(text.data(), static_cast<std::size_t>(digits.ptr - text.data()));
  const std::size_t e_at = written.find('e');
  std::int64_t exponent = 0;
  std::from_chars(written.data() + e_at + 1 + (written[e_at + 1] == '+' ? 1 : 0), written.data() + written.size(),
                  exponent);
  exponent += e;
  // Past these the value is beyond the largest double or below half the
  // smallest one whatever the digits.
  if (exponent > 309) return std::copysign(std::numeric_limits<double>::infinity(), v);
  if (exponent < -330) return std::copysign(0.0, v);
  std::string shifted(written.substr(0, e_at));
  shifted += 'e';
  shifted += std::to_string(exponent);
  double out = 0.0;
  const auto read = std::from_chars(shifted.data(), shifted.data() + shifted.size(), out);
  if (read.ec == std::errc::result_out_of_range) {
    return std::copysign(exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0, v);
  }
  return out;
}

// A rounding's arguments, with the number scaled so that the asked place is
// the units: x = number * 10^digits.
struct ScaledNumber {
  double number;
  std::int32_t digits;
  double x;
};

[[nodiscard]] std::expected<ScaledNumber, FormulaError> rounding_args(const Args& a) {
  QW_ASSIGN_OR_RETURN(auto x, number_arg(a, 0));
  QW_ASSIGN_OR_RETURN(auto d, number_arg(a, 1));
  const std::int32_t digits = to_i32(d);
  return ScaledNumber{x, digits, times_power_of_ten(x, digits)};
}

// x moved away from zero by a relative 2^-52, so values stored just below a
// half (2.675 * 100) round as written. From 2^51 up that move reaches half a
// unit, where a double holds no fraction but a half: x is left as it is.
double nudged(double x) {
  if (std::fabs(x) >= kTwoTo51) return x;
  return x + std::copysign(std::fabs(x) * kEpsilon, x);
}

// From 2^52 up (an infinity included) a scaled number holds no fraction:
// nothing lies below the asked place, and scaling back would only add the
// error of the two steps. The number stays as it is (NaN as well).
bool nothing_below_place(const ScaledNumber& s) { return !(std::fabs(s.x) < kTwoTo52); }

// The decimals of a finite v's shortest round-trip digits: 2 for 4.25, 0 for
// 7, -2 for 1500, 10 for 4.4E-10.
std::int64_t shortest_decimals(double v) {
  std::array<char, 40> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific).ptr;
  const std::string_view written(text.data(), static_cast<std::size_t>(end - text.data()));
  const std::size_t e_at = written.find('e');
  std::int64_t digits = 0;
  for (const char c : written.substr(0, e_at)) digits += c >= '0' && c <= '9' ? 1 : 0;
  std::int64_t exponent = 0;
  std::from_chars(written.data() + e_at + 1 + (written[e_at + 1] == '+' ? 1 : 0), written.data() + written.size(),
                  exponent);
  return digits - 1 - exponent;
}

// The number as written already ends at or above the asked place: ROUND and
// ROUNDDOWN have nothing to move. Up to 10^22 the nudge keeps such a number
// as it is; past it the scaling reads the double's exact expansion (4.4E-9
// is 4.39999...E-9), which the truncation would turn into the neighbouring
// number. ROUNDUP rounds the binary value as it is, without a nudge (0.07 at
// two places is 0.08), and does not ask.
bool written_within_place(const ScaledNumber& s) {
  return std::isfinite(s.number) && shortest_decimals(s.number) <= s.digits;
}

// A whole count of units of the asked place, back at the number's scale:
// the double nearest the decimal it stands for.
double at_place(double units, const ScaledNumber& s) { return times_power_of_ten(units, -std::int64_t{s.digits}); }

struct TwoNumbers {
  double x;
  double y;
};

[[nodiscard]] std::expected<TwoNumbers, FormulaError> two_numbers(const Args& a) {
  QW_ASSIGN_OR_RETURN(auto x, number_arg(a, 0));
  QW_ASSIGN_OR_RETURN(auto y, number_arg(a, 1));
  return TwoNumbers{x, y};
}

}  // namespace

namespace fn {

CellValue sum(Args& a, const Context*) {
  auto xs = collect_numbers(a);
  if (!xs) return err(std::move(xs.error()));
  return num(fold_sum(*xs));
}

CellValue min(Args& a, const Context*) {
  auto xs = collect_numbers(a);
  if (!xs) return err(std::move(xs.error()));
  return num(xs->empty() ? 0.0 : fold_min(*xs));
}

CellValue max(Args& a, const Context*) {
  auto xs = collect_numbers(a);
  if (!xs) return err(std::move(xs.error()));
  return num(xs->empty() ? 0.0 : fold_max(*xs));
}

CellValue average(Args& a, const Context*) {
  auto xs = collect_numbers(a);
  if (!xs) return err(std::move(xs.error()));
  if (xs->empty()) return err(FormulaError::div_zero());
  return num(fold_sum(*xs) / static_cast<double>(xs->size()));
}

CellValue count(Args& a, const Context*) {
  double n = 0;
  for (const EvalValue& v : a) {
    if (v.is_range()) {
      for (const CellValue& c : v.range().values) n += c.is_number() ? 1 : 0;
    } else if (v.scalar().is_number()) {
      n += 1;
    }
  }
  return num(n);
}

CellValue round(Args& a, const Context*) {
  auto r = rounding_args(a);
  if (!r) return err(std::move(r.error()));
  if (nothing_below_place(*r) || written_within_place(*r)) return num(r->number);
  return num(at_place(std::round(nudged(r->x)), *r));
}

CellValue rounddown(Args& a, const Context*) {
  auto r = rounding_args(a);
  if (!r) return err(std::move(r.error()));
  if (nothing_below_place(*r) || written_within_place(*r)) return num(r->number);
  return num(at_place(std::trunc(nudged(r->x)), *r));
}

CellValue roundup(Args& a, const Context*) {
  auto r = rounding_args(a);
  if (!r) return err(std::move(r.error()));
  if (nothing_below_place(*r)) return num(r->number);
  double units = r->number >= 0 ? std::ceil(r->x) : -std::ceil(-r->x);
  // A number too small to show at the asked place still rounds away from
  // zero to one unit of it (past the largest double: an infinity).
  if (r->x == 0.0 && r->number != 0.0) units = std::copysign(1.0, r->number);
  return num(at_place(units, *r));
}

CellValue int_(Args& a, const Context*) {
  auto x = number_arg(a, 0);
  if (!x) return err(std::move(x.error()));
  return num(std::floor(*x));
}

CellValue floor(Args& a, const Context*) {
  auto v = two_numbers(a);
  if (!v) return err(std::move(v.error()));
  if (v->y == 0.0) return err(FormulaError::div_zero());
  if (signs_differ(v->x, v->y)) {
    return err(FormulaError::num("FLOOR requires number and significance with matching sign"));
  }
  return num(std::floor(v->x / v->y) * v->y);
}

CellValue ceiling(Args& a, const Context*) {
  auto v = two_numbers(a);
  if (!v) return err(std::move(v.error()));
  if (v->y == 0.0) return err(FormulaError::div_zero());
  if (signs_differ(v->x, v->y)) {
    return err(FormulaError::num("CEILING requires number and significance with matching sign"));
  }
  return num(std::ceil(v->x / v->y) * v->y);
}

CellValue mround(Args& a, const Context*) {
  auto v = two_numbers(a);
  if (!v) return err(std::move(v.error()));
  if (v->y == 0.0) return num(0.0);
  if (signs_differ(v->x, v->y)) {
    return err(FormulaError::num("MROUND requires number and multiple with matching sign"));
  }
  const double q = v->x / v->y;
  if (q >= 0) return num(v->y * std::floor(q + 0.5));
  return num(v->y * -std::floor(0.5 - q));
}

CellValue abs(Args& a, const Context*) {
  auto x = number_arg(a, 0);
  if (!x) return err(std::move(x.error()));
  return num(std::fabs(*x));
}

CellValue sqrt(Args& a, const Context*) {
  auto x = number_arg(a, 0);
  if (!x) return err(std::move(x.error()));
  if (*x < 0) return err(FormulaError::num("SQRT requires non-negative input"));
  return num(std::sqrt(*x));
}

CellValue mod(Args& a, const Context*) {
  auto v = two_numbers(a);
  if (!v) return err(std::move(v.error()));
  if (v->y == 0.0) return err(FormulaError::div_zero());
  return num(v->x - std::floor(v->x / v->y) * v->y);
}

CellValue power(Args& a, const Context*) {
  auto v = two_numbers(a);
  if (!v) return err(std::move(v.error()));
  if (v->x == 0.0) {
    if (v->y < 0) return err(FormulaError::div_zero());
    if (v->y == 0.0) return num(1.0);
  }
  const double r = std::pow(v->x, v->y);
  if (std::isnan(r)) return err(FormulaError::num("POWER produced an undefined result"));
  return num(r);
}

CellValue sumproduct(Args& a, const Context*) {
  std::vector<ArrayArg> lists;
  lists.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) lists.push_back(array_arg(a, i));
  const std::size_t n = lists.front().size();
  for (const ArrayArg& l : lists) {
    if (l.size() != n) return err(FormulaError::value("array operands must have the same shape"));
  }
  std::vector<double> products;
  products.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    double p = 1.0;
    for (const ArrayArg& l : lists) {
      const CellValue& v = l[j];
      if (v.is_error()) return CellValue(v);
      auto x = to_number(v);
      p *= x ? *x : 0.0;  // a text that does not convert counts as 0
    }
    products.push_back(p);
  }
  return num(fold_sum(products));
}

CellValue aggregate(Args& a, const Context*) {
  auto f = number_arg(a, 0);
  if (!f) return err(std::move(f.error()));
  auto o = number_arg(a, 1);
  if (!o) return err(std::move(o.error()));
  const std::int32_t function = to_i32(*f);
  const std::int32_t options = to_i32(*o);
  if ((function != 1 && function != 9) || options != 6 || std::isnan(*o)) {
    return err(FormulaError::value(
        "AGGREGATE v1 supports only function_num 1 (AVG) or 9 (SUM) with options 6 (ignore errors)"));
  }
  std::vector<double> xs;
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (a[i].is_range()) {
      for (const CellValue& c : a[i].range().values) {
        if (c.is_number()) xs.push_back(c.as_number());
      }
    } else if (a[i].scalar().is_number()) {
      xs.push_back(a[i].scalar().as_number());
    }
  }
  if (function == 9) return num(fold_sum(xs));
  if (xs.empty()) return err(FormulaError::div_zero());
  return num(fold_sum(xs) / static_cast<double>(xs.size()));
}

}  // namespace fn
}  // namespace qw::cascade::eval
