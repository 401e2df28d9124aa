/*
 * Applies markup changes to the project file and to the engine's live sheets in one write, then
 * gathers the rows and columns the shown sheet needs. A single change goes through store, column
 * reconcile, projection and reorder; a batch stores all its changes first and then re-derives each
 * touched sheet once. Both hand an outcome to their public command, which moves the shape epoch
 * and the caches after the write. A single change also leaves a note in the Spreadsheet, from
 * which the next one can answer while the sheet's generation is unchanged.
 */
#include "quarrow/commands/markup_tick.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/json/declare.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/engine_transaction.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"

namespace qw::app::commands {

namespace {

namespace sql = base::sql;
using cascade::engine::Engine;
using state::AppState;
using state::ShapeReason;
using state::Spreadsheet;
using state::WorldReason;


// The hash the change itself names. The markup may be stored under another document, so callers
// also touch the hashes the store reports. The last std::get relies on there being three
// alternatives: a fourth would throw here.
const std::string& tick_change_hash(const MarkupChange& c) {
  if (const auto* save = std::get_if<MarkupChange::Save>(&c.v)) return save->markup.content_hash;
  if (const auto* del = std::get_if<MarkupChange::Delete>(&c.v)) return del->content_hash;
  return std::get<MarkupChange::BulkMeasurements>(c.v).content_hash;
}

bool is_bulk_change(const MarkupChange& c) { return std::holds_alternative<MarkupChange::BulkMeasurements>(c.v); }

// The document's live sheet; a failing lookup reads as none.
std::optional<std::string> tick_live_sheet_of(sql::Connection& conn, std::string_view hash) {
  auto r = cascade::record_ops::sheet_table::live_sheet_of(conn, hash);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void tick_mark(const std::shared_ptr<TraceLog>& rec, std::string_view name) {
  if (rec) rec->mark(name);
}

// A linear search that keeps the order of first appearance: hashes A, B, A leave A, B, and the
// batch re-derives its sheets in that order.
void tick_add_unique(std::vector<std::string>& list, const std::string& v) {
  if (std::ranges::find(list, v) == list.end()) list.push_back(v);
}

// The markups whose data the change may give new property keys.
std::vector<std::string> markups_rewritten(const MarkupChange& c) {
  if (const auto* save = std::get_if<MarkupChange::Save>(&c.v)) return {save->markup.id};
  return {};
}

// What one change carries out of the lock, so that markup_tick can move the shape epoch and the
// caches once the write is over.
struct TickOutcome {
  MarkupTickResponse response;
  // Read at the start of the write; both the test for known keys and the later cache update use
  // this one value.
  std::uint64_t schema_epoch = 0;
  // Documents whose keys the snapshot did not cover, with or without a live sheet;
  // reconciled_sheets names just the live sheets among them.
  std::vector<std::string> recorded_hashes;
  std::vector<std::string> reconciled_sheets;
  bool written = false;
  bool shape_changed = false;  // rows added, removed or moved, or columns changed
  // The answer's read, which fails the command only after the write: the
  // change stands either way.
  QwResult<void> shown;
};

// The order of the steps matters: the old state is read before the store replaces it, columns are
// reconciled before rows are projected, and the answer is read after the engine transaction
// commits but still inside the write. A failure up to that commit is returned at once; a later
// failure to read the answer goes into out.shown.
QwResult<TickOutcome> tick_locked(AppState& app, Spreadsheet& ss, db::WriteTx& write, const MarkupChange& change,
                                  const std::set<std::string>& keys,
                                  const std::optional<state::KnownMetaKeys>& snapshot,
                                  const std::shared_ptr<TraceLog>& rec, const std::optional<std::string>& active) {
  sql::Connection& conn = write.connection();
  Engine& engine = ss.engine;
  TickOutcome out;
  out.schema_epoch = app.schema_epoch().load();
  QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, engine));

  // Every document the change may have touched, for the re-read after a rollback.
  tx.touch(tick_change_hash(change));

