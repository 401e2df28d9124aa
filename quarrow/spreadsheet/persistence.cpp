#include "quarrow/spreadsheet/persistence.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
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

namespace {

// The bulk road's first pass: each plain raw (not empty, not a formula) of a
// cell already stored is written by an UPDATE, in key order, so the writes
// land next to each other in the file instead of in the batch's hash order.
// It leaves the cell as the upsert would (the raw, no blob) and adds or
// removes no row, so the cells the second pass writes in batch order (new
// cells, clears, formulas) get the same row ids and log lines as before.
// One flag per cell of `batch`, in its order: written here.
QwResult<std::vector<char>> update_stored_cells_in_key_order(const PendingCells& batch, sql::Connection& conn) {
  struct Plain {
    const record_ops::PendingRowKey* key;
    const std::string* col;
    const std::string* raw;
    std::size_t index;
  };
  std::vector<Plain> plain;
  std::size_t count = 0;
  for (const auto& [key, cells] : batch) {
    for (const auto& [col, raw] : cells) {
      if (!raw.empty() && raw.front() != '=') plain.push_back({&key, &col, &raw, count});
      ++count;
    }
  }
  std::vector<char> updated(count, 0);
  if (plain.empty()) return updated;
  std::sort(plain.begin(), plain.end(), [](const Plain& a, const Plain& b) {
    return std::tie(a.key->sheet_id, a.key->row_id, *a.col) < std::tie(b.key->sheet_id, b.key->row_id, *b.col);
  });
  for (const Plain& p : plain) {
    QW_ASSIGN_OR_RETURN(auto changed,
                        cascade::record_ops::cell_table::set_raw_dropping_tree(conn, p.key->sheet_id, p.key->row_id,
                                                                               *p.col, *p.raw),
                        db_error(_));
    updated[p.index] = changed > 0 ? 1 : 0;
  }
  return updated;
}

// Writes into the caller's open transaction; never commits or rolls back.
QwResult<void> drain_into_db_strict(const PendingCells& batch, sql::Connection& conn, DrainReport& report,
                                    const KeptTrees* kept) {
  QW_ASSIGN_OR_RETURN(auto writes, record_ops::CellWrites::prepare(conn), db_error(_));
  ParseWorld world(conn);
  std::set<std::string> touched;
  // Without the bulk road switched off the rows are looked up in groups
  // before the writes (which add or remove no row), and when every row is
  // there the plain raws of stored cells go first, in key order; a missing
  // row is still refused where the one-row road would refuse it, after the
  // same writes.
  const bool grouped_rows = !record_ops::bulk_write_off();
  std::vector<char> rows_stored;
  if (grouped_rows) {
    std::vector<const PendingCells::value_type*> entries;
    entries.reserve(batch.size());
    for (const auto& entry : batch) entries.push_back(&entry);
    QW_ASSIGN_OR_RETURN(auto stored, record_ops::stored_pending_rows(conn, entries), db_error(_));
    rows_stored = std::move(stored);
  }
  std::vector<char> updated_early;
  if (grouped_rows && std::ranges::all_of(rows_stored, [](char stored) { return stored != 0; })) {
    QW_ASSIGN_OR_RETURN(updated_early, update_stored_cells_in_key_order(batch, conn));
  }
  std::size_t row_index = 0;
  std::size_t cell_index = 0;
  for (const auto& [key, cells] : batch) {
    QW_ASSIGN_OR_RETURN(
        auto found,
        grouped_rows ? sql::Result<bool>(rows_stored[row_index++] != 0) : writes.row_stored(key.sheet_id, key.row_id),
        db_error(_));
    if (!found) {
      return std::unexpected(QwError::InvalidArgument(
          "drain_into_db_strict: row " + key.row_id + " on worksheet " + key.sheet_id +
          " not found; aborting batch (transaction rolled back, no rows committed)"));
    }
    for (const auto& [col, raw] : cells) {
      if (!updated_early.empty() && updated_early[cell_index++]) continue;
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
        } else {
          QW_ASSIGN_OR_RETURN(auto blob, formula_ast_blob(raw, world, key.sheet_id, key.row_id, col));
          written = writes.write_raw_with_blob(key.sheet_id, key.row_id, col, raw, blob);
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

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch, sql::Connection& conn) {
  DrainReport report;
  if (batch.empty()) return report;
  QW_TRY(drain_into_db_strict(batch, conn, report, nullptr));
  return report;
}

QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch,
                                                 std::span<const cascade::lang::CellKey> no_stored_raw,
                                                 sql::Connection& conn, const KeptTrees* kept) {
  DrainReport report;
  std::set<std::string> raised;
  if (!batch.empty()) {
    QW_TRY(drain_into_db_strict(batch, conn, report, kept));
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
