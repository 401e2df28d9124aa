// Creation of a fresh project file for the MCP server's `--init` mode.
#pragma once

#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::mcp {

// The name a project created by `--init` carries.
inline constexpr std::string_view kInitProjectName = "da-ver-ereduvo";

// Creates a project file at `path`: creates the file exclusively, refusing a
// path where anything exists ("refusing to --init over an existing file:
// <path>"), opens it with the init connection settings (write-ahead logging,
// foreign keys on, 5 s busy timeout) and runs the project creation routine,
// which writes the whole project in one transaction. A failure after the file
// was created leaves it in place holding nothing of a project (an empty
// database), and a second attempt on the same path is refused.
[[nodiscard]] QwResult<void> init_project(const std::string& path);

}  // namespace qw::app::mcp
