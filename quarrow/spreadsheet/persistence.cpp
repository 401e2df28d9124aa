#include "quarrow/spreadsheet/persistence.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace lang = cascade::lang;
namespace eng = cascade::engine;
namespace record_ops = cascade::record_ops;

constexpr std::string_view kLogTarget = "quarrow_lib::spreadsheet::persistence";
// How much of a formula that fails to parse reaches the log; the whole text
// belongs to the user's project, not to log files.
constexpr std::size_t kLoggedRawChars = 80;

QwError db_error(const sql::Error& e) { return QwError(e); }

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

}  // namespace

QwResult<std::optional<std::string>> formula_ast_blob(const std::string& raw, ParseWorld& world,
                                                      const std::string& sheet, const std::string& row,
                                                      const std::string& col) {
  auto fail = [&](const std::string& error) {
    std::string_view head = raw_head(raw);
    base::log::warn(kLogTarget,
                    "cell drain: parse-for-ast failed at sheet={} row={} col={} raw={}{}: {}; persisting raw with "
                    "NULL ast_blob",
                    sheet, row, col, base::debug_quote(head), head.size() < raw.size() ? "…" : "", error);
    return std::optional<std::string>();
  };
  auto tokens = record_ops::formula_tokens(raw);
  if (!tokens) return fail(tokens.error());
  QW_ASSIGN_OR_RETURN(auto ctx, world.context_for(sheet, *tokens));
  auto blob = record_ops::formula_blob(*tokens, ctx);
  if (!blob) return fail(blob.error());
  return std::optional<std::string>(std::move(*blob));
}

QwResult<bool> binds_afresh(const std::string& raw, std::span<const std::uint8_t> stored_tree, ParseWorld& world,
                            const std::string& sheet) {
  auto tokens = record_ops::formula_tokens(raw);
  if (!tokens) return true;
  QW_ASSIGN_OR_RETURN(auto ctx, world.context_for(sheet, *tokens));
  auto blob = record_ops::formula_blob(*tokens, ctx);
  if (!blob) return true;
  return !std::ranges::equal(std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()), stored_tree);
}

