#include "quarrow/spreadsheet/persistence.hpp"

#include <set>
#include <string>
#include <unordered_map>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/parser.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace lang = cascade::lang;

constexpr std::string_view kLogTarget = "quarrow_lib::spreadsheet::persistence";
constexpr std::string_view kRowCheckSql = "SELECT 1 FROM worksheet_rows WHERE worksheet_id = ?1 AND id = ?2 LIMIT 1";
constexpr std::string_view kUpsertSql =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5) ON "
    "CONFLICT(worksheet_id, row_id, col_id) DO UPDATE SET raw = excluded.raw, ast_blob = excluded.ast_blob";
constexpr std::string_view kDeleteSql =
    "DELETE FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3";
constexpr std::string_view kDefaultCheckSql =
    "SELECT default_formula IS NOT NULL AND default_formula != '' FROM worksheet_columns WHERE id = ?1";
constexpr std::string_view kHomeRowsSql = "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kHomeColumnsSql =
    "SELECT id, label FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kGenerationSql = "UPDATE worksheets SET generation = generation + 1 WHERE id = ?1";
// How much of a formula that fails to parse reaches the log; the whole text
// belongs to the user's project, not to log files.
constexpr std::size_t kLoggedRawChars = 80;

QwError db_error(const sql::Error& e) { return QwError(e); }

// What a sheet's formulas parse against: its rows and columns as stored, and
// its labels (first column in position order keeps a colliding label).
struct HomeContext {
  cascade::engine::SheetLayout layout;
  lang::NameMap col_ids;  // trimmed, upper-cased label -> column id
  lang::NameMap labels;   // column id -> trimmed label
};

QwResult<HomeContext> read_home_context(sql::Connection& conn, const std::string& sheet) {
  auto rows = conn.query_all<std::string>(kHomeRowsSql, [](const sql::Statement& s) { return s.get<std::string>(0); },
                                          sheet);
  if (!rows) return std::unexpected(db_error(rows.error()));
  using Col = std::pair<std::string, std::optional<std::string>>;
  auto cols = conn.query_all<Col>(
      kHomeColumnsSql,
      [](const sql::Statement& s) -> sql::Result<Col> {
        auto id = s.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto label = s.get<std::optional<std::string>>(1);
        if (!label) return std::unexpected(label.error());
        return Col{std::move(*id), std::move(*label)};
      },
      sheet);
  if (!cols) return std::unexpected(db_error(cols.error()));
  HomeContext home;
  std::vector<std::string> col_ids;
  col_ids.reserve(cols->size());
  for (auto& [id, label] : *cols) {
    col_ids.push_back(id);
    if (!label) continue;
    std::string trimmed(base::unicode::trim(*label));
    if (trimmed.empty()) continue;
    home.col_ids.emplace(base::unicode::to_upper(trimmed), id);
    home.labels.emplace(id, std::move(trimmed));
  }
  home.layout = cascade::engine::SheetLayout(std::move(*rows), std::move(col_ids));
  return home;
}

// The start of `raw`, cut at a character boundary.
std::string_view raw_head(std::string_view raw) {
  if (raw.size() <= kLoggedRawChars) return raw;
  std::size_t pos = 0, chars = 0;
  while (pos < raw.size() && chars < kLoggedRawChars) {
    (void)base::unicode::next_code_point(raw, pos);
    ++chars;
  }
  return raw.substr(0, pos);
}

// The AST blob of a formula raw, or none (logged) when it does not parse.
std::optional<std::string> formula_blob(const std::string& raw, const HomeContext& home, const std::string& sheet,
                                        const std::string& row, const std::string& col) {
  auto fail = [&](const std::string& error) {
    std::string_view head = raw_head(raw);
    base::log::warn(kLogTarget,
                    "cell drain: parse-for-ast failed at sheet={} row={} col={} raw={}{}: {}; persisting raw with "
                    "NULL ast_blob",
                    sheet, row, col, base::debug_quote(head), head.size() < raw.size() ? "…" : "", error);
    return std::optional<std::string>();
  };
  auto tokens = lang::tokenize(std::string_view(raw).substr(1));
  if (!tokens) return fail(lang::debug_string(tokens.error()));
  lang::ParseContext ctx;
  ctx.home = &home.layout;
  ctx.home_col_ids = &home.col_ids;
  ctx.home_labels = &home.labels;
  auto tree = lang::parse(*tokens, ctx);
  if (!tree) return fail(lang::debug_string(tree.error()));
  return lang::encode_ast_blob(*tree);
}

}  // namespace

QwResult<void> drain_into_db_strict(const PendingCells& batch, sql::Connection& conn, DrainReport& report) {
  std::unordered_map<std::string, HomeContext> homes;
  std::set<std::string> touched;
  for (const auto& [key, cells] : batch) {
    auto found = conn.query_optional<int>(kRowCheckSql, [](const sql::Statement&) -> sql::Result<int> { return 1; },
                                          key.sheet_id, key.row_id);
    if (!found) return std::unexpected(db_error(found.error()));
    if (!*found) {
      return std::unexpected(QwError::InvalidArgument(
          "drain_into_db_strict: row " + key.row_id + " on worksheet " + key.sheet_id +
          " not found; aborting batch (transaction rolled back, no rows committed)"));
    }
    for (const auto& [col, raw] : cells) {
      sql::Result<std::int64_t> written;
      if (!raw.empty() && raw.front() == '=') {
        auto home = homes.find(key.sheet_id);
        if (home == homes.end()) {
          auto read = read_home_context(conn, key.sheet_id);
          if (!read) return std::unexpected(std::move(read.error()));
          home = homes.emplace(key.sheet_id, std::move(*read)).first;
        }
        auto blob = formula_blob(raw, home->second, key.sheet_id, key.row_id, col);
        std::optional<sql::BlobView> view;
        if (blob) view = sql::BlobView{std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())};
        written = conn.execute(kUpsertSql, key.sheet_id, key.row_id, col, raw, view);
      } else if (!raw.empty()) {
        written = conn.execute(kUpsertSql, key.sheet_id, key.row_id, col, raw, nullptr);
      } else {
        auto has_default = conn.query_optional<bool>(
            kDefaultCheckSql, [](const sql::Statement& s) { return s.get<bool>(0); }, col);
        if (!has_default) return std::unexpected(db_error(has_default.error()));
        // A stored empty raw shadows the column's default formula.
        written = has_default->value_or(false) ? conn.execute(kUpsertSql, key.sheet_id, key.row_id, col, raw, nullptr)
                                               : conn.execute(kDeleteSql, key.sheet_id, key.row_id, col);
      }
      if (!written) return std::unexpected(db_error(written.error()));
    }
    ++report.rows_written;
    touched.insert(key.sheet_id);
  }
  for (const std::string& sheet : touched) {
    if (auto r = conn.execute(kGenerationSql, sheet); !r) return std::unexpected(db_error(r.error()));
  }
  return {};
}

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch, sql::Connection& conn) {
  DrainReport report;
  if (batch.empty()) return report;
  if (auto r = drain_into_db_strict(batch, conn, report); !r) return std::unexpected(std::move(r.error()));
  return report;
}

QwResult<DrainReport> drain_pending_in_own_tx(const PendingCells& batch, sql::Connection& conn) {
  DrainReport report;
  if (batch.empty()) return report;
  auto tx = sql::TransactionScope::begin(conn, sql::Behavior::Deferred);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // The transaction rolls back when it goes out of scope uncommitted.
  if (auto r = drain_into_db_strict(batch, conn, report); !r) return std::unexpected(std::move(r.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
  return report;
}

}  // namespace qw::app::spreadsheet
