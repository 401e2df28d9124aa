#include "base/threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "base/memory_purge.hpp"
#include "base/try.hpp"

namespace qw::base {
namespace {

// The live pools, for a purge that must reach every pool's threads.
std::mutex g_pools_mu;
std::vector<TaskPool*> g_pools;

// Purges asked of the kept threads so far. A kept thread that has not run the
// purge since the latest one runs it: at once when idle, else after its job.
std::atomic<std::uint64_t> g_kept_purge_round{0};

struct Job {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t index = 0;
  const std::string* name = nullptr;
  std::atomic<bool>* stop = nullptr;
  std::optional<WorkerFailure> failure;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  if (!job->name->empty()) pthread_setname_np(pthread_self(), job->name->c_str());
  try {
    (*job->body)(job->index);
  } catch (const std::exception& e) {
    job->failure = WorkerFailure{e.what(), std::current_exception()};
  } catch (...) {
    job->failure = WorkerFailure{"worker failed with an unknown exception", std::current_exception()};
  }
  if (job->failure && job->stop) job->stop->store(true);
  return nullptr;
}

// The kept threads. Each runs one job at a time, handed to it by a caller
// that later waits for it and puts the thread back.
class KeptThreads {
 public:
  struct Worker;

  static KeptThreads& instance() { return *current(); }

  // Hands `job` to an idle kept thread, or to a new one; the error number
  // when no thread can be started.
  std::expected<Worker*, int> launch(Job& job) {
    Worker* w = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
      }
    }
    if (!w) {
      w = new Worker;  // kept for the life of the process, as its thread is
      w->purged = g_kept_purge_round.load();  // a purge asked before it began has nothing of its own
      if (const int rc = start(*w); rc != 0) {
        delete w;
        return std::unexpected(rc);
      }
      std::lock_guard lock(mu_);
      all_.push_back(w);
    }
    std::lock_guard lock(w->mu);
    w->job = &job;
    w->has_job.notify_one();
    return w;
  }

  // Waits for the worker's job to end and puts the worker back.
  void wait(Worker* w) {
    {
      std::unique_lock lock(w->mu);
      w->finished.wait(lock, [&] { return w->job == nullptr; });
    }
    std::lock_guard lock(mu_);
    idle_.push_back(w);
  }

  // Has every kept thread run the memory purge, and returns once the idle
  // ones have (a busy one runs it after its job). No job starts meanwhile.
  void purge() {
    const std::uint64_t round = g_kept_purge_round.fetch_add(1) + 1;
    std::lock_guard lock(mu_);
    for (Worker* w : all_) {
      std::lock_guard worker_lock(w->mu);  // a worker between its check and its wait still sees the round
      w->has_job.notify_one();
    }
    for (Worker* w : all_) {
      std::unique_lock worker_lock(w->mu);
      w->finished.wait(worker_lock, [&] { return w->purged >= round || w->job != nullptr; });
    }
  }

  struct Worker {
    std::mutex mu;
    std::condition_variable has_job, finished;
    Job* job = nullptr;        // the job under way, if any
    std::uint64_t purged = 0;  // the last purge round it ran
  };

 private:
  static KeptThreads*& current() {
    static KeptThreads* kept = [] {
      // A forked child has none of the parent's threads: it starts afresh.
      pthread_atfork(nullptr, nullptr, [] { current() = new KeptThreads; });
      return new KeptThreads;
    }();
    return kept;
  }

  static int start(Worker& w) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kBigStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, loop, &w);
    pthread_attr_destroy(&attr);
    return rc;
  }

  static void* loop(void* arg) {
    auto& w = *static_cast<Worker*>(arg);
    std::unique_lock lock(w.mu);
    for (;;) {
      w.has_job.wait(lock, [&] { return w.job != nullptr || w.purged != g_kept_purge_round.load(); });
      // A purge asked before the next job runs first: the job would
      // otherwise grow the heap over what the purge was to give back.
      if (const std::uint64_t round = g_kept_purge_round.load(); w.purged != round) {
        lock.unlock();
        purge_this_thread();
        lock.lock();
        w.purged = round;
        w.finished.notify_all();
        continue;
      }
      Job* job = w.job;
      lock.unlock();
      trampoline(job);
      lock.lock();
      w.job = nullptr;
      w.finished.notify_all();  // the job's caller, or a purge waiting for the worker
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
  std::vector<Worker*> all_;  // every started worker
};

}  // namespace

std::expected<void, WorkerFailure> run_on_kept_big_stack(std::string_view name, const std::function<void()>& body) {
  return fork_join(1, ForkJoinOptions{.name = name, .kept = true}, [&](std::size_t) { body(); });
}

