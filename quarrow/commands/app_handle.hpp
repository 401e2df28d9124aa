// What a command body reaches of the desktop shell: the event bridge to the
// user interface, the folders the shell resolves, and the system's opener for
// URLs and paths. The shell implements it; tests supply simple ones.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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
};

// The desktop opener: runs `xdg-open` with the target as its one argument,
// found on PATH and started directly (no shell reads the target). The child
// is reaped in the background; only a failure to start it is reported.
class XdgOpener final : public SystemOpener {
 public:
  [[nodiscard]] std::expected<void, std::string> open(std::string_view target) override;
};

}  // namespace qw::app::commands
