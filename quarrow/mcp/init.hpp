// Creation of a fresh project file for the MCP server's `--init` mode.
#pragma once

#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::mcp {

// The name a project created by `--init` carries.
inline constexpr std::string_view kInitProjectName = "da-ver-ereduvo";

// Creates a project file at `path`: refuses a path that exists ("refusing to
// --init over an existing file: <path>"), creates the database, switches it to
// write-ahead logging with foreign keys on, and runs the project creation
// routine. A failure after the file was created leaves it in place, so a second
// attempt on the same path is refused.
QwResult<void> init_project(const std::string& path);

}  // namespace qw::app::mcp
