/*
 * Works out the measures of one markup from its JSON text, in the base units of the project's unit
 * system. measure drives the work: read_shape makes one pass over the text and fills the slots of
 * a Shape, and the `type` found there then decides which slots must be filled. The raw figures are
 * computed in the unit of the chosen scale, converted one by one by to_system_base_unit, and last
 * extended by apply_extrusion, which needs converted values. The reading helpers return false only
 * when the text itself cannot be read; a value of the wrong form merely leaves its slot not ok.
 */
#include "quarrow/types/measure.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "base/json/cursor.hpp"
#include "base/json/value.hpp"

namespace qw::app::spreadsheet {

namespace json = base::json;

namespace {

// Indexed by the numeric value of MeasureKind, so the names must stand in the enum's order.
constexpr std::array<std::string_view, kMeasureKindCount> kKindNames{"Count",  "Length",   "Area",      "Perimeter",
                                                                     "Volume", "WallArea", "WallVolume"};

// The millimetres a PDF point counts for in every stored measure.
constexpr double kMmPerPoint = 0.3528;

struct UnitPerMm {
  std::string_view unit;
  double per_mm;
};

// The row order is visible outside: length_units_text lists the units in it.
constexpr std::array<UnitPerMm, 7> kUnitsPerMm{{
    {"mm", 1.0},
    {"cm", 0.1},
    {"m", 0.001},
    {"km", 0.000001},
    {"in", 0.03937007874015748},
    {"ft", 0.0032808398950131233},
    {"yd", 0.0010936132983377078},
}};
// Ties each decimal literal to the exact double of its quotient, so a mistyped digit stops the
// build instead of shifting results by a last bit.
static_assert(0.03937007874015748 == 1.0 / 25.4 && 0.0032808398950131233 == 1.0 / 304.8 &&
              0.0010936132983377078 == 1.0 / 914.4);

bool is_override_unit(std::string_view unit) {
  for (const auto& u : kUnitsPerMm)
    if (u.unit == unit) return true;
  return false;
}

// Refuses NaN, both infinities, zero and negative numbers.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// ------------------------------------------------------------ reading data
//
// The shape is read straight off the text with the pull reader: only the keys
// the kernel needs are materialised, everything else (the `meta` object, ink
// styles) is skipped while still being checked, so an unparsable text is
// refused exactly as a full parse would refuse it. A key given twice counts
// with its last value.

struct Point {
  double x = 0;
  double y = 0;
};

// One geometry key: `ok` false when the key is missing or its value has the
// wrong form.
template <class T>
struct Slot {
  bool ok = false;
  // Meaningful only while `ok` is true: read_point stores both coordinates even when one of them
  // was missing.
  T value{};
};

// Keys may come in any order, with `type` after the geometry, so every known key is collected here
// before measure looks at the type.
struct Shape {
  Slot<std::string> type;
  Slot<Point> p1, p2;
  Slot<double> width, height, rx, ry;
  Slot<std::vector<Point>> points;
  // Set as soon as the key appears, whatever its value; validated_override judges the value later.
  bool has_override = false;
  json::Value scale_override;
};

// A number, or `slot.ok` false for any other value (which is skipped).
bool read_number_slot(json::Cursor& cur, Slot<double>& slot) {
  if (cur.peek() != json::Kind::Number) {
    // Also withdraws an earlier duplicate: {"width":5,"width":"x"} ends with no width.
    slot.ok = false;
    return cur.skip_value();
  }
  // A number the cursor refuses ends the whole read, not just this slot.
  slot.ok = cur.read_f64(slot.value);
  return slot.ok;
}

// An object with numbers `x` and `y` (other members ignored).
bool read_point(json::Cursor& cur, Slot<Point>& slot) {
  slot.ok = false;
  if (cur.peek() != json::Kind::Object) return cur.skip_value();
  if (!cur.enter_object()) return false;
  Slot<double> x, y;
  bool first = true;
  std::string_view key;
  for (;;) {
    const json::Next n = cur.next_key(first, key);
    if (n == json::Next::End) break;
    if (n == json::Next::Fail) return false;
    // The target is picked before colon() is called, because `key` does not outlive the next
    // cursor call.
    Slot<double>* target = key == "x" ? &x : (key == "y" ? &y : nullptr);
    if (!cur.colon()) return false;
    if (!(target == nullptr ? cur.skip_value() : read_number_slot(cur, *target))) return false;
  }
  slot.ok = x.ok && y.ok;
  slot.value = {x.value, y.value};
  return true;
}

// One element that is not a point voids the whole list, yet the remaining elements are still read
// so that broken text after it is noticed. An empty array is ok and holds no points.
bool read_points(json::Cursor& cur, Slot<std::vector<Point>>& slot) {
  slot.ok = false;
  // Drops the points of an earlier `points` key, so that duplicates do not add up.
  slot.value.clear();
  if (cur.peek() != json::Kind::Array) return cur.skip_value();
  if (!cur.enter_array()) return false;
  bool all_points = true;
  bool first = true;
  for (;;) {
    const json::Next n = cur.next_element(first);
    if (n == json::Next::End) break;
    if (n == json::Next::Fail) return false;
    Slot<Point> p;
    if (!read_point(cur, p)) return false;
    if (p.ok && all_points) {
      slot.value.push_back(p.value);
    } else {
      all_points = false;
    }
  }
  slot.ok = all_points;
  if (!all_points) slot.value.clear();
  return true;
}

bool read_string_slot(json::Cursor& cur, Slot<std::string>& slot) {
  if (cur.peek() != json::Kind::String) {
    slot.ok = false;
    return cur.skip_value();
  }
  slot.ok = cur.read_string(slot.value);
  return slot.ok;
}

enum class Key { Other, Type, P1, P2, Width, Height, Rx, Ry, Points, Override };

// Names match byte for byte; any other key maps to Other, whose value read_shape skips.
Key key_of(std::string_view key) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {
      {"type", Key::Type},   {"p1", Key::P1},         {"p2", Key::P2},
      {"width", Key::Width}, {"height", Key::Height}, {"rx", Key::Rx},
      {"ry", Key::Ry},       {"points", Key::Points}, {"scaleOverride", Key::Override}};
  for (const auto& [name, k] : kKeys)
    if (name == key) return k;
  return Key::Other;
}

// Reads the whole text; false when it is not one well-formed JSON value. A
// value other than an object leaves every slot empty.
bool read_shape(std::string_view data, Shape& s) {
  json::Cursor cur(data, json::Mode::Text);
  // Well-formed text such as `[1]` returns true here; measure then gives up because the type slot
  // is not ok.
  if (cur.peek() != json::Kind::Object) return cur.skip_value() && cur.finish();
  if (!cur.enter_object()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    const json::Next n = cur.next_key(first, key);
    if (n == json::Next::End) break;
    if (n == json::Next::Fail) return false;
    // `key` lives only until the next cursor call: decide before the colon.
    const Key k = key_of(key);
    if (!cur.colon()) return false;
    bool ok = true;
    switch (k) {
      case Key::Other:
        ok = cur.skip_value();
        break;
      case Key::Type:
        ok = read_string_slot(cur, s.type);
        break;
      case Key::P1:
        ok = read_point(cur, s.p1);
        break;
      case Key::P2:
        ok = read_point(cur, s.p2);
        break;
      case Key::Width:
        ok = read_number_slot(cur, s.width);
        break;
      case Key::Height:
        ok = read_number_slot(cur, s.height);
        break;
      case Key::Rx:
        ok = read_number_slot(cur, s.rx);
        break;
      case Key::Ry:
        ok = read_number_slot(cur, s.ry);
        break;
      case Key::Points:
        ok = read_points(cur, s.points);
        break;
      case Key::Override:
        s.has_override = true;
        ok = cur.read_value(s.scale_override);
        break;
    }
    if (!ok) return false;
  }
  return cur.finish();
}

// ------------------------------------------------------------ geometry

double segment(const Point& a, const Point& b) {
  // The square root is spelled out because std::hypot may round differently in the last bit, and
  // results are compared exactly.
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

double open_path_length(const std::vector<Point>& pts) {
  double sum = 0;
  // Writing `i + 1 < size` avoids the unsigned wrap that `size - 1` would have on an empty list;
  // fewer than two points sum to 0.
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) sum += segment(pts[i], pts[i + 1]);
  return sum;
}

// Two points count the segment there and back: (0,0) and (3,4) give 10.
double closed_perimeter(const std::vector<Point>& pts) {
  if (pts.size() < 2) return 0;
  return open_path_length(pts) + segment(pts.back(), pts.front());
}

// Sums the cross products of neighbouring points, closing from the last to the first. For (0,0),
// (4,0), (4,3) the sum runs 0, 12, 12 and the area is 6. The absolute value makes the winding
// direction irrelevant.
double shoelace_area(const std::vector<Point>& pts) {
  const std::size_t n = pts.size();
  if (n < 3) return 0;
  double s = 0;
  // The grouping adds the first product to the running sum before subtracting the second;
  // regrouping could change the last bits.
  for (std::size_t i = 0; i + 1 < n; ++i) s = (pts[i].x * pts[i + 1].y + s) - pts[i].y * pts[i + 1].x;
  s = (pts[n - 1].x * pts[0].y + s) - pts[n - 1].y * pts[0].x;
  return std::fabs(s) * 0.5;
}

// Ramanujan's second approximation.
double ellipse_perimeter(double a, double b) {
  const double sum = a + b;
  // Both radii are zero here, and the division below would yield NaN.
  if (sum == 0) return 0;
  const double d = a - b;
  // Zero for a circle, which leaves exactly the factor 1: radii 5 and 5 give 10 times pi.
  const double h = (d * d) / (sum * sum);
  return (1 + (3 * h) / (std::sqrt(4 - 3 * h) + 10)) * (sum * std::numbers::pi);
}

std::string_view volume_unit(UnitSystem system) {
  return system == UnitSystem::Imperial ? std::string_view("ft\xc2\xb3") : std::string_view("m\xc2\xb3");
}

// Heights and wall thicknesses are stored in metres; a usable one in the
// system's base length, else nothing.
std::optional<double> extrusion_length(std::optional<double> metres, UnitSystem system) {
  if (!metres || !positive_finite(*metres)) return std::nullopt;
  return to_system_base_unit(*metres, "m", system).first;
}

// Appends the extruded measures to a set that must already hold its headline at the front, in base
// units. A 4 m by 3 m rectangle has area 12 and perimeter 14; with height 3 and wall 0.2 it gains
// volume 36, wall area 42 and wall volume 8.4. A length gains only the wall measures.
void apply_extrusion(MeasureSet& set, std::optional<double> height_m, std::optional<double> wall_m, UnitSystem system) {
  const auto height = extrusion_length(height_m, system);
  if (!height) return;
  const auto wall = extrusion_length(wall_m, system);
  // A copy, since a reference into the set could dangle once push_back reallocates.
  const Measure canonical = set.front();
  double along = 0;
  if (canonical.kind == MeasureKind::Area) {
    const double volume = canonical.value * *height;
    if (std::isfinite(volume)) set.push_back({MeasureKind::Volume, volume, std::string(volume_unit(system))});
    const Measure* perimeter = nullptr;
    // Searched by kind because measure may have dropped a non-finite perimeter, and the volume may
    // have just been appended.
    for (std::size_t i = 1; i < set.size(); ++i) {
      if (set[i].kind == MeasureKind::Perimeter) {
        perimeter = &set[i];
        break;
      }
    }
    if (perimeter == nullptr) return;
    // Read out before the next push_back, which may move the entry the pointer refers to.
    along = perimeter->value;
  } else if (canonical.kind == MeasureKind::Length) {
    along = canonical.value;
  } else {
    return;
  }
  const double wall_area = *height * along;
  if (!std::isfinite(wall_area)) return;
  set.push_back({MeasureKind::WallArea, wall_area, std::string(base_area_unit(system))});
  // Without a usable wall thickness the wall area still stands; only the wall volume is left out.
  if (!wall) return;
  const double wall_volume = *wall * wall_area;
  if (std::isfinite(wall_volume))
    set.push_back({MeasureKind::WallVolume, wall_volume, std::string(volume_unit(system))});
}

std::optional<ScaleOverride> validated_override(const json::Value& so) {
  const json::Value* factor = so.find("pdfPointToReal");
  const json::Value* unit = so.find("unit");
  const json::Value* precision = so.find("precision");
  if (factor == nullptr || !factor->is_number() || !positive_finite(factor->as_f64())) return std::nullopt;
  if (unit == nullptr || !unit->is_string() || !is_override_unit(unit->as_string())) return std::nullopt;
  if (precision == nullptr || !precision->is_number()) return std::nullopt;
  const double p = precision->as_f64();
  // Accepts 2 or 2.0 but not 2.5, -1 or 21. The precision only decides whether the override is
  // valid; it is not part of the result.
  if (!std::isfinite(p) || p < 0 || p != std::trunc(p) || p > 20) return std::nullopt;
  return ScaleOverride{factor->as_f64(), unit->as_string()};
}

}  // namespace

