// The rows of the three solve commands: their parameters as they travel, their
// results and their docs.
#pragma once

#include <cstdint>

#include "cascade/solver/request.hpp"
#include "quarrow/bindings/commands.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"

namespace qw::app::bindings {

// Declares the solve commands as constants that pair a C++ signature with the command's name,
// parameter names and doc text. The names in braces follow the order of the signature's
// parameters, so a change to one needs the same change in the other. Both stream commands answer
// with SolveAccepted, whose call id is what the cancel command takes.
inline constexpr CommandRow<QwResult<spreadsheet::SolveAccepted>(const spreadsheet::SolveApp&,
                                                                 cascade::solver::SolveRequest)>
    kSolveCellsStreamRow{
        "solve_cells_stream", true, {"app", "req"},
        "DEPENDENCY: the command answers with its acceptance before the solve runs; the user interface takes the\n"
        "call id as the identity of the stream and waits for the terminal event to learn whether the solve\n"
        "completed or failed."};

// Differs from the row above only in its request type and texts; the shared answer type lets a
// caller follow both streams in the same way.
inline constexpr CommandRow<QwResult<spreadsheet::SolveAccepted>(const spreadsheet::SolveApp&,
                                                                 spreadsheet::SolveViewportRequest)>
    kSolveViewportStreamRow{
        "solve_viewport_stream", true, {"app", "req"},
        "DEPENDENCY: read-only viewport solves keep the same accept, spawn and terminal contract as\n"
        "`solve_cells_stream`, but the viewport implementation captures the epoch that it consumes inside the\n"
        "database critical section and emits index-keyed viewport batches. `cancel_solve` covers both commands\n"
        "through the shared registry of running solves, `SolveDispatch`."};

// Takes a bare call id and not a request record, and answers a bool inside QwResult, so "no longer
// registered" is an ordinary answer and not an error.
inline constexpr CommandRow<QwResult<bool>(const spreadsheet::SolveApp&, std::uint32_t)> kCancelSolveRow{
    "cancel_solve", true, {"app", "call_id"},
    "DEPENDENCY: cancellation is keyed only by the call id in `SolveDispatch`, so the one command cancels both\n"
    "kinds of stream and reports whether the call was still registered. It is best effort and takes effect only\n"
    "between cells: the task may compute one more cell after the flag is set, then ends cleanly by dropping its\n"
    "per-call solve state."};

}  // namespace qw::app::bindings
