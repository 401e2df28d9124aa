/*
 * Turns a processor count, taken from the context or the hardware, into a thread budget, with the
 * arithmetic kept apart from the machine query.
 */
#include "cascade/solver/budget.hpp"

#include <algorithm>
#include <thread>

#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

namespace {

constexpr std::size_t kReservedCores = 4;
constexpr std::size_t kMaxThreads = 16;

}  // namespace

std::size_t thread_budget_for(std::optional<std::size_t> available, std::optional<std::size_t> max_threads) {
  const std::size_t n = available.value_or(1);
  // The comparison comes first because the subtraction is unsigned: 2 - 4 would wrap and give 16.
  // So 4 processors give 1, 12 give 8, and 24 give 16.
  std::size_t budget = n <= kReservedCores ? 1 : std::min(n - kReservedCores, kMaxThreads);
  if (max_threads) budget = std::min(budget, std::max<std::size_t>(*max_threads, 1));
  return budget;
}

std::optional<std::size_t> available_processors(const SolveContext& ctx) {
  if (ctx.available_parallelism) return ctx.available_parallelism;
  // hardware_concurrency answers 0 when it cannot tell.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? std::nullopt : std::optional<std::size_t>(hw);
}

std::size_t solver_thread_budget(const SolveContext& ctx) {
  return thread_budget_for(available_processors(ctx), ctx.max_threads);
}

}  // namespace qw::cascade::solver
