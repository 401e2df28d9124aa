#include "base/sqlite_malformed.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qw::base::sql {

namespace malformed_detail {

struct FileMark {
  std::string file;  // empty: no file behind the database
  std::atomic<bool> found{false};
};

}  // namespace malformed_detail

namespace {

using malformed_detail::FileMark;

std::atomic<std::uint64_t> g_reports{0};

// The marks of the files some connection has open.
struct OpenFiles {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<FileMark>, std::less<>> marks;  // under mu
};

OpenFiles& open_files() {
  static OpenFiles files;
  return files;
}

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

std::optional<FileId> file_id(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether the mark file beside `file` marks it: one made for another file at
// that path (by device and inode) does not; one that cannot be read as a mark
// does, since only a mark is given that name.
bool mark_file_marks(const std::string& file) {
  const std::string mark = damage_mark_path(file);
  const int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  const char* p = buf;
  const char* end = buf + n;
  FileId marked;
  auto r = std::from_chars(p, end, marked.dev);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return true;
  r = std::from_chars(r.ptr + 1, end, marked.ino);
  if (r.ec != std::errc()) return true;
  const auto now = file_id(file);
  return !now || (now->dev == marked.dev && now->ino == marked.ino);
}

// Leaves the mark beside the file, whole or not at all.
void write_mark_file(const std::string& file) {
  const auto id = file_id(file);
  if (!id) return;
  const std::string mark = damage_mark_path(file);
  const std::string tmp = fmt::format("{}.{}.tmp", mark, ::getpid());
  const std::string text = fmt::format("{} {}\n{}\n", id->dev, id->ino, sqlite3_errstr(SQLITE_CORRUPT));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (written && ::rename(tmp.c_str(), mark.c_str()) == 0) return;
  (void)::unlink(tmp.c_str());
  log::warn(kMalformedLogTarget, "{}: the damage could not be marked for other programs: {}", file,
            std::strerror(err != 0 ? err : errno));
}

// Whether the file is marked, here or by another program; a mark first seen
// in its file is taken as this process's own.
bool marked(FileMark* mark) {
  if (mark == nullptr) return false;
  if (mark->found.load(std::memory_order_acquire)) return true;
  if (mark->file.empty() || !mark_file_marks(mark->file)) return false;
  if (!mark->found.exchange(true, std::memory_order_acq_rel)) {
    log::warn(kMalformedLogTarget, "{}: marked {} by another program; nothing more is written to it", mark->file,
              sqlite3_errstr(SQLITE_CORRUPT));
  }
  return true;
}

// SQLite's commit hook: non-zero turns the commit into a rollback.
int refuse_commit_when_marked(void* mark) { return marked(static_cast<FileMark*>(mark)) ? 1 : 0; }

// Marks the file, leaving the mark file; true the first time.
bool set_found(FileMark* mark) {
  if (mark == nullptr || mark->found.exchange(true, std::memory_order_acq_rel)) return false;
  if (!mark->file.empty()) write_mark_file(mark->file);
  return true;
}

}  // namespace

bool is_malformed(const Connection& conn) {
  return conn.malformed_ && conn.malformed_->found.load(std::memory_order_acquire);
}

bool damage_known(const Connection& conn) { return marked(conn.malformed_.get()); }

bool is_malformed_failure(const Error& e) { return e.primary_code() == SQLITE_CORRUPT; }

void mark_malformed(Connection& conn) { (void)set_found(conn.malformed_.get()); }

void report_malformed(Connection& conn) {
  ++g_reports;
  malformed_detail::found(conn.malformed_.get());
}

std::uint64_t malformed_reports() { return g_reports.load(); }

std::string damage_mark_path(std::string_view file) { return std::string(file) + std::string(kDamageMarkSuffix); }

namespace malformed_detail {

bool is_malformed_code(int code) {
  if (code <= 0 || (code & 0xff) != SQLITE_CORRUPT) return false;
  ++g_reports;
  return true;
}

std::shared_ptr<FileMark> mark_of_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  std::string file = name != nullptr ? name : "";
  if (file.empty()) return std::make_shared<FileMark>();
  std::shared_ptr<FileMark> mark;
  {
    OpenFiles& files = open_files();
    std::lock_guard lock(files.mu);
    if (auto it = files.marks.find(file); it != files.marks.end()) mark = it->second.lock();
    if (!mark) {
      // Files no connection has open any more go, so the table holds only open ones.
      std::erase_if(files.marks, [](const auto& entry) { return entry.second.expired(); });
      mark = std::make_shared<FileMark>();
      mark->file = file;
      files.marks.emplace(std::move(file), mark);
    }
  }
  (void)marked(mark.get());
  sqlite3_commit_hook(db, &refuse_commit_when_marked, mark.get());
  return mark;
}

void found(FileMark* mark) {
  if (!set_found(mark) || mark->file.empty()) return;
  log::warn(kMalformedLogTarget, "{}: {}; nothing more is written to it", mark->file, sqlite3_errstr(SQLITE_CORRUPT));
}

std::optional<Error> refusal(const Connection& conn, sqlite3_stmt* stmt) {
  if (!is_malformed(conn) || sqlite3_stmt_readonly(stmt) != 0) return std::nullopt;
  return Error{SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)};
}

Error commit_refusal_as_malformed(FileMark* mark, Error e) {
  if (e.code != SQLITE_CONSTRAINT_COMMITHOOK || mark == nullptr || !mark->found.load(std::memory_order_acquire)) {
    return e;
  }
  return Error{SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)};
}

void before_close(sqlite3* db, FileMark* mark) {
  if (!marked(mark)) return;
  // A log of nothing but its header has nothing to carry into the file:
  // the close may fold it and take it away as usual.
  constexpr off_t kWalHeaderBytes = 32;
  struct stat st {};
  const std::string wal = mark->file + "-wal";
  if (::stat(wal.c_str(), &st) != 0 || st.st_size <= kWalHeaderBytes) return;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
}

}  // namespace malformed_detail

}  // namespace qw::base::sql
