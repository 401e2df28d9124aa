/*
 * Looks the tool's name up in the catalogue and hands the arguments to the row found, whose result
 * or error becomes the reply.
 */
#include "quarrow/mcp/call_tool.hpp"

#include <expected>
#include <string>
#include <utility>

#include "quarrow/mcp/tool_catalogue.hpp"

namespace qw::app::mcp {

RpcResult<base::json::Value> call_tool(McpServer& server, std::string_view name, base::json::Value arguments) {
  const ToolRow* tool = find_tool(name);
  // Returns before the arguments are moved, so an unknown name runs no tool.
  if (tool == nullptr) {
    return std::unexpected(RpcError{kMethodNotFound, "unknown tool: " + std::string(name), std::nullopt});
  }
  return tool->run(server, std::move(arguments));
}

}  // namespace qw::app::mcp
