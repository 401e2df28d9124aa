// Record operations on worksheet rows: the lowest writers of `worksheet_rows`,
// each mirroring its change into the engine's layout and row counts.
//
// Conventions shared by every record operation (rows, columns, sheets):
// - Positions passed in are 1-based; SQL positions and layout indexes are the
//   0-based position - 1, and stay dense per sheet.
// - Preconditions first, then the SQL writes, then the engine. The writes of
//   one operation run inside a savepoint that is rolled back when any of them
//   fails, and the engine is changed only after every write succeeded, so a
//   failed operation leaves both the database and the engine as they were.
// - No transaction of their own; no cell is ever written here (deleted rows
//   lose their cells through the schema's cascades).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/record_op_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;
using engine::Engine;

// One row of a many-row insert into `worksheet_rows`, every member as it is
// stored. The texts must live until the insert returns.
struct RowRecord {
  std::string_view id;
  std::string_view sheet;
  std::optional<std::string_view> markup_id;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> link_mode;
  std::string_view source;
  std::int64_t position = 0;
  std::optional<std::string_view> cell_format;
};
// Inserts `count` rows, the i-th as `row_at(i)` gives it, through the one
// many-row insert every writer of rows reuses. Opens no savepoint: a failure
// part-way leaves the earlier rows written, for the caller's to take back.
using RowRecordAt = std::function<RowRecord(std::size_t i)>;
[[nodiscard]] base::sql::Result<void> insert_row_records(Connection& conn, std::size_t count,
                                                         const RowRecordAt& row_at);

// The sheet test: the sheet's name, or none when no such sheet exists.
[[nodiscard]] RecordOpResult<std::optional<std::string>> sheet_name(Connection& conn, std::string_view sheet);

// Inserts a new row (id: a fresh UUID v4) at `position` (1 ... n + 1, n the
// engine layout's row count); returns its id.
[[nodiscard]] RecordOpResult<std::string> record_row(Connection& conn, Engine& engine, std::string_view sheet,
                                                    std::uint32_t position, lang::RowSource source,
                                                    std::optional<std::string> markup_id,
                                                    std::optional<std::string> session_id);
// The same with a given id, refused when any row (or the layout) already has it.
[[nodiscard]] RecordOpResult<std::string> record_row_with_id(Connection& conn, Engine& engine, std::string_view sheet,
                                                            std::uint32_t position, std::string row_id,
                                                            lang::RowSource source,
                                                            std::optional<std::string> markup_id,
                                                            std::optional<std::string> session_id);
// Inserts `ids.size()` rows with these ids at position ... position + k - 1
// (in list order) in one savepoint: one shift of the rows after them, then
// one reused insert statement. Stores and mirrors what `record_row_with_id` called once
// per id, in order, would; refuses (writing nothing) with the error the first
// failing call of that sequence gives: the first id stored, in the layout, or
// repeated in the list. Without `check_ids` the ids are taken as fresh (newly
// drawn UUIDs) and not looked up.
[[nodiscard]] RecordOpResult<void> record_rows(Connection& conn, Engine& engine, std::string_view sheet,
                                              std::uint32_t position, const std::vector<std::string>& ids,
                                              bool check_ids, lang::RowSource source,
                                              const std::optional<std::string>& markup_id,
                                              const std::optional<std::string>& session_id);
// One row of `record_rows_in_turn`: put at `position` (1-based) of the
// layout as it stands when its turn comes.
struct RowInTurn {
  std::uint32_t position = 0;
  std::string id;
  lang::RowSource source = lang::RowSource::User;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
};
// Inserts the rows in one savepoint, storing and mirroring what
// `record_row_with_id` called once per row, in list order, would: one write
// of the positions that move and one reused insert statement. Takes only
// lists that call sequence would take whole on a sheet whose stored rows
// are the head of its layout at their positions (rows only the layout holds
// after them), each row put no further down than the stored rows reach;
// answers false for any other list, with nothing written or changed.
[[nodiscard]] RecordOpResult<bool> record_rows_in_turn(Connection& conn, Engine& engine, std::string_view sheet,
                                                      const std::vector<RowInTurn>& rows);
// Removes the row at `position` (1 ... n) of the layout and, when stored, from SQL.
[[nodiscard]] RecordOpResult<void> remove_row(Connection& conn, Engine& engine, std::string_view sheet,
                                             std::uint32_t position);
// Removes the rows at these distinct positions (1 ... n each, of the layout
// as it stands before the call) in one savepoint: one delete per row, then
// one renumbering of the rows after the first removed one. Stores and mirrors
// what `remove_row` called once per position, highest first, would (stored
// positions being distinct, as every writer keeps them); refuses
// (writing nothing) with the error the first failing call of that sequence
// gives, and a repeated position as out of range. `without_cells` names rows
// the caller has just read, in the same transaction, as holding no stored
// cell: their cells are not looked for again.
[[nodiscard]] RecordOpResult<void> remove_rows(Connection& conn, Engine& engine, std::string_view sheet,
                                               std::vector<std::uint32_t> positions,
                                               const std::unordered_set<std::string_view>* without_cells = nullptr);

// Engine-only: put a row id into / take it out of the sheet's layout.
[[nodiscard]] RecordOpResult<void> register_row_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                                         std::uint32_t position, std::string row_id);
[[nodiscard]] RecordOpResult<std::string> unregister_row_in_layout(Connection& conn, Engine& engine,
                                                                  std::string_view sheet, std::uint32_t position);

[[nodiscard]] RecordOpResult<void> set_row_height(Connection& conn, std::string_view row_id,
                                                 std::optional<std::uint32_t> height);
[[nodiscard]] RecordOpResult<std::optional<std::uint32_t>> row_height(Connection& conn, std::string_view row_id);

// The ids of the sheet's stored rows, in table order, in one pass: for a
// caller that would otherwise look many of them up one by one. Rows whose id
// is not stored as text are left out.
[[nodiscard]] RecordOpResult<std::vector<std::string>> stored_row_ids(Connection& conn, std::string_view sheet);
// The id of the sheet's stored row at `position` (1-based), or none.
[[nodiscard]] RecordOpResult<std::optional<std::string>> stored_row_at(Connection& conn, std::string_view sheet,
                                                                       std::uint32_t position);

}  // namespace qw::cascade::record_ops
