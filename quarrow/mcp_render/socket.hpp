// A small POSIX layer of loopback TCP sockets, shared by the desktop
// program's render server and the MCP server's render client: a listener
// bound to 127.0.0.1 only, and a connected stream with exact reads, whole
// writes and time-outs. Failures are the operating system's texts
// ("<description> (os error N)"); a stream that ends before a read is filled
// says "unexpected end of stream".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace qw::app::mcp_render {

// Why a socket operation failed, as text for the messages that wrap it.
struct SocketError {
  std::string text;
  bool would_block = false;  // a non-blocking operation found nothing to do
};

template <typename T>
using SocketResult = std::expected<T, SocketError>;

// Owns one descriptor; closing is idempotent.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

 private:
  int fd_ = -1;
};

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(SocketFd fd) : fd_(std::move(fd)) {}

  // Connects to 127.0.0.1:`port`, giving up after `timeout`.
  [[nodiscard]] static SocketResult<TcpStream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

  [[nodiscard]] SocketResult<void> set_blocking(bool blocking);
  // A read or write that waits longer fails ("Resource temporarily unavailable").
  [[nodiscard]] SocketResult<void> set_read_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] SocketResult<void> set_write_timeout(std::chrono::milliseconds timeout);

  // Fills `out` completely; with a deadline, fails ("Connection timed out")
  // once it passes, however the bytes trickle in.
  [[nodiscard]] SocketResult<void> read_exact(std::span<std::uint8_t> out,
                                              std::optional<std::chrono::steady_clock::time_point> deadline = {});
  [[nodiscard]] SocketResult<void> write_all(std::span<const std::uint8_t> data);
  // Whatever arrives until the peer closes (for tests and diagnostics).
  [[nodiscard]] SocketResult<std::string> read_to_end();

  void close() { fd_.close(); }
  int fd() const { return fd_.get(); }

 private:
  SocketFd fd_;
};

class TcpListener {
 public:
  // Binds 127.0.0.1 with a port the system chooses; never another interface.
  [[nodiscard]] static SocketResult<TcpListener> bind_loopback();

  [[nodiscard]] SocketResult<void> set_nonblocking();
  [[nodiscard]] SocketResult<std::uint16_t> local_port() const;
  // One waiting connection; `would_block` when none waits.
  [[nodiscard]] SocketResult<TcpStream> accept();
  int fd() const { return fd_.get(); }

  void close() { fd_.close(); }

 private:
  explicit TcpListener(SocketFd fd) : fd_(std::move(fd)) {}
  SocketFd fd_;
};

}  // namespace qw::app::mcp_render
