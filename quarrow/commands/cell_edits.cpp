/*
 * Takes a cell edit or a paste from preflight through the committed write and hands the touched
 * cells to the solver. Preflight turns column positions into column ids with two cached snapshots,
 * the sheet's columns and its markup rows, loading whichever the cache lacks. Ordinary cells go on
 * to the spreadsheet's locked write, while engine cells of markup rows go to the extrusion code or
 * stop there. The inner functions answer a WriteReceipt, which the two commands turn into an
 * enqueued solve. A column generation, read before the columns are, ties a paste to one layout.
 */
#include "quarrow/commands/cell_edits.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/try.hpp"
#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/spreadsheet/cell_ops.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace sql = base::sql;
using cascade::lang::CellKey;

namespace {

// How many edits a paste's preflight looks at between two looks at the
// program's end: a few milliseconds' worth.
constexpr std::size_t kEditsBetweenStopChecks = 4096;

// Returns a reference to one function-local static, so the setter and the paste share the same
// hook. Nothing locks it.
std::function<void(PasteStep)>& paste_step_hook() {
  static std::function<void(PasteStep)> hook;
  return hook;
}

void paste_step(PasteStep step) {
  if (const auto& hook = paste_step_hook()) hook(step);
}

// A null trace handle drops the mark, so callers mark their steps without testing for it.
void cell_edit_mark(const std::shared_ptr<TraceLog>& trace, std::string_view name) {
  if (trace) trace->mark(name);
}

// The cached snapshot, or one built under the connection and stored when no
// invalidation happened meanwhile.
QwResult<std::shared_ptr<const state::PreflightColumnSnapshot>> cell_edit_column_snapshot(state::AppState& app,
                                                                                         std::string_view sheet_id) {
  if (auto cached = app.caches().preflight_column_for(sheet_id)) return cached;
  // Read before the load, so an invalidation that lands during the load leaves this number behind
  // and the store can tell. Read afterwards, it would let an outdated snapshot pass as current.
  const std::uint64_t generation = app.caches().preflight_column_generation();
  auto built = app.with_db([&](sql::Connection& conn) { return spreadsheet::load_preflight_column(conn, sheet_id); });
  QW_TRY(built);
  (void)app.caches().store_preflight_column(sheet_id, *built, generation);
  // The caller gets the built snapshot whether or not the cache took it; a refused store costs the
  // next call another load and is no error here.
  return built;
}

// Follows the column snapshot's pattern but with its own generation, so the two caches are
// invalidated independently.
QwResult<std::shared_ptr<const state::PreflightMarkupRows>> cell_edit_markup_rows(state::AppState& app,
                                                                                 std::string_view sheet_id) {
  if (auto cached = app.caches().preflight_markup_rows_for(sheet_id)) return cached;
  const std::uint64_t generation = app.caches().preflight_markup_rows_generation();
  auto built =
      app.with_db([&](sql::Connection& conn) { return spreadsheet::load_preflight_markup_rows(conn, sheet_id); });
  QW_TRY(built);
  (void)app.caches().store_preflight_markup_rows(sheet_id, *built, generation);
  return built;
}

}  // namespace

void set_paste_step_hook_for_test(std::function<void(PasteStep)> hook) { paste_step_hook() = std::move(hook); }

QwResult<WriteReceipt> single_edit(state::AppState& app, std::string_view sheet_id, std::string_view row_id,
                                   std::uint32_t position, std::string raw) {
  const auto trace = app.trace_log().handle();
  cell_edit_mark(trace, "single_edit.start");
  QW_ASSIGN_OR_RETURN(auto columns, cell_edit_column_snapshot(app, sheet_id));
  cell_edit_mark(trace, "single_edit.column_snapshot_done");
  QW_ASSIGN_OR_RETURN(auto markup_rows, cell_edit_markup_rows(app, sheet_id));
  // `columns` holds the snapshot by shared pointer and must outlive this reference, even if the
  // cache drops its copy meanwhile.
  const state::PreflightColumnSnapshot& snap = *columns;
  // Both conditions are needed: an engine column in a row that is no markup row is written like an
  // ordinary cell.
  if (snap.engine_column_positions.contains(position) && (markup_rows)->contains(std::string(row_id))) {
    auto field = snap.extrusion_fields_by_position.find(position);
    if (field == snap.extrusion_fields_by_position.end()) {
      return std::unexpected(QwError::ColumnImmutable(std::string(sheet_id) + " row " + std::string(row_id) +
                                                      " col " + std::to_string(position)));
    }
    QW_ASSIGN_OR_RETURN(auto changed, extrusion_cell_edit(app, row_id, field->second, raw));
    // Cleared here because the receipt below carries no cells, and formula_apply_edit clears this
    // cache only for a receipt with cells.
    if (changed) app.caches().clear_dup_key_cache();
    return WriteReceipt{};
  }
  auto column = snap.column_ids_by_position.find(position);
  if (column == snap.column_ids_by_position.end()) return WriteReceipt{};
  cell_edit_mark(trace, "single_edit.preflight_done");
  CellKey cell(sheet_id, row_id, column->second);
  QW_ASSIGN_OR_RETURN(auto changed,
                      spreadsheet::formula_apply_edit_locked(app, snap, cell, std::move(raw), position, trace));
  cell_edit_mark(trace, "single_edit.end");
  // The cell is listed even when `changed` is false; that flag alone decides whether the solve is
  // needed.
  return WriteReceipt{{std::move(cell)}, changed};
}

