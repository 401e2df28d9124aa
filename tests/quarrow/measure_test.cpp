// The measurement kernel: figures, refusals, extrusion and the readers of a
// markup's data. Expected figures were worked out independently from the
// formulas (IEEE doubles, same order of operations) and are compared exactly.
#include "quarrow/types/measure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "quarrow/commands/markups.hpp"

namespace qw::app::spreadsheet {

// Found by argument-dependent lookup, so it lives beside Measure.
void PrintTo(const Measure& m, std::ostream* os) {
  *os << "{" << engine_var(m.kind) << ", " << std::to_string(m.value) << " " << m.unit << "}";
}

namespace {

using K = MeasureKind;
constexpr auto M = UnitSystem::Metric;
constexpr auto I = UnitSystem::Imperial;
// NaN and infinity go in as ratios, heights and wall thicknesses, which a plain test for zero or
// below would not catch: NaN <= 0 is false, and so is infinity <= 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One call of measure with its expected answer. The tables below fill it by position, so the order
// of the fields matters to every row.
struct Case {
  const char* name;
  // The markup's JSON text, passed to measure unparsed.
  const char* data;
  // The page scale. Empty means the page has none, which still allows counts and markups with
  // their own valid override.
  std::optional<ScaleRef> scale;
  UnitSystem system;
  // Extrusion height in metres under both unit systems: 2.5 turns a 34.724 ft perimeter into
  // 284.813 ft² of wall, since 2.5 m is 8.202 ft.
  std::optional<double> height = std::nullopt;
  // Wall thickness, also in metres. It adds a wall volume only where a wall area exists.
  std::optional<double> wall = std::nullopt;
  // Left out, it means that measure must return nothing at all, which is different from an empty
  // set.
  std::optional<MeasureSet> want = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it a
// failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MeasureFigures : public ::testing::TestWithParam<Case> {};

// Compares the sets entry by entry, so the order of the kinds is part of the expectation: area or
// length first, then perimeter, volume, wall area and wall volume where they apply.
TEST_P(MeasureFigures, MatchTheFormulasBitForBit) {
  const Case& c = GetParam();
  const auto got = measure(c.data, c.scale, c.system, c.height, c.wall);
  // Must stop the test on a mismatch, because the lines below dereference both optionals.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  // Also fatal: the loop indexes the expected set by the size of the actual one.
  ASSERT_EQ(got->size(), c.want->size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].kind, (*c.want)[i].kind);
    // Plain equality without tolerance, so a change in the order of multiplications can fail here.
    // Only the sign of zero escapes, as 0.0 equals -0.0.
    EXPECT_EQ((*got)[i].value, (*c.want)[i].value);  // exact
    EXPECT_EQ((*got)[i].unit, (*c.want)[i].unit);    // byte for byte (U+00B2, U+00B3)
  }
}

// The ratio sets the real length of a point: 0.3528 mm × 48 = 16.9344 mm. For units in the table
// the answer still comes in m or ft by unit system, whatever unit the scale names.
const ScaleRef k48ft{48, "ft"};
const ScaleRef k100m{100, "m"};
const ScaleRef k50mm{50, "mm"};
const ScaleRef k48in{48, "in"};
// The same ratio as k100m with another unit: both give 35.28 mm per point.
const ScaleRef k100cm{100, "cm"};
const ScaleRef k20yd{20, "yd"};
const ScaleRef k96ft{96, "ft"};
const ScaleRef k1000km{1000, "km"};

// 18 points, at 1:48 about a foot: 18 × 16.9344 = 304.8192 mm.
constexpr const char* kLine18 = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})";
// A 3-4-5 triangle away from the origin, so the length is 5 points. One coordinate is written as
// 6.0 to mix integer and floating JSON numbers.
constexpr const char* kLine345 = R"({"type":"line","p1":{"x":3,"y":4},"p2":{"x":6.0,"y":8}})";
// Segments of 50 and 60 points, 110 in all. At 1:50 that is 110 × 17.64 = 1940.4 mm.
constexpr const char* kPolyline3 = R"({"type":"polyline","points":[{"x":0,"y":0},{"x":30,"y":40},{"x":30,"y":100}]})";
// The negative width must count by its size: area 5000 square points and perimeter 300, the same
// as for a width of 100.
constexpr const char* kRectNeg = R"({"type":"rectangle","x":5,"y":5,"width":-100,"height":50})";
// In fact 100 by 50 points, so it shares area 5000 and perimeter 300 with kRectNeg but reaches
// them through the polygon path.
constexpr const char* kSquare =
    R"({"type":"polygon","points":[{"x":0,"y":0},{"x":100,"y":0},{"x":100,"y":50},{"x":0,"y":50}]})";
// Sides of 40, 50 and 30 points: area 600, perimeter 120. The closing side from the last point
// back to the first is not in the data and has to be added.
constexpr const char* kTriangle = R"({"type":"polygon","points":[{"x":0,"y":0},{"x":40,"y":0},{"x":0,"y":30}]})";
// A negative radius counts by its size as well. The expected perimeters agree with Ramanujan's
// second approximation, π(a+b)(1 + 3h/(10 + √(4−3h))) with h = ((a−b)/(a+b))². For 30 and 20
// points h is 0.04 and the perimeter about 158.654 points.
constexpr const char* kEllipse = R"({"type":"ellipse","cx":1,"cy":2,"rx":30,"ry":-20})";

