#include "quarrow/mcp/init.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/sqlite.hpp"
#include "quarrow/db/schema.hpp"

namespace qw::app::mcp {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Whether the path's metadata can be read, following links; any failure to
// read it counts as "does not exist".
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

QwResult<void> init_project(const std::string& path) {
  if (path_exists(path)) {
    return std::unexpected(QwError::InvalidArgument("refusing to --init over an existing file: " + path));
  }
  auto conn = base::sql::Connection::open(path, base::sql::OpenMode::ReadWriteCreate);
  if (!conn) return std::unexpected(QwError(conn.error()));
  sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs);
  if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !r) {
    return std::unexpected(QwError(r.error()));
  }
  return db::initialize_project(*conn, kInitProjectName);
}

}  // namespace qw::app::mcp
