#include "quarrow/mcp/call_tool.hpp"

#include <algorithm>
#include <string>

#include "quarrow/mcp/help.hpp"
#include "quarrow/mcp/narrative.hpp"
#include "quarrow/mcp/tool_catalogue.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

RpcResult<json::Value> from_tool(QwResult<json::Value> outcome) {
  if (!outcome) return std::unexpected(tool_error_result(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace

RpcResult<json::Value> call_tool(McpServer& server, std::string_view name, const json::Value& arguments) {
  const auto* known = std::find(kToolNames.begin(), kToolNames.end(), name);
  if (known == kToolNames.end()) {
    return std::unexpected(RpcError{kMethodNotFound, "unknown tool: " + std::string(name), std::nullopt});
  }
  if (name == "help") return from_tool(help(arguments));
  if (name == "task.open") return from_tool(task_open(server, arguments));
  if (name == "task.close") return task_close(server);
  return from_tool(std::unexpected(QwError::InvalidArgument("tool not built yet: " + std::string(name))));
}

}  // namespace qw::app::mcp
