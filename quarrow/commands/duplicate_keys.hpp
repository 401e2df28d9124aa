// The duplicate keys of a promoted sheet's key column, for the warning the
// user interface shows at the source. Computed from the database and cached
// per (sheet, key column) in the state's duplicate-key cache; a value
// computed while an invalidation happened is returned but not cached.
#pragma once

#include <string_view>
#include <vector>

#include "quarrow/error.hpp"
#include "quarrow/state/cached_values.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

// Empty for a sheet that is not promoted, has no key column or does not
// exist. Each database read holds the connection separately.
[[nodiscard]] QwResult<std::vector<state::DuplicateKeyGroup>> worksheets_get_duplicate_keys(
    state::AppState& app, std::string_view sheet_id);

}  // namespace qw::app::commands
