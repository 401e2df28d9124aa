/*
 * Sets the default formula of one column, or of a preset's columns, inside a savepoint of a write
 * the caller already has open. Both functions check the column ids, hand the labels to the engine,
 * open the savepoint, write and release it. They differ in how undo is kept: the single form
 * writes through the column table and returns the inverse, while the preset form runs the metadata
 * verb under a bracket that records into a staging object, published to `ss.undo` after the
 * release.
 */
#include "quarrow/spreadsheet/ws_default_formulas.hpp"

#include "base/try.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/ws_staged_undo.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"

namespace qw::app::spreadsheet {

namespace ws_default_formulas_impl {

using cascade::CascadeError;
using cascade::VerbError;
namespace inv = cascade::record_ops::inverse;

// Puts a separator after `op` but none after `what`, so callers end `what` with a colon and a
// space, as in "COMMIT failed: ".
VerbError default_formula_failure(std::string_view op, std::string_view what, const base::sql::Error& e) {
  return VerbError(CascadeError::database(std::string(op) + ": " + std::string(what) + e.message));
}

// A unit the write refused to open, with the text of the statement's error.
VerbError default_formula_failure(std::string_view op, std::string_view what, const QwError& e) {
  return VerbError(CascadeError::database(std::string(op) + ": " + std::string(what) + e.detail()));
}

constexpr std::string_view kSingle = "set_column_default_formula_sync_stamp";
constexpr std::string_view kPreset = "set_column_default_formulas";

void trace_mark(TraceLog* trace, std::string_view name) {
  if (trace != nullptr) trace->mark(name);
}

}  // namespace ws_default_formulas_impl

using namespace ws_default_formulas_impl;  // NOLINT: this file's own helpers

std::expected<std::vector<cascade::record_ops::InverseOp>, VerbError> set_column_default_formula_sync_stamp(
    state::Spreadsheet& ss, db::WriteTx& tx, std::string_view sheet_id, std::string_view column_id,
    const std::optional<std::string>& default_formula, cascade::engine::ColumnDisplays displays) {
  base::sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto exists, cascade::record_ops::column_table::on_sheet(conn, sheet_id, column_id),
                      default_formula_failure(kSingle, "column existence check failed: ", _));
  if (!exists) return std::unexpected(VerbError(VerbError::ColumnIdNotFound{std::string(column_id)}));
  // Comes after the existence check, so an unknown column leaves the engine's labels as they were.
  ss.engine.set_column_displays(sheet_id, std::move(displays));

  // A savepoint of the write, so that a failure takes back this unit's
  // writes alone.
  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint("qw_default_formula"),
                      default_formula_failure(kSingle, "BEGIN failed: ", _));
  // Every early return below drops `unit`, which rolls back while the write is open.
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::column_table::default_formula(conn, column_id),
                      default_formula_failure(kSingle, "old_default read failed: ", _));
  // The outer optional is empty when no row was read, the inner one when the row holds no default;
  // only the first is an error.
  if (!stored) {
    return std::unexpected(default_formula_failure(kSingle, "old_default read failed: ", base::sql::Error::no_rows()));
  }
  const std::optional<std::string>& old = *stored;

  std::vector<cascade::record_ops::InverseOp> inverses;
  // Absent and empty string differ here, so going from none to "" writes and records an inverse.
  // Equal values skip the UPDATE and leave `inverses` empty: nothing to undo.
  if (old != default_formula) {
    QW_ASSIGN_OR_RETURN(auto changed,
                        cascade::record_ops::column_table::set_default_formula(conn, column_id, default_formula),
                        default_formula_failure(kSingle, "metadata UPDATE failed: ", _));
    if (changed == 0) return std::unexpected(VerbError(VerbError::ColumnIdNotFound{std::string(column_id)}));
    inv::UpdateColumnMetadata record;
    record.col_id = std::string(column_id);
    // The outer optional marks the field as one to restore and the inner one carries the value, so
    // a column that had no default is recorded as a set outer with an empty inner.
    record.old_default_formula = std::optional<std::optional<std::string>>(old);
    inverses.emplace_back(std::move(record));
  }
  if (auto c = unit.commit(); !c) {
    (void)unit.rollback();
    return std::unexpected(default_formula_failure(kSingle, "COMMIT failed: ", c.error()));
  }
  return inverses;
}

cascade::verbs::VerbResult set_column_default_formulas(state::Spreadsheet& ss, db::WriteTx& tx,
                                                       std::string_view sheet_id,
                                                       const std::vector<DefaultFormulaItem>& items,
                                                       cascade::engine::ColumnDisplays displays, TraceLog* trace) {
  trace_mark(trace, "install.fn_entered");
  if (items.empty()) return {};
  base::sql::Connection& conn = tx.connection();
  // A loop of its own, ahead of the writes: if the third of three columns is missing, the first
  // two have not been touched.
  for (const auto& [column_id, formula] : items) {
    QW_ASSIGN_OR_RETURN(auto exists, cascade::record_ops::column_table::on_sheet(conn, sheet_id, column_id),
                        default_formula_failure(kPreset, "column existence check failed: ", _));
    if (!exists) return std::unexpected(VerbError(VerbError::ColumnIdNotFound{column_id}));
  }
  ss.engine.set_column_displays(sheet_id, std::move(displays));

  // A savepoint of the caller's write (a whole preset application), so that
  // the caller's rollback takes these writes too.
  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint("qw_default_formulas"),
                      default_formula_failure(kPreset, "BEGIN IMMEDIATE failed: ", _));
  // Declared outside the bracket's scope because the bracket records into it and it is still
  // needed after the release. Every failure return below leaves it unpublished, so `ss.undo` gains
  // no entry.
  StagedUndo staged;
  cascade::verbs::VerbResult r;
  {
    cascade::Bracket b({conn, ss.engine, staged.lifo()}, cascade::BracketDriver::user());
    for (const auto& [column_id, formula] : items) {
      cascade::verbs::ColumnMetadataChange change;
      change.default_formula = formula;
      r = cascade::verbs::update_column_metadata(b, column_id, change);
      // Leaves the loop rather than the function, so that the bracket is closed before the
      // savepoint is rolled back.
      if (!r) break;
    }
    if (r) trace_mark(trace, "install.metadata_done");
    // Closing flushes while the savepoint is still open, so a rollback covers the flushed writes
    // too. A close error is reported only if the verbs succeeded; otherwise the first failure
    // stands.
    if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  }
  if (!r) {
    (void)unit.rollback();
    return r;
  }
  trace_mark(trace, "install.flush_done");
  if (auto c = unit.commit(); !c) {
    (void)unit.rollback();
    return std::unexpected(default_formula_failure(kPreset, "COMMIT failed: ", c.error()));
  }
  // Must follow the release: published earlier, a failed release would leave an entry for writes
  // that were rolled back.
  staged.publish(ss.undo);
  trace_mark(trace, "install.commit_done");
  return {};
}

}  // namespace qw::app::spreadsheet
