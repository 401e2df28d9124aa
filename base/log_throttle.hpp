// At most one log line per interval for a warning that any peer can cause
// at will (a connection that sends nothing and leaves, over and over), so
// that it cannot wipe the size-limited log. The lines held back are counted
// and told with the next one let through.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"

namespace qw::base::log {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // Whether a line may be written at `now`: the number of lines held back
  // since the last one written, or none while this one is held back too.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (written_ && now - last_ < interval_) {
      ++held_back_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const std::uint64_t held = held_back_;
    held_back_ = 0;
    return held;
  }

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  bool written_ = false;
  Clock::time_point last_{};
  std::uint64_t held_back_ = 0;
};

// A warning through `throttle`: written when it admits one, with the number
// held back before it.
template <typename... Args>
void warn_throttled(LogThrottle& throttle, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(Level::Warn)) return;
  const auto held_back = throttle.admit();
  if (!held_back) return;
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (*held_back > 0) text += fmt::format(" ({} more like it since the last one)", *held_back);
  write(Level::Warn, target, text);
}

}  // namespace qw::base::log
