// How a number is written as text, everywhere: in printed formulas, in the
// text a value becomes (the "&" operator, the text functions), in scope
// predicate values and in error details. One routine, so that a number reads
// the same wherever it shows.
//
// The form: a finite value that equals its integer part and is below 1e16 in
// magnitude is its integer digits ("3", "-12"; negative zero is "0"); any
// other finite value is the shortest digit string that reads back as the same
// double, written positionally without an exponent ("0.1",
// "100000000000000000000000" for 1e23, "0.0000001"); NaN is "NaN" and the
// infinities "inf" and "-inf".
#pragma once

#include <string>

namespace qw::cascade::lang {

void append_number(std::string& out, double value);
std::string format_number(double value);

// A number literal of printed formula text: the form above while the first
// digit's exponent lies within kFormulaPlainExponent either way; beyond that
// the positional text is padding zeros for up to 300 places, so the digits
// are written with an exponent instead ("1e308", "1.7976931348623157e308",
// "5e-324"): much shorter, and it reads back as the same double.
inline constexpr int kFormulaPlainExponent = 24;
void append_formula_number(std::string& out, double value);

}  // namespace qw::cascade::lang
