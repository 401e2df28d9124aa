#include "base/sqlite_malformed.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace qw::base::sql {

namespace {

// The marks by database handle, so that a connection carries none in its own
// layout; `any` spares every statement the lock while none is marked.
struct MalformedHandles {
  std::mutex mu;
  std::unordered_set<sqlite3*> handles;  // under mu
  std::atomic<bool> any{false};
  std::atomic<std::uint64_t> reports{0};
};

MalformedHandles& malformed_handles() {
  static MalformedHandles table;
  return table;
}

bool marked(sqlite3* db) {
  MalformedHandles& t = malformed_handles();
  if (!t.any.load() || db == nullptr) return false;
  std::lock_guard lock(t.mu);
  return t.handles.contains(db);
}

void mark(sqlite3* db) {
  if (db == nullptr) return;
  MalformedHandles& t = malformed_handles();
  std::lock_guard lock(t.mu);
  t.handles.insert(db);
  t.any.store(true);
}

}  // namespace

bool is_malformed(const Connection& conn) { return marked(conn.handle()); }

void mark_malformed(Connection& conn) { mark(conn.handle()); }

std::uint64_t malformed_reports() { return malformed_handles().reports.load(); }

namespace malformed_detail {

void note_error(sqlite3* db, int code) {
  if (code <= 0 || (code & 0xff) != SQLITE_CORRUPT) return;
  ++malformed_handles().reports;
  mark(db);
}

std::optional<Error> refusal(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_stmt_readonly(stmt) != 0 || !marked(db)) return std::nullopt;
  return Error{SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)};
}

void forget(sqlite3* db) {
  MalformedHandles& t = malformed_handles();
  if (!t.any.load()) return;
  std::lock_guard lock(t.mu);
  t.handles.erase(db);
  t.any.store(!t.handles.empty());
}

}  // namespace malformed_detail

}  // namespace qw::base::sql
