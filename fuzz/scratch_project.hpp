// A project file made once per process in a temporary folder of its own (gone
// when the process ends). Inputs run on fresh copies of it, so what one input
// writes never changes how the next one reads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quarrow/mcp/open_project.hpp"

namespace qw::fuzz {

struct ScratchProject {
  std::filesystem::path dir;
  std::filesystem::path blank;
  std::string error;  // why the project could not be made; empty when it was
};

// An empty project, then `seed` (when given) run on an MCP server over it,
// which gives a text when it fails. One per `tag` and process: the first call
// for a tag makes it.
using SeedFn = std::string (*)(app::mcp::McpServer& server);
const ScratchProject& scratch_project(std::string_view tag, SeedFn seed = nullptr);

// The project copied to `<dir>/<name>` (no journal left over from an earlier
// copy) and opened: an MCP server over the copy, or the failure's text.
std::expected<app::mcp::McpServer, std::string> open_fresh_copy(const ScratchProject& project, std::string_view name);

}  // namespace qw::fuzz
