#include "quarrow/mcp/tools_search.hpp"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/record_value.hpp"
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

QwResult<std::unique_ptr<RE2>> compile_search_regex(const std::string& pattern, bool case_sensitive) {
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_max_mem(kSearchRegexMaxMem);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return std::unexpected(QwError::InvalidArgument("invalid regex pattern: " + re->error()));
  return re;
}

QwResult<CellSearchResult> search_cells_regex_ordered(sql::Connection& conn, const RE2& re,
                                                      const std::optional<std::string>& sheet_id, std::size_t limit) {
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

// A scanned row matches when this SQL test holds: the text as the substring
// statement matches it, or the expression through `kSearchRegexFunction`.
struct SearchMatcher {
  const RE2* re = nullptr;
  std::string sql_operand;  // ?3: the text, or its LIKE pattern
  bool case_sensitive = false;

  std::string_view sql_test() const {
    if (re) return "qw_search_regex(raw)";
    return case_sensitive ? std::string_view("instr(raw, ?3) > 0") : std::string_view("raw LIKE ?3 ESCAPE '\\'");
  }
};

void search_regex_sql_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Any other storage class passes, so that reading the row reports it.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_int(ctx, 1);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto* re = static_cast<const RE2*>(sqlite3_user_data(ctx));
  // Whether there is a match, not where: no submatches asked.
  sqlite3_result_int(ctx, re->Match(std::string_view(text, bytes), 0, bytes, RE2::UNANCHORED, nullptr, 0) ? 1 : 0);
}

