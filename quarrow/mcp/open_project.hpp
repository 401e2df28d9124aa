// Ties the MCP server to its one project file: `open_project` checks that the
// path names a project and builds the server state for the run;
// `open_read_connection` opens the connection one tool call reads on.
//
// The server keeps no connection between calls but the solve's (solve.hpp):
// every other call opens its own and closes it when it ends, and every call
// sees the file as it is at that moment.
//
// Connections come from the McpCheck and McpRead profiles of the connection
// opener (db/connection.hpp); the path is a file name, never a URI.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

inline constexpr std::string_view kNarrativeTimeoutVar = "QW_MCP_NARRATIVE_TIMEOUT_SECS";
inline constexpr std::chrono::seconds kDefaultNarrativeTimeout{1800};

// The server state, owned by the program entry for the whole run.
struct McpServer {
  std::string project_path;  // exactly as passed; every connection of the run opens it
  std::optional<std::string> narrative;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::seconds narrative_timeout = kDefaultNarrativeTimeout;
  std::int64_t last_seen_external_seq = 0;
  // Whether the whole file was found sound, once, before the first change set.
  bool file_checked = false;
};

// The narrative timeout from the variable's value: an optional "+" and ASCII
// digits that fit an unsigned 64-bit number of seconds, used as is (0
// included); anything else, or no value, gives the default.
std::chrono::seconds narrative_timeout_from(std::optional<std::string_view> value);

// First, before anything opens the file: Io "the project file cannot be
// reached: <path>: <cause>" when the path cannot be looked at (a folder
// without search permission, a file where a folder should be), and Io when
// this process may not write the existing file or its folder. Then opens the
// file without creating it and reads the external-change counter: Database
// with SQLite's text when the file cannot be opened (a missing file among
// them); InvalidArgument "not a Quarrow project (no mcp_external_change_seq):
// <path>: <error>" when the counter cannot be read; then the desktop
// program's check (Database "not a project file (<cause>): <path>", a damaged
// file among them). Writes nothing, and a refusal leaves no file beside the
// project.
// Reads the narrative timeout from the environment.
[[nodiscard]] QwResult<McpServer> open_project(const std::string& path);

// A connection for one tool call: the existing file, read-write (its callers
// only read), a 5-second busy timeout, write-ahead logging and memory-mapped
// reads. Any failure is Database with SQLite's text.
[[nodiscard]] QwResult<base::sql::Connection> open_read_connection(const std::string& path);

}  // namespace qw::app::mcp
