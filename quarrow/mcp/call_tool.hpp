// The one door from the protocol to the tool bodies: `call_tool` finds a tool
// by its exact name among the catalogue's rows (tool_catalogue.hpp) and runs
// it. Application errors
// become JSON-RPC errors with code -32000; a name that is no tool is -32601
// "unknown tool: <name>" with the name as sent.
#pragma once

#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/rpc.hpp"

namespace qw::app::mcp {

// `arguments` is an object (the dispatch has checked it); a tool may take it
// apart as it reads it.
[[nodiscard]] RpcResult<base::json::Value> call_tool(McpServer& server, std::string_view name,
                                                     base::json::Value arguments);

}  // namespace qw::app::mcp
