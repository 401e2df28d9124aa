/*
 * Turns cell values into numbers, booleans and texts, and builds the formula operators on those
 * conversions. Arithmetic converts operands through to_number unless both are numbers already, and
 * the elementwise form calls the scalar form for each entry, so a failing entry becomes an error
 * value inside the result range. Comparison takes two steps: compare_values gives an Ordering, and
 * comparison_holds turns that into the answer for one operator. collect_numbers and value_key
 * apply their own rules to each kind instead of calling the conversions.
 */
#include "cascade/eval/operators.hpp"

#include <cmath>
#include <compare>
#include <limits>
#include <string>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/number_text.hpp"

namespace qw::cascade::eval {

// ------------------------------------------------------------ numbers, texts

std::optional<double> numeric_text_value(std::string_view text) {
  return base::parse_decimal(base::unicode::trim(text));
}

// A blank counts as 0 and a boolean as 1 or 0. An error operand is handed on unchanged, so the
// original error reaches the cell.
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
  const std::string_view t = v.as_text();
  if (auto n = numeric_text_value(t)) return *n;
  // The message quotes the text as it was given, before trimming.
  return std::unexpected(FormulaError::value("cannot convert '" + std::string(t) + "' to a number"));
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
  const std::string_view t = v.as_text();
  const std::string_view trimmed = base::unicode::trim(t);
  // Only these two words are accepted, in any ASCII case. A numeric text such as "1" fails here
  // although to_number would read it as 1.
  if (base::ascii_iequals(trimmed, "TRUE")) return true;
  if (base::ascii_iequals(trimmed, "FALSE")) return false;
  return std::unexpected(FormulaError::value("cannot convert '" + std::string(t) + "' to a boolean"));
}

// There is no failure path: an error value becomes its display text. A caller that wants errors to
// propagate has to test for them first.
std::string to_text(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Text:
      return std::string(v.as_text());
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
  // next_code_point moves pos forward itself, and the loop ends only because of that. A two-byte
  // character such as "é" takes one step and adds 1 to n.
  for (std::size_t pos = 0; pos < s.size(); ++n) base::unicode::next_code_point(s, pos);
  return n;
}

// A text of exactly kMaxTextLength characters is still allowed.
bool over_text_limit(std::uint64_t chars) { return chars > kMaxTextLength; }

FormulaError text_too_long() {
  return FormulaError::value("text result longer than " + std::to_string(kMaxTextLength) + " characters");
}

CellValue concat_values(const CellValue& a, const CellValue& b) {
  std::string joined = to_text(a);
  std::string right = to_text(b);
  // The cheap byte sum goes first because counting characters walks both strings. The first length
  // is widened to 64 bits so that the sum cannot wrap where size_t is narrower.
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
  // Past this check op is one of the five arithmetic operators, which the final switch relies on.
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
    // The left operand is converted first, so when both fail the left error is the one reported.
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
      // The test also matches -0.0, and it catches 0/0 before it could become NaN.
      if (y == 0.0) return CellValue::error(FormulaError::div_zero());
      return CellValue::number(x / y);
    default:
      break;
  }
  // Only Pow is left at this point. (-8)^0.5 has no real result and gives NaN, which is reported
  // with both operands in the message. An infinite power such as 0^-1 is not refused.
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
      // A failure stays in its own entry: {1,2} / {0,1} gives #DIV/0! followed by 2.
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
  // Kept apart from the branch above because operand order matters: 10 - {1,2} must give {9,8},
  // not {-9,-8}.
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
  const std::strong_ordering o = base::ascii_icompare(a, b);
  if (o < 0) return Ordering::Less;
  return o == 0 ? Ordering::Equal : Ordering::Greater;
}

bool equal_text_ascii_ci(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

namespace {

// Number and Empty share rank 0, so a blank is compared as the number 0. The ranks are also the
// case labels in compare_values, so the two functions must change together.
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
  // Values of different rank are never converted to each other: the text "5" is greater than the
  // number 100, and FALSE is greater than both.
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
      // Two errors are equal whatever their codes, which agrees with the single error key of
      // value_key.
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
    // Lte and Gte are written as the absence of the opposite outcome. Since compare_numbers
    // answers Equal for NaN, both hold for it, as Eq does.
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
      // Booleans count only as direct arguments. A range holding TRUE and 2 contributes just 2,
      // while a scalar TRUE contributes 1. The first error ends the walk, and the numbers gathered
      // so far are dropped.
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
      // Replaces -0.0 by 0.0, so that both zeros have the same bits as well as comparing equal.
      return {ValueKey::Number{d == 0.0 ? 0.0 : d}};
    }
    case CellValue::Kind::Empty:
      // A blank and a 0 are duplicates of each other, just as compare_values calls them equal.
      return {ValueKey::Number{0.0}};
    case CellValue::Kind::Text: {
      std::string t(v.as_text());
      // Folding here lets keys be compared byte by byte and still agree with equal_text_ascii_ci:
      // "Abc" and "ABC" share a key, "É" and "é" do not.
      for (char& c : t) c = base::ascii_lower(c);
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
