#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory_purge.hpp"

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

TEST(Threads, KeptThreadsServeOneRunAfterAnotherAndRunsAtOnceOnThreadsOfTheirOwn) {
  // Runs one after another find the thread the first one started.
  auto first = run_on_big_stack([] { return pthread_self(); });
  auto second = run_on_big_stack([] { return pthread_self(); });
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(pthread_equal(*first, *second));
  EXPECT_FALSE(pthread_equal(*first, pthread_self()));

  // Kept workers of one fork-join each run at once, deep, on a thread of its own.
  std::atomic<int> arrived{0};
  std::vector<pthread_t> ids(3);
  auto r = fork_join(3, ForkJoinOptions{.name = "qw-test-kept", .kept = true}, [&](std::size_t i) {
    ids[i] = pthread_self();
    ++arrived;
    while (arrived.load() < 3) sched_yield();  // every worker waits for the others
    if (depth(100000) != 100000) throw std::runtime_error("shallow");
    if (i == 1) throw std::runtime_error("worker 1 failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "worker 1 failed");
  EXPECT_FALSE(pthread_equal(ids[0], ids[1]) || pthread_equal(ids[1], ids[2]) || pthread_equal(ids[0], ids[2]));

  // A kept thread that failed serves the next run.
  auto again = fork_join(3, ForkJoinOptions{.kept = true}, [&](std::size_t i) { ids[i] = pthread_self(); });
  EXPECT_TRUE(again.has_value());
}

TEST(Threads, ForkJoinRunsEveryWorkerOnceOnItsOwnBigStack) {
  std::vector<int> ran(6, 0);
  std::vector<int> depths(6, 0);
  auto r = fork_join(6, ForkJoinOptions{.stack_bytes = kBigStackBytes, .name = "qw-test-fork-join"},
                     [&](std::size_t i) {
                       ++ran[i];
                       depths[i] = depth(100000);
                     });
  ASSERT_TRUE(r);
  EXPECT_EQ(ran, std::vector<int>(6, 1));
  EXPECT_EQ(depths, std::vector<int>(6, 100000));
}

TEST(Threads, ForkJoinJoinsAllAndReportsTheFirstFailureInWorkerOrder) {
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  auto r = fork_join(4, ForkJoinOptions{.stop = &stop}, [&](std::size_t i) {
    if (i == 1) throw std::runtime_error("worker 1");
    if (i == 3) throw std::logic_error("worker 3");
    ++finished;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "worker 1");
  ASSERT_TRUE(r.error().exception);
  EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(finished.load(), 2);  // every other worker ran to its end before the join returned

  std::atomic<bool> untouched{false};
  EXPECT_TRUE(fork_join(3, ForkJoinOptions{.stop = &untouched}, [](std::size_t) {}));
  EXPECT_FALSE(untouched.load());
  EXPECT_TRUE(fork_join(0, ForkJoinOptions{}, [](std::size_t) { FAIL(); }));
}

TEST(Threads, ForkJoinReportsAThreadTheSystemRefuses) {
  // A stack larger than the address space cannot be had.
  std::atomic<bool> stop{false};
  bool ran = false;
  auto r = fork_join(2, ForkJoinOptions{.stack_bytes = ~std::size_t{0} >> 1, .stop = &stop},
                     [&](std::size_t) { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("cannot start thread: ")) << r.error().message;
  EXPECT_FALSE(r.error().exception);
  EXPECT_TRUE(stop.load());
  EXPECT_FALSE(ran);
}

TEST(Threads, PoolRunsEveryItemOnceWhateverTheThreadCount) {
  struct Case {
    std::size_t items;
    std::size_t threads;
  } cases[] = {{0, 4}, {1, 4}, {7, 1}, {100, 4}, {3, 8}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items on " + std::to_string(c.threads));
    std::vector<std::atomic<int>> runs(c.items);
    ASSERT_TRUE(run_pool(c.items, c.threads, ForkJoinOptions{}, [&](std::size_t i) { runs.at(i).fetch_add(1); }));
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
  }
  EXPECT_GE(pool_threads(), 1u);
  EXPECT_LE(pool_threads(), 4u);
  EXPECT_LE(pool_threads(2), 2u);
}

TEST(Threads, PoolFaultLosesOnlyItsItemAndIsReportedAtTheJoin) {
  std::vector<std::atomic<int>> runs(50);
  auto r = run_pool(runs.size(), 4, ForkJoinOptions{}, [&](std::size_t i) {
    if (i == 7) throw std::runtime_error("disk on fire");
    runs[i].fetch_add(1);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk on fire");
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), i == 7 ? 0 : 1) << "item " << i;

  bool ran = false;
  auto refused = run_pool(3, 2, ForkJoinOptions{.stack_bytes = ~std::size_t{0} >> 1}, [&](std::size_t) { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("cannot start thread: "));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qw::base

// A background pool's tasks run as batch work, so waking one never preempts
// the thread that queued it; an ordinary pool's run as any other thread.
TEST(Threads, BackgroundPoolRunsItsTasksAsBatchWork) {
  for (const auto& [scheduling, policy] : {std::pair{qw::base::TaskPool::Scheduling::Background, SCHED_BATCH},
                                          std::pair{qw::base::TaskPool::Scheduling::Normal, SCHED_OTHER}}) {
    qw::base::TaskPool pool(2, 0, "qw-test", scheduling);
    std::atomic<int> seen{-1};
    ASSERT_TRUE(pool.submit([&] { seen = sched_getscheduler(0); }));
    pool.wait_idle();
    EXPECT_EQ(seen.load(), policy);
  }
}

namespace {

// Records which threads ran the purge.
struct PurgeLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;
};
PurgeLog g_purge_log;

void record_purge() {
  std::lock_guard lock(g_purge_log.mu);
  g_purge_log.threads.push_back(std::this_thread::get_id());
  g_purge_log.cv.notify_all();
}

// The purges `threads` ran so far, once there are at least `n` of them
// (other threads of the process, such as kept ones earlier tests started, run
// the purge too). A failure shows as a wait that never ends; the bound only
// keeps it from hanging the run, and is far above any machine's time for a
// few wake-ups.
std::vector<std::thread::id> purges_by_once_there_are(const std::set<std::thread::id>& threads, std::size_t n) {
  std::unique_lock lock(g_purge_log.mu);
  std::vector<std::thread::id> by;
  g_purge_log.cv.wait_for(lock, std::chrono::seconds(120), [&] {
    by.clear();
    for (const auto& id : g_purge_log.threads) {
      if (threads.contains(id)) by.push_back(id);
    }
    return by.size() >= n;
  });
  return by;
}

// The log starts empty: the kept threads outlive the test that started them,
// and earlier purges ran on them.
struct PurgeRegistered {
  PurgeRegistered() {
    {
      std::lock_guard lock(g_purge_log.mu);
      g_purge_log.threads.clear();
    }
    qw::base::set_memory_purge(&record_purge);
  }
  ~PurgeRegistered() { qw::base::set_memory_purge(nullptr); }
};

// Collects the ids of the threads that call it.
struct ThreadIds {
  std::mutex mu;
  std::set<std::thread::id> ids;
  void add() {
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  }
};

}  // namespace

// Memory a pool thread allocated and another thread freed is only given back
// by that pool thread, so a purge must reach every started thread of every
// pool, idle ones at once and a busy one after its task.
TEST(Threads, AMemoryPurgeRunsOnTheCallerAndOnceOnEveryStartedPoolThread) {
  PurgeRegistered registered;
  qw::base::TaskPool three(3, 0, "qw-test");
  qw::base::TaskPool one(1, 0, "qw-test");
  ThreadIds started;
  started.add();  // the caller
  std::latch all_started(3);
  std::promise<void> release_busy;
  std::shared_future<void> busy_released = release_busy.get_future().share();
  ASSERT_TRUE(three.submit([&] {
    started.add();
    all_started.arrive_and_wait();
  }));
  ASSERT_TRUE(three.submit([&] {
    started.add();
    all_started.arrive_and_wait();
  }));
  ASSERT_TRUE(three.submit([&] {
    started.add();
    all_started.arrive_and_wait();
    busy_released.wait();
  }));
  ASSERT_TRUE(one.submit([&] { started.add(); }));
  one.wait_idle();
  all_started.wait();
  const std::set<std::thread::id> threads = started.ids;
  ASSERT_EQ(threads.size(), 5u);

  qw::base::purge_memory();
  const auto after_idle = purges_by_once_there_are(threads, 4);  // the caller, two idle threads of three, the one of one
  release_busy.set_value();
  three.wait_idle();
  const auto all = purges_by_once_there_are(threads, 5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::this_thread::get_id()), 1);
  EXPECT_EQ(std::set<std::thread::id>(all.begin(), all.end()).size(), 5u);  // each thread once
  EXPECT_EQ(after_idle.size(), 4u);

  // The next purge reaches them all again.
  qw::base::purge_memory();
  EXPECT_EQ(purges_by_once_there_are(threads, 10).size(), 10u);
}

// What a solve took on a kept thread and freed on another is only given back
// by the kept thread, and the exports after a solve start at once: a purge
// has run on every idle kept thread by the time it returns; a busy one runs
// it after its job.
TEST(Threads, AMemoryPurgeHasRunOnEveryIdleKeptThreadWhenItReturnsAndOnABusyOneAfterItsJob) {
  PurgeRegistered registered;
  ThreadIds kept;
  std::latch both_started(2);
  ASSERT_TRUE(qw::base::fork_join(2, qw::base::ForkJoinOptions{.name = "qw-test-kept", .kept = true}, [&](std::size_t) {
    kept.add();
    both_started.arrive_and_wait();  // two threads at once
  }));
  ASSERT_EQ(kept.ids.size(), 2u);
  std::promise<std::thread::id> busy_started;
  std::promise<void> release_busy;
  std::shared_future<void> busy_released = release_busy.get_future().share();
  std::thread runner([&] {
    (void)qw::base::run_on_kept_big_stack("qw-test-kept", [&] {
      busy_started.set_value(std::this_thread::get_id());
      busy_released.wait();
    });
  });
  const std::thread::id busy = busy_started.get_future().get();
  std::set<std::thread::id> idle = kept.ids;
  idle.erase(busy);
  ASSERT_FALSE(idle.empty());

  qw::base::purge_memory();
  const auto on_return = purges_by_once_there_are(idle, 0);
  EXPECT_EQ(std::set<std::thread::id>(on_return.begin(), on_return.end()), idle);
  EXPECT_EQ(on_return.size(), idle.size());  // each once
  EXPECT_TRUE(purges_by_once_there_are({busy}, 0).empty());

  release_busy.set_value();
  runner.join();
  EXPECT_EQ(purges_by_once_there_are({busy}, 1).size(), 1u);
}
