// Sizing verbs: column widths, column wrap modes and row heights, each for a
// batch of columns or rows in one call (one undo step), inside an open
// bracket. Every old value is read before the first inverse and write, so a
// duplicate or missing id anywhere refuses the whole batch; a write that
// fails part-way rolls the batch back. They touch neither engine nor cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cascade/verbs/bracket.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

// An absent width or height clears the pin.
[[nodiscard]] VerbResult set_column_widths(Bracket& b,
                                           std::vector<std::pair<std::string, std::optional<std::uint32_t>>> items);
[[nodiscard]] VerbResult set_column_wraps(Bracket& b, std::vector<std::pair<std::string, lang::WrapMode>> items);
[[nodiscard]] VerbResult set_row_heights(Bracket& b,
                                         std::vector<std::pair<std::string, std::optional<std::uint32_t>>> items);

}  // namespace qw::cascade::verbs
