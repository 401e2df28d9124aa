// How many threads a solve may use for its parallel scans and its fan-out of
// target cells: what the machine offers less four cores left to the rest of
// the system, at most 16, and never more than the caller's cap.
#pragma once

#include <cstddef>
#include <optional>

namespace qw::cascade::solver {

class SolveContext;

// The budget for `available` logical processors (none: unknown) and the
// caller's cap (none: no cap; 0 counts as 1). Always at least 1.
std::size_t thread_budget_for(std::optional<std::size_t> available, std::optional<std::size_t> max_threads);

// Logical processors to plan for: the context's override, else what the
// platform reports; none when it cannot tell.
std::optional<std::size_t> available_processors(const SolveContext& ctx);

// The budget on this machine under the context's `max_threads`.
std::size_t solver_thread_budget(const SolveContext& ctx);

}  // namespace qw::cascade::solver