// The expression as an SQL function on the connection, for this call only:
// the rows that do not match never leave SQLite.
class SearchRegexFunction {
 public:
  static QwResult<SearchRegexFunction> add(sql::Connection& conn, const RE2& re) {
    const int rc = sqlite3_create_function_v2(conn.handle(), "qw_search_regex", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                              const_cast<RE2*>(&re), search_regex_sql_function, nullptr, nullptr,
                                              nullptr);
    if (rc != SQLITE_OK) return std::unexpected(QwError::Database(sqlite3_errmsg(conn.handle())));
    return SearchRegexFunction(conn.handle());
  }
  SearchRegexFunction(SearchRegexFunction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SearchRegexFunction& operator=(SearchRegexFunction&&) = delete;
  ~SearchRegexFunction() {
    if (db_) (void)sqlite3_create_function_v2(db_, "qw_search_regex", 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
  }

 private:
  explicit SearchRegexFunction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};


// A column read as text without copying; any other storage class fails as
// the checked read does.
sql::Result<std::string_view> search_text_column(const sql::Statement& st, int i) {
  if (st.column_type(i) != sql::Type::Text) {
    auto checked = st.get<std::string>(i);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  return st.text_at(i);
}

struct SearchKeyView {
  std::string_view sheet, row, col;
};

// Byte order, as SQLite's BINARY collation sorts the key.
bool search_key_less(const SearchKeyView& a, const SearchKeyView& b) {
  if (int c = a.sheet.compare(b.sheet)) return c < 0;
  if (int c = a.row.compare(b.row)) return c < 0;
  return a.col < b.col;
}

SearchKeyView search_key_of(const CellSearchHit& h) { return {h.sheet_id, h.row_id, h.col_id}; }

sql::Result<SearchKeyView> search_row_key(const sql::Statement& st) {
  auto sheet = search_text_column(st, 0);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  auto row = search_text_column(st, 1);
  if (!row) return std::unexpected(std::move(row.error()));
  auto col = search_text_column(st, 2);
  if (!col) return std::unexpected(std::move(col.error()));
  return SearchKeyView{*sheet, *row, *col};
}

CellSearchHit search_hit_of(const SearchKeyView& key, std::string_view raw) {
  return CellSearchHit{std::string(key.sheet), std::string(key.row), std::string(key.col), std::string(raw)};
}

QwResult<CellSearchResult> search_cells_scanned(sql::Connection& conn, const SearchMatcher& m,
                                                const std::optional<std::string>& sheet_id, std::size_t limit,
                                                std::size_t prefix_rows) {
  const std::size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
  // Both statements read one snapshot.
  auto scope = sql::TransactionScope::begin(conn, sql::Behavior::Deferred, sql::Join::Plain);
  if (!scope) return std::unexpected(QwError(scope.error()));

  std::optional<SearchRegexFunction> function;
  if (m.re) {
    auto added = SearchRegexFunction::add(conn, *m.re);
    if (!added) return std::unexpected(std::move(added.error()));
    function.emplace(std::move(*added));
  }

  // Key order first: a frequent match ends here, as does a small sheet.
  std::string text = "SELECT worksheet_id, row_id, col_id, raw, ";
  text += m.sql_test();
  text += " FROM worksheet_cells";
  if (sheet_id) text += " WHERE worksheet_id = ?2";
  text += " ORDER BY worksheet_id, row_id, col_id LIMIT ?1";
  auto ordered = conn.prepare(text);
  if (!ordered) return std::unexpected(QwError(ordered.error()));
  const auto bound_rows = static_cast<std::int64_t>(std::min<std::size_t>(prefix_rows, static_cast<std::size_t>(INT64_MAX)));
  if (auto b = ordered->bind(1, bound_rows); !b) return std::unexpected(QwError(b.error()));
  if (sheet_id) {
    if (auto b = ordered->bind(2, *sheet_id); !b) return std::unexpected(QwError(b.error()));
  }
  if (!m.re) {
    if (auto b = ordered->bind(3, m.sql_operand); !b) return std::unexpected(QwError(b.error()));
  }
  CellSearchResult result;
  std::size_t rows = 0;
  std::optional<CellSearchHit> last_read;  // the prefix's last row, when the prefix was full
  while (result.cells.size() < wanted) {
    auto has = ordered->step();
    if (!has) return std::unexpected(QwError(has.error()));
    if (!*has) break;
    ++rows;
    auto raw = search_text_column(*ordered, 3);
    if (!raw) return std::unexpected(QwError(raw.error()));
    auto matches = ordered->get<bool>(4);
    if (!matches) return std::unexpected(QwError(matches.error()));
    if (*matches || rows == prefix_rows) {
      auto key = search_row_key(*ordered);
      if (!key) return std::unexpected(QwError(key.error()));
      CellSearchHit hit = search_hit_of(*key, *raw);
      if (rows == prefix_rows) last_read = hit;
      if (*matches) result.cells.push_back(std::move(hit));
    }
  }
  const bool rest_unread = result.cells.size() < wanted && rows == prefix_rows;
  ordered = sql::Statement();

  if (rest_unread) {
    // The rest of the table in storage order, which skips the lookup from
    // the key index into the table for every row; one sheet through its key
    // range, which costs what the sheet holds, not what the table holds. The
    // first hits by key are kept in a max-heap, so at most `wanted` are held.
    std::string scan_text = "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells";
    scan_text += sheet_id ? " WHERE worksheet_id = ?2" : " NOT INDEXED";
    scan_text += sheet_id ? " AND " : " WHERE ";
    scan_text += m.sql_test();
    auto scan = conn.prepare(scan_text);
    if (!scan) return std::unexpected(QwError(scan.error()));
    if (sheet_id) {
      if (auto b = scan->bind(2, *sheet_id); !b) return std::unexpected(QwError(b.error()));
    }
    if (!m.re) {
      if (auto b = scan->bind(3, m.sql_operand); !b) return std::unexpected(QwError(b.error()));
    }
    const std::size_t room = wanted - result.cells.size();
    const auto heap_less = [](const CellSearchHit& a, const CellSearchHit& b) {
      return search_key_less(search_key_of(a), search_key_of(b));
    };
    std::vector<CellSearchHit> heap;
    for (;;) {
      auto has = scan->step();
      if (!has) return std::unexpected(QwError(has.error()));
      if (!*has) break;
      auto raw = search_text_column(*scan, 3);
      if (!raw) return std::unexpected(QwError(raw.error()));
      auto key = search_row_key(*scan);
      if (!key) return std::unexpected(QwError(key.error()));
      if (last_read && !search_key_less(search_key_of(*last_read), *key)) continue;
      if (heap.size() == room) {
        if (!search_key_less(*key, search_key_of(heap.front()))) continue;
        std::pop_heap(heap.begin(), heap.end(), heap_less);
        heap.pop_back();
      }
      heap.push_back(search_hit_of(*key, *raw));
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
    std::sort_heap(heap.begin(), heap.end(), heap_less);
    std::move(heap.begin(), heap.end(), std::back_inserter(result.cells));
  }
  result.truncated = result.cells.size() > limit;
  if (result.truncated) result.cells.resize(limit);
  return result;
}

}  // namespace

QwResult<CellSearchResult> search_cells_regex(sql::Connection& conn, const std::string& pattern,
                                              const std::optional<std::string>& sheet_id, bool case_sensitive,
                                              std::size_t limit, const CellSearchPlan& plan) {
  auto re = compile_search_regex(pattern, case_sensitive);
  if (!re) return std::unexpected(std::move(re.error()));
  if (plan.ordered) return search_cells_regex_ordered(conn, **re, sheet_id, limit);
  return search_cells_scanned(conn, SearchMatcher{.re = re->get()}, sheet_id, limit, plan.ordered_prefix_rows);
}

QwResult<CellSearchResult> search_cells_text(sql::Connection& conn, std::string_view pattern,
                                             const std::optional<std::string>& sheet_id, bool case_sensitive,
                                             std::size_t limit, const CellSearchPlan& plan) {
  if (plan.ordered) return search_cells_substring(conn, pattern, sheet_id, case_sensitive, limit);
  SearchMatcher m{.sql_operand = case_sensitive ? std::string(pattern) : like_literal(pattern),
                  .case_sensitive = case_sensitive};
  return search_cells_scanned(conn, m, sheet_id, limit, plan.ordered_prefix_rows);
}

QwResult<json::Value> worksheets_search(const std::string& project_path, const json::Value& arguments,
                                        const CellSearchPlan& plan) {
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
  if (!plan.ordered) {
    // The call's connection is new, so a memory map of the file would take a
    // page fault for every page the scan reads; plain reads cost less.
    if (auto r = conn->execute_batch("PRAGMA mmap_size = 0"); !r) return std::unexpected(QwError(r.error()));
  }
  if (sheet_id) {
    if (auto sheet = db::get_worksheet(*conn, *sheet_id); !sheet) return std::unexpected(std::move(sheet.error()));
  }
  auto result = *regex ? search_cells_regex(*conn, *pattern, sheet_id, *case_sensitive, *limit, plan)
                       : search_cells_text(*conn, *pattern, sheet_id, *case_sensitive, *limit, plan);
  if (!result) return std::unexpected(std::move(result.error()));
  return record_value(*result);
}

}  // namespace qw::app::mcp
