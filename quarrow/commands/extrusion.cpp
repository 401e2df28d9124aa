/*
 * Changes the height and wall thickness stored with a markup and brings the spreadsheet engine
 * along. The command, a typed cell and a paste all go through apply_markup_extrusion, which writes
 * the database first and then updates the markup's row in the engine. Each opens an
 * EngineTransaction before that call, touches the markup's content hash, and records undo only
 * after the commit, so a failed commit leaves no undo entry. The command also builds the answer
 * for the sheet on show, and two readers give a markup's measures and parse typed lengths.
 */
#include "quarrow/commands/extrusion.hpp"

#include <algorithm>
#include <utility>

#include "base/decimal.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/commands/markup_tick.hpp"

#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/engine_transaction.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::commands {

namespace {

namespace sql = base::sql;
using cascade::engine::Engine;

using db::markups::ExtrusionSource;

// What the locked part hands back to markup_extrusion_set. A failed read of the answer travels in
// `shown`, inside a successful result, so that it is not taken for a failed write.
struct ExtrusionOutcome {
  MarkupTickResponse response;
  bool changed = false;
  // The answer's read, which fails the command only after the write: the
  // change stands either way.
  QwResult<void> shown;
};

// `committed` is set once the change's unit is released, which the write
// commits, so that the caller keeps the caches true even when the answer
// cannot be read afterwards.
QwResult<ExtrusionOutcome> extrusion_locked(state::AppState& app, state::Spreadsheet& ss, db::WriteTx& write,
                                            std::string_view markup_id, std::optional<double> height,
                                            std::optional<double> wall_thickness,
                                            const std::optional<std::string>& active, bool& committed) {
  sql::Connection& conn = write.connection();
  QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, ss.engine));
  std::string hash;
  // A failed read or an unknown markup leaves the hash empty, which skips both the touch and the
  // search for the live sheet; apply_markup_extrusion then meets the same markup id and decides
  // the outcome.
  if (auto stored = db::markups::load_by_id(conn, markup_id); stored && *stored) hash = (*stored)->content_hash;
  if (!hash.empty()) tx.touch(hash);

  // An extrusion moves no row and brings no key: what the last markup write
  // noted of the live sheet still holds after it.
  std::optional<std::string> live;
  if (!hash.empty()) {
    if (auto found = cascade::record_ops::sheet_table::live_sheet_of(conn, hash); found) live = std::move(*found);
  }
  // The note counts only while it is in step with the database. The shared pointer taken from it
  // below keeps the rows alive after note_live_sheet writes a new note at the end.
  const state::LiveSheetNote* note = live ? live_note_in_step(ss, conn, *live, hash) : nullptr;
  const std::shared_ptr<const std::vector<db::WorksheetRow>> noted_rows = note ? note->projected_rows : nullptr;
  // Set up before the write so that it covers it; what it still knows afterwards goes into the new
  // note. Keys start as known only when a note in step says so.
  db::KnownKeysScope known_keys(live.value_or(std::string()), note != nullptr && note->keys_known,
                                {std::string(markup_id)});

  QW_ASSIGN_OR_RETURN(auto change, apply_markup_extrusion(write, ss.engine, markup_id, height, wall_thickness));
  ExtrusionOutcome out;
  if (!change) {
    tx.rollback_unwritten();
  } else {
    // Bumped before the answer is filled in, so the epoch the response carries at the end already
    // counts this change.
    app.bump_world_epoch(state::WorldReason::Markup);
    QW_TRY(tx.commit());
    committed = true;
    // Holds the pair from before the write, both fields even if one changed, since undo sets the
    // two together.
    state::push_markup_extrusion_undo(ss.undo, std::string(markup_id), (change)->old_height,
                                      (change)->old_wall_thickness);
    out.changed = true;
  }
  // When the sheet on show is the live sheet and its projection was noted, the rows are built from
  // that note instead of being projected again. `noted_rows` implies `live`, so reading *live is
  // valid here.
  if (noted_rows && active && *active == *live) {
    out.response.sheet_id = active;
    auto rows = rows_from_projection(conn, *active, *noted_rows);
    if (rows) {
      out.shown = fill_shown_sheet(conn, *active, std::move(*rows), out.response);
    } else {
      out.shown = std::unexpected(std::move(rows.error()));
    }
  } else {
    out.shown = fill_shown_sheet(conn, active, out.response);
  }
  if (live) {
    auto projection = noted_rows;
    // Without noted rows, the ones just read for the answer can serve the next call, but only if
    // that read succeeded and showed the live sheet itself. Otherwise the note is stored without a
    // projection.
    if (!projection && out.shown && active && *active == *live) projection = projected_part(out.response.rows);
    note_live_sheet(ss, conn, *live, hash, known_keys.known(), std::move(projection));
  }
  if (out.shown && active && change) {
    for (auto& c : (change)->cells)
      if (c.key.sheet_id == *active) out.response.cells.push_back(std::move(c));
  }
  out.response.world_epoch = app.world_epoch();
  out.response.changed = out.changed;
  return out;
}

}  // namespace

