// Pending-raw flush: writes the cell texts a bracket staged into
// `worksheet_cells`, re-creating the markup-fed rows the engine holds but the
// database lost, dropping rows that can no longer be stored, and raising the
// generation of every sheet it wrote once. All of it runs in one savepoint
// (`qw_flush_pending_raws`) nested in the caller's transaction: on any failure
// everything written is rolled back and the engine is left as it was.
//
// A raw that differs from the stored one clears the cell's AST blob, so no
// reader can trust a blob compiled from an older formula; an unchanged raw
// keeps its blob.
//
// The cell writes themselves (`CellWrites`, `formula_blob`) are shared with the
// application's cell persistence: one set of statements, one default-formula
// test and one AST blob builder for every writer of `worksheet_cells`. The two
// writers differ only in what a formula's blob becomes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/engine/id_hash.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/parse_context.hpp"

namespace qw::cascade::record_ops {

struct PendingRowKey {
  std::string sheet_id;
  std::string row_id;
  bool operator==(const PendingRowKey&) const = default;
};
struct PendingRowKeyHash {
  std::size_t operator()(const PendingRowKey& k) const noexcept {
    return engine::hash_id(k.sheet_id) * 31 + engine::hash_id(k.row_id);
  }
};
// (sheet id, row id) -> (column id -> raw). An empty raw means an empty cell.
using PendingRaws =
    std::unordered_map<PendingRowKey, std::unordered_map<std::string, std::string>, PendingRowKeyHash>;

struct FlushReport {
  std::uint64_t rows_flushed = 0;
  std::uint64_t rows_recreated = 0;  // also counted in rows_flushed
  std::uint64_t rows_dropped = 0;
  bool operator==(const FlushReport&) const = default;
};

// The statements of one batch of cell writes, prepared through the
// connection's statement cache and handed back to it when this is dropped
// (drop it before the enclosing savepoint or transaction ends). Opens no
// transaction. One batch, one thread.
class CellWrites {
 public:
  [[nodiscard]] static base::sql::Result<CellWrites> prepare(base::sql::Connection& conn);

  // Whether `worksheet_rows` holds the row.
  [[nodiscard]] base::sql::Result<bool> row_stored(std::string_view sheet, std::string_view row);
  // Stores a non-empty raw. A raw equal to the stored one keeps the stored
  // blob; a changed raw drops it, since it was compiled from another formula.
  [[nodiscard]] base::sql::Result<void> write_raw_keeping_same_blob(std::string_view sheet, std::string_view row,
                                                                     std::string_view col, std::string_view raw);
  // Stores a non-empty raw with its blob, or NULL when there is none.
  [[nodiscard]] base::sql::Result<void> write_raw_with_blob(std::string_view sheet, std::string_view row,
                                                             std::string_view col, std::string_view raw,
                                                             std::optional<std::string_view> blob);
  // Clears a cell: where the column has a default formula the empty raw is
  // stored (it shadows the default), else the cell row is deleted.
  [[nodiscard]] base::sql::Result<void> clear(std::string_view sheet, std::string_view row, std::string_view col);
  // `clear` with the column's default test already answered.
  [[nodiscard]] base::sql::Result<void> clear_knowing_default(std::string_view sheet, std::string_view row,
                                                              std::string_view col, bool column_has_default);
  // The column's default formula is present and not empty; false for an unknown column.
  [[nodiscard]] base::sql::Result<bool> column_has_default(std::string_view col);
  [[nodiscard]] base::sql::Result<void> raise_generation(std::string_view sheet);

 private:
  CellWrites(base::sql::Connection& conn) : conn_(&conn) {}
  [[nodiscard]] base::sql::Result<base::sql::Statement*> statement(std::optional<base::sql::Statement>& slot,
                                                                   std::string_view text);

  base::sql::Connection* conn_;
  std::optional<base::sql::Statement> row_stored_, write_keeping_, write_with_blob_, write_empty_, delete_,
      has_default_, raise_generation_;
};

// Which of `rows` `worksheet_rows` holds (1 or 0 each, in order): one look-up
// per group of ids of one sheet instead of one per row, so rows of one sheet
// next to each other make the fewest groups.
[[nodiscard]] base::sql::Result<std::vector<char>> stored_pending_rows(
    base::sql::Connection& conn, std::span<const PendingRaws::value_type* const> rows);

// The tokens of a formula raw (its leading "=" dropped), or the lexer's message.
[[nodiscard]] std::expected<lang::TokenList, std::string> formula_tokens(std::string_view raw);
// The AST blob of a tokenized formula parsed in `ctx`, or the parser's message.
[[nodiscard]] std::expected<std::string, std::string> formula_blob(std::span<const lang::Token> tokens,
                                                                   const lang::ParseContext& ctx);

// Without the bulk road switched off (record_ops/bulk.hpp), the stored-row
// tests go in groups, each column's default is read once, and the non-empty
// raws go through one reused statement; the stored result is the same.
[[nodiscard]] base::sql::Result<FlushReport> flush_pending_raws(PendingRaws pending, base::sql::Connection& conn,
                                                                engine::Engine& engine);

}  // namespace qw::cascade::record_ops
