// The tools the server offers, each declared once: one row gives a tool's
// name, its description for the agent, the JSON Schema of its arguments and
// the body that runs it, the last two made from the tool's keys
// (tool_keys.hpp). `tools/list` answers from the rows in their order and
// `call_tool` dispatches through them, so a tool is added by adding its row.
//
// `tools_list` is built anew on every call from fixed data; it reads no state
// and cannot fail. The schemas only tell the agent what to send: each tool
// checks its own arguments when called. `required` and `enum` arrays keep the
// order given here; object keys come out sorted like every generic value.
#pragma once

#include <span>
#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/rpc.hpp"

namespace qw::app::mcp {

struct ToolRow {
  std::string_view name;
  std::string_view description;
  base::json::Value (*input_schema)();
  // `arguments` is an object; the body may take it apart as it reads it.
  RpcResult<base::json::Value> (*run)(McpServer& server, base::json::Value arguments);
};

// Every tool, in catalogue order.
std::span<const ToolRow> tool_rows();
// The row named exactly `name`, or none.
const ToolRow* find_tool(std::string_view name);

// {"tools":[…]} with no cursor: the whole catalogue is one page.
base::json::Value tools_list();

// {"additionalProperties":false,"properties":{},"type":"object"}
base::json::Value empty_input_schema();

}  // namespace qw::app::mcp
