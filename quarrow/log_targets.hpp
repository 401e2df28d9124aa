// The log targets that code in more than one folder writes to, each declared
// once. Log readers filter on these texts, so they stay as they are.
#pragma once

#include <string_view>

namespace qw::app {

// The application state: poisoned locks, epoch bumps, caches.
inline constexpr std::string_view kStateLogTarget = "quarrow_lib::state";
// Solves of the spreadsheet, and the export's read at one point in time.
inline constexpr std::string_view kSolveLogTarget = "quarrow_lib::spreadsheet::solve";
// An agent's change sets: applied, and reverted.
inline constexpr std::string_view kChangesetLogTarget = "quarrow_lib::mcp::changeset";

}  // namespace qw::app
