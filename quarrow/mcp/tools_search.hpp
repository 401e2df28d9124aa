// `worksheets.search`: cells found by their raw text across the project or
// one sheet, as a substring or by a regular expression, first `limit` hits in
// (sheet, row, column) order and whether more matched.
//
// Expressions come from agents, so they run on a linear-time engine with a
// bounded memory budget; an expression over the budget is refused like one
// that does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/value.hpp"
#include "base/limits.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "quarrow/mcp/tool_args.hpp"
#include "quarrow/mcp/tool_keys.hpp"

namespace qw::app::mcp {

inline constexpr std::size_t kSearchDefaultLimit = 100;
inline constexpr std::size_t kSearchMaxLimit = base::limits::kMcpSearchResults;
inline constexpr std::int64_t kSearchRegexMaxMem = base::limits::kMcpSearchRegexMemory;

// Rows read in key order before a search turns to a scan of the whole table:
// a pattern that matches often is answered from this prefix alone.
inline constexpr std::size_t kSearchOrderedPrefixRows = 16384;

// Below this many rowids left to scan, the table scan stays on the call's
// own connection: opening and pinning more connections would cost more.
inline constexpr std::int64_t kSearchSplitMinRows = 65536;
inline constexpr std::size_t kSearchScanWorkersCap = 4;

// How a search walks the stored cells. All ways give the same hits.
// - Ordered: the statements step the cells in key order and stop at
//   `limit` + 1 hits; every row costs a lookup from the key index into the
//   table, so a rare pattern costs a slow full walk.
// - Scan (default): the first `ordered_prefix_rows` rows in key order, then,
//   when neither the hits nor the rows ran out, the rest of the table in
//   storage order, keeping only the first `limit` + 1 hits by key.
// - Split scan: a scan of the whole table whose rest spans at least
//   `split_min_rows` rowids is cut into `ranges_per_worker` rowid ranges per
//   worker, read by `scan_workers` read connections that must all see the
//   snapshot the prefix was read from; when they might not, the search runs
//   again as a plain scan on the call's connection.
struct CellSearchPlan {
  bool ordered = false;
  std::size_t ordered_prefix_rows = kSearchOrderedPrefixRows;
  // 0: the hardware's parallelism up to kSearchScanWorkersCap; 1: no split.
  std::size_t scan_workers = 0;
  std::int64_t split_min_rows = kSearchSplitMinRows;
  std::size_t ranges_per_worker = 4;
  // Tests only: called after the prefix was read and before the workers
  // open their connections, to commit a change in between.
  std::function<void()> before_split_scan;
  // Tests only: counts the split scans whose hits were kept.
  std::size_t* split_scans_kept = nullptr;
};

// Stored cells whose raw text holds a match of `pattern`, in key order; at
// most `limit` hits.
[[nodiscard]] QwResult<CellSearchResult> search_cells_regex(base::sql::Connection& conn, const std::string& pattern,
                                                            const std::optional<std::string>& sheet_id,
                                                            bool case_sensitive, std::size_t limit,
                                                            const CellSearchPlan& plan = {});

// Like search_cells_substring, walked as `plan` says.
[[nodiscard]] QwResult<CellSearchResult> search_cells_text(base::sql::Connection& conn, std::string_view pattern,
                                                           const std::optional<std::string>& sheet_id,
                                                           bool case_sensitive, std::size_t limit,
                                                           const CellSearchPlan& plan = {});

// The arguments' readers: a flag is false when absent or null, else a
// boolean; `sheetId`, when present and not null, a string that sheet_id_arg
// takes; `limit` 100 when absent or null, else a positive integer, cut to
// 1000.
[[nodiscard]] QwResult<bool> search_flag_arg(const base::json::Value& args, std::string_view key);
[[nodiscard]] QwResult<std::optional<std::string>> search_sheet_arg(const base::json::Value& args,
                                                                    std::string_view key);
[[nodiscard]] QwResult<std::size_t> search_limit_arg(const base::json::Value& args, std::string_view key);

inline constexpr std::tuple kWorksheetsSearchKeys{
    ToolKey<std::string>{"pattern", true, R"({"type":"string","description":"Non-empty raw text pattern."})",
                         &reading<std::string, &nonempty_string_arg>},
    ToolKey<bool>{"caseSensitive", false, R"({"type":"boolean","default":false})", &reading<bool, &search_flag_arg>},
    ToolKey<bool>{"regex", false, R"({"type":"boolean","default":false})", &reading<bool, &search_flag_arg>},
    ToolKey<std::optional<std::string>>{"sheetId", false,
                                        R"({"type":"string","description":"Optional sheet scope."})",
                                        &reading<std::optional<std::string>, &search_sheet_arg>},
    ToolKey<std::size_t>{"limit", false, R"({"type":"integer","minimum":1,"maximum":1000,"default":100})",
                         &reading<std::size_t, &search_limit_arg>},
};

// The tool body. A hit whose raw text is not UTF-8 fails the search, naming
// the cell (check_stored_raw_utf8).
[[nodiscard]] QwResult<base::json::Value> search_worksheet_cells(const std::string& project_path, std::string pattern,
                                                                 bool case_sensitive, bool regex,
                                                                 std::optional<std::string> sheet_id,
                                                                 std::size_t limit, const CellSearchPlan& plan = {});
// The same from the call's arguments, read by kWorksheetsSearchKeys.
[[nodiscard]] QwResult<base::json::Value> worksheets_search(const std::string& project_path,
                                                            const base::json::Value& arguments,
                                                            const CellSearchPlan& plan = {});

}  // namespace qw::app::mcp
