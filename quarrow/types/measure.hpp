// The measurement kernel: turns one markup's stored geometry (PDF points) into
// its quantities through a page scale and the project's unit system.
//
// Pure and reentrant: no database, no state, every input an argument. Every
// figure is computed in a fixed order of operations so that the panel, the
// live grid and the quantity stored with a markup agree bit for bit; callers
// and peers compare them exactly.
//
// A point counts as 0.3528 mm (not 25.4 / 72): stored projects were measured
// with that figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/types/units.hpp"

namespace qw::base::json {
class Value;
}

namespace qw::app::spreadsheet {

// The kinds of measure, in their fixed order.
enum class MeasureKind : std::uint8_t { Count, Length, Area, Perimeter, Volume, WallArea, WallVolume };

inline constexpr std::size_t kMeasureKindCount = 7;

// The kind's name ("Count" ... "WallVolume"): the `kind` text of a measure on
// the wire and the engine variable of the live-sheet column that shows it.
std::string_view engine_var(MeasureKind kind);

struct Measure {
  MeasureKind kind = MeasureKind::Count;
  double value = 0;  // always finite
  std::string unit;  // "ea", "m", "ft²", "m³" ...
  friend bool operator==(const Measure&, const Measure&) = default;
};

// Entry 0 is the headline quantity and unit (stored in `markups.quantity` and
// `markups.unit`); the entries after it are the further measures the geometry
// and the extrusion afford. Never empty.
using MeasureSet = std::vector<Measure>;

// A page scale as the kernel reads it: `ratio` 48 means 1:48, read in the
// length unit `unit`.
struct ScaleRef {
  double ratio = 0;
  std::string_view unit;
};

// A markup's own validated scale: real units per PDF point and their length unit.
struct ScaleOverride {
  double pdf_point_to_real = 0;
  std::string unit;
  friend bool operator==(const ScaleOverride&, const ScaleOverride&) = default;
};

// The measures of a markup whose shape JSON is `data`. Absent when the markup
// has none: data that does not parse, no string `type`, a type without
// measures, no usable scale, missing or malformed geometry, or a non-finite
// headline value. `height_m` and `wall_thickness_m` (metres) extrude areas
// and lengths into volumes and wall areas when they are finite and > 0.
std::optional<MeasureSet> measure(std::string_view data, std::optional<ScaleRef> scale, UnitSystem system,
                                  std::optional<double> height_m, std::optional<double> wall_thickness_m);

// Units of a length unit per millimetre ("mm" 1, "ft" 1/304.8 ...); any text
// outside the seven known units gives 1 (read as millimetres).
double unit_per_mm(std::string_view unit);

// Whether the text is one of the seven known length units (exact bytes); a
// scale write refuses any other, since it would be read as millimetres.
bool is_length_unit(std::string_view unit);
// The seven units in table order, joined by ", ", for those refusals.
std::string length_units_text();

// The validated `scaleOverride` of a parsed markup `data`: a positive finite
// `pdfPointToReal`, a `unit` among the seven length units and an integral
// `precision` in 0 … 20. Absent when missing or when any check fails.
std::optional<ScaleOverride> read_scale_override(const base::json::Value& data);

// The key that groups markups into one series row of a live sheet: for type
// "count" the string `sessionId` of `data`, for "searchResult" "sr:" followed
// by the string `groupId`; absent for other types, unparsable data or a key
// that is missing or not a string. `type` is the markup's type column.
std::optional<std::string> markup_series_key(std::string_view type, std::string_view data);

}  // namespace qw::app::spreadsheet
