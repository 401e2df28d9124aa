#include "quarrow/mcp/tools_search.hpp"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "base/ascii.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/record_value.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {

namespace json = base::json;
namespace sql = base::sql;
namespace cell_table = cascade::record_ops::cell_table;

namespace {

const json::Value* present_search_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

QwResult<bool> search_flag_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = present_search_arg(args, key);
  if (!v) return false;
  if (!v->is_bool()) return std::unexpected(QwError::InvalidArgument("`" + std::string(key) + "` must be a boolean when present"));
  return v->as_bool();
}

QwResult<std::optional<std::string>> search_sheet_arg(const json::Value& args, std::string_view key) {
  if (const json::Value* v = present_search_arg(args, key)) {
    if (!v->is_string()) {
      return std::unexpected(QwError::InvalidArgument("`" + std::string(key) + "` must be a string when present"));
    }
    return sheet_id_arg(args, key);
  }
  return std::optional<std::string>();
}

QwResult<std::size_t> search_limit_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = present_search_arg(args, key);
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

namespace {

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
  CellSearchResult result;
  QW_TRY(cell_table::search_scan(
      conn, sheet_id ? std::optional<std::string_view>(*sheet_id) : std::nullopt,
      [&](const std::string& raw) { return RE2::PartialMatch(raw, re); },
      [&](cell_table::SearchCell cell) {
        result.cells.push_back(CellSearchHit{std::move(cell.sheet_id), std::move(cell.row_id),
                                             std::move(cell.col_id), std::move(cell.raw)});
        return result.cells.size() <= limit;
      }));
  result.truncated = result.cells.size() > limit;
  if (result.truncated) result.cells.resize(limit);
  return result;
}

// A scanned row matches when `test` holds: the text as the substring
// statement matches it, or the expression `re` through the SQL function.
struct SearchMatcher {
  const RE2* re = nullptr;
  cell_table::RawTest test;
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
    const int rc = sqlite3_create_function_v2(conn.handle(), cell_table::kSearchRegexFunction, 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                              const_cast<RE2*>(&re), search_regex_sql_function, nullptr, nullptr,
                                              nullptr);
    if (rc != SQLITE_OK) return std::unexpected(QwError::Database(sqlite3_errmsg(conn.handle())));
    return SearchRegexFunction(conn.handle());
  }
  SearchRegexFunction(SearchRegexFunction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SearchRegexFunction& operator=(SearchRegexFunction&&) = delete;
  ~SearchRegexFunction() {
    if (db_) {
      (void)sqlite3_create_function_v2(db_, cell_table::kSearchRegexFunction, 1, SQLITE_UTF8, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    }
  }

 private:
  explicit SearchRegexFunction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};


using SearchKeyView = cell_table::SearchKey;

// Byte order, as SQLite's BINARY collation sorts the key.
bool search_key_less(const SearchKeyView& a, const SearchKeyView& b) {
  if (int c = a.sheet.compare(b.sheet)) return c < 0;
  if (int c = a.row.compare(b.row)) return c < 0;
  return a.col < b.col;
}

SearchKeyView search_key_of(const CellSearchHit& h) { return {h.sheet_id, h.row_id, h.col_id}; }

CellSearchHit search_hit_of(const SearchKeyView& key, std::string_view raw) {
  return CellSearchHit{std::string(key.sheet), std::string(key.row), std::string(key.col), std::string(raw)};
}

// The first `room` hits by key among those offered, in a max-heap on the
// key, so that at most `room` are held.
class SearchHitHeap {
 public:
  explicit SearchHitHeap(std::size_t room) : room_(room) {}

  void offer(const SearchKeyView& key, std::string_view raw) {
    if (room_ == 0) return;
    if (hits_.size() == room_) {
      if (!search_key_less(key, search_key_of(hits_.front()))) return;
      std::pop_heap(hits_.begin(), hits_.end(), less);
      hits_.pop_back();
    }
    hits_.push_back(search_hit_of(key, raw));
    std::push_heap(hits_.begin(), hits_.end(), less);
  }

  // Another heap's hits; the union keeps the first `room` by key.
  void absorb(SearchHitHeap&& other) {
    for (CellSearchHit& h : other.hits_) offer(search_key_of(h), h.raw);
    other.hits_.clear();
  }

  std::vector<CellSearchHit> take_sorted() {
    std::sort_heap(hits_.begin(), hits_.end(), less);
    return std::move(hits_);
  }

 private:
  static bool less(const CellSearchHit& a, const CellSearchHit& b) {
    return search_key_less(search_key_of(a), search_key_of(b));
  }
  std::size_t room_;
  std::vector<CellSearchHit> hits_;
};

// Runs the statement that reads the rows after the prefix over `range`,
// offering every row whose key comes after `after`.
sql::Result<void> search_collect_rest(cell_table::SearchRest& scan,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                      const std::optional<CellSearchHit>& after, SearchHitHeap& heap) {
  return scan.run(range, [&](const cell_table::SearchRow& row) -> sql::Result<void> {
    QW_ASSIGN_OR_RETURN(auto raw, row.raw());
    QW_ASSIGN_OR_RETURN(auto key, row.key());
    if (after && !search_key_less(search_key_of(*after), key)) return {};
    heap.offer(key, raw);
    return {};
  });
}

std::size_t search_scan_workers(const CellSearchPlan& plan) {
  if (plan.scan_workers != 0) return plan.scan_workers;
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 1, kSearchScanWorkersCap);
}

