#include "base/threads.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qw::base {
namespace {

int depth(int n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : 1 + depth(n - 1);
}

TEST(Threads, BigStackRunsDeepRecursionAndReturnsItsValue) {
  // 100,000 frames of at least 512 bytes overflow an 8 MiB default stack.
  auto r = run_on_big_stack([] { return depth(100000); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 100000);
}

TEST(Threads, WorkerExceptionBecomesAValueAtTheJoin) {
  auto r = run_on_big_stack([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "boom");
}

}  // namespace
}  // namespace qw::base
