// One running program per user: the first launch holds an exclusive lock on
// a file in the runtime folder for its whole life; a later launch hands its
// arguments and working directory over the bridge and ends once the running
// program has handled them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qw::shell {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";
inline constexpr std::size_t kMaxHandoverBytes = 64 * 1024;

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

// Sends the hand-over to the running program (retrying the connection until
// `wait` passes, as it may still be starting) and waits for its ack.
[[nodiscard]] std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args, const std::string& cwd,
                                                         std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace qw::shell