// Lengths scale with millimetres per point and areas with its square. For the rectangle at 1:48
// that is 300 × 16.9344 = 5080.32 mm, or 5.08032 m, and 5000 × 16.9344² mm², or about 1.43387 m².
INSTANTIATE_TEST_SUITE_P(
    ShapesMetric, MeasureFigures,
    ::testing::Values(
        Case{"line 1:48 ft", kLine18, k48ft, M, {}, {}, MeasureSet{{K::Length, 0.3048192, "m"}}},
        Case{"line 1:100 m", kLine345, k100m, M, {}, {}, MeasureSet{{K::Length, 0.1764, "m"}}},
        Case{"polyline 1:50 mm", kPolyline3, k50mm, M, {}, {}, MeasureSet{{K::Length, 1.9404000000000001, "m"}}},
        Case{"rectangle 1:48 in, negative width", kRectNeg, k48in, M, {}, {},
             MeasureSet{{K::Area, 1.4338695168000002, "m\u00b2"}, {K::Perimeter, 5.08032, "m"}}},
        Case{"polygon 1:100 cm", kSquare, k100cm, M, {}, {},
             MeasureSet{{K::Area, 6.223392000000002, "m\u00b2"}, {K::Perimeter, 10.584000000000001, "m"}}},
        Case{"polygon 1:20 yd", kTriangle, k20yd, M, {}, {},
             MeasureSet{{K::Area, 0.029872281600000005, "m\u00b2"}, {K::Perimeter, 0.84672, "m"}}},
        Case{"ellipse 1:96 ft", kEllipse, k96ft, M, {}, {},
             MeasureSet{{K::Area, 2.1622242912889083, "m\u00b2"}, {K::Perimeter, 5.373434003604322, "m"}}},
        Case{"ellipse 1:1000 km", kEllipse, k1000km, M, {}, {},
             MeasureSet{{K::Area, 234.6163510513139, "m\u00b2"}, {K::Perimeter, 55.973270870878345, "m"}}}));

// The same shapes and scales as the metric suite, so each figure can be checked against its
// partner: 1.9404 m / 0.3048 = 6.36614 ft, and 1.43387 m² / 0.3048² = 15.434 ft².
INSTANTIATE_TEST_SUITE_P(
    ShapesImperial, MeasureFigures,
    ::testing::Values(
        // A point is 0.3528 mm, so 18 pt at 1:48 is not exactly one foot.
        Case{"line 1:48 ft", kLine18, k48ft, I, {}, {}, MeasureSet{{K::Length, 1.0000629921259843, "ft"}}},
        Case{"line 1:100 m", kLine345, k100m, I, {}, {}, MeasureSet{{K::Length, 0.5787401574803149, "ft"}}},
        Case{"polyline 1:50 mm", kPolyline3, k50mm, I, {}, {}, MeasureSet{{K::Length, 6.366141732283465, "ft"}}},
        Case{"rectangle 1:48 in, negative width", kRectNeg, k48in, I, {}, {},
             MeasureSet{{K::Area, 15.434043028086057, "ft\u00b2"}, {K::Perimeter, 16.667716535433073, "ft"}}},
        Case{"polygon 1:100 cm", kSquare, k100cm, I, {}, {},
             MeasureSet{{K::Area, 66.98803397606797, "ft\u00b2"}, {K::Perimeter, 34.7244094488189, "ft"}}},
        Case{"polygon 1:20 yd", kTriangle, k20yd, I, {}, {},
             MeasureSet{{K::Area, 0.3215425630851262, "ft\u00b2"}, {K::Perimeter, 2.777952755905512, "ft"}}},
        Case{"ellipse 1:96 ft", kEllipse, k96ft, I, {}, {},
             MeasureSet{{K::Area, 23.273988572267477, "ft\u00b2"}, {K::Perimeter, 17.62937665224515, "ft"}}},
        Case{"ellipse 1:1000 km", kEllipse, k1000km, I, {}, {},
             MeasureSet{{K::Area, 2525.3893850116624, "ft\u00b2"}, {K::Perimeter, 183.63934012755362, "ft"}}}));

// These type names share the figures of a basic shape: arrow and dimension measure as a line,
// freehand as a polyline, cloud as a rectangle. The cloud has no x or y, so position is not
// required. Count and searchResult yield a single 1 "ea", and a height, a wall or a missing scale
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    AliasTypes, MeasureFigures,
    ::testing::Values(
        Case{"arrow", R"({"type":"arrow","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})", k48ft, I, {}, {},
             MeasureSet{{K::Length, 1.0000629921259843, "ft"}}},
        Case{"dimension", R"({"type":"dimension","p2":{"x":18,"y":0},"p1":{"x":0,"y":0}})", k48ft, M, {}, {},
             MeasureSet{{K::Length, 0.3048192, "m"}}},
        Case{"freehand", R"({"type":"freehand","points":[{"x":0,"y":0},{"x":30,"y":40},{"x":30,"y":100}]})", k50mm,
             M, {}, {}, MeasureSet{{K::Length, 1.9404000000000001, "m"}}},
        Case{"cloud", R"({"type":"cloud","width":-100,"height":50})", k48in, I, {}, {},
             MeasureSet{{K::Area, 15.434043028086057, "ft\u00b2"}, {K::Perimeter, 16.667716535433073, "ft"}}},
        Case{"count ignores scale and height", R"({"type":"count","sessionId":"s1"})", std::nullopt, I, 2.5, 0.2,
             MeasureSet{{K::Count, 1.0, "ea"}}},
        Case{"searchResult", R"({"type":"searchResult","width":10,"height":10})", k48ft, M, 3.0, {},
             MeasureSet{{K::Count, 1.0, "ea"}}}));

