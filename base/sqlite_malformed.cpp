#include "base/sqlite_malformed.hpp"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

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

}  // namespace

bool is_malformed(const Connection& conn) {
  return conn.malformed_ && conn.malformed_->found.load(std::memory_order_acquire);
}

bool is_malformed_failure(const Error& e) { return e.primary_code() == SQLITE_CORRUPT; }

void mark_malformed(Connection& conn) {
  if (conn.malformed_) conn.malformed_->found.store(true, std::memory_order_release);
}

std::uint64_t malformed_reports() { return g_reports.load(); }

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
  OpenFiles& files = open_files();
  std::lock_guard lock(files.mu);
  if (auto it = files.marks.find(file); it != files.marks.end()) {
    if (auto mark = it->second.lock()) return mark;
  }
  // Files no connection has open any more go, so the table holds only open ones.
  std::erase_if(files.marks, [](const auto& entry) { return entry.second.expired(); });
  auto mark = std::make_shared<FileMark>();
  mark->file = file;
  files.marks.emplace(std::move(file), mark);
  return mark;
}

void found(FileMark* mark) {
  if (mark == nullptr || mark->found.exchange(true, std::memory_order_acq_rel)) return;
  if (mark->file.empty()) return;
  log::warn(kMalformedLogTarget, "{}: {}; nothing more is written to it while it stays open",
            mark->file, sqlite3_errstr(SQLITE_CORRUPT));
}

std::optional<Error> refusal(const Connection& conn, sqlite3_stmt* stmt) {
  if (!is_malformed(conn) || sqlite3_stmt_readonly(stmt) != 0) return std::nullopt;
  return Error{SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)};
}

}  // namespace malformed_detail

}  // namespace qw::base::sql
