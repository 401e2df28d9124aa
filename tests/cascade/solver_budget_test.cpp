// The solver's thread budget over machine sizes and caller caps.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "cascade/solver/budget.hpp"
#include "cascade/solver/context.hpp"
#include "tests/cascade/support/sheet_file.hpp"

namespace qw::cascade::solver {
namespace {

// Checks the thread budget over a table of core counts and caller caps, then on the running
// machine. The budget is the core count less four, held between 1 and 16, then lowered to the
// caller's cap, where a cap of 0 counts as 1. So 21 cores give 17, held to 16, and 32 cores with a
// cap of 10 give 10. An unknown core count gives 1.
struct BudgetCase {
  std::optional<std::size_t> available;
  std::optional<std::size_t> max_threads;
  std::size_t expected;
};

TEST(SolverBudget, LeavesFourCoresAtMostSixteenThenTheCallersCap) {
  const BudgetCase cases[] = {
      {std::nullopt, std::nullopt, 1},  // unknown machine
      {1, std::nullopt, 1},
      {4, std::nullopt, 1},
      {5, std::nullopt, 1},
      {6, std::nullopt, 2},
      {8, std::nullopt, 4},
      {20, std::nullopt, 16},
      {21, std::nullopt, 16},
      {32, std::nullopt, 16},  // not 28
      {8, 1, 1},
      {8, 0, 1},  // a cap of 0 counts as 1
      {8, 3, 3},
      {8, 4, 4},
      {8, 100, 4},
      {32, 10, 10},
      {2, 8, 1},
      {std::nullopt, 8, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thread_budget_for(c.available, c.max_threads), c.expected)
        << "available " << c.available.value_or(0) << " cap " << (c.max_threads ? *c.max_threads : 999);
  }
}

TEST(SolverBudget, TheContextCapBindsOnThisMachine) {
  test_support::SheetFile f;
  SolveContext ctx(1, f.conn());
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell, which the budget function takes as
  // nullopt.
  const std::optional<std::size_t> avail = hw == 0 ? std::nullopt : std::optional<std::size_t>(hw);
  EXPECT_EQ(solver_thread_budget(ctx), thread_budget_for(avail, std::nullopt));
  // Caps of 0 and 1 give one thread whatever machine runs the test.
  ctx.max_threads = 0;
  EXPECT_EQ(solver_thread_budget(ctx), 1u);
  ctx.max_threads = 1;
  EXPECT_EQ(solver_thread_budget(ctx), 1u);
}

}  // namespace
}  // namespace qw::cascade::solver