// Too few points give zeros, not a refusal. A two-point polygon runs there and back, 5 + 5 = 10
// points, or 0.169344 m at 1:48. An ellipse with both radii 0 must give 0, although h in the
// perimeter formula would be 0/0. Overflow is treated by kind: an infinite area voids the whole
// answer even though the perimeter is finite, while an infinite perimeter or volume drops only
// what depends on it.
INSTANTIATE_TEST_SUITE_P(
    Degenerate, MeasureFigures,
    ::testing::Values(
        Case{"zero-length line", R"({"type":"line","p1":{"x":5,"y":5},"p2":{"x":5,"y":5}})", k48ft, M, {}, {},
             MeasureSet{{K::Length, 0.0, "m"}}},
        Case{"two-point polygon", R"({"type":"polygon","points":[{"x":0,"y":0},{"x":3,"y":4}]})", k48ft, I, {}, {},
             MeasureSet{{K::Area, 0.0, "ft\u00b2"}, {K::Perimeter, 0.5555905511811023, "ft"}}},
        Case{"two-point polygon metric", R"({"type":"polygon","points":[{"x":0,"y":0},{"x":3,"y":4}]})", k48ft, M,
             {}, {}, MeasureSet{{K::Area, 0.0, "m\u00b2"}, {K::Perimeter, 0.169344, "m"}}},
        Case{"zero-radius ellipse", R"({"type":"ellipse","rx":0,"ry":-0.0})", k48ft, I, {}, {},
             MeasureSet{{K::Area, 0.0, "ft\u00b2"}, {K::Perimeter, 0.0, "ft"}}},
        Case{"one-point polyline", R"({"type":"polyline","points":[{"x":7,"y":7}]})", k48ft, M, {}, {},
             MeasureSet{{K::Length, 0.0, "m"}}},
        Case{"empty polygon", R"({"type":"polygon","points":[]})", k48ft, M, {}, {},
             MeasureSet{{K::Area, 0.0, "m\u00b2"}, {K::Perimeter, 0.0, "m"}}},
        // The shoelace rule: the two lobes of a bow tie cancel.
        Case{"self-intersecting polygon",
             R"({"type":"polygon","points":[{"x":0,"y":0},{"x":10,"y":10},{"x":10,"y":0},{"x":0,"y":10}]})", k100m,
             M, {}, {}, MeasureSet{{K::Area, 0.0, "m\u00b2"}, {K::Perimeter, 1.7034690896104558, "m"}}},
        Case{"self-intersecting polygon imperial",
             R"({"type":"polygon","points":[{"x":0,"y":0},{"x":10,"y":10},{"x":10,"y":0},{"x":0,"y":10}]})", k100m,
             I, {}, {}, MeasureSet{{K::Area, 0.0, "ft\u00b2"}, {K::Perimeter, 5.588809349115668, "ft"}}},
        // A perimeter that overflows is dropped, and with it the wall area.
        Case{"infinite perimeter dropped", R"({"type":"rectangle","width":1e308,"height":0})", k48ft, M, 2.0, {},
             MeasureSet{{K::Area, 0.0, "m\u00b2"}, {K::Volume, 0.0, "m\u00b3"}}},
        Case{"infinite area", R"({"type":"rectangle","width":1e200,"height":1e200})", k48ft, I},
        // The volume overflows and is skipped; the wall area still follows.
        Case{"infinite volume skipped",
             R"({"type":"rectangle","width":1e154,"height":1e154,)"
             R"("scaleOverride":{"pdfPointToReal":1,"unit":"m","precision":0}})",
             std::nullopt, M, 10.0, {},
             MeasureSet{{K::Area, 1e308, "m\u00b2"}, {K::Perimeter, 4e154, "m"}, {K::WallArea, 4e155, "m\u00b2"}}}));

// Fractional coordinates, where another order of the same arithmetic gives
// another last bit.
constexpr const char* kFracPolygon =
    R"({"type":"polygon","points":[{"x":194.3,"y":120.679},{"x":390.561,"y":57.949},{"x":321.529,"y":292.551},)"
    R"({"x":34.799,"y":405.949},{"x":22.497,"y":346.917}]})";
// The same five points as kFracPolygon, but left open. At 1:48 the length is 13.873 m against the
// polygon's 18.684 m, the difference being the closing side of about 4.811 m.
constexpr const char* kFracPolyline =
    R"({"type":"polyline","points":[{"x":194.3,"y":120.679},{"x":390.561,"y":57.949},{"x":321.529,"y":292.551},)"
    R"({"x":34.799,"y":405.949},{"x":22.497,"y":346.917}]})";
// The radii lie far apart, so h is close to 1 and the correction term of the perimeter formula
// weighs heavily. The round ellipses above barely exercise it.
constexpr const char* kFracEllipse = R"({"type":"ellipse","rx":7.91,"ry":285.34})";
constexpr const char* kFracRect = R"({"type":"rectangle","width":317.43,"height":88.81})";

