// Decimal text of numbers, read and written the same way wherever numbers
// meet text: the JSON writer, the formula language's number text and token
// display, the literal and numeric-text rules of the formula engine.
//
// Writing a double starts from its shortest round-trip digits: the fewest
// decimal digits that read back as the same double (of several such, the one
// nearest the exact value), d1.d2...dn times ten to the power e. A
// NumberLayout then decides where those digits stand. All functions are pure
// and safe to call from any thread; results are bit-for-bit stable, since
// stored texts and wire forms depend on them.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw::base {

// Plain decimal digits, with a leading "-" for a negative value.
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

// Where the shortest digits of a finite double stand.
struct NumberLayout {
  // Exponents e of the first digit written positionally ("0.001", "250");
  // outside [fixed_min, fixed_max] the value is written as d1.d2...dn, "e"
  // and the exponent ("1e16", "1.5e-7").
  int fixed_min = 0;
  int fixed_max = 0;
  // An integral value written positionally ends in ".0" ("3.0") and zero
  // keeps its sign ("-0.0"). Without it integral values are bare digits and
  // either zero is "0".
  bool point_zero = false;
  // A positive exponent is written with its sign ("1e+16").
  bool exponent_plus = false;
};

// The JSON writer's numbers: "3.0", "0.00001", "1e+16", "1e-6".
inline constexpr NumberLayout kJsonNumberLayout{-5, 15, true, true};
// The same as the JSON reader's messages show them: "1e16".
inline constexpr NumberLayout kJsonMessageNumberLayout{-5, 15, true, false};
// Debug display of a double (formula tokens): "3.0", "0.0001", "1e-5", "1e16".
inline constexpr NumberLayout kDebugNumberLayout{-4, 15, true, false};
// Formula number text: always positional, integral values without a point
// ("3", "0.1", "0.0000001", "100000000000000000000000").
inline constexpr NumberLayout kPlainNumberLayout{INT_MIN, INT_MAX, false, false};

// Appends `v` in `layout`; NaN is "NaN" and the infinities "inf" and "-inf".
void append_shortest(std::string& out, double v, const NumberLayout& layout);

// Reads a whole text as a decimal number: an optional sign, then either
// digits with at most one decimal point (at least one digit) and an optional
// exponent ("e" or "E", optional sign, at least one digit), or one of "inf",
// "infinity", "nan" in any ASCII letter case. No white space is skipped. The
// value is the nearest double; beyond the largest double it is infinity,
// below the smallest subnormal zero. None for any other text.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace qw::base
