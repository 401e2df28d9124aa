/*
 * Wraps POSIX calls on IPv4 loopback sockets so that each failure comes back as a SocketError
 * value. A listener is bound to a port the kernel picks, asked for that port, then accepts
 * streams; a client gets the same stream type by connecting with a time limit. Each stream or
 * listener owns its descriptor through SocketFd, so an early return closes a half-built socket.
 * Reads and writes loop over partial transfers and resume after a signal.
 */
#include "quarrow/mcp_render/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/try.hpp"

namespace qw::app::mcp_render {

namespace {

// A blocking socket whose receive or send time-out expires also reports EAGAIN, so would_block is
// set for that case too, not just for non-blocking calls.
SocketError os_error(int err) {
  std::string text = std::system_category().message(err);
  text += " (os error " + std::to_string(err) + ")";
  return SocketError{std::move(text), err == EAGAIN || err == EWOULDBLOCK};
}

// Call it straight after the failed call, before anything else can overwrite errno.
SocketError last_os_error() { return os_error(errno); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SocketResult<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of zero
  // means no time-out at all to the kernel.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_os_error());
  return {};
}

SocketResult<void> set_nonblocking_flag(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(last_os_error());
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep -1.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void SocketFd::close() {
  if (fd_ >= 0) ::close(fd_);
  // The kernel may reuse the number at once, so a second close must not reach it.
  fd_ = -1;
}

SocketResult<TcpStream> TcpStream::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking from the start, so connect returns EINPROGRESS and the poll below can bound the
  // wait.
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(last_os_error());
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_os_error());
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(last_os_error());
    if (ready == 0) return std::unexpected(os_error(ETIMEDOUT));
    // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_os_error());
    if (err != 0) return std::unexpected(os_error(err));
  }
  // Later reads and writes expect to wait in the kernel, so the non-blocking flag goes once
  // connected.
  QW_TRY(set_nonblocking_flag(fd.get(), false));
  return TcpStream(std::move(fd));
}

SocketResult<void> TcpStream::set_blocking(bool blocking) { return set_nonblocking_flag(fd_.get(), !blocking); }

SocketResult<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

SocketResult<void> TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

SocketResult<void> TcpStream::read_exact(std::span<std::uint8_t> out,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as already expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error(ETIMEDOUT));
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return std::unexpected(last_os_error());
      // A poll that ran out or was interrupted goes back to the top, where the clock alone decides
      // whether the deadline has passed.
      if (ready <= 0) continue;
    }
    const ssize_t n = ::recv(fd_.get(), out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // Zero bytes means the peer finished sending or this socket was shut down; bytes already
      // read stay in `out`, but the call still fails.
      return std::unexpected(SocketError{"unexpected end of stream"});
    } else if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return {};
}

// After a failure part of `data` may already have been sent, and the count is not reported.
SocketResult<void> TcpStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // No SIGPIPE for a peer that went away: the write fails instead.
    const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return {};
}

// An error discards the text gathered so far.
SocketResult<std::string> TcpStream::read_to_end() {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
}

SocketResult<TcpListener> TcpListener::bind_loopback() {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(last_os_error());
  // Port 0 asks the kernel for a free port, which local_port reads back.
  const sockaddr_in addr = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(last_os_error());
  return TcpListener(std::move(fd));
}

SocketResult<void> TcpListener::set_nonblocking() { return set_nonblocking_flag(fd_.get(), true); }

SocketResult<std::uint16_t> TcpListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(last_os_error());
  }
  return ntohs(addr.sin_port);
}

SocketResult<TcpStream> TcpListener::accept() {
  // On Linux the new socket does not inherit the listener's non-blocking flag.
  const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return TcpStream(SocketFd(fd));
}

}  // namespace qw::app::mcp_render
