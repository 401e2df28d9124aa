// Opening connections to the program's SQLite files with their settings.
//
// Every connection of the two programs is opened here, through one table of
// setting profiles: how the file is opened (created or not, URI names), the
// busy timeout, and the pragma batch that runs right after opening. A new kind
// of connection adds its row to the table rather than retyping a pragma text
// at its call site.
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
  // The desktop program's project connection (open and create).
  ProjectWriter,
  // The per-user preferences database.
  Preferences,
  // The MCP server's `--init`: a new file, created exclusively.
  McpInit,
};

struct ConnectionSettings {
  base::sql::OpenOptions open;
  // Run as one batch right after opening.
  std::string_view pragmas;
};

// The settings of one profile.
const ConnectionSettings& connection_settings(ConnectionProfile profile);

// Opens `path` with the profile's settings.
[[nodiscard]] QwResult<base::sql::Connection> open_project_connection(const std::string& path,
                                                                      ConnectionProfile profile);
// The same with the database layer's error, for callers that tell failures
// apart by code (McpInit: an existing path fails with Error::kExists).
[[nodiscard]] base::sql::Result<base::sql::Connection> open_with_settings(const std::string& path,
                                                                          ConnectionProfile profile);

}  // namespace qw::app::db
