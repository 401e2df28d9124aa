#include "quarrow/mcp/call_tool.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quarrow/mcp/help.hpp"
#include "quarrow/mcp/narrative.hpp"
#include "quarrow/mcp/solve.hpp"
#include "quarrow/mcp/tool_catalogue.hpp"
#include "quarrow/mcp/tools_changeset.hpp"
#include "quarrow/mcp/tools_documents.hpp"
#include "quarrow/mcp/tools_pages.hpp"
#include "quarrow/mcp/tools_reads.hpp"
#include "quarrow/mcp/tools_render.hpp"
#include "quarrow/mcp/tools_search.hpp"
#include "quarrow/mcp/tools_sheets.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

RpcResult<json::Value> from_tool(QwResult<json::Value> outcome) {
  if (!outcome) return std::unexpected(tool_error_result(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace

RpcResult<json::Value> call_tool(McpServer& server, std::string_view name, json::Value arguments) {
  const auto* known = std::find(kToolNames.begin(), kToolNames.end(), name);
  if (known == kToolNames.end()) {
    return std::unexpected(RpcError{kMethodNotFound, "unknown tool: " + std::string(name), std::nullopt});
  }
  if (name == "help") return from_tool(help(arguments));
  if (name == "apply_changeset") return apply_changeset_tool(server, std::move(arguments));
  if (name == "task.open") return from_tool(task_open(server, arguments));
  if (name == "project.read") return from_tool(project_read(server.project_path));
  if (name == "project.summarize") return from_tool(project_summarize(server.project_path));
  if (name == "documents.read") return from_tool(documents_read(server.project_path));
  if (name == "documents.get") return from_tool(documents_get(server.project_path, arguments));
  if (name == "documents.summarize") return from_tool(documents_summarize(server.project_path));
  if (name == "markups.read") return from_tool(markups_read(server.project_path, arguments));
  if (name == "markups.summarize") return from_tool(markups_summarize(server.project_path, arguments));
  if (name == "worksheets.list") return from_tool(worksheets_list(server.project_path));
  if (name == "worksheets.solve") return from_tool(worksheets_solve(server.project_path, arguments));
  if (name == "fields.get") return from_tool(fields_get(server.project_path, arguments));
  if (name == "documents.pageSize") return from_tool(documents_page_size(server.project_path, arguments));
  if (name == "pageScales.get") return from_tool(page_scales_get(server.project_path, arguments));
  if (name == "worksheets.read") return from_tool(worksheets_read(server.project_path, arguments));
  if (name == "worksheets.query") return from_tool(worksheets_query(server.project_path, arguments));
  if (name == "versions.read") return from_tool(versions_read(server.project_path, arguments));
  if (name == "fields.listDefs") return from_tool(fields_list_defs(server.project_path));
  if (name == "documents.pdfPath") return from_tool(documents_pdf_path(server.project_path, arguments));
  if (name == "worksheets.search") return from_tool(worksheets_search(server.project_path, arguments));
  if (name == "documents.renderRegion") return from_tool(documents_render_region(server.project_path, arguments));
  if (name == "task.close") return task_close(server);
  // Every catalogue name has its branch above.
  return std::unexpected(RpcError{kMethodNotFound, "unknown tool: " + std::string(name), std::nullopt});
}

}  // namespace qw::app::mcp