namespace {

QwError missing_row(const record_ops::PendingRowKey& key) {
  return QwError::InvalidArgument("drain_into_db_strict: row " + key.row_id + " on worksheet " + key.sheet_id +
                                  " not found; aborting batch (transaction rolled back, no rows committed)");
}

// sheet id -> (formula raw -> its tree).
using ParsedTrees = std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::string>>;

const std::string* parsed_tree(const ParsedTrees& parsed, std::string_view sheet, std::string_view raw) {
  auto sheet_it = parsed.find(sheet);
  if (sheet_it == parsed.end()) return nullptr;
  auto it = sheet_it->second.find(raw);
  return it == sheet_it->second.end() ? nullptr : &it->second;
}

// Writes into the caller's write; never commits or rolls back.
//
// The rows go in key order (sheet, then row id) on both roads: the cells
// table and its indexes are keyed by sheet and row, and row ids are random,
// so the batch's hash order would land each write on another page of every
// index, which outgrows the page cache once a sheet has some hundred
// thousand rows; and both roads give new cells the same rowids. Without the
// bulk road switched off the rows are looked up in groups first, so a
// missing row refuses the batch (with the error the one-row road gives at
// that row) before anything is written, and a formula text met again on the
// same sheet takes the tree its first parse built, since a tree depends only
// on the text and its sheet's shape, which a drain does not change. What is
// stored is the same on both roads.
QwResult<void> drain_into_db_strict(const PendingCells& batch, db::WriteTx& tx, DrainReport& report,
                                    const KeptTrees* kept) {
  sql::Connection& conn = tx.connection();
  const record_ops::MappedReadsPause pause(conn, batch.size());
  QW_ASSIGN_OR_RETURN(auto writes, record_ops::CellWrites::prepare(conn), db_error(_));
  ParseWorld world(conn);
  std::set<std::string> touched;
  const bool bulk = !record_ops::bulk_write_off();
  std::vector<const PendingCells::value_type*> entries;
  entries.reserve(batch.size());
  for (const auto& entry : batch) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::tie(a->first.sheet_id, a->first.row_id) < std::tie(b->first.sheet_id, b->first.row_id);
  });
  if (bulk) {
    QW_ASSIGN_OR_RETURN(auto stored, record_ops::stored_pending_rows(conn, entries), db_error(_));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!stored[i]) return std::unexpected(missing_row(entries[i]->first));
    }
  }
  ParsedTrees parsed;  // the bulk road's parses so far
  for (const auto* entry : entries) {
    const auto& [key, cells] = *entry;
    if (!bulk) {
      QW_ASSIGN_OR_RETURN(auto found, writes.row_stored(key.sheet_id, key.row_id), db_error(_));
      if (!found) return std::unexpected(missing_row(key));
    }
    for (const auto& [col, raw] : cells) {
      sql::Result<void> written;
      if (raw.empty()) {
        written = writes.clear(key.sheet_id, key.row_id, col);
      } else if (raw.front() == '=') {
        const std::vector<std::uint8_t>* tree = nullptr;
        if (kept != nullptr && !kept->empty()) {
          if (auto it = kept->find(cascade::lang::CellKey(key.sheet_id, key.row_id, col)); it != kept->end()) {
            tree = &it->second;
          }
        }
        if (tree != nullptr) {
          const std::string_view bytes(reinterpret_cast<const char*>(tree->data()), tree->size());
          written = writes.write_raw_with_blob(key.sheet_id, key.row_id, col, raw, bytes);
        } else if (const std::string* known = bulk ? parsed_tree(parsed, key.sheet_id, raw) : nullptr) {
          written = writes.write_raw_with_blob(key.sheet_id, key.row_id, col, raw, *known);
        } else {
          QW_ASSIGN_OR_RETURN(auto blob, formula_ast_blob(raw, world, key.sheet_id, key.row_id, col));
          written = writes.write_raw_with_blob(key.sheet_id, key.row_id, col, raw, blob);
          // Only trees are kept: a text that fails to parse is parsed (and logged) again for each cell.
          if (bulk && blob) parsed[key.sheet_id].emplace(raw, std::move(*blob));
        }
      } else {
        written = writes.write_raw_with_blob(key.sheet_id, key.row_id, col, raw, std::nullopt);
      }
      QW_TRY(written, db_error(_));
    }
    ++report.rows_written;
    touched.insert(key.sheet_id);
  }
  for (const std::string& sheet : touched) {
    QW_TRY(writes.raise_generation(sheet), db_error(_));
  }
  return {};
}

}  // namespace

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch, db::WriteTx& tx) {
  DrainReport report;
  if (batch.empty()) return report;
  QW_TRY(drain_into_db_strict(batch, tx, report, nullptr));
  return report;
}

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch,
                                                 std::span<const cascade::lang::CellKey> no_stored_raw, db::WriteTx& tx,
                                                 const KeptTrees* kept) {
  sql::Connection& conn = tx.connection();
  DrainReport report;
  std::set<std::string> raised;
  if (!batch.empty()) {
    QW_TRY(drain_into_db_strict(batch, tx, report, kept));
    for (const auto& [key, cells] : batch) raised.insert(key.sheet_id);
  }
  std::set<std::string> deleted_on;
  for (const auto& cell : no_stored_raw) {
    QW_TRY(cascade::record_ops::cell_table::remove(conn, cell.sheet_id, cell.row_id, cell.col), db_error(_));
    if (!raised.contains(cell.sheet_id)) deleted_on.insert(cell.sheet_id);
  }
  for (const std::string& sheet : deleted_on) {
    QW_TRY(cascade::record_ops::sheet_table::raise_generation(conn, sheet), db_error(_));
  }
  return report;
}

}  // namespace qw::app::spreadsheet