// The rowids of the whole table, lowest and highest; none when it is empty.
sql::Result<std::optional<std::pair<std::int64_t, std::int64_t>>> search_rowid_span(sql::Connection& conn) {
  return cell_table::rowid_span(conn);
}

// What the split scan shares with its workers.
struct SearchSplitScan {
  std::string path;
  const SearchMatcher* matcher = nullptr;
  const std::optional<CellSearchHit>* after = nullptr;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::atomic<std::size_t> next_range{0};
  std::atomic<bool> failed{false};
};

// One worker: its own read connection pinned to one snapshot, its own copy
// of the expression (a shared one would make the workers contend on its
// cache lock), and the ranges it takes from the shared counter. False when
// it could not do its part.
bool search_split_worker(SearchSplitScan& shared, SearchHitHeap& heap) {
  auto conn = cascade::solver::open_sibling_read_connection_unpinned(shared.path);
  if (!conn) return false;
  // Plain reads into a small page cache that the scan keeps reusing: fresh
  // pages for a whole range would cost a page fault each.
  if (!conn->execute_batch("PRAGMA mmap_size = 0; PRAGMA cache_size = -1024")) return false;
  if (!sql::pin_read_snapshot(*conn)) return false;
  const SearchMatcher& m = *shared.matcher;
  std::unique_ptr<RE2> own_re;
  std::optional<SearchRegexFunction> function;
  SearchMatcher own = m;
  if (m.re) {
    own_re = std::make_unique<RE2>(m.re->pattern(), m.re->options());
    if (!own_re->ok()) return false;
    own.re = own_re.get();
    auto added = SearchRegexFunction::add(*conn, *own_re);
    if (!added) return false;
    function.emplace(std::move(*added));
  }
  auto scan = cell_table::SearchRest::prepare(*conn, own.test, std::nullopt, true);
  if (!scan) return false;
  for (;;) {
    if (shared.failed.load(std::memory_order_relaxed)) return false;
    const std::size_t i = shared.next_range.fetch_add(1);
    if (i >= shared.ranges.size()) return true;
    if (!search_collect_rest(*scan, shared.ranges[i], *shared.after, heap)) return false;
  }
}

