// Thread utilities: running work on threads with a large stack (deep
// recursion in the parser, printer, evaluator and solver walk), and the one
// fork-join of worker threads, which joins every worker and turns an
// exception that leaves a worker into a value at the join instead of
// terminating the process.
//
// Thread safety: the functions here only start and join threads; whatever the
// bodies share is theirs to guard. Each call waits for all of its threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/try.hpp"

namespace qw::base {

inline constexpr std::size_t kBigStackBytes = std::size_t{256} << 20;

// Why a worker did not return normally.
struct WorkerFailure {
  std::string message;  // the exception's what(), or a fixed text
  // The exception the worker let escape, for a caller whose contract is to
  // pass it on; empty when the worker's thread could not be started.
  std::exception_ptr exception;
};

struct ForkJoinOptions {
  std::size_t stack_bytes = 0;  // 0: the system's default stack size
  std::string_view name;        // thread name, cut to 15 characters; empty: unnamed
  // Raised as soon as a worker fails or a thread cannot be started, so that
  // the other workers can stop early. May be null.
  std::atomic<bool>* stop = nullptr;
  // Run on the process's kept threads (see run_on_kept_big_stack) instead of
  // new ones; `stack_bytes` is then kBigStackBytes whatever it says.
  bool kept = false;
};

// Runs body(0) ... body(workers - 1), each on a thread of its own, and
// returns once every started thread has been joined. The result is the first
// failure in worker order, if any. When the system refuses a thread, that
// worker fails with "cannot start thread: " and the reason, and the workers
// after it are not started.
[[nodiscard]] std::expected<void, WorkerFailure> fork_join(std::size_t workers, const ForkJoinOptions& options,
                                                           const std::function<void(std::size_t)>& body);

// Throws again the exception of a worker that broke an invariant
// (base::FatalError); any other failure is left to the caller.
void rethrow_broken_invariant(const WorkerFailure& failure);

// Threads for a pool of file hashers: the hardware's parallelism capped at
// `cap`, or `cap` when the parallelism cannot be told.
std::size_t pool_threads(std::size_t cap = 4);

// Runs body(0) ... body(items - 1) on min(threads, items) workers that each
// take the next unclaimed index until none is left, and returns once all are
// joined. A body that throws ends its worker (that item is left without a
// result; the other workers go on with the rest); a thread the system
// refuses leaves the work to the workers already running. The result is the
// first such failure in worker order: items whose body never completed are
// for the caller to account for.
[[nodiscard]] std::expected<void, WorkerFailure> run_pool(std::size_t items, std::size_t threads,
                                                          const ForkJoinOptions& options,
                                                          const std::function<void(std::size_t)>& body);

// Runs `body` on a new thread with `stack_bytes` of stack and an optional
// name (at most 15 characters on Linux), waits for it, and returns its result.
[[nodiscard]] std::expected<void, WorkerFailure> run_with_stack(std::size_t stack_bytes, std::string_view name,
                                                                const std::function<void()>& body);

// Runs `body` on one of the process's kept threads, which have
// kBigStackBytes of stack, named `name` for the run; waits for it and returns
// its result as run_with_stack does. A thread is started only when every kept
// one is busy, and none ever ends: the memory a run freed stays in its
// thread's heap for the next run, where a new thread would take fresh pages
// from the system and leave the old thread's heap behind.
[[nodiscard]] std::expected<void, WorkerFailure> run_on_kept_big_stack(std::string_view name,
                                                                       const std::function<void()>& body);

template <typename F>
[[nodiscard]] auto run_on_big_stack(F&& f, std::string_view name = "qw-deep")
    -> std::expected<std::invoke_result_t<F>, WorkerFailure> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return run_on_kept_big_stack(name, [&] { f(); });
  } else {
    std::optional<R> out;
    auto r = run_on_kept_big_stack(name, [&] { out.emplace(f()); });
    QW_TRY(r);
    return std::move(*out);
  }
}

// A bounded pool of named threads with a chosen stack size that runs queued
// tasks in submission order. Threads start when work arrives, up to
// `max_threads`, and then wait for more; a task submitted while every thread
// is busy waits in the queue. A task's exception is caught and dropped (the
// task must report its own faults). The destructor runs every queued task,
// then joins the threads.
//
// A background pool's threads are scheduled as batch work: waking one never
// preempts the thread that handed it a task, so a command that queues a solve
// answers without waiting for the solve to be descheduled first.
class TaskPool {
 public:
  enum class Scheduling { Normal, Background };
  TaskPool(std::size_t max_threads, std::size_t stack_bytes, std::string_view name,
           Scheduling scheduling = Scheduling::Normal);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // False (and the task dropped) when no thread runs and none can be started.
  bool submit(std::function<void()> task);
  // Blocks until the queue is empty and no task runs.
  void wait_idle();
  // Each started thread runs the registered memory purge once, when idle or
  // after its current task. What a thread allocated and another thread freed
  // stays with the allocating thread until it runs the purge itself.
  void purge_on_threads();

 private:
  static void* thread_main(void* self);
  void work();

  std::size_t max_threads_;
  std::size_t stack_bytes_;
  std::string name_;
  Scheduling scheduling_;
  std::mutex mu_;
  std::condition_variable cv_;       // work arrived or stopping
  std::condition_variable idle_cv_;  // a task finished
  std::deque<std::function<void()>> queue_;
  std::vector<pthread_t> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::uint64_t purge_round_ = 0;
  bool stopping_ = false;
};

// Asks every live pool's threads and every kept thread to run the
// registered memory purge; returns once the idle kept threads have run it (a
// solve's memory is theirs, and what runs next is to find it given back).
void purge_pool_threads();

// The failure of the exception being handled; call only inside a catch.
WorkerFailure current_worker_failure();

// Runs `task` on `pool`, then `joined` on the same thread with how the task
// ended: normally, or with the failure of the exception that escaped it. When
// the pool takes no task, `joined` runs at once on the caller's thread with
// "task not started: no pool thread could be started". `joined` runs exactly
// once either way; an exception leaving it is the pool's to drop.
void submit_joined(TaskPool& pool, std::function<void()> task,
                   std::function<void(std::expected<void, WorkerFailure>)> joined);

}  // namespace qw::base
