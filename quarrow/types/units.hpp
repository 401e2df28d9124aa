// Length and area units: converts a measured quantity into the base unit of the
// project's unit system (metres or feet, square metres or square feet).
//
// Unit texts are compared byte for byte and case-sensitively; area units carry
// the superscript two (U+00B2). Texts that are neither a known length nor a
// known area unit pass through unchanged, so a conversion never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qw::app {

enum class UnitSystem : std::uint8_t { Metric = 0, Imperial = 1 };

// The size in metres of one of the seven length units, or nothing.
std::optional<double> length_unit_to_metres(std::string_view unit);
// The size in square metres of one of the seven area units, or nothing.
std::optional<double> area_unit_to_square_metres(std::string_view unit);

// The system's base length ("m" or "ft") and base area ("m²" or "ft²").
std::string_view base_length_unit(UnitSystem system);
std::string_view base_area_unit(UnitSystem system);

// Converts `value` in `unit` into the system's base length or area. A value
// already in the target unit is returned bit for bit; otherwise the result is
// value × size(unit) ÷ size(target), multiplied first. Unknown units, counts
// and volumes come back unchanged with a copy of their text.
std::pair<double, std::string> to_system_base_unit(double value, std::string_view unit, UnitSystem system);

}  // namespace qw::app