// When one of these fails in the last digits only, suspect a regrouped expression before a wrong
// formula. The extruded cases chain three products, so a changed last bit in the perimeter can
// carry on into wall area and wall volume.
INSTANTIATE_TEST_SUITE_P(
    OrderOfOperations, MeasureFigures,
    ::testing::Values(
        Case{"polygon 1:48 in, extruded, metric", kFracPolygon, k48in, M, 2.75, 0.15,
             MeasureSet{{K::Area, 16.969311333321016, "m\u00b2"},
                        {K::Perimeter, 18.683838771407153, "m"},
                        {K::Volume, 46.6656061666328, "m\u00b3"},
                        {K::WallArea, 51.38055662136967, "m\u00b2"},
                        {K::WallVolume, 7.707083493205451, "m\u00b3"}}},
        Case{"polygon 1:48 in, extruded, imperial", kFracPolygon, k48in, I, 2.75, 0.15,
             MeasureSet{{K::Area, 182.65614702512443, "ft\u00b2"},
                        {K::Perimeter, 61.298683633225565, "ft"},
                        {K::Volume, 1647.98032913088, "ft\u00b3"},
                        {K::WallArea, 553.0557086331047, "ft\u00b2"},
                        {K::WallVolume, 272.17308495723654, "ft\u00b3"}}},
        Case{"polyline 1:48 in, metric", kFracPolyline, k48in, M, {}, {},
             MeasureSet{{K::Length, 13.873160408224685, "m"}}},
        Case{"polyline 1:48 in, imperial", kFracPolyline, k48in, I, {}, {},
             MeasureSet{{K::Length, 45.515618137220095, "ft"}}},
        Case{"ellipse 1:100 cm, metric", kFracEllipse, k100cm, M, {}, {},
             MeasureSet{{K::Area, 8.825639136784117, "m\u00b2"}, {K::Perimeter, 40.33175526118529, "m"}}},
        Case{"ellipse 1:100 cm, imperial", kFracEllipse, k100cm, I, {}, {},
             MeasureSet{{K::Area, 94.99838903855155, "ft\u00b2"}, {K::Perimeter, 132.32203169680213, "ft"}}},
        Case{"ellipse 1:100 cm, close radii", R"({"type":"ellipse","rx":115.17,"ry":100.18})", k100cm, M, {}, {},
             MeasureSet{{K::Area, 45.11567087975145, "m\u00b2"}, {K::Perimeter, 23.897321662276838, "m"}}},
        Case{"ellipse 1:100 cm, far radii", R"({"type":"ellipse","rx":19.71,"ry":168.18})", k100cm, M, {}, {},
             MeasureSet{{K::Area, 12.96188004665758, "m\u00b2"}, {K::Perimeter, 24.229347381925926, "m"}}},
        Case{"rectangle 1:48 ft, metric", kFracRect, k48ft, M, {}, {},
             MeasureSet{{K::Area, 8.084431151149989, "m\u00b2"}, {K::Perimeter, 13.758861312, "m"}}},
        Case{"rectangle 1:48 ft, imperial", kFracRect, k48ft, I, {}, {},
             MeasureSet{{K::Area, 87.02009268103593, "ft\u00b2"}, {K::Perimeter, 45.1406211023622, "ft"}}}));

// A scale unit outside the table reads as millimetres and keeps its text.
INSTANTIATE_TEST_SUITE_P(
    UnknownScaleUnit, MeasureFigures,
    ::testing::Values(Case{"line", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":10,"y":0}})",
                           ScaleRef{2, "furlong"}, I, {}, {}, MeasureSet{{K::Length, 7.056, "furlong"}}},
                      Case{"rectangle", R"({"type":"rectangle","width":10,"height":20})", ScaleRef{2, "furlong"}, M,
                           {}, {},
                           MeasureSet{{K::Area, 99.57427200000001, "furlong\u00b2"},
                                      {K::Perimeter, 42.336, "furlong"}}},
                      // "FT" is not "ft": compared byte for byte.
                      Case{"upper-case unit", kLine18, ScaleRef{48, "FT"}, M, {}, {},
                           MeasureSet{{K::Length, 304.8192, "FT"}}}));

// 50 points long at 0.05 m per point, so 2.5 m. The override states real length per point directly
// and uses neither a ratio nor the 0.3528 mm point size.
constexpr const char* kOverrideLine =
    R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":30,"y":40},)"
    R"("scaleOverride":{"pdfPointToReal":0.05,"unit":"m","precision":2}})";

// The override replaces the page scale, while the unit system still picks the output unit: 2.5 m /
// 0.3048 = 8.2021 ft. In the inch case 10 by 20 points become 5 by 10 in, so the area is 50/144 =
// 0.3472 ft² and the perimeter 30 in = 2.5 ft. Precision rounds nothing: the inch case has
// precision 0 and keeps its full fraction.
INSTANTIATE_TEST_SUITE_P(
    ScaleOverrides, MeasureFigures,
    ::testing::Values(
        Case{"override without page scale", kOverrideLine, std::nullopt, M, {}, {},
             MeasureSet{{K::Length, 2.5, "m"}}},
        Case{"override wins over page scale", kOverrideLine, k48ft, I, {}, {},
             MeasureSet{{K::Length, 8.202099737532809, "ft"}}},
        Case{"override in inches",
             R"({"type":"rectangle","width":10,"height":20,)"
             R"("scaleOverride":{"pdfPointToReal":0.5,"unit":"in","precision":0}})",
             std::nullopt, I, {}, {},
             MeasureSet{{K::Area, 0.3472222222222222, "ft\u00b2"}, {K::Perimeter, 2.5, "ft"}}},
        Case{"override with precision 20 and integral float",
             R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":30,"y":40},)"
             R"("scaleOverride":{"pdfPointToReal":0.05,"unit":"m","precision":20.0}})",
             std::nullopt, M, {}, {}, MeasureSet{{K::Length, 2.5, "m"}}}));