// The rowid span cut into `count` ranges that cover it without overlap.
std::vector<std::pair<std::int64_t, std::int64_t>> search_rowid_ranges(std::int64_t lo, std::int64_t hi,
                                                                       std::size_t count) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const auto span = static_cast<unsigned __int128>(static_cast<__int128>(hi) - lo + 1);
  std::int64_t first = lo;
  for (std::size_t i = 1; i <= count && first <= hi; ++i) {
    const auto end = static_cast<std::int64_t>(static_cast<__int128>(lo) + static_cast<__int128>(span * i / count) - 1);
    if (end < first) continue;
    out.emplace_back(first, end);
    if (end == hi) break;
    first = end + 1;
  }
  return out;
}

QwResult<CellSearchResult> search_cells_scanned(sql::Connection& conn, const SearchMatcher& m,
                                                const std::optional<std::string>& sheet_id, std::size_t limit,
                                                const CellSearchPlan& plan, bool may_split) {
  const std::size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
  const std::size_t prefix_rows = plan.ordered_prefix_rows;
  const std::size_t workers = search_scan_workers(plan);
  // Other connections can be shown to see this connection's snapshot only
  // when it is a file and no transaction of the caller's holds an older one.
  std::string path;
  if (const char* file = sqlite3_db_filename(conn.handle(), "main")) path = file;
  may_split = may_split && !sheet_id && workers > 1 && !path.empty() && !conn.in_transaction();
  // Whether anything was committed between this read and the one after the
  // workers pinned their snapshots: if not, they all saw the prefix's state.
  std::optional<std::int64_t> version_before;
  if (may_split) {
    QW_ASSIGN_OR_RETURN(auto v, conn.query_scalar<std::int64_t>("PRAGMA data_version"));
    version_before = v;
  }

  // Both statements read one snapshot.
  QW_ASSIGN_OR_RETURN(auto scope, sql::TransactionScope::begin(conn, sql::Behavior::Deferred, sql::Join::Plain));

  std::optional<SearchRegexFunction> function;
  if (m.re) {
    QW_ASSIGN_OR_RETURN(auto added, SearchRegexFunction::add(conn, *m.re));
    function.emplace(std::move(added));
  }

  // Key order first: a frequent match ends here, as does a small sheet.
  const auto bound_rows = static_cast<std::int64_t>(std::min<std::size_t>(prefix_rows, static_cast<std::size_t>(INT64_MAX)));
  CellSearchResult result;
  std::size_t rows = 0;
  std::optional<CellSearchHit> last_read;  // the prefix's last row, when the prefix was full
  QW_TRY(cell_table::search_prefix(
      conn, m.test, bound_rows, sheet_id ? std::optional<std::string_view>(*sheet_id) : std::nullopt,
      [&](const cell_table::SearchRow& row) -> sql::Result<bool> {
        ++rows;
        QW_ASSIGN_OR_RETURN(auto raw, row.raw());
        QW_ASSIGN_OR_RETURN(auto matches, row.passed());
        if (matches || rows == prefix_rows) {
          QW_ASSIGN_OR_RETURN(auto key, row.key());
          CellSearchHit hit = search_hit_of(key, raw);
          if (rows == prefix_rows) last_read = hit;
          if (matches) result.cells.push_back(std::move(hit));
        }
        return result.cells.size() < wanted;
      }));
  const bool rest_unread = result.cells.size() < wanted && rows == prefix_rows;

  if (rest_unread) {
    const std::size_t room = wanted - result.cells.size();
    SearchHitHeap heap(room);
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    if (may_split) {
      QW_ASSIGN_OR_RETURN(auto s, search_rowid_span(conn));
      span = s;
    }
    if (span && span->second - span->first + 1 >= plan.split_min_rows) {
      // The workers read other connections: this one's snapshot ends here,
      // and the version check below tells whether theirs is the same.
      function.reset();
      QW_TRY(scope.rollback());
      if (plan.before_split_scan) plan.before_split_scan();
      SearchSplitScan shared;
      shared.path = path;
      shared.matcher = &m;
      shared.after = &last_read;
      shared.ranges = search_rowid_ranges(span->first, span->second, workers * std::max<std::size_t>(plan.ranges_per_worker, 1));
      std::vector<SearchHitHeap> heaps(workers, SearchHitHeap(room));
      std::vector<char> done(workers, 0);
      auto joined = base::fork_join(workers, base::ForkJoinOptions{.name = "qw-search", .stop = &shared.failed},
                                    [&](std::size_t w) {
                                      done[w] = search_split_worker(shared, heaps[w]) ? 1 : 0;
                                      if (!done[w]) shared.failed.store(true);
                                    });
      bool whole = joined.has_value() && std::ranges::all_of(done, [](char d) { return d != 0; });
      if (whole) {
        auto version_after = conn.query_scalar<std::int64_t>("PRAGMA data_version");
        whole = version_after && *version_after == *version_before;
      }
      // Anything else, a change committed meanwhile included: the search
      // again on this connection alone, which reports its own failures.
      if (!whole) return search_cells_scanned(conn, m, sheet_id, limit, plan, false);
      for (SearchHitHeap& h : heaps) heap.absorb(std::move(h));
      if (plan.split_scans_kept) ++*plan.split_scans_kept;
    } else {
      QW_ASSIGN_OR_RETURN(auto scan, cell_table::SearchRest::prepare(conn, m.test, sheet_id, false));
      QW_TRY(search_collect_rest(scan, std::nullopt, last_read, heap));
    }
    std::vector<CellSearchHit> rest = heap.take_sorted();
    std::move(rest.begin(), rest.end(), std::back_inserter(result.cells));
  }
  result.truncated = result.cells.size() > limit;
  if (result.truncated) result.cells.resize(limit);
  return result;
}

}  // namespace