  // What an earlier write noted of the drawing's live sheet, while the file
  // still stands as it left it.
  const std::optional<std::string> live = tick_live_sheet_of(conn, tick_change_hash(change));
  const state::LiveSheetNote* note = live ? live_note_in_step(ss, conn, *live, tick_change_hash(change)) : nullptr;
  // Held through its own shared pointer, because note points into ss.live_notes and that entry is
  // overwritten or erased at the end of this write.
  const std::shared_ptr<const std::vector<db::WorksheetRow>> noted_rows = note ? note->projected_rows : nullptr;
  // Stays open across the reconcile and the projection; what it reports as known at the end goes
  // into the next note.
  db::KnownKeysScope known_keys(live.value_or(std::string()), note != nullptr && note->keys_known,
                                markups_rewritten(change));

  // The layout first, so that the projection finds the sheet's rows.
  if (auto sheet = tick_live_sheet_of(conn, tick_change_hash(change))) {
    QW_TRY(spreadsheet::ensure_sheet_layout(conn, engine, *sheet));
  }
  // Must run before the store: once a delete has gone through, the markup's document and series
  // key can no longer be read from its row.
  QW_ASSIGN_OR_RETURN(auto pre, markup_change_pre_image(conn, change));
  if (pre) tx.touch((pre)->content_hash);
  // The page and series key as they stand before the save, compared further down with where the
  // projection left the markup.
  QW_ASSIGN_OR_RETURN(auto place_before, markup_save_place(conn, change));
  QW_ASSIGN_OR_RETURN(auto stored, persist_markup_change(write, change));
  // A save of an existing markup keeps its stored document, so these hashes can differ from the
  // one touched at the start.
  for (const std::string& h : stored.content_hashes) tx.touch(h);

  bool columns_changed = false;
  for (const std::string& hash : stored.content_hashes) {
    auto sheet = tick_live_sheet_of(conn, hash);
    // Covered means the snapshot has this schema epoch and holds each key of the change: keys {a}
    // against a snapshot {a, b} need no reconcile, keys {a, c} do. A delete or bulk push has no
    // keys, so a snapshot of the current epoch is enough. std::ranges::includes needs both ranges
    // in sorted order.
    const bool covered = snapshot && snapshot->stamp == out.schema_epoch &&
                         std::ranges::includes(snapshot->keys, keys);
    if (covered) continue;
    if (sheet) {
      auto r = db::reconcile_columns(write, *sheet, hash);
      QW_TRY(r);
      columns_changed = columns_changed || *r;
      out.reconciled_sheets.push_back(*sheet);
    }
    out.recorded_hashes.push_back(hash);
  }

  QW_ASSIGN_OR_RETURN(auto projected, apply_markup_change_to_live(write, engine, change, pre));
  tick_mark(rec, "markup_tick.db_done");
  bool rows_moved = false;
  // A markup edited where it stands moves no row: the sheet's order is left
  // as it is rather than read whole to find that out.
  const bool order_kept = !markup_order_kept_off() && place_before && !projected.structural &&
                          projected.updated_in_place && *projected.updated_in_place == *place_before;
  if (order_kept) projected.reorder_hashes.clear();
  // The rows of the shown sheet as its reorder leaves them: the answer
  // carries them without reading the sheet a second time.
  std::optional<std::vector<db::WorksheetRow>> shown_rows;
  for (const std::string& h : projected.reorder_hashes) {
    std::vector<db::WorksheetRow> rows;
    QW_ASSIGN_OR_RETURN(auto moved, spreadsheet::reorder_live_rows(write, engine, h, rows));
    rows_moved = rows_moved || moved;
    // Only the shown sheet's rows are kept. With no live sheet for the hash the optional compares
    // unequal, so nothing is taken.
    if (active && tick_live_sheet_of(conn, h) == *active) shown_rows = std::move(rows);
  }
  tick_mark(rec, "markup_tick.plan_done");

  out.written = stored.written;
  // Done before the answer reads the epoch below. A delete that found no markup wrote nothing and
  // leaves the epoch alone.
  if (stored.written) app.bump_world_epoch(WorldReason::Markup);
  QW_TRY(tx.commit());
  // An edit in place that brings no new column leaves this false, and the shape epoch then stays
  // where it is.
  out.shape_changed = stored.removed_rows > 0 || columns_changed || projected.structural || rows_moved;
  tick_mark(rec, "markup_tick.db_committed");
  tick_mark(rec, "markup_tick.engine_done");

