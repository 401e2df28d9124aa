// A small command table for checking the command descriptions and the
// generated methods: a plain result, a command without parameters, injected
// parameters with an optional one, and the three solve commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cascade/lang/types.hpp"
#include "quarrow/bindings/commands.hpp"
#include "quarrow/bindings/solve_commands.hpp"

namespace qw::app::bindings::sample {

inline constexpr CommandRow<std::string(std::string)> kPingRow{"ping", false, {"message"},
                                                              "Answers \"pong: \" and the message."};
inline constexpr CommandRow<QwResult<void>(state::AppState&)> kProjectCloseRow{"project_close", false, {"state"}, ""};
inline constexpr CommandRow<QwResult<std::vector<cascade::lang::ExportedChange>>(
    const spreadsheet::SolveApp&, state::AppState&, cascade::lang::CellKey, std::optional<std::string>)>
    kApplyChangeRow{"markups_apply_change",
                    false,
                    {"_app", "state", "change", "active_sheet_id"},
                    "NARRATIVE: a doc that says */ and \"quotes\" and\nspans two lines."};

inline base::bindings::Catalogue sample_catalogue() {
  base::bindings::Catalogue out;
  out.commands = describe_commands(out.types, kPingRow, kProjectCloseRow, kApplyChangeRow, kSolveCellsStreamRow,
                                   kSolveViewportStreamRow, kCancelSolveRow);
  return out;
}

}  // namespace qw::app::bindings::sample
