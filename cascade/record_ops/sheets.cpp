/*
 * Keeps the stored worksheets and the engine's in-memory view of them in step. Each operation
 * writes the tables first and touches the engine only once those writes have succeeded, so an
 * error return leaves the engine as it was. Tables are addressed by sheet id, but the engine's
 * registry and promoted entries are keyed by name, so operations on an existing sheet first read
 * its stored name. Promotion, key change and demotion group their several updates in a savepoint.
 */
#include "cascade/record_ops/sheets.hpp"

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/common.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;
using detail::kSavepoint;
using detail::sheet_test;

// The row goes in first because the table's constraints can refuse it: a live sheet without a
// content_hash, for example, fails the CHECK on worksheets, and the engine then never learns the
// name.
RecordOpResult<void> register_sheet(Connection& conn, Engine& engine, std::string_view sheet, std::string_view name,
                                   std::string_view kind, std::optional<std::string> content_hash,
                                   bool is_lookup_table) {
  auto r = sheet_table::insert(conn, sheet, name, kind, content_hash, is_lookup_table);
  QW_TRY(r);
  // The engine takes the name before the id, the reverse of the insert above; both are string
  // views, so the compiler would not catch a swap.
  engine.register_sheet(name, sheet);
  return {};
}

RecordOpResult<void> unregister_sheet(Connection& conn, Engine& engine, std::string_view sheet) {
  // Read before the delete, since the name is needed below to find the engine's entries and its
  // row will be gone by then.
  auto name = sheet_test(conn, sheet);
  QW_TRY(name);
  // The delete runs before the engine is cleared, so a failed delete leaves
  // the engine describing the sheet that is still stored.
  QW_ASSIGN_OR_RETURN(auto r, conn.execute("DELETE FROM worksheets WHERE id = ?1", sheet));
  if (r == 0) return std::unexpected(RecordOpError::SheetNotFound{std::string(sheet)});
  engine.set_columns(sheet, {});
  engine.set_rows(sheet, {});
  engine.remove_column_displays(sheet);
  const std::string upper = lang::sheet_key(*name);
  if (engine.promoted_sheet(upper)) engine.remove_promoted_sheet(upper);
  // Two live sheets may share a name: leave the other sheet's registration.
  if (auto it = engine.sheets_by_name().find(upper); it != engine.sheets_by_name().end() && it->second == sheet) {
    engine.unregister_sheet_name(*name);
  }
  engine.forget_row_state(sheet);
  return {};
}

RecordOpResult<void> update_sheet_name(Connection& conn, Engine& engine, std::string_view sheet,
                                      std::string_view new_name) {
  QW_ASSIGN_OR_RETURN(auto old_name, sheet_test(conn, sheet));
  auto r = conn.execute("UPDATE worksheets SET name = ?1 WHERE id = ?2", new_name, sheet);
  QW_TRY(r);
  std::optional<engine::PromotedSheet> promoted;
  // The pointer refers to the engine's own entry, so the entry is copied out before the registry
  // calls below change the engine.
  if (const auto* p = engine.promoted_sheet(lang::sheet_key(old_name))) promoted = *p;
  engine.unregister_sheet_name(old_name);
  engine.register_sheet(new_name, sheet);
  // The entry keeps its sheet id, key column and label map; only its key follows the name.
  // Renaming Rates to Prices stores it under PRICES.
  if (promoted) engine.set_promoted_sheet(lang::sheet_key(new_name), std::move(*promoted));
  return {};
}

namespace {

// Steps shared by promoting and changing the key column. `mark_lookup` adds
// the is_lookup_table write.
[[nodiscard]] RecordOpResult<void> promote_with_key(Connection& conn, Engine& engine, std::string_view sheet,
                                                  std::string_view key_col, bool mark_lookup) {
  auto name = sheet_test(conn, sheet);
  QW_TRY(name);
  QW_ASSIGN_OR_RETURN(auto on_sheet, column_table::on_sheet(conn, sheet, key_col));
  if (!on_sheet) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(key_col)});
  // Position order, first wins: which column a canonical-name clash resolves
  // to must not depend on the order SQLite happens to return rows in.
  QW_ASSIGN_OR_RETURN(auto labels, ordered_labels(conn, sheet));
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    if (mark_lookup) {
      QW_TRY(conn.execute("UPDATE worksheets SET is_lookup_table = 1 WHERE id = ?1", sheet));
    }
    // Every flag on the sheet is cleared before one is set, which leaves a single key column. In
    // the reverse order this statement would wipe the new key too.
    QW_TRY(conn.execute("UPDATE worksheet_columns SET is_key = 0 WHERE worksheet_id = ?1", sheet));
    QW_ASSIGN_OR_RETURN(auto r, conn.execute(
        "UPDATE worksheet_columns SET is_key = 1\n"
        "         WHERE id = ?1 AND worksheet_id = ?2",
        key_col, sheet));
    // Zero changed rows means no column took the flag, so this returns ahead of the commit and the
    // engine update.
    if (r == 0) return std::unexpected(RecordOpError::ColumnIdNotFound{std::string(key_col)});
    QW_TRY(sp.commit());
  }
  // The labels were read before the savepoint, so no error return is left between the commit and
  // this call.
  engine.set_promoted_sheet(lang::sheet_key(*name),
                            engine::PromotedSheet{std::string(sheet), std::string(key_col), promoted_label_map(labels)});
  return {};
}

}  // namespace

RecordOpResult<void> mark_promoted(Connection& conn, Engine& engine, std::string_view sheet, std::string_view key_col) {
  return promote_with_key(conn, engine, sheet, key_col, true);
}

// Leaves is_lookup_table as stored; the flags and the engine entry are replaced just as in a
// promotion.
RecordOpResult<void> update_key_column(Connection& conn, Engine& engine, std::string_view sheet,
                                      std::string_view key_col) {
  return promote_with_key(conn, engine, sheet, key_col, false);
}

// Undoes both marks of a promotion, the sheet's and its key column's, then drops the promoted
// entry. The sheet's name stays registered.
RecordOpResult<void> mark_demoted(Connection& conn, Engine& engine, std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto name, sheet_test(conn, sheet));
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    QW_TRY(conn.execute("UPDATE worksheets SET is_lookup_table = 0 WHERE id = ?1", sheet));
    QW_TRY(conn.execute("UPDATE worksheet_columns SET is_key = 0 WHERE worksheet_id = ?1", sheet));
    QW_TRY(sp.commit());
  }
  engine.remove_promoted_sheet(lang::sheet_key(name));
  return {};
}

}  // namespace qw::cascade::record_ops
