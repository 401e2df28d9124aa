// The bounded pool the solve tasks run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/threads.hpp"

namespace qw::base {
namespace {

TEST(SolvePool, RunsAtMostItsThreadsAtOnceAndEveryTask) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    TaskPool pool(3, 0, "qw-pool-test");
    for (int i = 0; i < 24; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
      }));
    }
    pool.wait_idle();
    EXPECT_EQ(done.load(), 24);
  }
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

TEST(SolvePool, OneThreadKeepsSubmissionOrderAndSurvivesAThrowingTask) {
  std::vector<int> order;
  TaskPool pool(1, 0, "qw-pool-test");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&order, i] {
      order.push_back(i);
      if (i == 1) throw std::runtime_error("task fault");
    }));
  }
  pool.wait_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SolvePool, TasksGetTheBigStackAndQueuedTasksRunBeforeTheDestructorReturns) {
  std::atomic<int> done{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    TaskPool pool(1, kBigStackBytes, "qw-pool-test");
    ASSERT_TRUE(pool.submit([&, open] {
      open.wait();
      // 16 MiB on the stack: fine on a big stack, past a default 8 MiB one.
      volatile char buffer[16 << 20];
      buffer[0] = 1;
      buffer[sizeof(buffer) - 1] = 2;
      done += buffer[0] + buffer[sizeof(buffer) - 1] - 2;
      ++done;
    }));
    ASSERT_TRUE(pool.submit([&] { ++done; }));
    gate.set_value();
  }
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace qw::base
