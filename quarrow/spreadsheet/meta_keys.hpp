// The meta keys of a markup: the names its `data.meta` object gives a value.
// They decide which tag columns a live sheet needs. The reader never fails,
// so one malformed markup cannot stop a batch of changes or a re-derivation.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qw::app::spreadsheet {

// The names of the members of the `meta` object of a markup's `data` whose
// value is not null. Data that does not parse gives the empty set (logged at
// debug level under "quarrow_lib::commands::markups"); so does data without a
// `meta` object.
std::set<std::string> extract_meta_keys(std::string_view data);

}  // namespace qw::app::spreadsheet
