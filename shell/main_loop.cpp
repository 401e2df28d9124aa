/*
 * Runs posted tasks in order on the thread that calls run, until quit. CloseSignals waits for
 * termination signals on its own thread and passes them to a callback. That callback is ordinary
 * thread code, not a signal handler, so it may take locks.
 */
#include "shell/main_loop.hpp"

#include <pthread.h>
#include <signal.h>

namespace qw::shell {

bool MainLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

int MainLoop::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quitting wins over tasks still queued, which are discarded.
      if (quit_) {
        tasks_.clear();
        return exit_code_;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may itself call post or quit.
    task();
  }
}

void MainLoop::quit(int exit_code) {
  {
    std::lock_guard lock(mu_);
    // The first exit code stands.
    if (quit_) return;
    quit_ = true;
    exit_code_ = exit_code;
  }
  wake_.notify_all();
}

bool MainLoop::running() const {
  std::lock_guard lock(mu_);
  return !quit_;
}

namespace {
sigset_t close_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);  // only wakes the waiter for its shutdown
  return set;
}
}  // namespace

CloseSignals::CloseSignals(std::function<void(int)> on_close) : on_close_(std::move(on_close)) {
  sigset_t set = close_signal_set();
  // Blocked before the thread starts so that it inherits the mask sigwait relies on.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (sig == SIGINT || sig == SIGTERM) on_close_(sig);
    }
  });
}

CloseSignals::~CloseSignals() {
  // Must precede the signal, or the waiter could wait again and join would hang.
  stopping_.store(true);
  pthread_kill(waiter_.native_handle(), SIGUSR2);
  waiter_.join();
}

}  // namespace qw::shell
