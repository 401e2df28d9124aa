// The stored text of a field's or property's `options` list: the same JSON
// array the records write, so stored and sent lists never differ.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/json/declare.hpp"

namespace qw::app::db {

inline std::string options_json(std::span<const std::string> options) {
  return base::json::to_string(std::vector<std::string>(options.begin(), options.end()));
}

}  // namespace qw::app::db
