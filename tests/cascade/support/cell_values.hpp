// Short constructors for cell values, for the evaluator's tables of cases.
#pragma once

#include <limits>
#include <string>
#include <utility>

#include "cascade/lang/types.hpp"

namespace qw::test_support {

using cascade::lang::CellValue;
using cascade::lang::FormulaError;

inline const double kInf = std::numeric_limits<double>::infinity();

inline CellValue N(double d) { return CellValue::number(d); }
inline CellValue T(std::string s) { return CellValue::text(std::move(s)); }
inline CellValue B(bool b) { return CellValue::boolean(b); }
inline CellValue E() { return CellValue::empty(); }
inline CellValue Err(FormulaError e) { return CellValue::error(std::move(e)); }
inline CellValue NA() { return CellValue::error(FormulaError::na()); }
inline CellValue DIV0() { return CellValue::error(FormulaError::div_zero()); }
inline CellValue REF() { return CellValue::error(FormulaError::ref()); }
inline CellValue VAL(std::string m) { return CellValue::error(FormulaError::value(std::move(m))); }
inline CellValue NUM(std::string m) { return CellValue::error(FormulaError::num(std::move(m))); }
inline CellValue NAME(std::string m) { return CellValue::error(FormulaError::name(std::move(m))); }

}  // namespace qw::test_support
