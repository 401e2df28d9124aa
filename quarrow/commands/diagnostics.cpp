/*
 * Gathers facts about the running program and machine, then packs them with the log folder's files
 * into one zip. The archive is assembled wholly in memory: the zip writer is opened, given one
 * entry after another and finished into a byte string, and only then is the destination written.
 * Log files are listed and sorted first, and their entry names are worked out as a second list
 * matched by index. Errors come back as results, and the first one ends the bundle. The command
 * gathers its inputs up front and leaves the reading, packing and writing to a blocking task.
 */
#include "quarrow/commands/diagnostics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/commands/export.hpp"

namespace qw::app::commands {
namespace {

// Both values are fixed at compile time, so the arch line names the target the program was built
// for.
constexpr std::string_view kDiagOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kDiagArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kDiagArch = "aarch64";
#else
constexpr std::string_view kDiagArch = "unknown";
#endif

// 1980-01-01 00:00:00, the earliest moment a zip entry can carry.
constexpr zip_uint16_t kDiagDosTime = 0;
// Packed as years since 1980 from bit 9, month from bit 5 and day in the low bits, which gives 33.
// Month and day count from 1, so a plain 0 would not be a date.
constexpr zip_uint16_t kDiagDosDate = (0 << 9) | (1 << 5) | 1;
// The Unix mode sits in the upper 16 bits of a zip entry's external attributes: 0100644 becomes
// 0x81A40000. The u suffix keeps the shift unsigned, as the result does not fit a signed 32-bit
// int.
constexpr zip_uint32_t kDiagUnixAttributes = (S_IFREG | 0644u) << 16;
constexpr zip_int32_t kDiagDeflateLevel = 6;

QwError diag_os_error(int err) { return QwError::Io(QwError::os_error_text(err)); }

// For failures reported through a separate error object, such as a failed open. The text is copied
// into the result, so the caller may finish the error object afterwards.
QwError diag_assembly_error(zip_error_t* error) {
  return QwError::Io(std::string("diagnostics zip assembly failed: ") + zip_error_strerror(error));
}
QwError diag_assembly_error(zip_t* archive) {
  return QwError::Io(std::string("diagnostics zip assembly failed: ") + zip_strerror(archive));
}

// On the first open of the process, libzip works out which source operations
// an archive needs and keeps the answer in two statics it fills without a
// lock; an open that runs in between sees the second one unset, takes the
// buffer for read-only and fails with "Read-only archive". Two bundles made
// at once would race there, so opens take turns.
std::mutex& diag_zip_open_mutex() {
  static std::mutex m;
  return m;
}

// Drops an archive without writing it; this runs on each path that leaves before a successful
// close.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Whole file into memory; the system's error text on failure.
QwResult<std::string> diag_read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(diag_os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(diag_os_error(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The part of a file name after its last dot; none for a name without one or
// whose only dot leads.
std::optional<std::string_view> diag_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "app.log" gives "log", "app.log.1" gives "1", ".log" gives none, and "app." gives an empty
  // extension, not none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

struct DiagLogFile {
  std::string name;  // as listed
  std::string path;
};

// The folder's regular *.log files (links followed), in byte order of their
// names; none when the folder is not there.
QwResult<std::vector<DiagLogFile>> diag_list_logs(const std::string& log_dir) {
  std::vector<DiagLogFile> logs;
  struct stat st {};
  // A path that is not a folder also counts as having no logs; a folder that is there but cannot
  // be opened is an error.
  if (::stat(log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return logs;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(log_dir.c_str()), ::closedir);
  if (!dir) return std::unexpected(diag_os_error(errno));
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The match is exact, so "app.LOG" and a rotated "app.log.1" are left out.
    if (diag_extension(name) != std::optional<std::string_view>("log")) continue;
    std::string path = log_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    struct stat fst {};
    // A folder named like a log or a dangling link is skipped without an error.
    if (::stat(path.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    logs.push_back({std::string(name), std::move(path)});
  }
  // readdir gives no fixed order; sorting makes the entry order and the numbering of unnamed logs
  // repeatable.
  std::sort(logs.begin(), logs.end(), [](const DiagLogFile& a, const DiagLogFile& b) { return a.name < b.name; });
  return logs;
}

// Entry names under "logs/": UTF-8 names as they are; the others
// "unnamed.log", "unnamed-2.log" ..., skipping any name already taken, since
// the archive cannot hold one name twice.
std::vector<std::string> diag_entry_names(const std::vector<DiagLogFile>& logs) {
  // All valid names are collected before any is made up, since a real "unnamed.log" may come later
  // in the list. With "unnamed-2.log" present, two unreadable names become "unnamed.log" and
  // "unnamed-3.log".
  std::set<std::string> taken;
  for (const DiagLogFile& f : logs) {
    if (base::unicode::is_valid_utf8(f.name)) taken.insert(f.name);
  }
  std::vector<std::string> names;
  names.reserve(logs.size());
  int next = 1;
  for (const DiagLogFile& f : logs) {
    if (base::unicode::is_valid_utf8(f.name)) {
      names.push_back(f.name);
      continue;
    }
    std::string candidate;
    do {
      candidate = next == 1 ? std::string("unnamed.log") : fmt::format("unnamed-{}.log", next);
      ++next;
    } while (taken.contains(candidate));
    taken.insert(candidate);
    names.push_back(std::move(candidate));
  }
  return names;
}

// Call open() once, then add() for each entry, then finish() once; finish() gives up the archive,
// so nothing can be added after it.
class DiagZipWriter {
 public:
  [[nodiscard]] QwResult<void> open() {
    zip_error_t error;
    zip_error_init(&error);
    // A source with no initial data: libzip writes the finished archive into this memory buffer.
    source_.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!source_) {
      QwError e = diag_assembly_error(&error);
      zip_error_fini(&error);
      return std::unexpected(std::move(e));
    }
    {
      const std::lock_guard lock(diag_zip_open_mutex());
      archive_.reset(zip_open_from_source(source_.get(), ZIP_TRUNCATE, &error));
    }
    // A failed open leaves the source with its caller, so source_ still frees it; the extra
    // reference is taken only on success.
    if (!archive_) {
      QwError e = diag_assembly_error(&error);
      zip_error_fini(&error);
      return std::unexpected(std::move(e));
    }
    zip_error_fini(&error);
    // The archive now owns a reference; ours keeps the buffer past the close.
    zip_source_keep(source_.get());
    return {};
  }

  // The bytes must stay put until finish(): the writer reads them there.
  [[nodiscard]] QwResult<void> add(const std::string& name, std::string bytes) {
    // A deque does not move its elements when it grows at the end, so pointers into earlier
    // strings stay good. In a vector, short strings would move along with their inline bytes.
    const std::string& data = contents_.emplace_back(std::move(bytes));
    zip_source_t* src = zip_source_buffer(archive_.get(), data.data(), data.size(), 0);
    if (!src) return std::unexpected(diag_assembly_error(archive_.get()));
    const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds, so it is freed here and must
      // not be freed later.
      zip_source_free(src);
      return std::unexpected(diag_assembly_error(archive_.get()));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_.get(), i, ZIP_CM_DEFLATE, kDiagDeflateLevel) != 0 ||
        zip_file_set_dostime(archive_.get(), i, kDiagDosTime, kDiagDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive_.get(), i, 0, ZIP_OPSYS_UNIX, kDiagUnixAttributes) != 0) {
      return std::unexpected(diag_assembly_error(archive_.get()));
    }
    return {};
  }

  [[nodiscard]] QwResult<std::string> finish() {
    // Entry bytes are read and compressed here, not in add(). After a failed close the archive
    // still exists, and archive_ discards it.
    if (zip_close(archive_.get()) != 0) return std::unexpected(diag_assembly_error(archive_.get()));
    (void)archive_.release();  // closed: zip_close freed it
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(source_.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        zip_source_open(source_.get()) != 0) {
      return std::unexpected(diag_assembly_error(zip_source_error(source_.get())));
    }
    std::string out(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t n = zip_source_read(source_.get(), out.data(), out.size());
    zip_source_close(source_.get());
    // A short read is a failure too, so a truncated archive is never returned.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
      return std::unexpected(diag_assembly_error(zip_source_error(source_.get())));
    }
    return out;
  }

 private:
  std::unique_ptr<zip_source_t, ZipSourceFree> source_;
  std::unique_ptr<zip_t, ZipDiscard> archive_;
  std::deque<std::string> contents_;
};

}  // namespace

SystemFacts read_system_facts() {
  SystemFacts facts;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string name(host);
    if (base::unicode::is_valid_utf8(name)) facts.hostname = std::move(name);
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when the count is unknown, which is reported as 0.
  facts.cpus = cpus > 0 ? cpus : 0;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  facts.epoch_seconds = secs > 0 ? secs : 0;
  return facts;
}

std::string system_info_text(const AppIdentity& identity, const SystemFacts& facts) {
  const std::string title = fmt::format("{} diagnostics", identity.product_name);
  std::string out = title + "\n";
  // The underline matches the title's length: a product named "Abc" gives a 15-byte title and 15
  // signs.
  out += std::string(title.size(), '=') + "\n";
  out += fmt::format("app_name: {}\n", identity.product_name);
  out += fmt::format("app_version: {}\n", identity.version);
  out += fmt::format("build: {}\n", identity.build);
  out += fmt::format("{}: {}\n", base::unicode::to_lower(identity.framework_name), identity.framework_version);
  out += fmt::format("os: {}\n", kDiagOs);
  out += fmt::format("arch: {}\n", kDiagArch);
  out += fmt::format("cpus: {}\n", facts.cpus);
  out += fmt::format("hostname: {}\n", facts.hostname.value_or("unknown"));
  out += fmt::format("captured_epoch_s: {}\n", facts.epoch_seconds);
  return out;
}

std::string system_info_text(const AppIdentity& identity) { return system_info_text(identity, read_system_facts()); }

QwResult<DiagnosticsZip> build_diagnostics_zip(std::string_view system_info, const std::string& log_dir,
                                               const std::optional<std::string>& fe_error_log) {
  DiagZipWriter zip;
  QW_TRY(zip.open());
  QW_TRY(zip.add("system-info.txt", std::string(system_info)));
  // A blank error log gets no entry; any other is stored untrimmed.
  if (fe_error_log && !base::unicode::trim(*fe_error_log).empty()) {
    QW_TRY(zip.add("fe-errors.json", *fe_error_log));
  }
  auto logs = diag_list_logs(log_dir);
  QW_TRY(logs);
  const std::vector<std::string> names = diag_entry_names(*logs);
  DiagnosticsZip out;
  for (std::size_t i = 0; i < logs->size(); ++i) {
    // One log that cannot be read fails the whole bundle, rather than being left out silently.
    QW_ASSIGN_OR_RETURN(auto bytes, diag_read_file((*logs)[i].path));
    QW_TRY(zip.add("logs/" + names[i], std::move(bytes)));
    // Counts log files only, not the system info or the error log entry.
    ++out.log_count;
  }
  QW_ASSIGN_OR_RETURN(out.bytes, zip.finish());
  return out;
}

QwResult<DiagnosticsSummary> write_diagnostics_bundle(const std::string& dest, std::string_view system_info,
                                                      const std::string& log_dir,
                                                      const std::optional<std::string>& fe_error_log) {
  // The zip is complete before the destination is touched, so a failure while building it leaves
  // an existing file there as it was.
  QW_ASSIGN_OR_RETURN(auto zip, build_diagnostics_zip(system_info, log_dir, fe_error_log));
  QW_TRY(write_export_atomic(dest, zip.bytes));
  return DiagnosticsSummary{dest, zip.bytes.size(), zip.log_count};
}

std::expected<BlockingWork<DiagnosticsSummary>, CommandError> diagnostics_bundle(
    AppHandle& handle, std::string dest, std::optional<std::string> fe_error_log) {
  QW_ASSIGN_OR_RETURN(auto log_dir, handle.log_dir(),
                      CommandError::from(QwError::Io("app_log_dir unresolved: " + _)));
  // The folder and the info text are worked out now and captured by value, so the task does not
  // use the handle, and the captured time is that of the request.
  return BlockingWork<DiagnosticsSummary>{
      kDiagnosticsJoinText, [dest = std::move(dest), fe = std::move(fe_error_log), dir = log_dir.string(),
                             info = system_info_text(handle.identity())] {
        return write_diagnostics_bundle(dest, info, dir, fe);
      }};
}

}  // namespace qw::app::commands

// The writers that diagnostics.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::commands::DiagnosticsSummary&);
}  // namespace qw::base::json
