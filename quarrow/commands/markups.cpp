/*
 * Stores a markup change in the project file and carries it over to its document's live sheet in
 * the engine. The caller first reads the pre-image and the save place, then persists the change,
 * then projects it, all in one write, because the store replaces what the first two read. The
 * projection separates markups that own a row from those that share one row per series key. It
 * reports whether rows came or went and which documents need a reorder. The rows of a shown sheet
 * are also read here, derived for a live sheet and stored for others.
 */
#include "quarrow/commands/markups.hpp"

#include <atomic>
#include <unordered_set>
#include <utility>

#include "base/sql_text.hpp"
#include "base/switches.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::commands {

namespace {

namespace sql = base::sql;
using cascade::engine::Engine;

// None means that the markup has a row of its own; a key means that it shares its series' row. The
// projections below branch on this.
std::optional<std::string> series_key_of(const MarkupRow& m) { return spreadsheet::markup_series_key(m.type, m.data); }

// The document's markups of one series, in page, created_at, id order.
QwResult<std::vector<MarkupRow>> load_series_dots(sql::Connection& conn, std::string_view content_hash,
                                                  std::string_view key) {
  // Reads the whole document and drops the rest, so the cost follows the drawing's size and not
  // the series'. std::erase_if keeps the loaded order.
  QW_ASSIGN_OR_RETURN(auto all, db::markups::load(conn, content_hash));
  std::erase_if(all, [&](const MarkupRow& m) {
    auto k = series_key_of(m);
    return !k || *k != key;
  });
  return all;
}

// Asks the engine, not the file: after a delete the store has already dropped the row from the
// file while the engine may still hold it.
bool row_present(const Engine& engine, std::string_view sheet, std::string_view row) {
  return engine.row_position(sheet, row).has_value();
}

QwResult<std::string> sheet_with_layout(sql::Connection& conn, Engine& engine, std::string_view content_hash) {
  return spreadsheet::live_sheet_with_layout(conn, engine, content_hash);
}

QwResult<void> project_save(db::WriteTx& write, Engine& engine, const MarkupRow& sent, ProjectionOutcome& out) {
  sql::Connection& conn = write.connection();
  // The stored row from here on: an existing markup keeps its stored hash,
  // times and extrusion, and its document is the one to project into.
  QW_ASSIGN_OR_RETURN(auto stored, db::markups::load_by_id(conn, sent.id));
  // A reference into stored when there is one, so stored has to stay alive and unmoved to the end
  // of the function.
  const MarkupRow& m = stored ? *stored : sent;
  const std::string hash = m.content_hash;
  QW_ASSIGN_OR_RETURN(auto sheet, sheet_with_layout(conn, engine, hash));
  if (auto key = series_key_of(m)) {
    const std::string row = db::live_row_id(sheet, db::LiveRowOwner::session(*key));
    // Checked before the upsert, after which a new row could not be told from an old one.
    if (!row_present(engine, sheet, row)) out.structural = true;
    // The shared row is derived from the whole series, so saving a third dot hands over all three.
    QW_ASSIGN_OR_RETURN(auto dots, load_series_dots(conn, hash, *key));
    QW_TRY(spreadsheet::upsert_count_session(write, engine, hash, *key, dots));
  } else {
    const std::string row = db::live_row_id(sheet, db::LiveRowOwner::markup(m.id));
    if (row_present(engine, sheet, row)) {
      QW_TRY(spreadsheet::markup_regular_update(write, engine, hash, m));
      // Set only for a markup with its own row. The empty series key makes one that belonged to a
      // series before the save compare unequal, so its sheet is still reordered.
      out.updated_in_place = SavePlace{m.page, std::nullopt};
    } else {
      QW_TRY(spreadsheet::markup_regular_create(write, engine, hash, m));
      out.structural = true;
    }
  }
  // Named even after an update in place; the caller drops it when it finds the order kept.
  out.reorder_hashes.push_back(hash);
  return {};
}

QwResult<void> project_delete(db::WriteTx& write, Engine& engine, const MarkupChange::Delete& change,
                              const std::optional<PreImage>& pre, ProjectionOutcome& out) {
  sql::Connection& conn = write.connection();
  // The markup is gone: the pre-image names the document it was stored under.
  const std::string hash = pre ? pre->content_hash : change.content_hash;
  QW_ASSIGN_OR_RETURN(auto sheet, sheet_with_layout(conn, engine, hash));
  if (pre && pre->series_key) {
    const std::string& key = *pre->series_key;
    // Read after the store's delete, so these are the dots that remain. With two of three left the
    // row stays; with none left the row goes, which counts as structural.
    QW_ASSIGN_OR_RETURN(auto dots, load_series_dots(conn, hash, key));
    const std::string row = db::live_row_id(sheet, db::LiveRowOwner::session(key));
    if (dots.empty() && row_present(engine, sheet, row)) out.structural = true;
    QW_TRY(spreadsheet::markup_count_dot_delete(write, engine, hash, key, dots));
  } else {
    const std::string row = db::live_row_id(sheet, db::LiveRowOwner::markup(change.id));
    if (row_present(engine, sheet, row)) out.structural = true;
    QW_TRY(spreadsheet::markup_regular_delete(write, engine, hash, change.id));
  }
  // The store's delete already dropped the markup's row from the file, so the
  // engine's row removal found no stored row to count down: take the counts
  // from the file.
  QW_ASSIGN_OR_RETURN(auto total, db::count_sheet_rows(conn, sheet));
  QW_ASSIGN_OR_RETURN(auto projected, db::count_engine_markup_rows(conn, sheet));
  engine.set_row_counts(sheet, static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(projected));
  out.reorder_hashes.push_back(hash);
  return {};
}

QwResult<void> project_bulk(db::WriteTx& write, Engine& engine, const MarkupChange::BulkMeasurements& change) {
  sql::Connection& conn = write.connection();
  // An empty push returns before the sheet's layout is brought up, and leaves the engine as it is.
  if (change.entries.empty()) return {};
  const std::string& hash = change.content_hash;
  QW_ASSIGN_OR_RETURN(auto sheet, sheet_with_layout(conn, engine, hash));
  // Series already brought up to date: five entries from one series lead to one upsert, since each
  // upsert takes all the dots.
  std::unordered_set<std::string> handled;
  for (const MeasurementEntry& e : change.entries) {
    QW_ASSIGN_OR_RETURN(auto m, db::markups::load_by_id(conn, e.markup_id));
    if (!m) continue;
    if (auto key = series_key_of(*m)) {
      if (!handled.insert(*key).second) continue;
      QW_ASSIGN_OR_RETURN(auto dots, load_series_dots(conn, hash, *key));
      // The entry's markup is found by id, but its dots are looked up in the document the change
      // names. A markup stored under another document can therefore find none here and is passed
      // over.
      if (dots.empty()) continue;
      QW_TRY(spreadsheet::upsert_count_session(write, engine, hash, *key, dots));
    } else if (row_present(engine, sheet, db::live_row_id(sheet, db::LiveRowOwner::markup((m)->id)))) {
      QW_TRY(spreadsheet::markup_regular_update(write, engine, hash, *m));
    }
  }
  return {};
}

QwResult<StoreOutcome> persist_save(db::WriteTx& write, const MarkupRow& m) {
  sql::Connection& conn = write.connection();
  StoreOutcome out;
  // A new markup names its drawing's version; one the project lacks is named
  // back rather than left to the table's key check.
  QW_ASSIGN_OR_RETURN(auto stored, db::markups::load_by_id(conn, m.id));
  if (!stored) {
    QW_TRY(db::require_version(conn, m.content_hash));
  }
  QW_TRY(db::markups::upsert_markup(write, m));
  // An existing markup kept its stored document.
  QW_ASSIGN_OR_RETURN(auto hash, db::markups::content_hash_of(conn, m.id));
  if (!hash) return std::unexpected(QwError(sql::Error::no_rows()));
  out.content_hashes.push_back(std::move(*hash));
  out.written = true;
  return out;
}

QwResult<StoreOutcome> persist_delete(db::WriteTx& write, const MarkupChange::Delete& del) {
  StoreOutcome out;
  // Must come before the delete, which removes the row that names the document. For an unknown id
  // the hash in the change stands in.
  QW_ASSIGN_OR_RETURN(auto stored, db::markups::content_hash_of(write.connection(), del.id));
  out.content_hashes.push_back(stored ? *stored : del.content_hash);
  auto removed = db::markups::delete_markup(write, del.id);
  if (removed) {
    out.written = true;
    out.removed_rows = *removed;
  } else if (removed.error().kind() != ErrorKind::MarkupNotFound) {
    return std::unexpected(std::move(removed.error()));
  }
  return out;
}

QwResult<StoreOutcome> persist_bulk(db::WriteTx& write, const MarkupChange::BulkMeasurements& bulk) {
  StoreOutcome out;
  for (const MeasurementEntry& e : bulk.entries) {
    QW_ASSIGN_OR_RETURN(auto n, db::markups::set_measurement(write, e.markup_id, e.quantity, e.unit));
    // An entry whose id matches nothing updates no row and is passed over; one entry that hits is
    // enough to count the push as written.
    if (n > 0) out.written = true;
  }
  out.content_hashes.push_back(bulk.content_hash);
  return out;
}

}  // namespace

