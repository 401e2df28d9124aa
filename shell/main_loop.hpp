// The shell's main thread: a queue of tasks run one at a time in the order
// they were posted (synchronous commands, the second-launch callback, the
// close request), and the one headless window "main" whose state the window
// commands read and change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace qw::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

// No surface to draw on: the state a window would report, kept so that the
// window queries and the second-launch callback behave as with a real one.
struct HeadlessWindow {
  std::atomic<bool> maximized{true};
  std::atomic<bool> minimized{false};
  std::atomic<bool> focused{true};
  std::atomic<double> zoom{1.0};
};

class MainLoop {
 public:
  using Task = std::function<void()>;

  // Queues `task`; false once the loop has ended (the task is dropped).
  bool post(Task task);
  // Runs queued tasks on the calling thread until `quit`; returns the exit code.
  int run();
  // Ends `run` after the task now running; later posts are dropped.
  void quit(int exit_code = 0);
  bool running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  int exit_code_ = 0;
};

// Turns SIGINT and SIGTERM into one call of `on_close` each, given the
// signal's number, on a thread of its own. Construct it before starting any
// other thread: the signals are blocked in the constructing thread, and
// threads started later inherit that.
class CloseSignals {
 public:
  explicit CloseSignals(std::function<void(int)> on_close);
  ~CloseSignals();
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

 private:
  std::function<void(int)> on_close_;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

}  // namespace qw::shell
