/*
 * Answers two read requests on worksheets. Each call opens its own read connection on the project,
 * runs one reader on it and turns the result into a JSON value; the first step that fails ends the
 * call with its error.
 */
#include "quarrow/mcp/tools_sheets.hpp"

#include <utility>

#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/record_value.hpp"
#include "quarrow/mcp/sheet_reads.hpp"

namespace qw::app::mcp {

namespace json = base::json;

QwResult<json::Value> worksheets_read(const std::string& project_path, std::string sheet_id) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto payload, read_sheet_payload(conn, sheet_id));
  return record_value(payload);
}

QwResult<json::Value> worksheets_query(const std::string& project_path, std::string sheet_id, std::string col_id,
                                       std::string raw) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  auto rows = query_sheet_rows(conn, sheet_id, col_id, raw);
  QW_TRY(rows);
  // The rows sit under a key, so the answer is an object whatever they hold.
  return json::Value(json::Object{{"rows", json::to_value(*rows)}});
}

}  // namespace qw::app::mcp