QwResult<StoreOutcome> persist_markup_change(db::WriteTx& write, const MarkupChange& change) {
  if (const auto* save = std::get_if<MarkupChange::Save>(&change.v)) return persist_save(write, save->markup);
  if (const auto* del = std::get_if<MarkupChange::Delete>(&change.v)) return persist_delete(write, *del);
  return persist_bulk(write, std::get<MarkupChange::BulkMeasurements>(change.v));
}

// A value comes back only for a delete of a stored markup, the one case where the projection can
// no longer look the markup up.
QwResult<std::optional<PreImage>> markup_change_pre_image(sql::Connection& conn, const MarkupChange& change) {
  const auto* del = std::get_if<MarkupChange::Delete>(&change.v);
  if (!del) return std::optional<PreImage>();
  QW_ASSIGN_OR_RETURN(auto m, db::markups::load_by_id(conn, del->id));
  if (!m) return std::optional<PreImage>();
  return std::optional<PreImage>(PreImage{(m)->content_hash, series_key_of(*m)});
}

// None for a new markup, so its sheet's order is not taken as kept.
QwResult<std::optional<SavePlace>> markup_save_place(sql::Connection& conn, const MarkupChange& change) {
  const auto* save = std::get_if<MarkupChange::Save>(&change.v);
  if (!save) return std::optional<SavePlace>();
  QW_ASSIGN_OR_RETURN(auto m, db::markups::load_by_id(conn, save->markup.id));
  if (!m) return std::optional<SavePlace>();
  return std::optional<SavePlace>(SavePlace{m->page, series_key_of(*m)});
}

