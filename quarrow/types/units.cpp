/*
 * Converts lengths and areas through two tables that give each unit's size in metres or square
 * metres. to_system_base_unit looks the unit up among the lengths first, then the areas, picks the
 * matching base unit and leaves the arithmetic to convert. No text stands in both tables, so the
 * order of the lookups does not affect the result.
 */
#include "quarrow/types/units.hpp"

#include <array>

namespace qw::app {

namespace {

// `size` is in metres or square metres, depending on the table that holds the row.
struct UnitSize {
  std::string_view text;
  double size;
};

constexpr std::array<UnitSize, 7> kLengths{{
    {"m", 1.0},
    {"mm", 0.001},
    {"cm", 0.01},
    {"km", 1000.0},
    {"in", 0.0254},
    {"ft", 0.3048},
    {"yd", 0.9144},
}};

// "\u00b2" spelled as its UTF-8 bytes so the table does not depend on the
// source encoding.
constexpr std::array<UnitSize, 7> kAreas{{
    {"m\xc2\xb2", 1.0},
    {"mm\xc2\xb2", 0.000001},
    {"cm\xc2\xb2", 0.0001},
    {"km\xc2\xb2", 1000000.0},
    {"in\xc2\xb2", 0.00064516},
    {"ft\xc2\xb2", 0.09290304},
    {"yd\xc2\xb2", 0.83612736},
}};

std::optional<double> lookup(const std::array<UnitSize, 7>& table, std::string_view unit) {
  for (const auto& u : table) {
    if (u.text == unit) return u.size;
  }
  return std::nullopt;
}

std::pair<double, std::string> convert(double value, std::string_view unit, double unit_size,
                                       std::string_view target, double target_size) {
  // Skips the arithmetic, since multiplying and dividing by the same size could alter the last
  // bit.
  if (unit == target) return {value, std::string(unit)};
  // Multiply first, then divide: callers compare results bit for bit.
  double scaled = value * unit_size;
  // For 10 ft to metres this is 10 × 0.3048 = 3.048, then divided by 1.
  return {scaled / target_size, std::string(target)};
}

}  // namespace

std::optional<double> length_unit_to_metres(std::string_view unit) { return lookup(kLengths, unit); }

std::optional<double> area_unit_to_square_metres(std::string_view unit) { return lookup(kAreas, unit); }

std::string_view base_length_unit(UnitSystem system) {
  return system == UnitSystem::Imperial ? std::string_view("ft") : std::string_view("m");
}

std::string_view base_area_unit(UnitSystem system) {
  return system == UnitSystem::Imperial ? std::string_view("ft\xc2\xb2") : std::string_view("m\xc2\xb2");
}

std::pair<double, std::string> to_system_base_unit(double value, std::string_view unit, UnitSystem system) {
  if (auto size = length_unit_to_metres(unit)) {
    auto target = base_length_unit(system);
    // The target lookup is dereferenced unchecked: both base lengths must remain in kLengths, as
    // both base areas must in kAreas.
    return convert(value, unit, *size, target, *length_unit_to_metres(target));
  }
  if (auto size = area_unit_to_square_metres(unit)) {
    auto target = base_area_unit(system);
    return convert(value, unit, *size, target, *area_unit_to_square_metres(target));
  }
  return {value, std::string(unit)};
}

}  // namespace qw::app