// Refused overrides fall back to the page scale: with one the line measures
// as at 1:48 ft, without one it has no measures.
struct RefusedOverride {
  const char* name;
  // Pasted into the markup's text as the value of scaleOverride, so it has to be a complete JSON
  // value of whatever kind.
  const char* override_json;
};

void PrintTo(const RefusedOverride& c, std::ostream* os) { *os << c.name; }

// Each override is tried with and without a page scale. Together the two calls tell a refused
// override from a markup that is refused as a whole.
class RefusedOverrides : public ::testing::TestWithParam<RefusedOverride> {};

TEST_P(RefusedOverrides, FallBackToThePageScale) {
  // The case's text is the last member and the final brace closes the markup. The document must
  // stay well-formed, or the calls below would fail for another reason.
  const std::string data = std::string(R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0},"scaleOverride":)") +
                           GetParam().override_json + "}";
  const auto with_scale = measure(data, k48ft, I, std::nullopt, std::nullopt);
  ASSERT_TRUE(with_scale);
  EXPECT_EQ(*with_scale, (MeasureSet{{K::Length, 1.0000629921259843, "ft"}}));
  // Without a page scale nothing is left to measure by, so an override that was accepted by
  // mistake would show up here as a length.
  EXPECT_FALSE(measure(data, std::nullopt, I, std::nullopt, std::nullopt));
  auto parsed = base::json::parse(data);
  ASSERT_TRUE(parsed);
  // Asks the reader itself, so a fault in reading can be told from a fault in how measure applies
  // the result.
  EXPECT_FALSE(read_scale_override(*parsed));
}

// Each row spoils one thing and leaves the rest valid, so a failure points at one rule: precision
// must be a whole number from 0 to 20, the factor a number above zero, and the unit one of the
// table's spellings in lower case. Precision is required even though the figures do not use it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOverrides,
    ::testing::Values(RefusedOverride{"precision 21", R"({"pdfPointToReal":0.05,"unit":"m","precision":21})"},
                      RefusedOverride{"precision 2.5", R"({"pdfPointToReal":0.05,"unit":"m","precision":2.5})"},
                      RefusedOverride{"precision -1", R"({"pdfPointToReal":0.05,"unit":"m","precision":-1})"},
                      RefusedOverride{"precision missing", R"({"pdfPointToReal":0.05,"unit":"m"})"},
                      RefusedOverride{"precision text", R"({"pdfPointToReal":0.05,"unit":"m","precision":"2"})"},
                      RefusedOverride{"factor 0", R"({"pdfPointToReal":0,"unit":"m","precision":2})"},
                      RefusedOverride{"factor negative", R"({"pdfPointToReal":-0.05,"unit":"m","precision":2})"},
                      RefusedOverride{"factor text", R"({"pdfPointToReal":"0.05","unit":"m","precision":2})"},
                      RefusedOverride{"factor missing", R"({"unit":"m","precision":2})"},
                      RefusedOverride{"unit outside the table", R"({"pdfPointToReal":0.05,"unit":"mi","precision":2})"},
                      RefusedOverride{"unit upper case", R"({"pdfPointToReal":0.05,"unit":"M","precision":2})"},
                      RefusedOverride{"unit not text", R"({"pdfPointToReal":0.05,"unit":1,"precision":2})"},
                      RefusedOverride{"not an object", R"([0.05,"m",2])"}, RefusedOverride{"null", "null"}));

// The accepting side of the refusals above: both ends of the precision range, and 3.0, which is
// written as a float but is a whole number.
TEST(ReadScaleOverride, AcceptsEachLengthUnitAndBoundaryPrecisions) {
  for (const char* unit : {"m", "mm", "cm", "km", "in", "ft", "yd"}) {
    for (const char* precision : {"0", "20", "3.0"}) {
      const std::string text = std::string(R"({"scaleOverride":{"pdfPointToReal":1e-3,"unit":")") + unit +
                               R"(","precision":)" + precision + "}}";
      auto parsed = base::json::parse(text);
      ASSERT_TRUE(parsed);
      const auto got = read_scale_override(*parsed);
      ASSERT_TRUE(got) << text;
      // The expected value is built from factor and unit alone, so one expectation serves all
      // three precisions.
      EXPECT_EQ(*got, (ScaleOverride{1e-3, unit}));
    }
  }
  // No override at all reads the same as a refused one.
  EXPECT_FALSE(read_scale_override(*base::json::parse(R"({"type":"line"})")));
}

// Markups that have no measures.
struct Absent {
  const char* name;
  const char* data;
  // Nearly all rows carry a valid scale, so the missing answer must come from the data. The first
  // five use a good line with an absent or unusable scale instead.
  std::optional<ScaleRef> scale;
};

void PrintTo(const Absent& c, std::ostream* os) { *os << c.name; }

class NoMeasures : public ::testing::TestWithParam<Absent> {};

// Each markup is tried in both unit systems, once with height and wall and once without, because
// an extrusion must not bring forth measures where the base shape has none.
TEST_P(NoMeasures, GiveNothing) {
  const Absent& c = GetParam();
  EXPECT_FALSE(measure(c.data, c.scale, M, 2.0, 0.2));
  EXPECT_FALSE(measure(c.data, c.scale, I, std::nullopt, std::nullopt));
}

