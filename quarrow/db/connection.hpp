// Opening connections to the program's SQLite files with their settings.
//
// Every connection of the two programs is opened here, through one table of
// setting profiles: how the file is opened (created or not, read-only), the
// busy timeout, and the pragma batch that runs right after opening. A new kind
// of connection adds its row to the table rather than retyping a pragma text
// at its call site. The one exception is the solver's read-only sibling of the
// project connection, which the formula engine opens itself, below this layer
// (cascade/solver/parallel_scan.hpp); every solve takes it from there.
//
// A path is always a file name, whatever it begins with: "file:x.qw" opens the
// file of that name, never a URI.
//
// The desktop's project connection waits for another program's write lock
// (the MCP server's change set) up to `project_writer_busy_timeout_ms()`
// before a statement fails busy; tests shorten the wait through the setter.
//
// Failures are `Database` errors carrying SQLite's text unchanged; a
// connection whose settings failed is closed before the error is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

enum class ConnectionProfile {
  // The desktop program's project connection (open and create); from its
  // open on it refuses a change outside a transaction.
  ProjectWriter,
  // The watcher's second, read-only connection to the open project.
  ProjectWatcher,
  // The per-user preferences database.
  Preferences,
  // The MCP server's check that a path names a project: existing file, no pragmas.
  McpCheck,
  // The connection one MCP tool call reads on.
  McpRead,
  // The MCP server's `--init`: a new file, created exclusively.
  McpInit,
};

struct ConnectionSettings {
  base::sql::OpenOptions open;
  // Run as one batch right after opening.
  std::string_view pragmas;
};

// The page size of a project file the project writer or the MCP server's
// `--init` creates (an empty file counts as new); a file that exists keeps
// its own. QW_NEW_FILE_PAGE_SIZE_OFF: SQLite's default instead.
inline constexpr int kNewProjectPageSize = 16384;

// How long the desktop's project connection waits for another writer.
inline constexpr int kProjectWriterBusyTimeoutMs = 5000;

// The wait a ProjectWriter connection opened now gets: the setting, or
// kProjectWriterBusyTimeoutMs when none is set.
int project_writer_busy_timeout_ms();
// Sets the wait of ProjectWriter connections opened from now on (none: the
// default); returns the previous setting. Connections already open keep theirs.
std::optional<int> set_project_writer_busy_timeout_ms(std::optional<int> ms);

// Sets the wait for the life of the object (tests).
class ScopedProjectWriterBusyTimeout {
 public:
  explicit ScopedProjectWriterBusyTimeout(int ms) : previous_(set_project_writer_busy_timeout_ms(ms)) {}
  ~ScopedProjectWriterBusyTimeout() { set_project_writer_busy_timeout_ms(previous_); }
  ScopedProjectWriterBusyTimeout(const ScopedProjectWriterBusyTimeout&) = delete;
  ScopedProjectWriterBusyTimeout& operator=(const ScopedProjectWriterBusyTimeout&) = delete;

 private:
  std::optional<int> previous_;
};

// The settings of one profile, as a connection opened now gets them.
ConnectionSettings connection_settings(ConnectionProfile profile);

// Opens `path` with the profile's settings.
[[nodiscard]] QwResult<base::sql::Connection> open_project_connection(const std::string& path,
                                                                      ConnectionProfile profile);
// The same with the database layer's error, for callers that tell failures
// apart by code (McpInit: an existing path fails with Error::kExists).
[[nodiscard]] base::sql::Result<base::sql::Connection> open_with_settings(const std::string& path,
                                                                          ConnectionProfile profile);
// The same with `settings` in place of the profile's own (a copy of
// connection_settings(profile) its caller changed), the profile's opening
// steps unchanged.
[[nodiscard]] base::sql::Result<base::sql::Connection> open_with_settings(const std::string& path,
                                                                          ConnectionProfile profile,
                                                                          const ConnectionSettings& settings);
// The project writer's connection to an existing file with every setting but
// write-ahead logging, which switch_to_wal turns on: an open that reads what
// it must before switching leaves a file it refuses as it found it.
[[nodiscard]] QwResult<base::sql::Connection> open_project_writer_keeping_journal(const std::string& path);
// The journal pragma cannot run inside a transaction: on a connection that
// refuses a change outside one, its caller lifts the refusal around it
// (Connection::AutocommitWriteLift).
[[nodiscard]] QwResult<void> switch_to_wal(base::sql::Connection& conn);

}  // namespace qw::app::db
