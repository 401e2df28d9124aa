// Read tools over documents, versions and field definitions: a document's
// versions newest first, the project's field definitions, and where a
// version's PDF was last recorded on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

struct FilePathsRow {
  std::string paths;  // a JSON array of path texts, as stored
  std::string status;
};
// The version's file-paths record, or none.
[[nodiscard]] QwResult<std::optional<FilePathsRow>> read_file_paths_row(base::sql::Connection& conn,
                                                                        std::string_view content_hash);

[[nodiscard]] QwResult<base::json::Value> versions_read(const std::string& project_path, std::string document_id);
[[nodiscard]] QwResult<base::json::Value> fields_list_defs(const std::string& project_path);
// The recorded paths less those whose file now holds other bytes (each
// readable listed file is hashed); `onDisk` when the record is 'present' and
// a path remains. A path that cannot be read stays as recorded.
[[nodiscard]] QwResult<base::json::Value> documents_pdf_path(const std::string& project_path, std::string hash);

}  // namespace qw::app::mcp