// An unknown markup gives an empty answer, not an error. Height and wall thickness are filled in
// even when nothing can be measured, so the list of measures may be empty beside them.
QwResult<MarkupMeasures> read_markup_measures(sql::Connection& conn, std::string_view markup_id) {
  QW_ASSIGN_OR_RETURN(auto row, db::markups::load_extrusion_source(conn, markup_id));
  MarkupMeasures out;
  if (!row) return out;
  const ExtrusionSource& m = *row;
  out.height = m.height;
  out.wall_thickness = m.wall_thickness;
  const UnitSystem system = db::read_unit_system(conn);
  QW_ASSIGN_OR_RETURN(auto scale, db::get_page_scale(conn, m.content_hash, m.page));
  // Stays empty for a page without a scale; measure is still called and decides what can be given
  // without one.
  std::optional<spreadsheet::ScaleRef> ref;
  if (scale) ref = spreadsheet::ScaleRef{(scale)->ratio, (scale)->unit};
  if (auto set = spreadsheet::measure(m.data, ref, system, m.height, m.wall_thickness)) {
    out.measures.reserve(set->size());
    for (spreadsheet::Measure& each : *set)
      out.measures.push_back({std::string(spreadsheet::engine_var(each.kind)), each.value, std::move(each.unit)});
  }
  return out;
}

QwResult<MarkupMeasures> markups_measures(state::AppState& app, std::string_view markup_id) {
  return app.with_db([&](sql::Connection& conn) { return read_markup_measures(conn, markup_id); });
}

// Gives no change when the store finds no markup or the values are already the stored ones, and
// callers then record no undo. Otherwise the result carries the prior pair. It neither commits nor
// touches the transaction: that is the caller's part.
QwResult<std::optional<ExtrusionChange>> apply_markup_extrusion(db::WriteTx& write, Engine& engine,
                                                                std::string_view markup_id,
                                                                std::optional<double> height,
                                                                std::optional<double> wall_thickness) {
  sql::Connection& conn = write.connection();
  QW_ASSIGN_OR_RETURN(auto stored, db::markups::set_markup_extrusion(write, markup_id, height, wall_thickness));
  if (!stored || !(stored)->changed) return std::optional<ExtrusionChange>();
  ExtrusionChange out{(stored)->prior_height, (stored)->prior_wall_thickness, (stored)->content_hash, {}};
  // Loaded again after the write, so the engine is updated from the new values.
  QW_ASSIGN_OR_RETURN(auto m, db::markups::load_by_id(conn, markup_id));
  if (!m) return std::optional<ExtrusionChange>(std::move(out));
  QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, (m)->content_hash));
  // The layout must be in the engine before row_position is asked, or a row that exists in the
  // sheet could look absent.
  QW_TRY(spreadsheet::ensure_sheet_layout(conn, engine, sheet));
  const std::string row = db::live_row_id(sheet, db::LiveRowOwner::markup((m)->id));
  // A markup with no row in the engine's sheet keeps its stored change, and the engine is left
  // alone.
  if (engine.row_position(sheet, row)) {
    QW_TRY(spreadsheet::markup_regular_update(write, engine, (m)->content_hash, *m));
  }
  return std::optional<ExtrusionChange>(std::move(out));
}

// Runs the change under the spreadsheet and write access, then reports errors in two steps: first
// those of the change itself, then those of reading the answer, which leave a committed change in
// place.
QwResult<MarkupTickResponse> markup_extrusion_set(state::AppState& app, std::string_view markup_id,
                                                  std::optional<double> height,
                                                  std::optional<double> wall_thickness,
                                                  const std::optional<std::string>& active_sheet_id) {
  bool committed = false;
  auto done = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) {
    return extrusion_locked(app, ss, write, markup_id, height, wall_thickness, active_sheet_id, committed);
  });
  // Comes before the error checks, because the change may be committed although the command still
  // fails.
  if (committed) app.caches().clear_dup_key_cache();
  QW_TRY(done);
  QW_TRY(done->shown);
  return std::move(done->response);
}

