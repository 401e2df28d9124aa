// The column definitions stored in `column_presets.columns`: a JSON array of
// objects, one per column, read member by member with fixed fallbacks so
// that presets written by older programs or other tools still apply.
//
//   member            read when                         otherwise
//   label             a string                          absent
//   source            a ColumnSource object             the whole read fails (SerializeError)
//   default_formula   a string                          absent
//   is_key            a boolean (1 is not a boolean)     false
//   format            a string                          absent
//   decimals          an integer that fits 64 bits,     absent (fractions and exponents
//                     kept as its low 32 bits, signed    count as missing)
//   position          an integer, as for decimals       0
//
// Other members are ignored; an element that is not an object has no members
// (so it fails on its missing source). A text that is not a JSON array fails
// with SerializeError carrying the JSON reader's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

struct PresetColumnDefinition {
  std::optional<std::string> label;
  ColumnSource source;
  std::optional<std::string> default_formula;
  bool is_key = false;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
  std::int32_t position = 0;
  friend bool operator==(const PresetColumnDefinition&, const PresetColumnDefinition&) = default;
};

// The definitions in array order; the first element without a readable
// source fails the whole read.
[[nodiscard]] QwResult<std::vector<PresetColumnDefinition>> parse_preset_columns(std::string_view columns_json);

}  // namespace qw::app::db
