// What a command body reaches of the desktop shell: the event bridge to the
// user interface, the folders the shell resolves, the system's opener for
// URLs and paths, the program's identity, and the threads that commands run
// on off the IPC thread. The shell implements it; tests supply simple ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/limits.hpp"
#include "base/threads.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/error.hpp"
#include "quarrow/events.hpp"

namespace qw::app::commands {

// Hands a URL or a path to the system's default handler. A failure carries
// the system's own text (what the spawn or the handler reported).
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

// The threads of the asynchronous commands. `workers` run the commands'
// futures (decode, the write phase of an edit, the streamed solves they
// start); `blocking` takes the slow work they hand off (the value solve after
// an edit, exports, the diagnostics bundle), so the workers stay free. Both
// pools have big stacks and start threads only when work arrives. Destroying
// the runtime runs every queued task and joins: the workers first, since their
// tasks may still hand work to the blocking pool. The blocking pool is
// background work: handing it a task never delays the answer being sent.
// `long_commands` is one blocking thread of its own: the commands whose cost
// grows with a sheet run there, one after another in the order they came, as
// they would on the main loop, while the loop keeps answering.
class AppRuntime {
 public:
  static constexpr std::size_t kDefaultWorkers = 4;
  static constexpr std::size_t kDefaultBlocking = 8;

  explicit AppRuntime(std::size_t workers = kDefaultWorkers, std::size_t blocking = kDefaultBlocking)
      : blocking_(blocking, base::kBigStackBytes, "qw-blocking", base::TaskPool::Scheduling::Background),
        picked_file_checks_(picked_file_check_threads(blocking), base::kBigStackBytes, "qw-check",
                            base::TaskPool::Scheduling::Background),
        long_commands_(1, base::kBigStackBytes, "qw-long"),
        workers_(workers, base::kBigStackBytes, "qw-worker") {}

  base::TaskPool& workers() { return workers_; }
  base::TaskPool& blocking() { return blocking_; }
  // The checks of picked files: a share of the blocking pool's threads of
  // their own (base::limits::kPickedFileCheckShare), where any more wait.
  base::TaskPool& picked_file_checks() { return picked_file_checks_; }
  base::TaskPool& long_commands() { return long_commands_; }
  static std::size_t picked_file_check_threads(std::size_t blocking) {
    return std::max<std::size_t>(1, blocking / base::limits::kPickedFileCheckShare);
  }

 private:
  base::TaskPool blocking_;            // declared first: destroyed after the others
  base::TaskPool picked_file_checks_;  // hands nothing on
  base::TaskPool long_commands_;  // hands its solves to the blocking pool
  base::TaskPool workers_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual EventSink& events() = 0;
  // The per-user application data folder (preferences, backups); a failure
  // carries the resolver's own text.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  // The folder the program writes its logs to.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> log_dir() = 0;
  virtual SystemOpener& opener() = 0;
  // The program's name, version and framework, for the diagnostics bundle.
  virtual AppIdentity identity() = 0;
  // Lives as long as the handle; every task started on it may use the handle.
  virtual AppRuntime& runtime() = 0;
  // Tests only: what the export commands call once their content is ready
  // and before they write. Nothing in the programs.
  virtual void export_midway() {}
};

// The desktop opener: runs `xdg-open` with the target as its one argument,
// found on PATH and started directly (no shell reads the target). A failure
// to start it, or its exit with a non-zero status or by a signal, is
// reported. Without a desktop session xdg-open may run the handler in the
// foreground and only end with it: a child still running after `grace` is
// taken as having accepted the target, and is reaped in the background.
// Tests name another program.
class XdgOpener final : public SystemOpener {
 public:
  static constexpr std::chrono::milliseconds kDefaultGrace{3000};

  explicit XdgOpener(std::string program = "xdg-open", std::chrono::milliseconds grace = kDefaultGrace)
      : program_(std::move(program)), grace_(grace) {}
  [[nodiscard]] std::expected<void, std::string> open(std::string_view target) override;

 private:
  std::string program_;
  std::chrono::milliseconds grace_;
};

}  // namespace qw::app::commands