namespace {
// -1 leaves the choice to the switch, 0 forces the shortcut on and 1 forces it off.
std::atomic<int> g_order_kept_override{-1};
}  // namespace

bool markup_order_kept_off() noexcept {
  const int o = g_order_kept_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  return base::switches::on(base::switches::Switch::MarkupOrderKeptOff);
}

// The override applies to the whole process, not just to this thread. Scopes nest because each
// restores the value it replaced, so they must end in reverse order of their start. Relaxed
// ordering is enough, as the flag guards no other data.
MarkupOrderKeptOffScope::MarkupOrderKeptOffScope(bool off) noexcept
    : previous_(g_order_kept_override.exchange(off ? 1 : 0, std::memory_order_relaxed)) {}

MarkupOrderKeptOffScope::~MarkupOrderKeptOffScope() {
  g_order_kept_override.store(previous_, std::memory_order_relaxed);
}

QwResult<ProjectionOutcome> apply_markup_change_to_live(db::WriteTx& write, Engine& engine, const MarkupChange& change,
                                                        const std::optional<PreImage>& pre_image) {
  ProjectionOutcome out;
  QwResult<void> r;
  if (const auto* save = std::get_if<MarkupChange::Save>(&change.v)) {
    r = project_save(write, engine, save->markup, out);
  } else if (const auto* del = std::get_if<MarkupChange::Delete>(&change.v)) {
    r = project_delete(write, engine, *del, pre_image, out);
  } else {
    // Takes no outcome, so a bulk push reports neither a structural change nor a document to
    // reorder.
    r = project_bulk(write, engine, std::get<MarkupChange::BulkMeasurements>(change.v));
  }
  QW_TRY(r);
  return out;
}

QwResult<std::vector<db::WorksheetRow>> active_sheet_rows(sql::Connection& conn, std::string_view sheet_id) {
  auto sheet = db::get_worksheet(conn, sheet_id);
  // A shown sheet that no longer exists reads as no rows instead of failing the command; other
  // lookup errors are passed on.
  if (!sheet && sheet.error().kind() == ErrorKind::WorksheetNotFound) return std::vector<db::WorksheetRow>{};
  QW_TRY(sheet);
  if (sheet->is_live()) {
    // A live sheet without a document has nothing to project from, so it shows no rows.
    if (!sheet->content_hash) return std::vector<db::WorksheetRow>{};
    return db::list_projected_rows(conn, sheet_id, *sheet->content_hash);
  }
  return db::list_worksheet_rows(conn, sheet_id);
}

}  // namespace qw::app::commands
