// What parsing a JSON text would hold in memory, known before parsing it.
#pragma once

#include <cstddef>
#include <string_view>

namespace qw::base::json {

// An upper bound of the memory `parse(text)` holds at its peak, found from the
// text in one pass without building anything: each value by its node and its
// place on the reader's work stack (with that stack's growth slack), each
// member by its key's slot, and every byte inside strings twice (the string
// and the reader's scratch copy). A reader of outside input compares it with
// its budget before parsing, since a short token can cost tens of times its
// length once parsed.
std::size_t parse_cost_bound(std::string_view text);

}  // namespace qw::base::json
