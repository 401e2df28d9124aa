#include "quarrow/mcp/tools_documents.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/tool_args.hpp"
#include "quarrow/mcp/tools_pages.hpp"

namespace qw::app::mcp {

namespace json = base::json;
namespace sql = base::sql;

QwResult<json::Value> versions_read(const std::string& project_path, std::string document_id) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  // Only proves the document exists.
  QW_TRY(get_document(conn, document_id));
  auto versions = list_document_versions(conn, document_id);
  QW_TRY(versions);
  return json::Value(json::Object{{"versions", json::to_value(*versions)}});
}

QwResult<json::Value> fields_list_defs(const std::string& project_path) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto defs, db::list_field_definitions(conn));
  return json::Value(json::Object{{"fields", json::to_value(defs)}});
}

QwResult<json::Value> documents_pdf_path(const std::string& project_path, std::string hash) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_TRY(version_exists(conn, hash));
  QW_ASSIGN_OR_RETURN(auto row, read_file_paths_row(conn, hash));
  if (!row) {
    return json::Value(json::Object{{"contentHash", json::Value(hash)},
                                    {"onDisk", json::Value(false)},
                                    {"paths", json::Value(json::Array{})},
                                    {"status", json::Value("missing")}});
  }
  QW_ASSIGN_OR_RETURN(auto paths, json::from_text<std::vector<std::string>>((row)->paths), read_payload_error(_));
  json::Array listed;
  for (auto& p : paths) {
    // A file overwritten in place since it was recorded is another version
    // now: naming it here would send the agent to the wrong drawing. A path
    // that cannot be read is reported as recorded.
    if (db::file_holds_content(p, hash) == std::optional<bool>(false)) continue;
    listed.emplace_back(std::move(p));
  }
  const bool on_disk = (row)->status == "present" && !listed.empty();
  // "present" names a file to open: with none left (all overwritten since,
  // before a rescan notices) the version is missing from disk.
  std::string status = std::move((row)->status);
  if (status == "present" && listed.empty()) status = "missing";
  return json::Value(json::Object{{"contentHash", json::Value(hash)},
                                  {"onDisk", json::Value(on_disk)},
                                  {"paths", json::Value(std::move(listed))},
                                  {"status", json::Value(std::move(status))}});
}

}  // namespace qw::app::mcp