// The index is unchecked, so `kind` must be one of the declared enumerators.
std::string_view engine_var(MeasureKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

double unit_per_mm(std::string_view unit) {
  for (const auto& u : kUnitsPerMm)
    if (u.unit == unit) return u.per_mm;
  return 1.0;
}

bool is_length_unit(std::string_view unit) { return is_override_unit(unit); }

// Yields "mm, cm, m, km, in, ft, yd".
std::string length_units_text() {
  std::string out;
  for (const auto& u : kUnitsPerMm) {
    if (!out.empty()) out += ", ";
    out += u.unit;
  }
  return out;
}

// Applies the same checks as measure does to a markup's own scale.
std::optional<ScaleOverride> read_scale_override(const json::Value& data) {
  const json::Value* so = data.find("scaleOverride");
  if (so == nullptr) return std::nullopt;
  return validated_override(*so);
}

std::optional<MeasureSet> measure(std::string_view data, std::optional<ScaleRef> scale, UnitSystem system,
                                  std::optional<double> height_m, std::optional<double> wall_thickness_m) {
  Shape s;
  if (!read_shape(data, s) || !s.type.ok) return std::nullopt;
  const std::string& type = s.type.value;
  // Answered before any scale or geometry is examined, so a count needs neither.
  if (type == "count" || type == "searchResult") return MeasureSet{{MeasureKind::Count, 1.0, "ea"}};

  // Real units per point and their length unit.
  double per_point = 0;
  std::string length_unit;
  std::optional<ScaleOverride> own;
  // An override that fails validation is ignored, and the page scale is used instead.
  if (s.has_override) own = validated_override(s.scale_override);
  if (own) {
    per_point = own->pdf_point_to_real;
    length_unit = std::move(own->unit);
  } else {
    if (!scale || !positive_finite(scale->ratio)) return std::nullopt;
    // A ratio of 48 gives 48 × 0.3528 = 16.9344 mm per point, or 0.0169344 in metres. The
    // parentheses fix the rounding order.
    per_point = (scale->ratio * kMmPerPoint) * unit_per_mm(scale->unit);
    length_unit = std::string(scale->unit);
  }
  const double P = per_point;
  // Built before `length_unit` is moved from below; the suffix must match the byte spelling of the
  // area table in units.cpp, or the area would stay unconverted.
  std::string area_unit = length_unit + "\xc2\xb2";

  MeasureSet raw;
  if (type == "line" || type == "arrow" || type == "dimension") {
    if (!s.p1.ok || !s.p2.ok) return std::nullopt;
    raw.push_back({MeasureKind::Length, P * segment(s.p1.value, s.p2.value), std::move(length_unit)});
  } else if (type == "polyline" || type == "freehand") {
    if (!s.points.ok) return std::nullopt;
    // A list with no points or one point is still measured, with length 0.
    raw.push_back({MeasureKind::Length, P * open_path_length(s.points.value), std::move(length_unit)});
  } else if (type == "rectangle" || type == "cloud") {
    if (!s.width.ok || !s.height.ok) return std::nullopt;
    const double w = s.width.value;
    const double h = s.height.value;
    // Absolute values let a shape with negative width or height measure like its mirror image: -4
    // by 3 gives area 12. The scale enters twice for an area, once for a perimeter.
    raw.push_back({MeasureKind::Area, std::fabs(w * h) * P * P, std::move(area_unit)});
    raw.push_back({MeasureKind::Perimeter, 2 * (std::fabs(w) + std::fabs(h)) * P, std::move(length_unit)});
  } else if (type == "polygon") {
    if (!s.points.ok) return std::nullopt;
    // With fewer than three points the area is 0, while two points still give a perimeter.
    raw.push_back({MeasureKind::Area, shoelace_area(s.points.value) * P * P, std::move(area_unit)});
    raw.push_back({MeasureKind::Perimeter, P * closed_perimeter(s.points.value), std::move(length_unit)});
  } else if (type == "ellipse") {
    if (!s.rx.ok || !s.ry.ok) return std::nullopt;
    const double a = std::fabs(s.rx.value);
    const double b = std::fabs(s.ry.value);
    raw.push_back({MeasureKind::Area, std::numbers::pi * a * b * P * P, std::move(area_unit)});
    raw.push_back({MeasureKind::Perimeter, P * ellipse_perimeter(a, b), std::move(length_unit)});
  } else {
    return std::nullopt;
  }

  MeasureSet out;
  // Five is the largest set possible: area, perimeter, volume, wall area and wall volume.
  out.reserve(5);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto [value, unit] = to_system_base_unit(raw[i].value, raw[i].unit, system);
    if (!std::isfinite(value)) {
      // The headline must stay at index 0, so losing it voids the result; a later non-finite
      // measure is merely dropped.
      if (i == 0) return std::nullopt;
      continue;
    }
    out.push_back({raw[i].kind, value, std::move(unit)});
  }
  // Runs after the conversion because heights are brought to the system's base length, so both
  // factors of each product are in feet or both in metres.
  apply_extrusion(out, height_m, wall_thickness_m, system);
  return out;
}

// The prefix keeps search groups apart from count sessions that share an id: groupId "a1" becomes
// "sr:a1", sessionId "a1" stays "a1". Types without a series return before the text is parsed.
std::optional<std::string> markup_series_key(std::string_view type, std::string_view data) {
  std::string_view member;
  std::string_view prefix;
  if (type == "count") {
    member = "sessionId";
  } else if (type == "searchResult") {
    member = "groupId";
    prefix = "sr:";
  } else {
    return std::nullopt;
  }
  auto parsed = json::parse(data);
  if (!parsed) return std::nullopt;
  const json::Value* v = parsed->find(member);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string key(prefix);
  key += v->as_string();
  return key;
}

}  // namespace qw::app::spreadsheet
