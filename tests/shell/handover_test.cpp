// A second launch that waits for the running program: the wait ends at its
// bound, or at once when a signal has asked the launch to stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/single_instance.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::shell {
namespace handover_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket that takes connections into its backlog and never answers: a
// running program whose loop does not get to the hand-over.
class SilentProgram {
 public:
  explicit SilentProgram(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.native().size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path_.string());
    }
  }
  ~SilentProgram() { close_all(); }
  // Accepts the next connection and reads until its line has arrived.
  bool take_line() {
    peer_ = ::accept(fd_, nullptr, nullptr);
    if (peer_ < 0) return false;
    std::string got;
    char chunk[512];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_all() {
    for (int* fd : {&peer_, &fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  int peer_ = -1;
};

using HandoverResult = std::expected<void, std::string>;

// The hand-over's result; closing the program's socket after a minute is the
// test's own way out when the hand-over does not end by itself.
HandoverResult hand_over_to(SilentProgram& program, std::future<HandoverResult>& result) {
  if (result.wait_for(60s) != std::future_status::ready) program.close_all();
  return result.get();
}

TEST(ShellInstance, AWaitingHandOverEndsAtItsBoundOrWhenStopped) {
  test_support::TempDir tmp;
  const std::vector<std::string> args = {"quarrow", "plan.qw"};

  // Nothing listens yet and a signal has come: no retrying until the bound.
  std::atomic<bool> stop{true};
  HandoverWait stopped;
  stopped.connect = 60s;
  stopped.stop = &stop;
  EXPECT_EQ(hand_over(tmp.path() / "none.sock", args, "/", stopped),
            HandoverResult(std::unexpected(std::string(kHandoverInterrupted))));

  // The running program never answers: the wait ends at its bound.
  SilentProgram silent(tmp.path() / "silent.sock");
  HandoverWait short_wait;
  short_wait.answer = 200ms;
  auto bounded = std::async(std::launch::async, [&] { return hand_over(silent.path(), args, "/", short_wait); });
  EXPECT_EQ(hand_over_to(silent, bounded),
            HandoverResult(
                std::unexpected(std::string("the running program did not acknowledge the hand-over in time"))));

  // A signal while it waits for the answer ends the wait.
  SilentProgram waiting(tmp.path() / "waiting.sock");
  stop = false;
  HandoverWait long_wait;
  long_wait.answer = 1h;
  long_wait.stop = &stop;
  auto interrupted = std::async(std::launch::async, [&] { return hand_over(waiting.path(), args, "/", long_wait); });
  ASSERT_TRUE(waiting.take_line());
  stop = true;
  EXPECT_EQ(hand_over_to(waiting, interrupted), HandoverResult(std::unexpected(std::string(kHandoverInterrupted))));
}
}  // namespace handover_test
}  // namespace qw::shell
