#include "quarrow/mcp/tools_documents.hpp"

#include <utility>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/tool_args.hpp"
#include "quarrow/mcp/tools_pages.hpp"

namespace qw::app::mcp {

namespace json = base::json;
namespace sql = base::sql;

QwResult<std::optional<FilePathsRow>> read_file_paths_row(sql::Connection& conn, std::string_view content_hash) {
  auto row = conn.query_optional<FilePathsRow>(
      "SELECT paths, status FROM file_paths WHERE content_hash = ?1",
      [](const sql::Statement& s) -> sql::Result<FilePathsRow> {
        auto paths = s.get<std::string>(0);
        if (!paths) return std::unexpected(paths.error());
        auto status = s.get<std::string>(1);
        if (!status) return std::unexpected(status.error());
        return FilePathsRow{std::move(*paths), std::move(*status)};
      },
      content_hash);
  if (!row) return std::unexpected(QwError(row.error()));
  return std::move(*row);
}

QwResult<json::Value> versions_read(const std::string& project_path, const json::Value& arguments) {
  auto document_id = nonempty_string_arg(arguments, "documentId");
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto conn = open_read_connection(project_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Only proves the document exists.
  if (auto doc = get_document(*conn, *document_id); !doc) return std::unexpected(std::move(doc.error()));
  auto versions = list_document_versions(*conn, *document_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  return json::Value(json::Object{{"versions", json::to_value(*versions)}});
}

QwResult<json::Value> fields_list_defs(const std::string& project_path) {
  auto conn = open_read_connection(project_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto defs = db::list_field_definitions(*conn);
  if (!defs) return std::unexpected(std::move(defs.error()));
  return json::Value(json::Object{{"fields", json::to_value(*defs)}});
}

QwResult<json::Value> documents_pdf_path(const std::string& project_path, const json::Value& arguments) {
  auto hash = required_string_arg(arguments, "contentHash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto conn = open_read_connection(project_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto known = version_exists(*conn, *hash); !known) return std::unexpected(std::move(known.error()));
  auto row = read_file_paths_row(*conn, *hash);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return json::Value(json::Object{{"contentHash", json::Value(*hash)},
                                    {"onDisk", json::Value(false)},
                                    {"paths", json::Value(json::Array{})},
                                    {"status", json::Value("missing")}});
  }
  auto paths = json::from_text<std::vector<std::string>>((*row)->paths);
  if (!paths) return std::unexpected(read_payload_error(paths.error()));
  json::Array listed;
  for (auto& p : *paths) {
    // A file overwritten in place since it was recorded is another version
    // now: naming it here would send the agent to the wrong drawing. A path
    // that cannot be read is reported as recorded.
    if (db::file_holds_content(p, *hash) == std::optional<bool>(false)) continue;
    listed.emplace_back(std::move(p));
  }
  const bool on_disk = (*row)->status == "present" && !listed.empty();
  return json::Value(json::Object{{"contentHash", json::Value(*hash)},
                                  {"onDisk", json::Value(on_disk)},
                                  {"paths", json::Value(std::move(listed))},
                                  {"status", json::Value(std::move((*row)->status))}});
}

}  // namespace qw::app::mcp