// A single bad point voids the whole polygon or polyline; it is not skipped. Type names match by
// exact case. The row with trailing characters uses a count, which needs neither scale nor
// geometry, so only the text after the object can be the cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoMeasures,
    ::testing::Values(
        Absent{"no page scale", kLine18, std::nullopt}, Absent{"ratio 0", kLine18, ScaleRef{0, "ft"}},
        Absent{"negative ratio", kLine18, ScaleRef{-48, "ft"}}, Absent{"NaN ratio", kLine18, ScaleRef{kNaN, "ft"}},
        Absent{"infinite ratio", kLine18, ScaleRef{kInf, "ft"}},
        Absent{"unparsable", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0})", k48ft},
        Absent{"trailing characters", R"({"type":"count"} x)", k48ft},
        Absent{"empty text", "", k48ft},
        Absent{"not an object", R"(["line"])", k48ft},
        Absent{"no type", R"({"p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})", k48ft},
        Absent{"type not text", R"({"type":7,"p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})", k48ft},
        Absent{"type given twice, last not text", R"({"type":"count","type":null})", k48ft},
        Absent{"text", R"({"type":"text","width":10,"height":10})", k48ft},
        Absent{"callout", R"({"type":"callout","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})", k48ft},
        Absent{"stamp", R"({"type":"stamp","width":10,"height":10})", k48ft},
        Absent{"type in other case", R"({"type":"Line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})", k48ft},
        Absent{"line without p2", R"({"type":"line","p1":{"x":0,"y":0}})", k48ft},
        Absent{"line point without y", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18}})", k48ft},
        Absent{"line point coordinate text", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":"18","y":0}})", k48ft},
        Absent{"line point not an object", R"({"type":"line","p1":[0,0],"p2":{"x":18,"y":0}})", k48ft},
        Absent{"rectangle without height", R"({"type":"rectangle","width":10})", k48ft},
        Absent{"rectangle width text", R"({"type":"rectangle","width":"10","height":5})", k48ft},
        Absent{"ellipse without ry", R"({"type":"ellipse","rx":10})", k48ft},
        Absent{"polygon without points", R"({"type":"polygon"})", k48ft},
        Absent{"polygon points not an array", R"({"type":"polygon","points":{"x":1,"y":2}})", k48ft},
        Absent{"polygon with a bad point",
               R"({"type":"polygon","points":[{"x":0,"y":0},{"x":1,"y":null},{"x":2,"y":2}]})", k48ft},
        Absent{"polyline with a non-object point", R"({"type":"polyline","points":[{"x":0,"y":0},5]})", k48ft}));

// The last value of a repeated key replaces the earlier one entirely. Type ends as "line" and p1
// as (0,0), which leaves 18 points. Had the first p1 been kept, the line would start at (100,100)
// and the length would differ.
TEST(MeasureReading, UsesTheLastValueOfARepeatedKeyAndSkipsEverythingElse) {
  // Unknown members of any shape are skipped, as are the points' extra members.
  const char* data =
      R"({"meta":{"qw_layer":"A","nested":[{"deep":[1,2,{"x":"no"}]}]},"type":"text","type":"line",)"
      R"("p1":{"x":100,"y":100},"p1":{"x":0,"y":0,"label":"start"},"p2":{"y":0,"x":18,"x":18},"width":"w"})";
  const auto got = measure(data, k48ft, I, std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (MeasureSet{{K::Length, 1.0000629921259843, "ft"}}));
  // Geometry of the wrong shape for another type does not matter.
  EXPECT_TRUE(measure(R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0},"points":7})", k48ft, I,
                      std::nullopt, std::nullopt));
  // A repeated override counts with its last value.
  EXPECT_FALSE(measure(
      R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0},)"
      R"("scaleOverride":{"pdfPointToReal":1,"unit":"m","precision":1},"scaleOverride":5})",
      std::nullopt, M, std::nullopt, std::nullopt));
}

// Every text is a count, which would otherwise always measure as 1 "ea". Only the syntax can
// therefore make the result empty, even where the fault sits in a member that measure has no use
// for.
TEST(MeasureReading, RefusesMalformedTextAnywhereEvenInSkippedMembers) {
  for (const char* data : {
           R"({"type":"count","meta":{"a":tru}})",
           R"({"type":"count","meta":[1,2,]})",
           R"({"type":"count","note":"\x"})",
           R"({"type":"count",})",
       }) {
    EXPECT_FALSE(measure(data, k48ft, M, std::nullopt, std::nullopt)) << data;
  }
  std::string deep = R"({"type":"count","meta":)";
  // This text is well-formed. It is refused for its depth alone, 200 arrays inside the object, so
  // the nesting limit applies to skipped members too.
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(measure(deep, k48ft, M, std::nullopt, std::nullopt));
}

// --------------------------------------------------------------- extrusion

