// The raws a new row starts with, apart from the row verbs: a caller that
// only builds rows need not see the bracket and the engine.
#pragma once

#include <string>
#include <unordered_map>

namespace qw::cascade::verbs {

// Column id -> raw: the raws a new row starts with.
using RowCells = std::unordered_map<std::string, std::string>;

}  // namespace qw::cascade::verbs
