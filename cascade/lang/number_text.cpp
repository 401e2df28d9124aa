/*
 * Turns doubles into text through one shared base routine, choosing only the layout.
 */
#include "cascade/lang/number_text.hpp"

#include "base/decimal.hpp"

namespace qw::cascade::lang {

void append_number(std::string& out, double value) { base::append_shortest(out, value, base::kPlainNumberLayout); }

void append_formula_number(std::string& out, double value) {
  // One bound serves both directions: first-digit exponents from -24 to 24 stay positional.
  static constexpr base::NumberLayout kLayout{-kFormulaPlainExponent, kFormulaPlainExponent, false, false};
  base::append_shortest(out, value, kLayout);
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace qw::cascade::lang