INSTANTIATE_TEST_SUITE_P(
    Extrusion, MeasureFigures,
    ::testing::Values(
        Case{"polygon, height and wall, metric", kSquare, k100cm, M, 2.5, 0.2,
             MeasureSet{{K::Area, 6.223392000000002, "m\u00b2"},
                        {K::Perimeter, 10.584000000000001, "m"},
                        {K::Volume, 15.558480000000007, "m\u00b3"},
                        {K::WallArea, 26.460000000000004, "m\u00b2"},
                        {K::WallVolume, 5.292000000000002, "m\u00b3"}}},
        Case{"polygon, height and wall, imperial", kSquare, k100cm, I, 2.5, 0.2,
             MeasureSet{{K::Area, 66.98803397606797, "ft\u00b2"},
                        {K::Perimeter, 34.7244094488189, "ft"},
                        {K::Volume, 549.4425358929459, "ft\u00b3"},
                        {K::WallArea, 284.8130696261393, "ft\u00b2"},
                        {K::WallVolume, 186.88521629011765, "ft\u00b3"}}},
        Case{"rectangle, height only, metric", kRectNeg, k48in, M, 3.0, {},
             MeasureSet{{K::Area, 1.4338695168000002, "m\u00b2"},
                        {K::Perimeter, 5.08032, "m"},
                        {K::Volume, 4.301608550400001, "m\u00b3"},
                        {K::WallArea, 15.240960000000001, "m\u00b2"}}},
        Case{"rectangle, height only, imperial", kRectNeg, k48in, I, 3.0, {},
             MeasureSet{{K::Area, 15.434043028086057, "ft\u00b2"},
                        {K::Perimeter, 16.667716535433073, "ft"},
                        {K::Volume, 151.90987232368167, "ft\u00b3"},
                        {K::WallArea, 164.05232810465623, "ft\u00b2"}}},
        Case{"line, height and wall, metric", kLine345, k100m, M, 2.5, 0.2,
             MeasureSet{{K::Length, 0.1764, "m"}, {K::WallArea, 0.441, "m\u00b2"}, {K::WallVolume, 0.0882, "m\u00b3"}}},
        Case{"line, height and wall, imperial", kLine345, k100m, I, 2.5, 0.2,
             MeasureSet{{K::Length, 0.5787401574803149, "ft"},
                        {K::WallArea, 4.746884493768987, "ft\u00b2"},
                        {K::WallVolume, 3.1147536048352933, "ft\u00b3"}}},
        Case{"ellipse, height and wall, metric", kEllipse, k96ft, M, 1.2, 0.1,
             MeasureSet{{K::Area, 2.1622242912889083, "m\u00b2"},
                        {K::Perimeter, 5.373434003604322, "m"},
                        {K::Volume, 2.59466914954669, "m\u00b3"},
                        {K::WallArea, 6.448120804325186, "m\u00b2"},
                        {K::WallVolume, 0.6448120804325187, "m\u00b3"}}},
        Case{"ellipse, height and wall, imperial", kEllipse, k96ft, I, 1.2, 0.1,
             MeasureSet{{K::Area, 23.273988572267477, "ft\u00b2"},
                        {K::Perimeter, 17.62937665224515, "ft"},
                        {K::Volume, 91.62987626876959, "ft\u00b3"},
                        {K::WallArea, 69.40699469387853, "ft\u00b2"},
                        {K::WallVolume, 22.771323718464085, "ft\u00b3"}}},
        Case{"polyline, height and wall, metric", kPolyline3, k50mm, M, 2.0, 0.3,
             MeasureSet{{K::Length, 1.9404000000000001, "m"},
                        {K::WallArea, 3.8808000000000002, "m\u00b2"},
                        {K::WallVolume, 1.16424, "m\u00b3"}}},
        Case{"polyline, height and wall, imperial", kPolyline3, k50mm, I, 2.0, 0.3,
             MeasureSet{{K::Length, 6.366141732283465, "ft"},
                        {K::WallArea, 41.77258354516709, "ft\u00b2"},
                        {K::WallVolume, 41.11474758382587, "ft\u00b3"}}},
        // The extrusion units follow the unit system, not the canonical unit.
        Case{"unknown scale unit, height", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":10,"y":0}})",
             ScaleRef{2, "furlong"}, I, 0.3048, {},
             MeasureSet{{K::Length, 7.056, "furlong"}, {K::WallArea, 7.056, "ft\u00b2"}}}));

// Heights and wall thicknesses that add nothing.
struct UnusedExtrusion {
  const char* name;
  std::optional<double> height;
  std::optional<double> wall;
};

void PrintTo(const UnusedExtrusion& c, std::ostream* os) { *os << c.name; }

// Bad extrusion values must leave the base figures untouched. Refusing the markup because of them
// would be the wrong outcome here.
class UnusableExtrusion : public ::testing::TestWithParam<UnusedExtrusion> {};

TEST_P(UnusableExtrusion, AddsNoEntries) {
  const auto& c = GetParam();
  // The polygon has an area and a perimeter and the line only a length, so the pair covers both
  // the volume and the wall figures that might wrongly appear.
  const auto polygon = measure(kSquare, k100cm, M, c.height, c.wall);
  ASSERT_TRUE(polygon);
  EXPECT_EQ(*polygon, (MeasureSet{{K::Area, 6.223392000000002, "m\u00b2"}, {K::Perimeter, 10.584000000000001, "m"}}));
  const auto line = measure(kLine345, k100m, I, c.height, c.wall);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (MeasureSet{{K::Length, 0.5787401574803149, "ft"}}));
}

// Four of the rows pair an unusable height with a good wall of 0.2, and the last has a wall alone.
// Wall volume is wall area times thickness, so without a height there is nothing for the thickness
// to act on.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableExtrusion,
                         ::testing::Values(UnusedExtrusion{"none", {}, {}}, UnusedExtrusion{"height 0", 0.0, 0.2},
                                           UnusedExtrusion{"negative height", -1.0, 0.2},
                                           UnusedExtrusion{"NaN height", kNaN, 0.2},
                                           UnusedExtrusion{"infinite height", kInf, 0.2},
                                           UnusedExtrusion{"wall without height", {}, 0.2}));

