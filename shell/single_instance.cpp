#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/json/write.hpp"
#include "shell/bridge.hpp"

namespace qw::shell {

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::acquire(const std::filesystem::path& folder) {
  auto path = folder / std::string(kInstanceLockFileName);
  // Close-on-exec: a restart re-executes the program, which takes the lock anew.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(fmt::format("open {}: {} (os error {})", path.string(), std::strerror(e), e));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return std::unexpected(fmt::format("lock {}: {} (os error {})", path.string(), std::strerror(e), e));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string handover_line(const std::vector<std::string>& args, const std::string& cwd) {
  std::string line = "{\"handover\":{\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ',';
    base::json::write_string(line, args[i]);
  }
  line += "],\"cwd\":";
  base::json::write_string(line, cwd);
  line += "}}";
  return line;
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const std::vector<std::string>& args, const std::string& cwd,
                                           std::chrono::milliseconds wait) {
  std::string line = handover_line(args, cwd);
  if (line.size() > kMaxHandoverBytes) {
    return std::unexpected(fmt::format("the arguments take more than {} bytes", kMaxHandoverBytes));
  }
  line += '\n';
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::expected<int, std::string> fd = connect_bridge(socket_path);
  while (!fd && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = connect_bridge(socket_path);
  }
  if (!fd) return std::unexpected(fd.error());
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(*fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(*fd);
      return std::unexpected(std::string("the running program closed the connection"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string received;
  char chunk[512];
  for (;;) {
    ssize_t n = ::recv(*fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
    if (received.find(R"({"handover":"ack"})") != std::string::npos) {
      ::close(*fd);
      return {};
    }
  }
  ::close(*fd);
  return std::unexpected(std::string("the running program did not acknowledge the hand-over"));
}

}  // namespace qw::shell
