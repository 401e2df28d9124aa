// A small command table for checking the command descriptions and the
// generated methods: a plain result, a command without parameters, a command
// with an optional parameter, and the three solve commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cascade/lang/types.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/bindings/commands.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"

namespace qw::app::bindings::sample {

namespace d = dispatch;

// Each key pairs a parameter's C++ type, the template argument, with its name as text.
inline constexpr d::ArgKey kPingKeys[] = {d::arg<std::string>("message")};
// Of the two keys, the second carries its optional nature in its type, std::optional, and nowhere
// else in the table.
inline constexpr d::ArgKey kApplyChangeKeys[] = {d::arg<cascade::lang::CellKey>("change"),
                                                 d::arg<std::optional<std::string>>("activeSheetId")};
inline constexpr d::ArgKey kSolveCellsKeys[] = {d::arg<cascade::solver::SolveRequest>("req")};
inline constexpr d::ArgKey kSolveViewportKeys[] = {d::arg<spreadsheet::SolveViewportRequest>("req")};
inline constexpr d::ArgKey kCancelKeys[] = {d::arg<std::uint32_t>("callId")};

// Every entry points to the same not_built_body, so the entries differ in what describes a
// command, not in what it runs. project_close covers an empty key list with an empty doc. The doc
// of markups_apply_change holds a comment end, quotes and a newline, which would break a generated
// block comment if copied into it unchanged.
inline constexpr d::CommandEntry kSampleTable[] = {
    {"ping", d::Mode::Sync, false, false, d::returns_plain<std::string>, kPingKeys, &d::not_built_body,
     "Answers \"pong: \" and the message."},
    {"project_close", d::Mode::Sync, true, false, d::returns<d::Nothing>, {}, &d::not_built_body, ""},
    {"markups_apply_change", d::Mode::Sync, true, true, d::returns<std::vector<cascade::lang::ExportedChange>>,
     kApplyChangeKeys, &d::not_built_body, "NARRATIVE: a doc that says */ and \"quotes\" and\nspans two lines."},
    {"solve_cells_stream", d::Mode::Async, true, true, d::returns<spreadsheet::SolveAccepted>, kSolveCellsKeys,
     &d::not_built_body, "DEPENDENCY: accepted before the solve runs."},
    {"solve_viewport_stream", d::Mode::Async, true, true, d::returns<spreadsheet::SolveAccepted>,
     kSolveViewportKeys, &d::not_built_body, ""},
    {"cancel_solve", d::Mode::Async, true, true, d::returns<bool>, kCancelKeys, &d::not_built_body, ""},
};

inline base::bindings::Catalogue sample_catalogue() {
  base::bindings::Catalogue out;
  // One call takes the catalogue's own types along with the table and returns its commands, so
  // both parts belong to the same catalogue.
  out.commands = describe_commands(out.types, kSampleTable);
  return out;
}

}  // namespace qw::app::bindings::sample
