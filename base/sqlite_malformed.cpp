#include "base/sqlite_malformed.hpp"

#include <sqlite3.h>

#include <atomic>

namespace qw::base::sql {

namespace {

std::atomic<std::uint64_t> g_reports{0};

}  // namespace

bool is_malformed(const Connection& conn) { return conn.malformed_; }

void mark_malformed(Connection& conn) { conn.malformed_ = true; }

std::uint64_t malformed_reports() { return g_reports.load(); }

namespace malformed_detail {

bool is_malformed_code(int code) {
  if (code <= 0 || (code & 0xff) != SQLITE_CORRUPT) return false;
  ++g_reports;
  return true;
}

std::optional<Error> refusal(const Connection& conn, sqlite3_stmt* stmt) {
  if (!is_malformed(conn) || sqlite3_stmt_readonly(stmt) != 0) return std::nullopt;
  return Error{SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)};
}

}  // namespace malformed_detail

}  // namespace qw::base::sql