// The converse case: the height is good, so 0.1764 m × 2.5 m = 0.441 m² stays, and only the wall
// volume is left out. No volume is expected either way, because a line has no area.
TEST(Extrusion, UnusableWallThicknessKeepsTheWallAreaOnly) {
  for (double wall : {0.0, -0.2, kNaN, kInf}) {
    const auto got = measure(kLine345, k100m, M, 2.5, wall);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (MeasureSet{{K::Length, 0.1764, "m"}, {K::WallArea, 0.441, "m\u00b2"}})) << wall;
  }
}

// ----------------------------------------------------------------- helpers

TEST(UnitPerMm, KnownUnitsAndTheMillimetreFallback) {
  EXPECT_EQ(unit_per_mm("mm"), 1.0);
  EXPECT_EQ(unit_per_mm("cm"), 0.1);
  EXPECT_EQ(unit_per_mm("m"), 0.001);
  EXPECT_EQ(unit_per_mm("km"), 0.000001);
  // Written as a quotient so that it rounds to the same double as the division. A shortened
  // decimal could differ in the last bit and fail this exact comparison.
  EXPECT_EQ(unit_per_mm("in"), 1.0 / 25.4);
  EXPECT_EQ(unit_per_mm("ft"), 1.0 / 304.8);
  EXPECT_EQ(unit_per_mm("yd"), 1.0 / 914.4);
  // Anything not spelled exactly as in the table counts as millimetres, including the empty string
  // and a unit with a leading space. This is why a line at 1:48 "FT" measures 304.8192 and not
  // about 1.
  for (const char* other : {"", "M", "feet", "ft\u00b2", " ft"}) EXPECT_EQ(unit_per_mm(other), 1.0) << other;
}

TEST(EngineVar, NamesEachKindInOrder) {
  // Positions must match the numeric values of MeasureKind, and there must be one name for each
  // kind, since the loop runs to kMeasureKindCount and indexes this array.
  const char* names[] = {"Count", "Length", "Area", "Perimeter", "Volume", "WallArea", "WallVolume"};
  for (std::size_t i = 0; i < kMeasureKindCount; ++i) EXPECT_EQ(engine_var(static_cast<MeasureKind>(i)), names[i]);
}

struct SeriesCase {
  // The type stored on the row, given separately from the data. It may disagree with the type
  // inside the JSON, and then this one decides.
  const char* type;
  const char* data;
  std::optional<std::string> want;
};

TEST(MarkupSeriesKey, GroupsCountSessionsAndSearchGroups) {
  // A count is grouped by its sessionId as it stands, a search result by its groupId behind "sr:",
  // and neither falls back to the other's member. An empty sessionId is still a key, which differs
  // from having none. Non-text ids and malformed data give no key.
  const SeriesCase cases[] = {
      {"count", R"({"type":"count","sessionId":"s-1"})", "s-1"},
      {"count", R"({"sessionId":""})", ""},
      {"searchResult", R"({"groupId":"g7","sessionId":"s-1"})", "sr:g7"},
      {"count", R"({"sessionId":42})", std::nullopt},
      {"count", R"({"groupId":"g7"})", std::nullopt},
      {"searchResult", R"({"sessionId":"s-1"})", std::nullopt},
      {"searchResult", R"({"groupId":null})", std::nullopt},
      {"count", R"({"sessionId":"s-1")", std::nullopt},
      // The row's type decides, not the data's.
      {"line", R"({"type":"count","sessionId":"s-1"})", std::nullopt},
      {"Count", R"({"sessionId":"s-1"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(markup_series_key(c.type, c.data), c.want) << c.type << " " << c.data;
}

TEST(ExtractMetaKeys, NamesTheNonNullMembersOfMeta) {
  using Set = std::set<std::string>;
  // Only null removes a member. False, an empty object and an empty array all count as present.
  EXPECT_EQ(commands::extract_meta_keys(R"({"meta":{"b":1,"a":"x","gone":null,"o":{},"arr":[],"f":false}})"),
            (Set{"a", "arr", "b", "f", "o"}));
  EXPECT_EQ(commands::extract_meta_keys(R"({"type":"line"})"), Set{});
  // A meta that is not an object has no keys, and an array's elements are not taken for names. The
  // same goes for a meta found inside a top-level array.
  EXPECT_EQ(commands::extract_meta_keys(R"({"meta":["a"]})"), Set{});
  EXPECT_EQ(commands::extract_meta_keys(R"({"meta":null})"), Set{});
  EXPECT_EQ(commands::extract_meta_keys(R"([{"meta":{"a":1}}])"), Set{});
}

TEST(ExtractMetaKeys, MalformedDataIsAnEmptySetWithADebugLine) {
  // Has to exist before the call, so that the log line written during it is captured.
  base::log::ScopedTestSink sink;
  // The outer brace is missing. The caller sees the same empty set as for data without meta, so
  // the log line is the only sign that parsing failed.
  EXPECT_TRUE(commands::extract_meta_keys(R"({"meta":{"a":1})").empty());
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 gives 0 only if the line starts with this text. The parser's own message
  // follows the prefix and is left open, so its wording may change without breaking the test.
  EXPECT_EQ(lines[0].rfind("DEBUG quarrow_lib::commands::markups: extract_meta_keys: malformed change.data JSON, "
                           "falling back to empty set: ",
                           0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace qw::app::spreadsheet