std::expected<void, WorkerFailure> fork_join(std::size_t workers, const ForkJoinOptions& options,
                                             const std::function<void(std::size_t)>& body) {
  const std::string name(options.name.substr(0, 15));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_bytes != 0) pthread_attr_setstacksize(&attr, options.stack_bytes);
  // Starts a job on a kept thread or a new one; how to wait for it, or the
  // system's error number.
  const auto start = [&](Job& job) -> std::expected<std::function<void()>, int> {
    if (options.kept) {
      auto w = KeptThreads::instance().launch(job);
      QW_TRY(w);
      return [w = *w] { KeptThreads::instance().wait(w); };
    }
    pthread_t thread;
    if (const int rc = pthread_create(&thread, &attr, trampoline, &job); rc != 0) return std::unexpected(rc);
    return [thread] { pthread_join(thread, nullptr); };
  };
  // Every job stays where it is until its thread is joined.
  std::vector<Job> jobs(workers);
  std::vector<std::function<void()>> joins;
  joins.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    jobs[i] = Job{&body, i, &name, options.stop, std::nullopt};
    auto join = start(jobs[i]);
    if (!join) {
      jobs[i].failure = WorkerFailure{std::string("cannot start thread: ") + std::strerror(join.error()), nullptr};
      if (options.stop) options.stop->store(true);
      break;
    }
    joins.push_back(std::move(*join));
  }
  pthread_attr_destroy(&attr);
  for (const auto& join : joins) join();
  for (Job& job : jobs) {
    if (job.failure) return std::unexpected(std::move(*job.failure));
  }
  return {};
}

void rethrow_broken_invariant(const WorkerFailure& failure) {
  if (!failure.exception) return;
  try {
    std::rethrow_exception(failure.exception);
  } catch (const FatalError&) {
    throw;
  } catch (...) {
  }
}

std::size_t pool_threads(std::size_t cap) {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? cap : std::min<std::size_t>(hw, cap);
}

std::expected<void, WorkerFailure> run_pool(std::size_t items, std::size_t threads, const ForkJoinOptions& options,
                                            const std::function<void(std::size_t)>& body) {
  if (items == 0) return {};
  std::atomic<std::size_t> next{0};
  ForkJoinOptions opts = options;
  opts.stop = nullptr;  // one failed worker must not stop the others' items
  return fork_join(std::max<std::size_t>(1, std::min(threads, items)), opts, [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) body(i);
  });
}

std::expected<void, WorkerFailure> run_with_stack(std::size_t stack_bytes, std::string_view name,
                                                   const std::function<void()>& body) {
  return fork_join(1, ForkJoinOptions{.stack_bytes = stack_bytes, .name = name},
                   [&](std::size_t) { body(); });
}

TaskPool::TaskPool(std::size_t max_threads, std::size_t stack_bytes, std::string_view name, Scheduling scheduling)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      stack_bytes_(stack_bytes),
      name_(name.substr(0, 15)),
      scheduling_(scheduling) {
  std::lock_guard lock(g_pools_mu);
  g_pools.push_back(this);
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(g_pools_mu);
    std::erase(g_pools, this);
  }
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = threads_;
  }
  cv_.notify_all();
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

bool TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ > 0 || threads_.size() >= max_threads_) {
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes_ != 0) pthread_attr_setstacksize(&attr, stack_bytes_);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &TaskPool::thread_main, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    threads_.push_back(thread);
    return true;
  }
  if (!threads_.empty()) return true;  // a running thread will take it
  queue_.pop_back();
  return false;
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void TaskPool::purge_on_threads() {
  {
    std::lock_guard lock(mu_);
    ++purge_round_;
  }
  cv_.notify_all();
}

void purge_pool_threads() {
  {
    std::lock_guard lock(g_pools_mu);
    for (TaskPool* pool : g_pools) pool->purge_on_threads();
  }
  KeptThreads::instance().purge();
}

void* TaskPool::thread_main(void* self) {
  auto* pool = static_cast<TaskPool*>(self);
  if (!pool->name_.empty()) pthread_setname_np(pthread_self(), pool->name_.c_str());
  if (pool->scheduling_ == Scheduling::Background) {
    // Best effort: where the policy is refused the thread runs as any other.
    const sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  }
  pool->work();
  return nullptr;
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  std::uint64_t purged = purge_round_;  // a round asked before this thread began has nothing of its own
  for (;;) {
    if (purged != purge_round_) {
      purged = purge_round_;
      lock.unlock();
      purge_this_thread();
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || purged != purge_round_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task reports its own faults; nothing may end the worker.
    }
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

WorkerFailure current_worker_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return WorkerFailure{e.what(), std::current_exception()};
  } catch (...) {
    return WorkerFailure{"worker failed with an unknown exception", std::current_exception()};
  }
}

void submit_joined(TaskPool& pool, std::function<void()> task,
                   std::function<void(std::expected<void, WorkerFailure>)> joined) {
  struct Joined {
    std::function<void()> task;
    std::function<void(std::expected<void, WorkerFailure>)> joined;
  };
  auto job = std::make_shared<Joined>(Joined{std::move(task), std::move(joined)});
  const bool taken = pool.submit([job] {
    std::expected<void, WorkerFailure> outcome;
    try {
      job->task();
    } catch (...) {
      outcome = std::unexpected(current_worker_failure());
    }
    job->joined(std::move(outcome));
  });
  if (!taken) job->joined(std::unexpected(WorkerFailure{"task not started: no pool thread could be started", nullptr}));
}

}  // namespace qw::base
