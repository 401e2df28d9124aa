// Command descriptions for the typed bindings, read from the rows of a
// command table: one description per row, in row order, with the row's name,
// mode, doc, its keys as parameters and its result.
//
// A parameter is named by its declared (snake_case) name, the key's
// camelCase form taken back. The framework's injected parameters (the
// application handle and state) are never keys, so they never appear. A
// plain result (`ping`) has no error side; every other command's result is
// the pair (ok side, CommandError), an ok side of nothing being the empty
// tuple.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bindings/model.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::bindings {

// "activeSheetId" -> "active_sheet_id".
std::string snake_case(std::string_view camel);

// The descriptions of `table`'s rows, in their order, entering every named
// type they refer to into `c`.
std::vector<base::bindings::CommandDesc> describe_commands(base::bindings::TypeCollection& c,
                                                           std::span<const dispatch::CommandEntry> table);

}  // namespace qw::app::bindings
