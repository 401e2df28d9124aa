// Markup commands: what the markup change commands read from a markup's shape.
//
// Holds the meta-key reader the live projection and the change commands share;
// it never fails, so one malformed markup cannot stop a batch of changes.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qw::app::commands {

inline constexpr std::string_view kMarkupsLogTarget = "quarrow_lib::commands::markups";

// The names of the members of the `meta` object of a markup's `data` whose
// value is not null. Data that does not parse gives the empty set (logged at
// debug level); so does data without a `meta` object.
std::set<std::string> extract_meta_keys(std::string_view data);

}  // namespace qw::app::commands
