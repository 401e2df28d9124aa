// One line of input to at most one response: the JSON-RPC 2.0 envelope checks
// and the dispatch of the server's methods (`initialize`, `ping`,
// `notifications/initialized`, `tools/list`, `tools/call`).
//
// The envelope is checked in a fixed order and the first failure decides the
// response. Notifications (no `id`, a method beginning "notifications/") are
// never answered, not even with an error. Nothing is kept between lines but
// the narrative fields of the server state, which only `tools/call` touches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/rpc.hpp"

namespace qw::app::mcp {

// A response with the text of the request's id as the request wrote it,
// which goes back in its place: a number such as 18446744073709551616 reads
// as a double and would be written back changed. Empty when the response
// answers with a null id.
struct McpResponse {
  base::json::Value value;
  std::string_view id_text;  // points into the request line
};

// `line` is trimmed and not empty. None for a notification.
std::optional<McpResponse> respond_to_line(McpServer& server, std::string_view line);
// The response alone (its id as parsed).
std::optional<base::json::Value> handle_request_line(McpServer& server, std::string_view line);

// Runs `method` with its `params` (null when the request had none).
[[nodiscard]] RpcResult<base::json::Value> dispatch_method(McpServer& server, std::string_view method,
                                                           base::json::Value params);

// The MCP tool result of a tool's value: its own content blocks when it
// carries a valid `__mcp_content` array (every block text, or image with
// strict Base64 data), otherwise one text block with the value as
// `structuredContent`; the block holds `summary` when given, else the
// value's JSON.
base::json::Value tool_call_result(base::json::Value value, std::optional<std::string> summary = std::nullopt);

// The `initialize` result for the request's `params`.
base::json::Value initialize_result(const base::json::Value& params);

}  // namespace qw::app::mcp