  // A change that kept every row where it stood leaves the noted projection
  // as it was: the answer takes it rather than deriving every row again.
  const bool rows_kept = noted_rows && order_kept && stored.removed_rows == 0 && !rows_moved;
  // Reading *live is sound here: rows_kept needs noted_rows, which come from a note, and a note is
  // looked up only when there is a live sheet.
  if (!shown_rows && rows_kept && active && *active == *live) {
    auto rows = rows_from_projection(conn, *active, *noted_rows);
    if (rows) {
      shown_rows = std::move(*rows);
    } else {
      out.shown = std::unexpected(std::move(rows.error()));
    }
  }
  std::shared_ptr<const std::vector<db::WorksheetRow>> projection = rows_kept ? noted_rows : nullptr;
  // Three cases: a failed read keeps just the sheet id, rows already in hand need only the
  // columns, and otherwise both are read from the file.
  if (!out.shown) {
    out.response.sheet_id = active;
  } else if (shown_rows) {
    out.shown = fill_shown_sheet(conn, *active, std::move(*shown_rows), out.response);
  } else {
    out.shown = fill_shown_sheet(conn, active, out.response);
  }
  // Rows derived afresh for the shown live sheet are noted for the next write.
  if (!projection && out.shown && live && active && *active == *live) projection = projected_part(out.response.rows);
  // Read in the write, so that it names what this write commits.
  if (live) note_live_sheet(ss, conn, *live, tick_change_hash(change), known_keys.known(), std::move(projection));
  if (out.shown && active) {
    for (auto& c : projected.cells)
      if (c.key.sheet_id == *active) out.response.cells.push_back(std::move(c));
  }
  out.response.world_epoch = app.world_epoch();
  out.response.changed = true;
  return out;
}

// Carries the batch's result out of the lock; sheets holds the live sheet of each touched
// document, whose preflight columns are dropped afterwards.
struct BatchOutcome {
  MarkupTickResponse response;
  std::vector<std::string> sheets;
  bool written = false;
  bool shape_changed = false;
  QwResult<void> shown;  // as for one change
};

// Projection waits until every change is stored, so ten saves to one drawing cost one
// re-derivation instead of ten.
QwResult<BatchOutcome> batch_locked(AppState& app, Spreadsheet& ss, db::WriteTx& write,
                                    std::span<const MarkupChange> changes, const std::optional<std::string>& active) {
  sql::Connection& conn = write.connection();
  Engine& engine = ss.engine;
  if (std::ranges::any_of(changes, is_bulk_change))
    return std::unexpected(QwError::InvalidArgument("markups_apply_changes carries Save/Delete only"));
  QW_ASSIGN_OR_RETURN(auto tx, spreadsheet::EngineTransaction::begin(write, engine));
  for (const MarkupChange& c : changes) tx.touch(tick_change_hash(c));

  BatchOutcome out;
  std::int64_t removed = 0;
  std::vector<std::string> touched;
  for (const MarkupChange& c : changes) {
    QW_ASSIGN_OR_RETURN(auto stored, persist_markup_change(write, c));
    out.written = out.written || stored.written;
    removed += stored.removed_rows;
    for (const std::string& h : stored.content_hashes) {
      tick_add_unique(touched, h);
      tx.touch(h);
    }
  }
  out.shape_changed = removed != 0;
  for (const std::string& hash : touched) {
    // A failing lookup ends the batch here, before the commit, whereas tick_live_sheet_of would
    // read it as no sheet.
    QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, hash));
    QW_TRY(spreadsheet::ensure_sheet_layout(conn, engine, sheet));
    // Loaded after the last store, so the sheet is derived from the combined result of the batch.
    QW_ASSIGN_OR_RETURN(auto markups, db::markups::load(conn, hash));
    QW_ASSIGN_OR_RETURN(auto r, spreadsheet::rematerialize_live_sheet(write, engine, hash, markups));
    out.shape_changed = out.shape_changed || r.rows_changed || r.columns_changed || r.rows_moved;
    out.sheets.push_back(std::move(sheet));
  }
  if (out.written) app.bump_world_epoch(WorldReason::Markup);
  QW_TRY(tx.commit());

  out.shown = fill_shown_sheet(conn, active, out.response);
  out.response.world_epoch = app.world_epoch();
  out.response.changed = out.written;
  return out;
}

}  // namespace

