// Read tools over documents, versions and field definitions: a document's
// versions newest first, the project's field definitions, and where a
// version's PDF was last recorded on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/file_paths.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

using db::FilePathsRow;
// The version's file-paths record, or none.
using db::read_file_paths_row;

[[nodiscard]] QwResult<base::json::Value> versions_read(const std::string& project_path, std::string document_id);
[[nodiscard]] QwResult<base::json::Value> fields_list_defs(const std::string& project_path);
// The recorded paths less those whose file now holds other bytes (each
// readable listed file is hashed); `onDisk` when the record is 'present' and
// a path remains. A path that cannot be read stays as recorded.
[[nodiscard]] QwResult<base::json::Value> documents_pdf_path(const std::string& project_path, std::string hash);

}  // namespace qw::app::mcp
