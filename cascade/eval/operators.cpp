#include "cascade/eval/operators.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/unicode.hpp"
#include "cascade/lang/number_text.hpp"

namespace qw::cascade::eval {
namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ------------------------------------------------------------ numbers, texts

std::optional<double> parse_number_literal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view body = text.substr(i);
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the shape ourselves; the library readers accept more than we do.
  std::size_t j = 0;
  std::size_t digits = 0;
  while (j < body.size() && is_digit(body[j])) ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;

  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow and underflow; strtod
    // gives the nearest double (infinity, a subnormal or zero).
    std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> numeric_text_value(std::string_view text) {
  return parse_number_literal(base::unicode::trim(text));
}

std::expected<double, FormulaError> to_number(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Number:
      return v.as_number();
    case CellValue::Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case CellValue::Kind::Empty:
      return 0.0;
    case CellValue::Kind::Error:
      return std::unexpected(v.as_error());
    case CellValue::Kind::Text:
      break;
  }
  const std::string& t = v.as_text();
  if (auto n = numeric_text_value(t)) return *n;
  return std::unexpected(FormulaError::value("cannot convert '" + t + "' to a number"));
}

std::expected<bool, FormulaError> to_bool(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Number:
      return v.as_number() != 0.0;  // NaN is true
    case CellValue::Kind::Bool:
      return v.as_bool();
    case CellValue::Kind::Empty:
      return false;
    case CellValue::Kind::Error:
      return std::unexpected(v.as_error());
    case CellValue::Kind::Text:
      break;
  }
  const std::string& t = v.as_text();
  std::string upper(base::unicode::trim(t));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (upper == "TRUE") return true;
  if (upper == "FALSE") return false;
  return std::unexpected(FormulaError::value("cannot convert '" + t + "' to a boolean"));
}

std::string to_text(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Text:
      return v.as_text();
    case CellValue::Kind::Bool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case CellValue::Kind::Empty:
      return {};
    case CellValue::Kind::Error:
      return std::string(v.as_error().display());
    case CellValue::Kind::Number:
      break;
  }
  return lang::format_number(v.as_number());
}

// ---------------------------------------------------------------- text size

std::size_t text_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) base::unicode::next_code_point(s, pos);
  return n;
}

bool over_text_limit(std::uint64_t chars) { return chars > kMaxTextLength; }

FormulaError text_too_long() {
  return FormulaError::value("text result longer than " + std::to_string(kMaxTextLength) + " characters");
}

CellValue concat_values(const CellValue& a, const CellValue& b) {
  std::string joined = to_text(a);
  std::string right = to_text(b);
  if (joined.size() + right.size() > kMaxTextLength &&
      over_text_limit(std::uint64_t{text_length(joined)} + text_length(right))) {
    return CellValue::error(text_too_long());
  }
  joined += right;
  return CellValue::text(std::move(joined));
}

// ----------------------------------------------------------------- operators

bool is_arithmetic(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Pow:
      return true;
    default:
      return false;
  }
}

CellValue apply_arithmetic(BinaryOp op, const CellValue& a, const CellValue& b) {
  if (!is_arithmetic(op)) {
    return CellValue::error(FormulaError::value("non-arithmetic operator is scalar-only"));
  }
  double x;
  double y;
  // Plain numbers are by far the common case; skip the general conversion.
  if (a.is_number() && b.is_number()) {
    x = a.as_number();
    y = b.as_number();
  } else {
    auto xa = to_number(a);
    if (!xa) return CellValue::error(std::move(xa.error()));
    auto yb = to_number(b);
    if (!yb) return CellValue::error(std::move(yb.error()));
    x = *xa;
    y = *yb;
  }
  switch (op) {
    case BinaryOp::Add:
      return CellValue::number(x + y);
    case BinaryOp::Sub:
      return CellValue::number(x - y);
    case BinaryOp::Mul:
      return CellValue::number(x * y);
    case BinaryOp::Div:
      if (y == 0.0) return CellValue::error(FormulaError::div_zero());
      return CellValue::number(x / y);
    default:
      break;
  }
  const double r = std::pow(x, y);
  if (std::isnan(r)) {
    std::string detail;
    lang::append_number(detail, x);
    detail += '^';
    lang::append_number(detail, y);
    detail += " = NaN";
    return CellValue::error(FormulaError::num(std::move(detail)));
  }
  return CellValue::number(r);
}