namespace {

// The sheet's generation; none when it cannot be read (then nothing noted of
// the sheet is trusted).
std::optional<std::int64_t> sheet_generation(sql::Connection& conn, std::string_view sheet) {
  auto g = cascade::record_ops::sheet_table::generation(conn, sheet);
  if (!g) return std::nullopt;
  return *g;
}

}  // namespace

// The returned pointer leads into ss.live_notes and must not be used once that entry is erased.
// The generation is read from the file on each call: a note taken at generation 12 is refused when
// the sheet stands at 13.
const state::LiveSheetNote* live_note_in_step(const Spreadsheet& ss, sql::Connection& conn, const std::string& sheet,
                                              std::string_view content_hash) {
  if (db::live_notes_off()) return nullptr;
  auto it = ss.live_notes.find(sheet);
  if (it == ss.live_notes.end() || it->second.content_hash != content_hash) return nullptr;
  const std::optional<std::int64_t> generation = sheet_generation(conn, sheet);
  if (!generation || it->second.generation != *generation) return nullptr;
  return &it->second;
}

void note_live_sheet(Spreadsheet& ss, sql::Connection& conn, const std::string& sheet, std::string_view content_hash,
                     bool keys_known, std::shared_ptr<const std::vector<db::WorksheetRow>> projected_rows) {
  const std::optional<std::int64_t> generation = sheet_generation(conn, sheet);
  if (!generation) {
    // A note that cannot be dated could not be checked later, so the old one goes too.
    ss.live_notes.erase(sheet);
    return;
  }
  // Creates the note or reuses the old one; each field is assigned below, so nothing of an earlier
  // write mixes with this one. The projected rows may be null while keys_known still holds.
  state::LiveSheetNote& n = ss.live_notes[sheet];
  n.generation = *generation;
  n.content_hash = std::string(content_hash);
  n.keys_known = keys_known;
  n.projected_rows = std::move(projected_rows);
}

QwResult<std::vector<db::WorksheetRow>> rows_from_projection(sql::Connection& conn, std::string_view sheet,
                                                             const std::vector<db::WorksheetRow>& projected) {
  QW_ASSIGN_OR_RETURN(auto stored, db::list_user_rows(conn, sheet));
  // Copied, because the noted projection is shared and const and may be noted again after this
  // write.
  std::vector<db::WorksheetRow> out = projected;
  auto position = static_cast<std::int32_t>(out.size());
  for (db::WorksheetRow& r : stored) {
    if (r.source != db::RowSource::User) continue;
    // Numbering goes on from the projection's size: after three projected rows the user rows get
    // positions 3, 4 and so on.
    r.position = position++;
    out.push_back(std::move(r));
  }
  return out;
}

// Stops at the first user row, which relies on user rows standing after all projected ones. The
// result is never null; an empty vector means that the sheet projects no rows, while a null
// pointer in a note means that none were noted.
std::shared_ptr<const std::vector<db::WorksheetRow>> projected_part(const std::vector<db::WorksheetRow>& rows) {
  auto out = std::make_shared<std::vector<db::WorksheetRow>>();
  for (const db::WorksheetRow& r : rows) {
    if (r.source == db::RowSource::User) break;
    out->push_back(r);
  }
  return out;
}

QwResult<void> fill_shown_sheet(sql::Connection& conn, const std::optional<std::string>& active,
                                 MarkupTickResponse& out) {
  out.sheet_id = active;
  if (!active) return {};
  QW_ASSIGN_OR_RETURN(out.rows, active_sheet_rows(conn, *active));
  QW_ASSIGN_OR_RETURN(out.columns, db::list_worksheet_columns(conn, *active));
  return {};
}

