// SUM, MIN, MAX, AVERAGE, COUNT, the rounding functions, ABS, SQRT, MOD,
// POWER, SUMPRODUCT and AGGREGATE. Every sum, minimum and maximum goes
// through the fold kernels over one list gathered first.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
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

struct NumberAndDigits {
  double number;
  double scale;
};

[[nodiscard]] std::expected<NumberAndDigits, FormulaError> rounding_args(const Args& a) {
  QW_ASSIGN_OR_RETURN(auto x, number_arg(a, 0));
  QW_ASSIGN_OR_RETURN(auto d, number_arg(a, 1));
  return NumberAndDigits{x, std::pow(10.0, static_cast<double>(to_i32(d)))};
}

// x moved away from zero by a relative 2^-52, so values stored just below a
// half (2.675 * 100) round as written. From 2^51 up that move reaches half a
// unit, where a double holds no fraction but a half: x is left as it is.
double nudged(double x) {
  if (std::fabs(x) >= kTwoTo51) return x;
  return x + std::copysign(std::fabs(x) * kEpsilon, x);
}

// Digits past what a double can hold: the formulas would divide an
// infinity by an infinity or zero by zero. A number scaled past the largest
// double has no digit left below the asked place, so it stays as it is (an
// infinity as well); a place whose scale underflows to zero lies above every
// double, so rounding to it gives zero, or, away from zero, a magnitude no
// double holds.
std::optional<double> rounding_past_range(const NumberAndDigits& r, bool away_from_zero) {
  if (std::isnan(r.number)) return std::nullopt;
  if (!std::isfinite(nudged(r.number * r.scale))) return r.number;
  // From 2^52 up a double holds no fraction: nothing is left below the asked
  // place, and scaling back would only add the error of the two products.
  if (std::fabs(r.number * r.scale) >= kTwoTo52) return r.number;
  if (r.scale != 0.0) return std::nullopt;
  if (away_from_zero && r.number != 0.0) return std::copysign(std::numeric_limits<double>::infinity(), r.number);
  return std::copysign(0.0, r.number);
}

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
  if (auto past = rounding_past_range(*r, false)) return num(*past);
  const double x = r->number * r->scale;
  return num(std::round(nudged(x)) / r->scale);
}

CellValue rounddown(Args& a, const Context*) {
  auto r = rounding_args(a);
  if (!r) return err(std::move(r.error()));
  if (auto past = rounding_past_range(*r, false)) return num(*past);
  const double x = r->number * r->scale;
  return num(std::trunc(nudged(x)) / r->scale);
}

CellValue roundup(Args& a, const Context*) {
  auto r = rounding_args(a);
  if (!r) return err(std::move(r.error()));
  if (auto past = rounding_past_range(*r, true)) return num(*past);
  if (r->number >= 0) return num(std::ceil(r->number * r->scale) / r->scale);
  return num(-std::ceil(-r->number * r->scale) / r->scale);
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