EvalValue apply_elementwise(BinaryOp op, const EvalValue& lhs, const EvalValue& rhs) {
  if (lhs.is_range() && rhs.is_range()) {
    const RangeValue& l = lhs.range();
    const RangeValue& r = rhs.range();
    if (l.values.size() != r.values.size()) {
      return EvalValue::error(FormulaError::value("array operands must have the same shape"));
    }
    std::vector<CellValue> out;
    out.reserve(l.values.size());
    for (std::size_t i = 0; i < l.values.size(); ++i) {
      out.push_back(apply_arithmetic(op, l.values[i], r.values[i]));
    }
    return EvalValue::range(std::move(out), l.rows, l.cols);
  }
  if (lhs.is_range()) {
    const RangeValue& l = lhs.range();
    const CellValue& s = rhs.scalar();
    std::vector<CellValue> out;
    out.reserve(l.values.size());
    for (const CellValue& v : l.values) out.push_back(apply_arithmetic(op, v, s));
    return EvalValue::range(std::move(out), l.rows, l.cols);
  }
  if (rhs.is_range()) {
    const RangeValue& r = rhs.range();
    const CellValue& s = lhs.scalar();
    std::vector<CellValue> out;
    out.reserve(r.values.size());
    for (const CellValue& v : r.values) out.push_back(apply_arithmetic(op, s, v));
    return EvalValue::range(std::move(out), r.rows, r.cols);
  }
  // Two scalars never reach here from the evaluator; answer them plainly.
  return EvalValue(apply_arithmetic(op, lhs.scalar(), rhs.scalar()));
}

// ---------------------------------------------------------------- comparison

Ordering compare_text_ascii_ci(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto cb = static_cast<unsigned char>(ascii_lower(b[i]));
    if (ca != cb) return ca < cb ? Ordering::Less : Ordering::Greater;
  }
  if (a.size() == b.size()) return Ordering::Equal;
  return a.size() < b.size() ? Ordering::Less : Ordering::Greater;
}

bool equal_text_ascii_ci(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

namespace {

int kind_rank(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Number:
    case CellValue::Kind::Empty:
      return 0;
    case CellValue::Kind::Text:
      return 1;
    case CellValue::Kind::Bool:
      return 2;
    case CellValue::Kind::Error:
      return 3;
  }
  return 3;
}

Ordering compare_numbers(double x, double y) {
  if (x < y) return Ordering::Less;
  if (x > y) return Ordering::Greater;
  return Ordering::Equal;  // equal, or either is NaN
}

}  // namespace

Ordering compare_values(const CellValue& a, const CellValue& b) {
  const int ra = kind_rank(a);
  const int rb = kind_rank(b);
  if (ra != rb) return ra < rb ? Ordering::Less : Ordering::Greater;
  switch (ra) {
    case 0: {
      const double x = a.is_number() ? a.as_number() : 0.0;
      const double y = b.is_number() ? b.as_number() : 0.0;
      return compare_numbers(x, y);
    }
    case 1:
      return compare_text_ascii_ci(a.as_text(), b.as_text());
    case 2:
      if (a.as_bool() == b.as_bool()) return Ordering::Equal;
      return a.as_bool() ? Ordering::Greater : Ordering::Less;
    default:
      return Ordering::Equal;
  }
}

bool comparison_holds(BinaryOp op, Ordering o) {
  switch (op) {
    case BinaryOp::Eq:
      return o == Ordering::Equal;
    case BinaryOp::Neq:
      return o != Ordering::Equal;
    case BinaryOp::Lt:
      return o == Ordering::Less;
    case BinaryOp::Gt:
      return o == Ordering::Greater;
    case BinaryOp::Lte:
      return o != Ordering::Greater;
    case BinaryOp::Gte:
      return o != Ordering::Less;
    default:
      return false;
  }
}

// ------------------------------------------------------------ aggregates, keys

std::expected<std::vector<double>, FormulaError> collect_numbers(std::span<const EvalValue> args) {
  std::vector<double> out;
  for (const EvalValue& arg : args) {
    if (arg.is_range()) {
      const RangeValue& r = arg.range();
      for (const CellValue& v : r.values) {
        if (v.is_number()) {
          out.push_back(v.as_number());
        } else if (v.is_error()) {
          return std::unexpected(v.as_error());
        }
      }
      continue;
    }
    const CellValue& v = arg.scalar();
    switch (v.kind()) {
      case CellValue::Kind::Number:
        out.push_back(v.as_number());
        break;
      case CellValue::Kind::Bool:
        out.push_back(v.as_bool() ? 1.0 : 0.0);
        break;
      case CellValue::Kind::Error:
        return std::unexpected(v.as_error());
      default:
        break;  // texts (numeric or not) and Empty are skipped
    }
  }
  return out;
}

ValueKey value_key(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Number: {
      const double d = v.as_number();
      return {ValueKey::Number{d == 0.0 ? 0.0 : d}};
    }
    case CellValue::Kind::Empty:
      return {ValueKey::Number{0.0}};
    case CellValue::Kind::Text: {
      std::string t = v.as_text();
      for (char& c : t) c = ascii_lower(c);
      return {ValueKey::Text{std::move(t)}};
    }
    case CellValue::Kind::Bool:
      return {ValueKey::Bool{v.as_bool()}};
    case CellValue::Kind::Error:
      break;
  }
  return {ValueKey::Error{}};
}

}  // namespace qw::cascade::eval
