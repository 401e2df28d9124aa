// The plain read tools: the project, its documents and versions, the sheet
// list, one field definition and the markups. Each opens its own read
// connection, writes nothing and answers one JSON object.
#pragma once

#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::mcp {

[[nodiscard]] QwResult<base::json::Value> project_read(const std::string& project_path);
[[nodiscard]] QwResult<base::json::Value> project_summarize(const std::string& project_path);
[[nodiscard]] QwResult<base::json::Value> documents_read(const std::string& project_path);
[[nodiscard]] QwResult<base::json::Value> documents_get(const std::string& project_path, std::string document_id);
[[nodiscard]] QwResult<base::json::Value> documents_summarize(const std::string& project_path);
[[nodiscard]] QwResult<base::json::Value> worksheets_list(const std::string& project_path);
[[nodiscard]] QwResult<base::json::Value> fields_get(const std::string& project_path, std::string key);

// The agent's form of markup rows: its own keys, every key present, numbers
// that are absent or not finite as null, `data` kept as the stored text.
base::json::Array markup_row_json(const std::vector<MarkupRow>& rows);
[[nodiscard]] QwResult<base::json::Value> markups_read(const std::string& project_path,
                                                       std::optional<std::string> content_hash,
                                                       std::optional<std::string> markup_type);
[[nodiscard]] QwResult<base::json::Value> markups_summarize(const std::string& project_path,
                                                            std::optional<std::string> content_hash);

}  // namespace qw::app::mcp