QwResult<WriteReceipt> paste(state::AppState& app, std::string_view sheet_id, std::vector<RangeEdit> edits) {
  const auto trace = app.trace_log().handle();
  cell_edit_mark(trace, "paste.start");
  // A large paste is long before it writes too: its edits decoded, its
  // preflight. Asked as the program ends it does not begin, and its preflight
  // stops within a few thousand edits.
  const WorkStop stop = &app.long_work_stop();
  if (stop_requested(stop)) return std::unexpected(work_stopped("paste"));
  // The positions name the columns as they stand when the paste is taken. A
  // snapshot read after a column change landed (its read may wait behind
  // that very change) would move every pasted value to another column: the
  // paste is refused instead.
  const std::uint64_t taken_at = app.caches().preflight_column_generation();
  paste_step(PasteStep::Taken);
  QW_ASSIGN_OR_RETURN(auto columns, cell_edit_column_snapshot(app, sheet_id));
  // Checked after the read, which is what proves the snapshot belongs to the layout the paste was
  // taken in. Taken at generation 7 with a column change landing during the read, the number is
  // now 8 and the paste stops before any write.
  if (app.caches().preflight_column_generation() != taken_at) {
    return std::unexpected(spreadsheet::paste_columns_changed_error());
  }
  QW_ASSIGN_OR_RETURN(auto markup_rows, cell_edit_markup_rows(app, sheet_id));
  const state::PreflightColumnSnapshot& snap = *columns;
  std::vector<spreadsheet::AcceptedCell> accepted;
  accepted.reserve(edits.size());
  std::vector<ExtrusionCellEdit> extrusion;
  std::size_t checked = 0;
  for (auto& e : edits) {
    // The counter is tested before it is raised, so the looks fall on edits 0, 4096, 8192 and so
    // on, and even a one-edit paste looks once.
    if (checked++ % kEditsBetweenStopChecks == 0 && stop_requested(stop)) {
      return std::unexpected(work_stopped("paste"));
    }
    // Unlike single_edit, an engine cell without an extrusion field does not fail the call: it is
    // skipped and the other edits go on.
    if (snap.engine_column_positions.contains(e.col) && (markup_rows)->contains(e.row_id)) {
      auto field = snap.extrusion_fields_by_position.find(e.col);
      if (field != snap.extrusion_fields_by_position.end()) {
        extrusion.push_back(ExtrusionCellEdit{std::move(e.row_id), field->second, std::move(e.raw)});
      }
      continue;
    }
    auto column = snap.column_ids_by_position.find(e.col);
    if (column == snap.column_ids_by_position.end()) continue;
    accepted.push_back(spreadsheet::AcceptedCell{CellKey(sheet_id, e.row_id, column->second), std::move(e.raw)});
  }
  // With nothing accepted the write phase is not entered at all, and the empty receipt asks for no
  // solve.
  if (accepted.empty() && extrusion.empty()) {
    cell_edit_mark(trace, "paste.end");
    return WriteReceipt{};
  }
  cell_edit_mark(trace, "paste.preflight_done");
  paste_step(PasteStep::Resolved);
  // Stays empty when the sheet has no key column or when its position maps to no column id.
  std::optional<std::string> key_column;
  if (snap.key_column_position) {
    if (auto it = snap.column_ids_by_position.find(*snap.key_column_position);
        it != snap.column_ids_by_position.end()) {
      key_column = it->second;
    }
  }
  // The callback receives the open write transaction, so the extrusion changes belong to the same
  // write as the cell texts. It captures `extrusion` by reference, which lives until this call
  // returns.
  auto outcome = spreadsheet::formula_apply_range_locked(
      app, sheet_id, std::move(accepted), key_column,
      [&](state::Spreadsheet& ss, db::WriteTx& write) { return apply_extrusion_paste(ss, write, extrusion); }, trace,
      taken_at);
  // A statement the end of the program interrupted says so by name.
  if (!outcome && stop_requested(stop)) return std::unexpected(work_stopped("paste"));
  QW_TRY(outcome);
  cell_edit_mark(trace, "paste.end");
  if (outcome->extrusion_changed) app.caches().clear_dup_key_cache();
  WriteReceipt receipt;
  // Read before the next line moves `touched` away; in the other order it would test a moved-from
  // list.
  receipt.needs_solve = !outcome->touched.empty();
  receipt.cells = std::move(outcome->touched);
  return receipt;
}

QwResult<spreadsheet::SolveAccepted> formula_apply_edit(const spreadsheet::SolveApp& app, std::string_view sheet_id,
                                                        std::string_view row_id, std::uint32_t col, std::string raw) {
  QW_ASSIGN_OR_RETURN(auto receipt, single_edit(*app.state, sheet_id, row_id, col, std::move(raw)));
  // Whole: a key column computed from the edited one (`=[Code]`) changes too.
  if (!receipt.cells.empty()) app.state->caches().clear_dup_key_cache();
  // Reached for an empty receipt too, such as an extrusion edit, so a successful write is answered
  // with a SolveAccepted whether or not cells changed.
  return spreadsheet::enqueue_solve(app, std::move(receipt.cells), receipt.needs_solve);
}

QwResult<spreadsheet::SolveAccepted> formula_apply_range(const spreadsheet::SolveApp& app, std::string_view sheet_id,
                                                         std::vector<RangeEdit> edits) {
  QW_ASSIGN_OR_RETURN(auto receipt, paste(*app.state, sheet_id, std::move(edits)));
  if (!receipt.cells.empty()) app.state->caches().clear_dup_key_cache();
  return spreadsheet::enqueue_solve(app, std::move(receipt.cells), receipt.needs_solve);
}

}  // namespace qw::app::commands
