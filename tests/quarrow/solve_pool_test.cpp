// The bounded pool the solve tasks run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/threads.hpp"

namespace qw::base {
namespace {

TEST(SolvePool, RunsAtMostItsThreadsAtOnceAndEveryTask) {
  // The first three tasks hold their threads until all three have started:
  // that they meet shows the pool runs three at once, whatever the scheduler
  // does. The wait's bound only turns a pool that cannot into a failure
  // instead of a hang.
  constexpr int kThreads = 3;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> running{0}, peak{0}, done{0}, met{0};
  {
    TaskPool pool(kThreads, 0, "qw-pool-test");
    for (int i = 0; i < 24; ++i) {
      ASSERT_TRUE(pool.submit([&, i] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        if (i < kThreads) {
          std::unique_lock lock(m);
          ++arrived;
          cv.notify_all();
          if (cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived >= kThreads; })) ++met;
        }
        --running;
        ++done;
      }));
    }
    pool.wait_idle();
    EXPECT_EQ(done.load(), 24);
  }
  EXPECT_EQ(met.load(), kThreads);
  EXPECT_EQ(peak.load(), kThreads);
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
