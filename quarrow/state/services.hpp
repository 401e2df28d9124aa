// What the application state reaches of subsystems built elsewhere: the poll
// watcher, the loopback render server with its table of waiting requests, and
// the loading of sheet metadata into the engine and its catch-up. Each is a small interface
// that its owning module implements; the project lifecycle drives them in a
// fixed order and tests supply simple implementations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}
namespace qw::cascade::engine {
class Engine;
}

namespace qw::app::state {

class AppState;
struct Spreadsheet;

// Shared stop flag of a background task: true asks it to end.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The idle wait of a background loop, which the stop cuts short: the loop
// ends as soon as it is told to, not at the end of its nap.
class StopWake {
 public:
  // Waits until `stop` is set (and this rung) or `period` has passed; true
  // when stopped.
  bool wait(const std::atomic<bool>& stop, std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, period, [&] { return stop.load(); });
  }
  // Called after the stop flag was set.
  void ring() {
    { const std::lock_guard lock(mutex_); }
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
};

// A running poll watcher. Dropping the handle neither stops nor waits for the
// task; `stop_and_wait` does both.
class WatchHandle {
 public:
  WatchHandle(StopFlag stop, std::thread task, std::shared_ptr<StopWake> wake = nullptr)
      : stop_(std::move(stop)), task_(std::move(task)), wake_(std::move(wake)) {}
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;
  ~WatchHandle();

  // Sets the stop flag and blocks until the task has ended.
  void stop_and_wait();

 private:
  StopFlag stop_;
  std::thread task_;
  std::shared_ptr<StopWake> wake_;
};

// The loopback server through which the MCP server asks for rendered pages.
class RenderServer {
 public:
  virtual ~RenderServer() = default;
  virtual std::uint16_t port() const = 0;
  // Sets the server's stop flag and waits for its accept thread to end.
  virtual void shutdown() = 0;
};

// The render requests waiting for the user interface. It outlives every
// server: the application state holds one for the life of the process.
class PendingRenders {
 public:
  virtual ~PendingRenders() = default;
  // Removes every waiting request and answers each with "APP_NOT_RUNNING",
  // "render cancelled: the project was closed".
  virtual void cancel_pending_renders() = 0;
};

// The services a project open or close starts and stops.
class ProjectServices {
 public:
  virtual ~ProjectServices() = default;

  // Registers every worksheet's columns, rows and row counts in the engine.
  [[nodiscard]] virtual QwResult<void> preload_metadata(cascade::engine::Engine& engine,
                                                        base::sql::Connection& conn) = 0;
  // Brings an engine that matched the file before another program changed
  // some sheets in step again: `moved` (changed or new) are read afresh,
  // `gone` taken out, the sheet names registered again as the file has them,
  // and every other sheet kept as it is. False when the service cannot: the
  // caller then reloads the whole engine.
  [[nodiscard]] virtual QwResult<bool> reload_sheets(cascade::engine::Engine&, base::sql::Connection&,
                                                     std::span<const std::string> /*moved*/,
                                                     std::span<const std::string> /*gone*/) {
    return false;
  }
  // Resets the Spreadsheet and loads every sheet, then notes the stamps.
  [[nodiscard]] virtual QwResult<void> reload_spreadsheet(Spreadsheet& sheet, base::sql::Connection& conn) = 0;
  // Catches up with what another program committed: only the sheets whose
  // stamps moved where it can, else the whole Spreadsheet. On a failure the
  // Spreadsheet is left reset.
  [[nodiscard]] virtual QwResult<void> catch_up_spreadsheet(Spreadsheet& sheet, base::sql::Connection& conn) = 0;
  // Starts the poll watcher: sets `state.watch_stop()` to false and hands a
  // share of it to the new task and to the handle.
  virtual WatchHandle spawn_watch_loop(AppState& state) = 0;
  // Binds a render server that requires `token` on every request.
  [[nodiscard]] virtual QwResult<std::unique_ptr<RenderServer>> start_render_server(
      std::shared_ptr<PendingRenders> pending, const std::string& token) = 0;
  // What a desktop write runs first to catch up with changes another program
  // committed (AppState::set_external_catch_up); none by default.
  virtual std::function<QwResult<void>(AppState&)> external_catch_up() { return {}; }
};

}  // namespace qw::app::state
