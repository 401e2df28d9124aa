#include "quarrow/commands/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

std::string export_temp_name(const fs::path& destination) {
  std::string name = ".";
  const std::string file = destination.filename().string();
  if (file.empty()) {
    name += "export";
  } else {
    base::unicode::append_utf8_lossy(name, file);
  }
  name += ".qw-export-";
  name += std::to_string(::getpid());
  name += '-';
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  name += std::to_string(ns < 0 ? 0 : ns);
  return name;
}

QwError export_io(std::string what, int err) { return QwError::Io(std::move(what) + ": " + QwError::os_error_text(err)); }

std::string export_display(const std::string& path) {
  std::string out;
  base::unicode::append_utf8_lossy(out, path);
  return out;
}

// What a write may replace. The rename puts a regular file where the
// destination was, so a pipe, a device, a link to one, or a link loop would
// silently stop being what it was: only a regular file (links followed) or
// nothing at all is replaced. A NUL in the path is refused first, as the
// system would write to a shorter path.
QwResult<void> require_replaceable_destination(const std::string& destination) {
  QW_TRY(refuse_nul_in_path(destination));
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno != ELOOP) return {};
  return std::unexpected(QwError::Io("export path is not a regular file: " + export_display(destination)));
}

// Where a write lands. A link is followed to the path it names (a dangling
// one to the file it would name), so that the rename replaces the target and
// the user's link stays a link. A loop is refused as it always was.
QwResult<fs::path> write_target(const std::string& destination) {
  fs::path target(destination);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return std::unexpected(export_io("read link " + export_display(target.string()), ec.value()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return std::unexpected(QwError::Io("export path is not a regular file: " + export_display(destination)));
}

// The target of a write to `destination` and the temporary path beside it.
struct TempBeside {
  fs::path target;
  std::string temp;
};

QwResult<TempBeside> temp_beside(const std::string& destination) {
  QW_TRY(require_replaceable_destination(destination));
  QW_ASSIGN_OR_RETURN(fs::path target, write_target(destination));
  if (!target.has_filename()) {  // "/", "": nothing to put a file beside
    return std::unexpected(QwError::InvalidArgument("destination has no parent directory: " + destination));
  }
  // A bare file name lies in the current folder.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return std::unexpected(QwError::InvalidArgument("parent directory does not exist: " + parent.string()));
  }
  std::string temp = (parent / export_temp_name(target)).string();
  return TempBeside{std::move(target), std::move(temp)};
}

}  // namespace

QwError export_stopped() { return work_stopped("export"); }

bool export_stop_requested(ExportStop stop) { return stop_requested(stop); }

QwResult<void> write_export_atomic(const std::string& destination, std::string_view bytes, ExportStop stop) {
  QW_ASSIGN_OR_RETURN(const TempBeside beside, temp_beside(destination));
  const std::string& temp = beside.temp;

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(export_io("create tempfile " + temp, errno));
  // From here the temporary file is ours: every failure removes it.
  const auto fail = [&](std::string what, int err) {
    const QwError e = export_io(std::move(what), err);
    ::unlink(temp.c_str());
    return std::unexpected(e);
  };
  // In pieces, so that the end of the program is seen between two of them.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (export_stop_requested(stop)) {
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(export_stopped());
    }
    const ssize_t n = ::write(fd, bytes.data() + done, std::min(kPiece, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write tempfile " + temp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("fsync tempfile " + temp, err);
  }
  if (::close(fd) != 0 && errno != EINTR) return fail("write tempfile " + temp, errno);
  if (export_stop_requested(stop)) {
    ::unlink(temp.c_str());
    return std::unexpected(export_stopped());
  }
  // rename(2) replaces an existing destination in one step.
  if (::rename(temp.c_str(), beside.target.c_str()) != 0) {
    return fail("rename " + temp + " -> " + destination, errno);
  }
  return {};
}

namespace {

// The extension of the path's last component: none without a dot or when the
// only dot leads the name; "" when the name ends in a dot.
std::optional<std::string_view> export_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_export_extension(std::string_view ext) {
  static constexpr std::string_view kExportExtensions[] = {"xlsx", "csv", "pdf", "png", "gif"};
  if (!base::unicode::is_valid_utf8(ext)) return false;
  return std::ranges::any_of(kExportExtensions, [&](std::string_view e) { return base::ascii_iequals(ext, e); });
}

}  // namespace

QwResult<void> validate_export_path(const std::string& path) {
  QW_TRY(refuse_nul_in_path(path));
  const auto ext = export_extension(path);
  if (!ext || !is_export_extension(*ext)) {
    return std::unexpected(QwError::InvalidArgument("refusing to open non-export file type: " + export_display(path)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(QwError::Io("export file no longer exists: " + export_display(path)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(QwError::InvalidArgument("refusing to open a symlink: " + export_display(path)));
  }
  // Folders, and the other kinds no viewer opens (pipes, sockets, devices).
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(QwError::Io("export path is not a regular file: " + export_display(path)));
  }
  return {};
}

QwResult<std::string> export_temp_path(const std::string& destination) {
  QW_ASSIGN_OR_RETURN(TempBeside beside, temp_beside(destination));
  return std::move(beside.temp);
}

QwResult<void> write_export_atomic_via(const std::string& temp, const std::string& destination,
                                       const std::function<QwResult<void>()>& fill, ExportStop stop,
                                       const ExportMidway& synced) {
  const int created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (created < 0) return std::unexpected(export_io("create tempfile " + temp, errno));
  ::close(created);
  const auto fail = [&](QwError e) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (export_stop_requested(stop)) return fail(export_stopped());
  if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
  if (export_stop_requested(stop)) return fail(export_stopped());
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(export_io("fsync tempfile " + temp, errno));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(export_io("fsync tempfile " + temp, err));
  }
  ::close(fd);
  if (synced) synced();
  auto target = write_target(destination);
  if (!target) return fail(std::move(target.error()));
  if (export_stop_requested(stop)) return fail(export_stopped());
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    return fail(export_io("rename " + temp + " -> " + destination, errno));
  }
  return {};
}

BlockingWork<void> export_write_file(state::AppState& app, AppHandle& handle, std::string path,
                                     std::vector<std::uint8_t> bytes) {
  return {kExportWriteJoinText,
          [stop = &app.long_work_stop(), handle = &handle, path = std::move(path), bytes = std::move(bytes)] {
            handle->export_midway();
            return write_export_atomic(
                path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), stop);
          }};
}

QwResult<void> export_open_path(SystemOpener& opener, const std::string& path) {
  QW_TRY(validate_export_path(path));
  QW_TRY(opener.open(path), QwError::Io("failed to open " + path + ": " + _));
  return {};
}

}  // namespace qw::app::commands