QwResult<void> fill_shown_sheet(sql::Connection& conn, const std::string& active, std::vector<db::WorksheetRow>&& rows,
                                MarkupTickResponse& out) {
  out.sheet_id = active;
  out.rows = std::move(rows);
  QW_ASSIGN_OR_RETURN(out.columns, db::list_worksheet_columns(conn, active));
  return {};
}

std::string markup_tick_response_json(const MarkupTickResponse& r) { return base::json::to_string(r); }

std::set<std::string> markup_change_meta_keys(const MarkupChange& change) {
  const auto* save = std::get_if<MarkupChange::Save>(&change.v);
  if (!save) return {};
  return extract_meta_keys(save->markup.data);
}

// Keys and snapshot are taken before the lock. The snapshot may be out of date by the time the
// write starts, which is why tick_locked compares its stamp with the epoch it reads there.
QwResult<MarkupTickResponse> markup_tick(AppState& app, const MarkupChange& change,
                                         const std::optional<std::string>& active_sheet_id) {
  const std::shared_ptr<TraceLog> rec = app.trace_log().handle();
  tick_mark(rec, "markup_tick.start");
  const std::set<std::string> keys = markup_change_meta_keys(change);
  const std::optional<state::KnownMetaKeys> snapshot = app.caches().known_meta_keys_for(tick_change_hash(change));

  auto done = app.with_spreadsheet_mut([&](Spreadsheet& ss, db::WriteTx& write) {
    return tick_locked(app, ss, write, change, keys, snapshot, rec, active_sheet_id);
  });
  QW_TRY(done);
  // Once the write has committed, so that no solve stores the old shape
  // under the new epoch.
  if (done->shape_changed) app.bump_shape_epoch(ShapeReason::MarkupsApplyChangeRowsChanged);
  QW_TRY(done->shown);

  state::StateCaches& caches = app.caches();
  // Passes the epoch read in the write instead of the present one, since the schema may have moved
  // on after the lock was released.
  for (const std::string& h : done->recorded_hashes) caches.extend_known_meta_keys(h, done->schema_epoch, keys);
  for (const std::string& s : done->reconciled_sheets) caches.invalidate_preflight_column(s);
  // A bulk push only sets quantity and unit on stored markups and leaves this cache alone; a save
  // or delete clears it even when nothing was written.
  if (!is_bulk_change(change)) caches.clear_preflight_markup_rows_cache();
  if (done->written) caches.clear_dup_key_cache();
  if (rec) {
    // The answer is turned into JSON here only to count its bytes, so that cost falls only on
    // traced runs.
    rec->count("markup_tick.payload", markup_tick_response_json(done->response).size());
    rec->mark("markup_tick.end");
  }
  return std::move(done->response);
}

// An empty span still runs the write: nothing is stored, no epoch moves, and the answer carries
// the shown sheet with changed false.
QwResult<MarkupTickResponse> markups_apply_changes(AppState& app, std::span<const MarkupChange> changes,
                                                   const std::optional<std::string>& active_sheet_id) {
  auto done = app.with_spreadsheet_mut(
      [&](Spreadsheet& ss, db::WriteTx& write) { return batch_locked(app, ss, write, changes, active_sheet_id); });
  QW_TRY(done);
  if (done->shape_changed) app.bump_shape_epoch(ShapeReason::MarkupsApplyChangesBatch);  // once committed
  QW_TRY(done->shown);
  state::StateCaches& caches = app.caches();
  for (const std::string& s : done->sheets) caches.invalidate_preflight_column(s);
  if (!changes.empty()) caches.clear_preflight_markup_rows_cache();
  if (done->written) caches.clear_dup_key_cache();
  return std::move(done->response);
}

// Read through with_db instead of with_spreadsheet_mut, as neither the engine nor an epoch takes
// part.
QwResult<std::vector<MarkupRow>> markups_load(AppState& app, std::string_view content_hash) {
  return app.with_db(
      [&](sql::Connection& conn) { return db::markups::load_markups_with_measures(conn, content_hash); });
}

}  // namespace qw::app::commands
