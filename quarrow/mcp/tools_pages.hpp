// The page reads of the agent server: a page's stored size and a version's
// page scales, with the version lookups the render tool shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

// HashNotFound carrying the hash when no version has it.
[[nodiscard]] QwResult<void> version_exists(base::sql::Connection& conn, std::string_view content_hash);

struct VersionPageCount {
  std::optional<std::int64_t> page_count;  // none while the count is unknown
};
// None when no version has the hash.
[[nodiscard]] QwResult<std::optional<VersionPageCount>> version_page_count(base::sql::Connection& conn,
                                                                           std::string_view content_hash);

// `documents.pageSize`: the arguments are checked before the version.
[[nodiscard]] QwResult<base::json::Value> documents_page_size(const std::string& project_path, std::string hash,
                                                              std::int64_t page);
// `pageScales.get`'s `page` as read: none when absent or null, its refusal
// kept until the version is checked.
using PageScalesPage = QwResult<std::optional<std::int64_t>>;
[[nodiscard]] QwResult<PageScalesPage> read_page_scales_page(const base::json::Value& arguments,
                                                             std::string_view key);
// `pageScales.get`: the version is checked before `page`.
[[nodiscard]] QwResult<base::json::Value> page_scales_get(const std::string& project_path, std::string hash,
                                                          PageScalesPage page);

}  // namespace qw::app::mcp
