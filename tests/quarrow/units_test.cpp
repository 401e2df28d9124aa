/*
 * Pins the conversion of a value and its unit text into metres or feet, squared for areas, by
 * comparing doubles for exact equality. Rows of Case feed one parameterised body: picked figures,
 * 7.5 of each length and area unit in both systems, and texts that must come back unchanged. Two
 * plain tests cover what those tables leave out: infinities and NaN, and the size lookups, which
 * answer nullopt for a unit of the other kind.
 */
#include "quarrow/types/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qw::app {
namespace {

struct Case {
  double value;
  const char* unit;
  UnitSystem system;
  // Compared with ==, so this has to be the very double the arithmetic yields: 3 ft in metric is
  // 0.9144000000000001, and a tidied 0.9144 would fail.
  double want;
  const char* want_unit;
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Case. Without it a failing row is shown as a dump of bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.value << ' ' << c.unit << (c.system == UnitSystem::Metric ? " metric" : " imperial");
}

class ToSystemBaseUnit : public ::testing::TestWithParam<Case> {};

TEST_P(ToSystemBaseUnit, ConvertsBitExactly) {
  const Case& c = GetParam();
  auto [value, unit] = to_system_base_unit(c.value, c.unit, c.system);
  EXPECT_EQ(value, c.want);  // exact: the arithmetic order is part of the contract
  EXPECT_EQ(unit, c.want_unit);
}

constexpr auto M = UnitSystem::Metric;
constexpr auto I = UnitSystem::Imperial;

// The inch row shows why the order matters: 0.0254 × 12 lands just below 0.3048, so the division
// gives 0.9999999999999998 and not 1.
INSTANTIATE_TEST_SUITE_P(
    KnownFigures, ToSystemBaseUnit,
    ::testing::Values(Case{1000, "mm", M, 1.0, "m"}, Case{1, "m", I, 3.280839895013123, "ft"},
                      Case{12, "in", I, 0.9999999999999998, "ft"},
                      Case{1, "yd\u00b2", M, 0.83612736, "m\u00b2"},
                      Case{1, "m\u00b2", I, 10.763910416709722, "ft\u00b2"},
                      Case{3, "ft", M, 0.9144000000000001, "m"},
                      // Arithmetic would give 3.4999999999999996: a value already in the
                      // target unit must not go through it.
                      Case{3.5, "ft", I, 3.5, "ft"}, Case{3.5, "ft\u00b2", I, 3.5, "ft\u00b2"},
                      Case{0, "km", I, 0, "ft"}, Case{-2, "yd", I, -6, "ft"}));

// 7.5 of every unit in both systems; figures from IEEE double arithmetic, size ×
// value first, then ÷ target size.
INSTANTIATE_TEST_SUITE_P(
    EveryUnitMetric, ToSystemBaseUnit,
    ::testing::Values(Case{7.5, "m", M, 7.5, "m"}, Case{7.5, "mm", M, 0.0075, "m"},
                      Case{7.5, "cm", M, 0.075, "m"}, Case{7.5, "km", M, 7500.0, "m"},
                      Case{7.5, "in", M, 0.1905, "m"}, Case{7.5, "ft", M, 2.286, "m"},
                      Case{7.5, "yd", M, 6.858, "m"}, Case{7.5, "m\u00b2", M, 7.5, "m\u00b2"},
                      Case{7.5, "mm\u00b2", M, 7.499999999999999e-06, "m\u00b2"},
                      Case{7.5, "cm\u00b2", M, 0.00075, "m\u00b2"},
                      Case{7.5, "km\u00b2", M, 7500000.0, "m\u00b2"},
                      Case{7.5, "in\u00b2", M, 0.0048387, "m\u00b2"},
                      Case{7.5, "ft\u00b2", M, 0.6967728000000001, "m\u00b2"},
                      Case{7.5, "yd\u00b2", M, 6.2709551999999995, "m\u00b2"}));

// Exactness depends on the figure as well as the unit: -2 yd comes out as exactly -6 ft above,
// while 7.5 yd goes through 6.858 m and ends at 22.499999999999996 ft.
INSTANTIATE_TEST_SUITE_P(
    EveryUnitImperial, ToSystemBaseUnit,
    ::testing::Values(Case{7.5, "m", I, 24.606299212598422, "ft"},
                      Case{7.5, "mm", I, 0.024606299212598423, "ft"},
                      Case{7.5, "cm", I, 0.24606299212598423, "ft"},
                      Case{7.5, "km", I, 24606.299212598424, "ft"}, Case{7.5, "in", I, 0.625, "ft"},
                      Case{7.5, "ft", I, 7.5, "ft"}, Case{7.5, "yd", I, 22.499999999999996, "ft"},
                      Case{7.5, "m\u00b2", I, 80.72932812532291, "ft\u00b2"},
                      Case{7.5, "mm\u00b2", I, 8.07293281253229e-05, "ft\u00b2"},
                      Case{7.5, "cm\u00b2", I, 0.008072932812532291, "ft\u00b2"},
                      Case{7.5, "km\u00b2", I, 80729328.12532291, "ft\u00b2"},
                      Case{7.5, "in\u00b2", I, 0.05208333333333333, "ft\u00b2"},
                      Case{7.5, "ft\u00b2", I, 7.5, "ft\u00b2"},
                      Case{7.5, "yd\u00b2", I, 67.49999999999999, "ft\u00b2"}));

// Not lengths or areas: the value and the text come back untouched in both systems.
INSTANTIATE_TEST_SUITE_P(
    PassThrough, ToSystemBaseUnit,
    ::testing::Values(Case{4.25, "M", M, 4.25, "M"}, Case{4.25, "FT", I, 4.25, "FT"},
                      Case{4.25, "m2", I, 4.25, "m2"}, Case{4.25, "m\u00b3", I, 4.25, "m\u00b3"},
                      Case{4.25, "", M, 4.25, ""}, Case{4.25, "", I, 4.25, ""},
                      Case{4.25, "metre", M, 4.25, "metre"}, Case{4.25, "feet", I, 4.25, "feet"},
                      Case{4.25, "ea", I, 4.25, "ea"}, Case{4.25, " m", M, 4.25, " m"},
                      Case{4.25, "m\u00b2 ", M, 4.25, "m\u00b2 "}));

// Scaling keeps an infinity and its sign, and the unit text still changes, so these values are
// converted rather than passed through.
TEST(Units, NonFiniteValuesGoThroughTheSameArithmetic) {
  const double inf = std::numeric_limits<double>::infinity();
  auto [a, au] = to_system_base_unit(inf, "in", UnitSystem::Metric);
  EXPECT_EQ(a, inf);
  EXPECT_EQ(au, "m");
  auto [b, bu] = to_system_base_unit(-inf, "m\u00b2", UnitSystem::Imperial);
  EXPECT_EQ(b, -inf);
  EXPECT_EQ(bu, "ft\u00b2");
  auto [c, cu] = to_system_base_unit(std::nan(""), "yd", UnitSystem::Imperial);
  // NaN is unequal even to itself, so the exact comparison used elsewhere could not pass here.
  EXPECT_TRUE(std::isnan(c));
  EXPECT_EQ(cu, "ft");
}

TEST(Units, SizeTablesKnowOnlyTheirOwnKind) {
  EXPECT_EQ(length_unit_to_metres("in"), 0.0254);
  EXPECT_EQ(length_unit_to_metres("in\u00b2"), std::nullopt);
  // The metric table rests on this size: 0.000001 × 7.5 gives the 7.499999999999999e-06 expected
  // there for 7.5 mm².
  EXPECT_EQ(area_unit_to_square_metres("mm\u00b2"), 0.000001);
  EXPECT_EQ(area_unit_to_square_metres("mm"), std::nullopt);
  // One byte for the letter plus two for the superscript. The unit texts are matched as bytes, so
  // the literals here have to be compiled as UTF-8.
  EXPECT_EQ(std::string("m\u00b2").size(), 3u);  // the superscript two is two bytes
}

}  // namespace
}  // namespace qw::app
