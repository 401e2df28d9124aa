// EvalValue: the value of one evaluated formula node, and the element type of
// the argument list a built-in function receives.
//
// A value is either one CellValue (Scalar, possibly an error value) or a
// rectangle of values in row-major order (Range). A rectangle holds exactly
// rows x cols values; a whole-column read has cols == 1 and rows == the number
// of values read.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "cascade/lang/types.hpp"

namespace qw::cascade::eval {

using lang::CellValue;
using lang::FormulaError;

struct RangeValue {
  std::vector<CellValue> values;  // row-major
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;

  friend bool operator==(const RangeValue&, const RangeValue&) = default;
};

class EvalValue {
 public:
  EvalValue() : v_(CellValue()) {}
  EvalValue(CellValue v) : v_(std::move(v)) {}    // NOLINT: a scalar converts implicitly
  EvalValue(RangeValue r) : v_(std::move(r)) {}   // NOLINT: a range converts implicitly

  static EvalValue scalar(CellValue v) { return EvalValue(std::move(v)); }
  static EvalValue range(std::vector<CellValue> values, std::uint32_t rows, std::uint32_t cols) {
    return EvalValue(RangeValue{std::move(values), rows, cols});
  }
  static EvalValue error(FormulaError e) { return EvalValue(CellValue::error(std::move(e))); }

  bool is_scalar() const { return v_.index() == 0; }
  bool is_range() const { return v_.index() == 1; }
  // A scalar holding an error value.
  bool is_error() const { return is_scalar() && std::get<0>(v_).is_error(); }

  // Preconditions: is_scalar() / is_range().
  const CellValue& scalar() const { return std::get<0>(v_); }
  CellValue& scalar() { return std::get<0>(v_); }
  const RangeValue& range() const { return std::get<1>(v_); }
  RangeValue& range() { return std::get<1>(v_); }

  friend bool operator==(const EvalValue&, const EvalValue&) = default;

 private:
  std::variant<CellValue, RangeValue> v_;
};

}  // namespace qw::cascade::eval