QwResult<CellSearchResult> search_cells_regex(sql::Connection& conn, const std::string& pattern,
                                              const std::optional<std::string>& sheet_id, bool case_sensitive,
                                              std::size_t limit, const CellSearchPlan& plan) {
  QW_ASSIGN_OR_RETURN(auto re, compile_search_regex(pattern, case_sensitive));
  if (plan.ordered) return search_cells_regex_ordered(conn, *re, sheet_id, limit);
  return search_cells_scanned(conn, SearchMatcher{.re = re.get(), .test = cell_table::RawTest::by_function()}, sheet_id,
                              limit, plan, true);
}

QwResult<CellSearchResult> search_cells_text(sql::Connection& conn, std::string_view pattern,
                                             const std::optional<std::string>& sheet_id, bool case_sensitive,
                                             std::size_t limit, const CellSearchPlan& plan) {
  if (plan.ordered) return search_cells_substring(conn, pattern, sheet_id, case_sensitive, limit);
  return search_cells_scanned(conn, SearchMatcher{.test = cell_table::RawTest::holding(pattern, case_sensitive)}, sheet_id,
                              limit, plan, true);
}

namespace {

using HitKey = std::tuple<std::string, std::string, std::string>;  // sheet, row, column

// Whether `text` holds the pattern as the search's statements test a raw:
// the bytes (case-sensitive), the 26 ASCII letters folded, or the regex.
bool shown_text_matches(std::string_view text, std::string_view pattern, const RE2* re, bool case_sensitive) {
  if (re != nullptr) return RE2::PartialMatch(text, *re);
  if (case_sensitive) return text.find(pattern) != std::string_view::npos;
  std::string t(text), p(pattern);
  for (char& c : t) c = base::ascii_lower(c);
  for (char& c : p) c = base::ascii_lower(c);
  return t.find(p) != std::string::npos;
}

// A formula is found by the text it shows, which names the cells it
// computes: the stored raw keeps the positions it was typed at, which rows
// and columns moved since may have shifted. The formulas whose two texts
// differ are matched here by the shown one; the statements, asked for as many
// more hits as there are such formulas, match every other cell by its raw.
QwResult<CellSearchResult> search_shown_texts(
    sql::Connection& conn, const std::optional<std::string>& sheet_id, std::size_t limit,
    const std::function<bool(std::string_view)>& matches,
    const std::function<QwResult<CellSearchResult>(std::size_t)>& search_raws) {
  std::map<HitKey, std::string> moved;
  {
    QW_ASSIGN_OR_RETURN(auto formulas, db::list_formula_cells(conn, sheet_id));
    spreadsheet::FormulaTexts texts(conn);
    for (db::FormulaCell& f : formulas) {
      QW_ASSIGN_OR_RETURN(auto shown, texts.shown(f.sheet_id, f.raw, &f.ast_blob));
      if (shown != f.raw) moved.emplace(HitKey{std::move(f.sheet_id), std::move(f.row_id), std::move(f.col_id)}, std::move(shown));
    }
  }
  if (moved.empty()) return search_raws(limit);
  const std::size_t wanted = limit > std::numeric_limits<std::size_t>::max() - moved.size()
                                 ? std::numeric_limits<std::size_t>::max()
                                 : limit + moved.size();
  QW_ASSIGN_OR_RETURN(auto found, search_raws(wanted));
  std::vector<CellSearchHit> hits;
  hits.reserve(found.cells.size());
  for (CellSearchHit& hit : found.cells) {
    if (!moved.contains(HitKey{hit.sheet_id, hit.row_id, hit.col_id})) hits.push_back(std::move(hit));
  }
  for (auto& [key, shown] : moved) {
    if (matches(shown)) hits.push_back(CellSearchHit{std::get<0>(key), std::get<1>(key), std::get<2>(key), shown});
  }
  std::sort(hits.begin(), hits.end(), [](const CellSearchHit& a, const CellSearchHit& b) {
    return std::tie(a.sheet_id, a.row_id, a.col_id) < std::tie(b.sheet_id, b.row_id, b.col_id);
  });
  CellSearchResult result;
  result.truncated = found.truncated || hits.size() > limit;
  if (hits.size() > limit) hits.resize(limit);
  result.cells = std::move(hits);
  return result;
}

}  // namespace

