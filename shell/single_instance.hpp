// One running program per user: the first launch holds an exclusive lock on
// a file in the runtime folder for its whole life; a later launch hands its
// arguments and working directory over the bridge's hand-over socket and
// ends once the running program has handled them. That wait is bounded and
// can be stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.hpp"

namespace qw::shell {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";
inline constexpr std::size_t kMaxHandoverBytes = base::limits::kHandoverBytes;

class InstanceLock {
 public:
  // The lock when this is the first launch; none when another process holds it.
  [[nodiscard]] static std::expected<std::optional<InstanceLock>, std::string> acquire(
      const std::filesystem::path& folder);
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The hand-over line: {"handover":{"args":[…],"cwd":…}}.
std::string handover_line(const std::vector<std::string>& args, const std::string& cwd);

// How long a hand-over waits, and what ends it early.
struct HandoverWait {
  // Retrying the connection, as the running program may still be starting.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // For the running program to take the line and acknowledge it once it has
  // handled it (its main loop may be busy with a long command).
  std::chrono::milliseconds answer{std::chrono::seconds(30)};
  // Once set (a signal asked this launch to end), the hand-over gives up
  // within a poll slice.
  const std::atomic<bool>* stop = nullptr;
};
inline constexpr std::string_view kHandoverInterrupted = "the hand-over was interrupted";

// The reason in the first rejection among the answer lines `received`
// ({"rejected": text}; another value as its JSON text), when there is one.
[[nodiscard]] std::optional<std::string> handover_refusal(std::string_view received);

// Sends the hand-over to the running program and waits for its ack, within
// `wait`; the error says why it did not complete (kHandoverInterrupted when
// `wait.stop` was set, the program's own reason when it refused).
[[nodiscard]] std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args, const std::string& cwd,
                                                         HandoverWait wait = {});

}  // namespace qw::shell
