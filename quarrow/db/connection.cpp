#include "quarrow/db/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/sqlite_malformed.hpp"
#include "base/switches.hpp"
#include "base/try.hpp"
#include "quarrow/db/damaged_file.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

constexpr int kMcpBusyTimeoutMs = 5000;
constexpr int kPreferencesBusyTimeoutMs = 5000;

// The project writer's first pragma (open_project_writer_keeping_journal).
constexpr std::string_view kWalPragma = "PRAGMA journal_mode=WAL; ";

// Below zero: no setting, the default applies.
std::atomic<int> g_project_writer_busy_timeout_ms{-1};

// One row per profile, in the enum's order, with the pragma batch that every
// connection of that profile runs when it opens. A profile that refuses a
// change outside a transaction does so once its pragmas have run.
const std::array<ConnectionSettings, 6> kProfiles = {{
    // ProjectWriter; its busy timeout is the setting's (connection_settings).
    // Every write of the desktop opens its transaction first, so one that
    // SQLite left without one (an interrupted statement ends it) is refused.
    {sql::OpenOptions{.mode = sql::OpenMode::ReadWriteCreate,
                      .busy_timeout_ms = kProjectWriterBusyTimeoutMs,
                      .refuse_autocommit_writes = true},
     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536; "
     "PRAGMA wal_autocheckpoint=4000; PRAGMA mmap_size=1073741824;"},
    // ProjectWatcher: opened read-only, with nothing to refuse.
    {sql::OpenOptions{
         .mode = sql::OpenMode::ReadOnly, .busy_timeout_ms = std::nullopt, .refuse_autocommit_writes = false},
     "PRAGMA query_only = ON; PRAGMA journal_mode = WAL;"},
    // Preferences: a setting is written on its own.
    {sql::OpenOptions{.mode = sql::OpenMode::ReadWriteCreate,
                      .busy_timeout_ms = kPreferencesBusyTimeoutMs,
                      .refuse_autocommit_writes = false},
     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"},
    // McpCheck: only reads.
    {sql::OpenOptions{
         .mode = sql::OpenMode::ReadWrite, .busy_timeout_ms = kMcpBusyTimeoutMs, .refuse_autocommit_writes = false},
     ""},
    // McpRead: the agent's tool calls; a change in autocommit is taken.
    {sql::OpenOptions{
         .mode = sql::OpenMode::ReadWrite, .busy_timeout_ms = kMcpBusyTimeoutMs, .refuse_autocommit_writes = false},
     "PRAGMA journal_mode = WAL; PRAGMA mmap_size = 1073741824;"},
    // McpInit: as McpRead.
    {sql::OpenOptions{
         .mode = sql::OpenMode::CreateNew, .busy_timeout_ms = kMcpBusyTimeoutMs, .refuse_autocommit_writes = false},
     "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"},
}};
static_assert(kProfiles.size() == static_cast<std::size_t>(ConnectionProfile::McpInit) + 1);

// A new project file's pages are larger than SQLite's default. One write
// transaction may hold a whole sheet of a million rows; once it outgrows the
// page cache it goes on in the write-ahead log, where each page it writes is
// first looked up among all the frames it wrote before: a cost that grows
// with the square of the frames, which larger pages make fewer. Only an
// empty file takes the size, before the write-ahead log is switched on (which
// fixes it); every existing file keeps its own.
sql::Result<void> size_pages_of_new_file(sql::Connection& conn) {
  if (base::switches::on(base::switches::Switch::NewFilePageSizeOff)) return {};
  QW_ASSIGN_OR_RETURN(auto pages, conn.query_scalar<std::int64_t>("PRAGMA page_count"));
  if (pages != 0) return {};
  // A constant of this file; a pragma's value cannot be bound.
  return conn.execute_batch(fmt::format("PRAGMA page_size = {}", kNewProjectPageSize));
}

}  // namespace

int project_writer_busy_timeout_ms() {
  const int ms = g_project_writer_busy_timeout_ms.load(std::memory_order_acquire);
  return ms < 0 ? kProjectWriterBusyTimeoutMs : ms;
}

std::optional<int> set_project_writer_busy_timeout_ms(std::optional<int> ms) {
  const int previous =
      g_project_writer_busy_timeout_ms.exchange(ms ? std::max(*ms, 0) : -1, std::memory_order_acq_rel);
  if (previous < 0) return std::nullopt;
  return previous;
}

ConnectionSettings connection_settings(ConnectionProfile profile) {
  ConnectionSettings s = kProfiles[static_cast<std::size_t>(profile)];
  if (profile == ConnectionProfile::ProjectWriter) s.open.busy_timeout_ms = project_writer_busy_timeout_ms();
  return s;
}

std::expected<sql::Connection, sql::Error> open_with_settings(const std::string& path, ConnectionProfile profile) {
  return open_with_settings(path, profile, connection_settings(profile));
}

std::expected<sql::Connection, sql::Error> open_with_settings(const std::string& path, ConnectionProfile profile,
                                                              const ConnectionSettings& s) {
  return sql::Connection::open(path, s.open, [&](sql::Connection& conn) -> sql::Result<void> {
    if (damaged_file_known(path)) sql::mark_malformed(conn);
    if (profile == ConnectionProfile::ProjectWriter || profile == ConnectionProfile::McpInit) {
      QW_TRY(size_pages_of_new_file(conn));
    }
    if (!s.pragmas.empty()) {
      QW_TRY(conn.execute_batch(s.pragmas));
    }
    return {};
  });
}

QwResult<sql::Connection> open_project_connection(const std::string& path, ConnectionProfile profile) {
  QW_ASSIGN_OR_RETURN(auto conn, open_with_settings(path, profile));
  return conn;
}

QwResult<sql::Connection> open_project_writer_keeping_journal(const std::string& path) {
  const ConnectionSettings s = connection_settings(ConnectionProfile::ProjectWriter);
  sql::OpenOptions options = s.open;
  options.mode = sql::OpenMode::ReadWrite;
  QW_ASSIGN_OR_RETURN(auto conn, sql::Connection::open(path, options, [&](sql::Connection& c) -> sql::Result<void> {
                        if (damaged_file_known(path)) sql::mark_malformed(c);
                        std::string_view rest = s.pragmas;
                        if (rest.starts_with(kWalPragma)) rest.remove_prefix(kWalPragma.size());
                        return c.execute_batch(rest);
                      }));
  return conn;
}

QwResult<void> switch_to_wal(sql::Connection& conn) {
  QW_TRY(conn.execute_batch(kWalPragma));
  return {};
}

}  // namespace qw::app::db