QwResult<json::Value> worksheets_search(const std::string& project_path, const json::Value& arguments,
                                        const CellSearchPlan& plan) {
  json::Value args = arguments;
  QW_ASSIGN_OR_RETURN(auto read, decode_tool_args<kWorksheetsSearchKeys>(args));
  auto& [pattern, case_sensitive, regex, sheet_id, limit] = read;
  return search_worksheet_cells(project_path, std::move(pattern), case_sensitive, regex, std::move(sheet_id), limit,
                                plan);
}

QwResult<json::Value> search_worksheet_cells(const std::string& project_path, std::string pattern,
                                             bool case_sensitive, bool regex, std::optional<std::string> sheet_id,
                                             std::size_t limit, const CellSearchPlan& plan) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  if (!plan.ordered) {
    // The call's connection is new, so a memory map of the file would take a
    // page fault for every page the scan reads; plain reads cost less.
    QW_TRY(conn.execute_batch("PRAGMA mmap_size = 0"));
  }
  if (sheet_id) {
    QW_TRY(db::get_worksheet(conn, *sheet_id));
  }
  std::unique_ptr<RE2> re;
  if (regex) {
    QW_ASSIGN_OR_RETURN(re, compile_search_regex(pattern, case_sensitive));
  }
  QW_ASSIGN_OR_RETURN(
      auto result,
      search_shown_texts(
          conn, sheet_id, limit,
          [&](std::string_view shown) { return shown_text_matches(shown, pattern, re.get(), case_sensitive); },
          [&](std::size_t wanted) {
            return regex ? search_cells_regex(conn, pattern, sheet_id, case_sensitive, wanted, plan)
                         : search_cells_text(conn, pattern, sheet_id, case_sensitive, wanted, plan);
          }));
  for (const CellSearchHit& hit : result.cells) {
    QW_TRY(check_stored_raw_utf8(conn, hit.sheet_id, hit.row_id, hit.col_id, hit.raw));
  }
  return record_value(result);
}

}  // namespace qw::app::mcp