// Empty and unreadable text both give none, which clears the field when it comes from a typed
// cell. A number is taken as feet or metres by `system` and always converted to the metric base:
// "10" in Imperial becomes 3.048.
std::optional<double> parse_length_input(std::string_view raw, UnitSystem system) {
  std::string text(base::unicode::trim(raw));
  if (text.empty()) return std::nullopt;
  // A comma is a decimal separator only when there is no dot: "2,5" becomes "2.5", while "1,234.5"
  // goes to the parser unchanged.
  if (text.find(',') != std::string::npos && text.find('.') == std::string::npos) std::ranges::replace(text, ',', '.');
  auto v = base::parse_decimal(text);
  if (!v) return std::nullopt;
  return to_system_base_unit(*v, system == UnitSystem::Imperial ? "ft" : "m", UnitSystem::Metric).first;
}

namespace {

// The pair a typed cell asks for: the parsed value in its field, the other kept.
std::pair<std::optional<double>, std::optional<double>> typed_extrusion(const db::markups::RowExtrusion& current,
                                                                        state::ExtrusionField field,
                                                                        std::string_view raw, UnitSystem system) {
  const std::optional<double> typed = parse_length_input(raw, system);
  if (field == state::ExtrusionField::Height) return {typed, current.wall_thickness};
  return {current.height, typed};
}

}  // namespace

QwResult<bool> extrusion_cell_edit(state::AppState& app, std::string_view row_id, state::ExtrusionField field,
                                   std::string_view raw) {
  return app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<bool> {
    sql::Connection& conn = write.connection();
    QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, ss.engine));
    // Until a markup is touched a rollback has nothing to re-read.
    QW_ASSIGN_OR_RETURN(auto current, db::markups::markup_extrusion_for_row(conn, row_id));
    if (!current) return false;
    // Touched before the write, so that a rollback knows which content to read again.
    if (auto m = db::markups::load_by_id(conn, (current)->markup_id); m && *m) tx.touch((*m)->content_hash);
    const auto [h, w] = typed_extrusion(*current, field, raw, db::read_unit_system(conn));
    QW_ASSIGN_OR_RETURN(auto change, apply_markup_extrusion(write, ss.engine, (current)->markup_id, h, w));
    if (!change) {
      tx.rollback_unwritten();
      return false;
    }
    app.bump_world_epoch(state::WorldReason::CellEdit);
    QW_TRY(tx.commit());
    state::push_markup_extrusion_undo(ss.undo, (current)->markup_id, (change)->old_height,
                                      (change)->old_wall_thickness);
    return true;
  });
}

// Applies the pasted cells in one savepoint and gathers them in one undo entry, so a single undo
// takes back the whole paste. An error in any edit ends the paste before the undo stack is
// touched.
QwResult<bool> apply_extrusion_paste(state::Spreadsheet& ss, db::WriteTx& write,
                                     std::span<const ExtrusionCellEdit> edits) {
  if (edits.empty()) return false;
  return db::in_savepoint(write, [&]() -> QwResult<bool> {
    sql::Connection& conn = write.connection();
    QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, ss.engine));
    const UnitSystem system = db::read_unit_system(conn);
    cascade::UndoEntry entry{cascade::BracketDriver::user(), {}};
    for (const ExtrusionCellEdit& e : edits) {
      // Read anew for each edit, as an earlier one may have changed the same markup. From height 2
      // and wall 0.1, pasting height 3 and then wall 0.2 stores 3 and 0.2; the undo steps hold 2
      // and 0.1, then 3 and 0.1.
      QW_ASSIGN_OR_RETURN(auto current, db::markups::markup_extrusion_for_row(conn, e.row_id));
      // Rows without a markup are passed over, and so are unchanged values below; neither stops
      // the rest of the paste.
      if (!current) continue;
      if (auto m = db::markups::load_by_id(conn, (current)->markup_id); m && *m) tx.touch((*m)->content_hash);
      const auto [h, w] = typed_extrusion(*current, e.field, e.raw, system);
      QW_ASSIGN_OR_RETURN(auto change, apply_markup_extrusion(write, ss.engine, (current)->markup_id, h, w));
      if (!change) continue;
      entry.ops.emplace_back(cascade::record_ops::inverse::SetMarkupExtrusion{
          (current)->markup_id, (change)->old_height, (change)->old_wall_thickness});
    }
    QW_TRY(tx.commit());
    // A paste that changed nothing leaves the redo steps usable.
    if (entry.ops.empty()) return false;
    ss.undo.clear_redo();
    ss.undo.push_undo(std::move(entry));
    return true;
  });
}

}  // namespace qw::app::commands
