/*
 * Keeps a second launch from running beside the first. InstanceLock::acquire takes a non-blocking
 * exclusive file lock and returns an empty optional when another process holds it, which is when
 * hand_over has a running program to reach. hand_over connects to that program's socket, sends one
 * JSON line and collects the reply until it sees the ack, the peer closes or time runs out. Each
 * socket wait goes through wait_for_socket, so the deadline and the stop flag hold in both
 * directions.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/try.hpp"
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
  // The kernel ties this lock to the open file, not to the file's existence, so a leftover
  // instance.lock after a crash does not block the next launch.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return std::unexpected(fmt::format("lock {}: {} (os error {})", path.string(), std::strerror(e), e));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock; a moved-from object holds -1 and must not close what
  // its successor now owns.
  if (fd_ >= 0) ::close(fd_);
}

// With args {"quarrow", "a.qw"} and cwd "/home" the result is
// {"handover":{"args":["quarrow","a.qw"],"cwd":"/home"}}, without the newline that hand_over adds.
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

std::optional<std::string> handover_refusal(std::string_view received) {
  while (!received.empty()) {
    const auto nl = received.find('\n');
    // Lines that do not parse or are not objects are skipped, and a last line without a newline is
    // still tried. For example, {"x":1} followed by {"rejected":"busy"} gives busy.
    auto line = base::json::parse(received.substr(0, nl));
    received.remove_prefix(nl == std::string_view::npos ? received.size() : nl + 1);
    if (!line || !line->is_object()) continue;
    const base::json::Value* rejected = line->as_object().find("rejected");
    if (rejected == nullptr) continue;
    return rejected->is_string() ? rejected->as_string() : base::json::to_string(*rejected);
  }
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
// The longest the hand-over goes without looking at its stop flag.
constexpr auto kHandoverSlice = std::chrono::milliseconds(50);

enum class Wait { Ready, TimedOut, Stopped, Failed };

bool handover_stopped(const HandoverWait& wait) { return wait.stop != nullptr && wait.stop->load(); }

// Waits until `fd` is ready for `events`, the deadline passes or the stop
// flag is set.
Wait wait_for_socket(int fd, short events, Clock::time_point deadline, const HandoverWait& wait) {
  for (;;) {
    if (handover_stopped(wait)) return Wait::Stopped;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a whole millisecond left truncates to 0 and counts as timed out.
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd, events, 0};
    // With 120 ms left and no event, the polls last about 50, 50 and 20 ms, and the stop flag is
    // looked at before each.
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, kHandoverSlice).count()));
    if (n < 0 && errno != EINTR) return Wait::Failed;
    // Also reached on a hang-up or socket error, so Ready means only that the next send or recv
    // will report something at once.
    if (n > 0) return Wait::Ready;
  }
}

}  // namespace

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const std::vector<std::string>& args, const std::string& cwd,
                                           HandoverWait wait) {
  std::string line = handover_line(args, cwd);
  if (line.size() > kMaxHandoverBytes) {
    return std::unexpected(fmt::format("the arguments take more than {} bytes", kMaxHandoverBytes));
  }
  line += '\n';
  const auto interrupted = [] { return std::unexpected(std::string(kHandoverInterrupted)); };
  auto deadline = Clock::now() + wait.connect;
  std::expected<int, std::string> fd = connect_bridge(socket_path);
  // The first attempt is made even when wait.connect is zero; later ones follow a slice apart, and
  // the last error is the one kept.
  while (!fd && Clock::now() < deadline) {
    if (handover_stopped(wait)) return interrupted();
    std::this_thread::sleep_for(kHandoverSlice);
    fd = connect_bridge(socket_path);
  }
  QW_TRY(fd);
  // From here on the socket is open and owned by this function: each failure leaves through this
  // helper, and the ack path closes it itself.
  auto fail = [&](std::string text) {
    ::close(*fd);
    return std::unexpected(std::move(text));
  };
  auto waited = [&](Wait w) {
    if (w == Wait::Stopped) return fail(std::string(kHandoverInterrupted));
    if (w == Wait::TimedOut) return fail("the running program did not acknowledge the hand-over in time");
    // The text is built from poll's errno before fail closes the socket.
    return fail(fmt::format("waiting for the running program: {} (os error {})", std::strerror(errno), errno));
  };

  // One time limit covers sending and waiting for the answer together, counted from the moment the
  // connection stands.
  deadline = Clock::now() + wait.answer;
  std::string_view rest = line;
  // A program that will not take the hand-over says why in a line before it
  // closes; that line is read even when the send failed on the close.
  bool cut_off = false;
  while (!rest.empty() && !cut_off) {
    if (Wait w = wait_for_socket(*fd, POLLOUT, deadline, wait); w != Wait::Ready) return waited(w);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process, and MSG_DONTWAIT keeps all blocking inside wait_for_socket. A partial send just
    // shortens rest.
    ssize_t n = ::send(*fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) cut_off = true;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string received;
  char chunk[512];
  for (;;) {
    if (Wait w = wait_for_socket(*fd, POLLIN, deadline, wait); w != Wait::Ready) return waited(w);
    ssize_t n = ::recv(*fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A receive error ends the reading like a normal close, so a reason that has already arrived
    // is still reported below.
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
    // The whole buffer is searched because the ack may be split between two chunks. The match is
    // byte for byte, so the sender must write it without spaces. After a failed send an ack does
    // not count, since the line did not go out in full.
    if (!cut_off && received.find(R"({"handover":"ack"})") != std::string::npos) {
      ::close(*fd);
      return {};
    }
    // Bounds the memory a peer can make this launch use when it keeps talking without an ack.
    if (received.size() > kMaxHandoverBytes) break;
  }
  if (auto reason = handover_refusal(received)) return fail("the running program refused it: " + *reason);
  if (cut_off) return fail("the running program closed the connection");
  return fail("the running program did not acknowledge the hand-over");
}

}  // namespace qw::shell
