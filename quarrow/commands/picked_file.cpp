/*
 * Opens a path as a regular file and reads it, whole or in pieces, never past the size it had when
 * opened. Each reader starts with open_picked, which refuses anything but a regular file and notes
 * the size, and then draws bytes through read_fill, which hides short and interrupted reads. The
 * descriptor belongs to a PickedFd until the read ends, or until PickedFilePieces takes it over
 * and closes it in its own destructor.
 */
#include "quarrow/commands/picked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/debug_text.hpp"
#include "base/try.hpp"

namespace qw::app::commands {

QwResult<void> refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(QwError::InvalidArgument("path holds a NUL byte: " + base::debug_quote(path)));
}

namespace {

struct PickedFd {
  int fd = -1;
  std::size_t size = 0;  // as it was when opened
  PickedFd(const PickedFd&) = delete;
  PickedFd& operator=(const PickedFd&) = delete;
  // The source is left with -1, which its destructor skips, so the descriptor is closed once.
  PickedFd(PickedFd&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  PickedFd(int f, std::size_t s) : fd(f), size(s) {}
  ~PickedFd() {
    if (fd >= 0) ::close(fd);
  }
};

QwResult<PickedFd> open_picked(const std::string& path, std::string_view error_prefix) {
  QW_TRY(refuse_nul_in_path(path));
  const auto fail = [&](std::string detail) {
    return std::unexpected(QwError::Io(std::string(error_prefix) + std::move(detail)));
  };
  // O_NONBLOCK: opening a pipe with no writer would otherwise wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(QwError::os_error_text(errno));
  // Owned from here on, so every early return below closes the descriptor. The error text is built
  // from errno before that close could change it.
  PickedFd picked(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(QwError::os_error_text(errno));
  // A folder can be opened read-only, so it gets past open and has to be caught here.
  if (S_ISDIR(st.st_mode)) return fail(QwError::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // A negative size would turn into a huge count in the unsigned cast, so it is taken as 0.
  picked.size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  return picked;
}

// Fills `out` from the file, up to its size; fewer bytes only at the end of
// the file. Io with the system's text after the prefix on a read failure.
QwResult<std::size_t> read_fill(int fd, char* out, std::size_t want, std::string_view error_prefix) {
  std::size_t filled = 0;
  // One read may give less than asked: with 10 bytes wanted, reads of 6 and 4 fill the buffer in
  // two rounds.
  while (filled < want) {
    const ssize_t got = ::read(fd, out + filled, want - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(QwError::Io(std::string(error_prefix) + QwError::os_error_text(errno)));
    }
    if (got == 0) break;  // shrunk since the fstat
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

QwResult<std::string> read_picked_file(const std::string& path, std::string_view error_prefix) {
  QW_ASSIGN_OR_RETURN(auto picked, open_picked(path, error_prefix));
  std::string bytes(picked.size, '\0');
  QW_ASSIGN_OR_RETURN(const std::size_t filled, read_fill(picked.fd, bytes.data(), picked.size, error_prefix));
  // Cuts the zero padding when the file shrank: 100 bytes expected and 60 read leave a string of
  // 60.
  bytes.resize(filled);
  return bytes;
}

QwResult<std::string> read_picked_file_at_most(const std::string& path, std::string_view error_prefix,
                                               std::size_t max_bytes,
                                               const std::function<QwError(std::size_t)>& too_large) {
  QW_ASSIGN_OR_RETURN(auto picked, open_picked(path, error_prefix));
  // Judged by the size at opening; a file of exactly max_bytes passes.
  if (picked.size > max_bytes) return std::unexpected(too_large(picked.size));
  std::string bytes(picked.size, '\0');
  QW_ASSIGN_OR_RETURN(const std::size_t filled, read_fill(picked.fd, bytes.data(), picked.size, error_prefix));
  bytes.resize(filled);
  return bytes;
}

// The buffer is at least one byte for a non-empty file and never larger than the file: a 10-byte
// file gets 1 byte for piece_bytes 0 and 10 bytes for 4096. With an empty buffer next would hand
// out empty pieces without ever reaching the end.
PickedFilePieces::PickedFilePieces(int fd, std::size_t size, std::size_t piece_bytes, std::string error_prefix)
    : fd_(fd),
      size_(size),
      left_(size),
      buffer_(std::min(std::max<std::size_t>(piece_bytes, 1), size), '\0'),
      error_prefix_(std::move(error_prefix)) {}

PickedFilePieces::PickedFilePieces(PickedFilePieces&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      left_(o.left_),
      done_(o.done_),
      buffer_(std::move(o.buffer_)),
      error_prefix_(std::move(o.error_prefix_)) {}

PickedFilePieces::~PickedFilePieces() {
  if (fd_ >= 0) ::close(fd_);
}

QwResult<PickedFilePieces> PickedFilePieces::open(const std::string& path, std::string_view error_prefix,
                                                  std::size_t piece_bytes) {
  QW_ASSIGN_OR_RETURN(auto picked, open_picked(path, error_prefix));
  // Takes the descriptor out of picked, whose destructor would otherwise close it under the new
  // object.
  return PickedFilePieces(std::exchange(picked.fd, -1), picked.size, piece_bytes, std::string(error_prefix));
}

QwResult<std::string_view> PickedFilePieces::next(bool& last) {
  // Set before anything can fail, so a caller looping on last also stops after a read error.
  last = true;
  if (done_) return std::string_view();
  const std::size_t want = std::min(buffer_.size(), left_);
  QW_ASSIGN_OR_RETURN(const std::size_t filled, read_fill(fd_, buffer_.data(), want, error_prefix_));
  left_ -= filled;
  // A 10-byte file in pieces of 4 gives 4, 4 and 2 bytes while left_ goes 6, 2, 0, so the third is
  // last. With 8 bytes the second piece is last and no empty one follows. A short read means the
  // file shrank, which also ends it.
  done_ = last = left_ == 0 || filled < want;
  return std::string_view(buffer_.data(), filled);
}

}  // namespace qw::app::commands
