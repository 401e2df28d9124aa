#include "quarrow/db/connection.hpp"

#include <array>
#include <cstddef>

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// One row per profile, in the enum's order, with the pragma batch that every
// connection of that profile runs when it opens.
const std::array<ConnectionSettings, 3> kProfiles = {{
    // ProjectWriter
    {sql::OpenOptions{.mode = sql::OpenMode::ReadWriteCreate, .uri = true, .busy_timeout_ms = std::nullopt},
     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536; "
     "PRAGMA wal_autocheckpoint=4000; PRAGMA mmap_size=1073741824;"},
    // Preferences
    {sql::OpenOptions{.mode = sql::OpenMode::ReadWriteCreate, .uri = false, .busy_timeout_ms = std::nullopt},
     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"},
    // McpInit
    {sql::OpenOptions{.mode = sql::OpenMode::CreateNew, .uri = true, .busy_timeout_ms = 5000},
     "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"},
}};

}  // namespace

const ConnectionSettings& connection_settings(ConnectionProfile profile) {
  return kProfiles[static_cast<std::size_t>(profile)];
}

std::expected<sql::Connection, sql::Error> open_with_settings(const std::string& path, ConnectionProfile profile) {
  const ConnectionSettings& s = connection_settings(profile);
  auto conn = sql::Connection::open(path, s.open);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = conn->execute_batch(s.pragmas); !r) return std::unexpected(std::move(r.error()));
  return std::move(*conn);
}

QwResult<sql::Connection> open_project_connection(const std::string& path, ConnectionProfile profile) {
  auto conn = open_with_settings(path, profile);
  if (!conn) return std::unexpected(QwError(conn.error()));
  return std::move(*conn);
}

}  // namespace qw::app::db
