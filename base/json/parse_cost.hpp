// What parsing a JSON text would hold in memory, known before parsing it.
#pragma once

#include <cstddef>
#include <string_view>

namespace qw::base::json {

// An upper bound of the memory `parse(text)` holds at its peak, found from the
// text in one pass without building anything: every value and member by its
// node in the tree, every container and long string by its heap block, and the
// reader's work stacks at their fullest (the values and keys of the containers
// open at once, with the slack of growing). A reader of outside input compares
// it with its budget before parsing, since a short token can cost tens of
// times its length once parsed.
std::size_t parse_cost_bound(std::string_view text);

}  // namespace qw::base::json
