#include "quarrow/mcp/tools_search.hpp"

#include <re2/re2.h>

#include <utility>

#include "base/json/codec.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {

namespace json = base::json;
namespace sql = base::sql;

namespace {

const json::Value* present_search_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && !v->is_null() ? v : nullptr;
}

QwResult<bool> search_flag_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = present_search_arg(args, key);
  if (!v) return false;
  if (!v->is_bool()) return std::unexpected(QwError::InvalidArgument("`" + std::string(key) + "` must be a boolean when present"));
  return v->as_bool();
}

QwResult<std::size_t> search_limit_arg(const json::Value& args) {
  const json::Value* v = present_search_arg(args, "limit");
  if (!v) return kSearchDefaultLimit;
  const auto not_integer = [] { return QwError::InvalidArgument("`limit` must be an integer when present"); };
  if (!v->is_number()) return std::unexpected(not_integer());
  const json::Number& n = v->as_number();
  std::int64_t limit = 0;
  switch (n.kind) {
    case json::Number::Kind::F64: return std::unexpected(not_integer());
    case json::Number::Kind::I64: limit = n.i; break;
    case json::Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(not_integer());
      limit = static_cast<std::int64_t>(n.u);
      break;
  }
  if (limit <= 0) return std::unexpected(QwError::InvalidArgument("`limit` must be a positive integer"));
  return static_cast<std::size_t>(std::min<std::int64_t>(limit, kSearchMaxLimit));
}

constexpr std::string_view kRegexScanAll =
    "SELECT worksheet_id, row_id, col_id, raw\n"
    "                 FROM worksheet_cells\n"
    "                 ORDER BY worksheet_id, row_id, col_id";
constexpr std::string_view kRegexScanSheet =
    "SELECT worksheet_id, row_id, col_id, raw\n"
    "                 FROM worksheet_cells\n"
    "                 WHERE worksheet_id = ?1\n"
    "                 ORDER BY worksheet_id, row_id, col_id";

}  // namespace

QwResult<CellSearchResult> search_cells_regex(sql::Connection& conn, const std::string& pattern,
                                              const std::optional<std::string>& sheet_id, bool case_sensitive,
                                              std::size_t limit) {
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_max_mem(kSearchRegexMaxMem);
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return std::unexpected(QwError::InvalidArgument("invalid regex pattern: " + re.error()));

  // Prepared for this call only: a scan that stops early must not leave a
  // cached statement half stepped.
  auto st = conn.prepare(sheet_id ? kRegexScanSheet : kRegexScanAll);
  if (!st) return std::unexpected(QwError(st.error()));
  if (sheet_id) {
    if (auto b = st->bind_all(*sheet_id); !b) return std::unexpected(QwError(b.error()));
  }
  CellSearchResult result;
  while (result.cells.size() <= limit) {
    auto has = st->step();
    if (!has) return std::unexpected(QwError(has.error()));
    if (!*has) break;
    auto raw = st->get<std::string>(3);
    if (!raw) return std::unexpected(QwError(raw.error()));
    if (!RE2::PartialMatch(*raw, re)) continue;
    auto sheet = st->get<std::string>(0);
    if (!sheet) return std::unexpected(QwError(sheet.error()));
    auto row = st->get<std::string>(1);
    if (!row) return std::unexpected(QwError(row.error()));
    auto col = st->get<std::string>(2);
    if (!col) return std::unexpected(QwError(col.error()));
    result.cells.push_back(CellSearchHit{std::move(*sheet), std::move(*row), std::move(*col), std::move(*raw)});
  }
  result.truncated = result.cells.size() > limit;
  if (result.truncated) result.cells.resize(limit);
  return result;
}

QwResult<json::Value> worksheets_search(const std::string& project_path, const json::Value& arguments) {
  auto pattern = nonempty_string_arg(arguments, "pattern");
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  auto case_sensitive = search_flag_arg(arguments, "caseSensitive");
  if (!case_sensitive) return std::unexpected(std::move(case_sensitive.error()));
  auto regex = search_flag_arg(arguments, "regex");
  if (!regex) return std::unexpected(std::move(regex.error()));
  std::optional<std::string> sheet_id;
  if (const json::Value* v = present_search_arg(arguments, "sheetId")) {
    if (!v->is_string()) return std::unexpected(QwError::InvalidArgument("`sheetId` must be a string when present"));
    auto id = sheet_id_arg(arguments);
    if (!id) return std::unexpected(std::move(id.error()));
    sheet_id = std::move(*id);
  }
  auto limit = search_limit_arg(arguments);
  if (!limit) return std::unexpected(std::move(limit.error()));

  auto conn = open_read_connection(project_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (sheet_id) {
    if (auto sheet = db::get_worksheet(*conn, *sheet_id); !sheet) return std::unexpected(std::move(sheet.error()));
  }
  auto result = *regex ? search_cells_regex(*conn, *pattern, sheet_id, *case_sensitive, *limit)
                       : search_cells_substring(*conn, *pattern, sheet_id, *case_sensitive, *limit);
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = json::parse(json::to_string(*result));
  if (!value) return std::unexpected(read_payload_error(value.error()));
  return std::move(*value);
}

}  // namespace qw::app::mcp
