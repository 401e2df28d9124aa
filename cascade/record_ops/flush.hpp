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
// writers differ only in what a formula's blob becomes. A batch of writes
// that must land in key order (an agent's run of cell writes) goes through
// `HeldCellWrites`, on the same statements.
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
  // Raises it by `by` at once: for a batch of writes that each raise it.
  [[nodiscard]] base::sql::Result<void> raise_generation_by(std::string_view sheet, std::int64_t by);
  // Stores a cell the table does not hold under the given rowid.
  [[nodiscard]] base::sql::Result<void> insert_with_rowid(std::int64_t rowid, std::string_view sheet,
                                                          std::string_view row, std::string_view col,
                                                          std::string_view raw, std::optional<std::string_view> blob);
  // The largest rowid of the cells table (0: no cell).
  [[nodiscard]] base::sql::Result<std::int64_t> rowid_bound();

 private:
  CellWrites(base::sql::Connection& conn) : conn_(&conn) {}
  [[nodiscard]] base::sql::Result<base::sql::Statement*> statement(std::optional<base::sql::Statement>& slot,
                                                                   std::string_view text);

  base::sql::Connection* conn_;
  std::optional<base::sql::Statement> row_stored_, write_keeping_, write_with_blob_, write_empty_, delete_,
      has_default_, raise_generation_;
};

// Non-empty raws of one sheet, held back and written out together in key
// order, so that the three indexes of the cells table grow in order rather
// than at random (row ids are random). A cell the batch creates gets the
// rowid it would have got written in the order held, so the table's physical
// order is the one writing them in turn leaves; a cell held twice keeps its
// last text. What `hold` is given (by reference, so that a batch of a whole
// sheet's cells stays small) outlives the next `write_out`. Opens no
// transaction; raises no generation.
class HeldCellWrites {
 public:
  HeldCellWrites(CellWrites& writes, std::string_view sheet) : writes_(writes), sheet_(sheet) {}

  void reserve(std::size_t writes) { held_.reserve(writes); }
  // `tag` names the write in a failure; `creates`: the cell is neither stored
  // nor held yet; `blob`: the formula's tree, null for a NULL one.
  void hold(std::size_t tag, const std::string& row, std::string_view col, std::string_view raw,
            const std::string* blob, bool creates) {
    held_.push_back(Held{&row, col, raw, blob, tag, creates ? created_++ : kNotCreated});
  }

  struct Failure {
    std::size_t tag;  // the first write held of the cell that failed
    base::sql::Error error;
  };
  // Writes what is held, which is then forgotten (also after a failure).
  [[nodiscard]] std::expected<void, Failure> write_out();

 private:
  static constexpr std::int64_t kNotCreated = -1;
  struct Held {
    const std::string* row;
    std::string_view col, raw;
    const std::string* blob;
    std::size_t tag;
    std::int64_t created;  // the order among the cells the batch creates; kNotCreated for a stored cell
  };
  [[nodiscard]] std::expected<void, Failure> write_in_held_order();
  [[nodiscard]] std::expected<void, Failure> write_in_key_order();
  // The writes' places in `held_`, sorted by cell (oldest write first).
  std::vector<std::uint32_t> key_order() const;

  CellWrites& writes_;
  std::string sheet_;
  std::vector<Held> held_;
  std::int64_t created_ = 0;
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
