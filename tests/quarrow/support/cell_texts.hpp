// Short texts of cell values and JSON strings for tests that compare what a
// formula computes on several roads.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "base/json/write.hpp"
#include "cascade/lang/types.hpp"

namespace qw::test_support {

// An error by its display text, a number with %g, anything else as JSON.
inline std::string value_text(const cascade::lang::CellValue& v) {
  if (v.is_error()) return std::string(v.as_error().display());
  if (v.is_number()) return fmt::format("{:g}", v.as_number());
  std::string out;
  cascade::lang::write_json(out, v);
  return out;
}

// A JSON string literal of `text`, quotes included.
inline std::string json_text(std::string_view text) {
  std::string out;
  base::json::write_string(out, text);
  return out;
}

}  // namespace qw::test_support
