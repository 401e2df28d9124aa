#include "quarrow/commands/picked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/debug_text.hpp"
#include "base/try.hpp"

namespace qw::app::commands {

QwResult<void> refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(QwError::InvalidArgument("path holds a NUL byte: " + base::debug_quote(path)));
}

QwResult<std::string> read_picked_file(const std::string& path, std::string_view error_prefix) {
  QW_TRY(refuse_nul_in_path(path));
  const auto fail = [&](std::string detail) {
    return std::unexpected(QwError::Io(std::string(error_prefix) + std::move(detail)));
  };
  // O_NONBLOCK: opening a pipe with no writer would otherwise wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(QwError::os_error_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(QwError::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(QwError::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, bytes.data() + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(QwError::os_error_text(errno));
    }
    if (got == 0) break;  // shrunk since the fstat
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace qw::app::commands
