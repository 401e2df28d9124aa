/*
 * Checks number text in both directions: the shortest digits append_shortest writes for a double
 * under four layouts, the digits of 64-bit integers, and the doubles parse_decimal reads from a
 * whole text. Two tables pair an input with its exact result, and a loop runs the rows under a
 * trace that names them. Values that do not suit a table's comparison, the very long plain forms
 * and NaN, are checked after the loops.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qw::base {
namespace {

// The layouts differ only in where the shortest digits stand; one value per
// boundary shows each rule.
TEST(Decimal, ShortestDigitsInEachLayout) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* json;
    const char* message;
    const char* debug;
    const char* plain;  // null: checked below
  };
  const Case cases[] = {
      {0.0, "0.0", "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0.0", "0"},
      {3.0, "3.0", "3.0", "3.0", "3"},
      {-12.0, "-12.0", "-12.0", "-12.0", "-12"},
      {2.5, "2.5", "2.5", "2.5", "2.5"},
      {-0.1, "-0.1", "-0.1", "-0.1", "-0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e+16", "1e16", "1e16", "10000000000000000"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0", "9007199254740992.0", "9007199254740992"},
      {2.5e20, "2.5e+20", "2.5e20", "2.5e20", "250000000000000000000"},
      {1e23, "1e+23", "1e23", "1e23", "100000000000000000000000"},
      {1e-4, "0.0001", "0.0001", "0.0001", "0.0001"},
      {1.5e-5, "0.000015", "0.000015", "1.5e-5", "0.000015"},
      {1e-6, "1e-6", "1e-6", "1e-6", "0.000001"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7", "-1.5e-7", "-0.00000015"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", "5e-324", "5e-324", nullptr},  // plain form below
      {std::nan(""), "NaN", "NaN", "NaN", "NaN"},
      {kInf, "inf", "inf", "inf", "inf"},
      {-kInf, "-inf", "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The string starts with one character that substr(1) drops again. A writer that cleared the
    // string first would lose its own first character: 2.5 would come back as ".5".
    const auto text = [&](const NumberLayout& layout) {
      std::string out = "<";  // appends, never replaces
      append_shortest(out, c.v, layout);
      return out.substr(1);
    };
    EXPECT_EQ(text(kJsonNumberLayout), c.json);
    EXPECT_EQ(text(kJsonMessageNumberLayout), c.message);
    EXPECT_EQ(text(kDebugNumberLayout), c.debug);
    if (c.plain != nullptr) {
      EXPECT_EQ(text(kPlainNumberLayout), c.plain);
    }
  }
  std::string tiny;
  // The 5 stands at decimal place 324, so 323 zeros come between the point and it.
  append_shortest(tiny, 5e-324, kPlainNumberLayout);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  std::string huge;
  // The largest finite magnitude has 309 digits before the point; 17 are the shortest digits,
  // which leaves 292 zeros.
  append_shortest(huge, -1.7976931348623157e308, kPlainNumberLayout);
  EXPECT_EQ(huge, "-17976931348623157" + std::string(292, '0'));
}

TEST(Decimal, IntegersAppendTheirDigits) {
  std::string out;
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  // The lowest int64 has no positive counterpart in its own type, so simply negating it would
  // overflow.
  append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_uint(out, 0);
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 0");
}

TEST(Decimal, ParsesWholeDecimalTextsOnly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"42", 42.0},
      {"-2.5", -2.5},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"INF", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"0.000001e-400", 0.0},
      {"1e-400", 0.0},
      {"1e-310", 1e-310},  // subnormal, not flushed
      {"4e-324", 5e-324},
      {"100000000000000000000000000000000000000000000000000e300", kInf},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"infinite", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = parse_decimal(c.text);
    // Past this assertion both sides are filled or both are empty, so testing got alone is enough
    // before reading c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Bits are compared because == holds -0.0 and 0.0 equal, and the row "-0" would pass without
      // its sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.want));
    }
  }
  const auto nan = parse_decimal("NaN");
  // NaN is unequal to itself and its payload bits may vary, so it is checked by isnan instead.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace qw::base
