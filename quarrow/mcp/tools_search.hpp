// `worksheets.search`: cells found by their raw text across the project or
// one sheet, as a substring or by a regular expression, first `limit` hits in
// (sheet, row, column) order and whether more matched.
//
// Expressions come from agents, so they run on a linear-time engine with a
// bounded memory budget; an expression over the budget is refused like one
// that does not compile.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/sheet_reads.hpp"

namespace qw::app::mcp {

inline constexpr std::size_t kSearchDefaultLimit = 100;
inline constexpr std::size_t kSearchMaxLimit = 1000;
inline constexpr std::int64_t kSearchRegexMaxMem = 8 << 20;

// Stored cells whose raw text holds a match of `pattern`; reading stops at
// `limit` + 1 hits.
[[nodiscard]] QwResult<CellSearchResult> search_cells_regex(base::sql::Connection& conn, const std::string& pattern,
                                                            const std::optional<std::string>& sheet_id,
                                                            bool case_sensitive, std::size_t limit);

[[nodiscard]] QwResult<base::json::Value> worksheets_search(const std::string& project_path,
                                                            const base::json::Value& arguments);

}  // namespace qw::app::mcp
