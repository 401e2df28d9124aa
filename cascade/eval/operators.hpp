// The value rules every formula shares: conversions of a CellValue to a
// number, a boolean or a text; the arithmetic operators on values and ranges;
// the total order of comparisons; the gathering of numeric arguments for the
// plain aggregates; and the normalised key used for duplicate detection.
//
// All functions are pure; every failure comes back as a FormulaError value.
// Texts compare without regard to ASCII letter case only (A-Z), never with a
// wider case folding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/limits.hpp"
#include "cascade/eval/eval_value.hpp"
#include "cascade/lang/expr.hpp"

namespace qw::cascade::eval {

// ------------------------------------------------------------ numbers, texts

// The numeric-text rule: trimmed of Unicode white space, then a decimal
// number as base::parse_decimal reads it.
std::optional<double> numeric_text_value(std::string_view text);

[[nodiscard]] std::expected<double, FormulaError> to_number(const CellValue& v);
[[nodiscard]] std::expected<bool, FormulaError> to_bool(const CellValue& v);
// Numbers as lang::append_number writes them (number_text.hpp).
std::string to_text(const CellValue& v);

// ---------------------------------------------------------------- text size

// The longest text a formula may produce, in characters (Unicode scalar
// values, as LEN counts them): the spreadsheet limit. Every text result is
// checked against it before it is built, so no formula can grow text without
// bound.
inline constexpr std::size_t kMaxTextLength = base::limits::kTextLength;

// The characters of UTF-8 text.
std::size_t text_length(std::string_view s);

// Whether a text of `bytes` bytes made of parts holding `chars` characters
// in all would be too long; `chars` is only counted when `bytes` is over the
// limit (a character takes at least one byte).
bool over_text_limit(std::uint64_t chars);

// #VALUE! naming the limit.
FormulaError text_too_long();

// The "&" operator: both values as text, joined; text_too_long() when the
// result would exceed kMaxTextLength.
CellValue concat_values(const CellValue& a, const CellValue& b);

// ----------------------------------------------------------------- operators

using lang::BinaryOp;

bool is_arithmetic(BinaryOp op);

// Add, Sub, Mul, Div or Pow on two values (IEEE results; x/0 is #DIV/0!, a
// NaN power is #NUM!).
CellValue apply_arithmetic(BinaryOp op, const CellValue& a, const CellValue& b);

// An arithmetic operator with at least one Range operand, entry by entry.
EvalValue apply_elementwise(BinaryOp op, const EvalValue& lhs, const EvalValue& rhs);

// ---------------------------------------------------------------- comparison

enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// A total order: Number/Empty < Text < Bool < Error; texts ASCII-case-blind.
Ordering compare_values(const CellValue& a, const CellValue& b);

// Byte-wise comparison after mapping ASCII A-Z to a-z; a prefix is smaller.
Ordering compare_text_ascii_ci(std::string_view a, std::string_view b);
bool equal_text_ascii_ci(std::string_view a, std::string_view b);

// The comparison operators (Eq ... Gte) as a boolean of compare_values.
bool comparison_holds(BinaryOp op, Ordering o);

// ------------------------------------------------------------ aggregates, keys

// The numeric arguments of SUM, MIN, MAX and AVERAGE, in order; the first
// error value met is the result.
[[nodiscard]] std::expected<std::vector<double>, FormulaError> collect_numbers(std::span<const EvalValue> args);

// The key of a value for duplicate detection. All errors share one key.
struct ValueKey {
  struct Number {
    double value = 0;
    bool operator==(const Number&) const = default;
  };
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Error {
    bool operator==(const Error&) const = default;
  };
  std::variant<Number, Text, Bool, Error> v;

  bool operator==(const ValueKey&) const = default;
};

ValueKey value_key(const CellValue& v);

}  // namespace qw::cascade::eval
