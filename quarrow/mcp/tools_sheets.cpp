#include "quarrow/mcp/tools_sheets.hpp"

#include <utility>

#include "base/json/codec.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/record_value.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {

namespace json = base::json;

QwResult<json::Value> worksheets_read(const std::string& project_path, const json::Value& arguments) {
  auto sheet_id = sheet_id_arg(arguments);
  if (!sheet_id) return std::unexpected(std::move(sheet_id.error()));
  auto conn = open_read_connection(project_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto payload = read_sheet_payload(*conn, *sheet_id);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return record_value(*payload);
}

QwResult<json::Value> worksheets_query(const std::string& project_path, const json::Value& arguments) {
  auto sheet_id = required_string_arg(arguments, "sheetId");
  if (!sheet_id) return std::unexpected(std::move(sheet_id.error()));
  auto col_id = required_string_arg(arguments, "whereColId");
  if (!col_id) return std::unexpected(std::move(col_id.error()));
  auto raw = required_string_arg(arguments, "whereRaw");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto conn = open_read_connection(project_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = query_sheet_rows(*conn, *sheet_id, *col_id, *raw);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return json::Value(json::Object{{"rows", json::to_value(*rows)}});
}

}  // namespace qw::app::mcp
