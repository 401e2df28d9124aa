/*
 * Computes the difference between a worksheet's tables and the engine's copy, and applies it.
 * `sheet_shape_for` and `build_sheet_delta` read the target from the database; `apply_sheet`
 * captures every sheet's prior state up front, then runs `apply_one_delta` for each inside one
 * shared bracket. Ids that both sides hold are neither registered nor unregistered. The steps
 * depend on their order, since later ones use the positions and registrations that earlier ones
 * left. A failing step and a failing close meet in one recovery path, which re-reads the sheets
 * and returns the mapped error.
 */
#include "quarrow/spreadsheet/sheet_delta.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/engine_cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"

namespace qw::app::spreadsheet::markup_delta {

namespace {

namespace sql = base::sql;
namespace verbs = cascade::verbs;
using cascade::lang::CellKey;
using cascade::engine::Engine;

// A failing step: its text, then the verb error's.
struct DeltaStepFailure {
  // A view, not a copy: it must point at text that outlives the apply, as the constants below do.
  std::string_view step;
  cascade::VerbError error;
};

constexpr std::string_view kRegisterColumnFailed = "markup_delta::apply_sheet: register_column failed: ";
constexpr std::string_view kUnregisterColumnFailed = "markup_delta::apply_sheet: unregister_column failed: ";
constexpr std::string_view kStaleClearFailed = "markup_delta::apply_sheet: removed-row stale-clear failed: ";
constexpr std::string_view kUnregisterRowFailed = "markup_delta::apply_sheet: unregister_row failed: ";
constexpr std::string_view kRegisterRowFailed = "markup_delta::apply_sheet: register_row failed: ";
constexpr std::string_view kBulkSetFailed = "markup_delta::apply_sheet: bulk_set_cells (Step 5+6 merge) failed: ";
constexpr std::string_view kFlushFailed = "markup_delta::apply_sheet: staged raws not written: ";

// Gives cells gathered from an unordered map a repeatable write order. It compares ids, not layout
// positions.
bool cell_key_less(const CellKey& a, const CellKey& b) {
  if (a.sheet_id != b.sheet_id) return a.sheet_id < b.sheet_id;
  if (a.row_id != b.row_id) return a.row_id < b.row_id;
  return a.col < b.col;
}

// Steps b to g for one delta; the first failing step ends it.
std::optional<DeltaStepFailure> apply_one_delta(cascade::Bracket& b, const SheetDelta& d, const PriorSheetState& p) {
  const Engine& engine = b.engine();
  const std::string& sheet = d.sheet_id;
  const std::unordered_set<std::string> rows(d.row_ids.begin(), d.row_ids.end());
  const std::unordered_set<std::string> cols(d.column_ids.begin(), d.column_ids.end());
  CellKeySet keys;
  collect_cell_keys(d.engine_cells, keys);

  // b. New columns at their place in the delta's list.
  for (std::size_t i = 0; i < d.column_ids.size(); ++i) {
    const std::string& c = d.column_ids[i];
    if (p.column_set.contains(c)) continue;
    // Verb positions count from 1, so the column at index 1 registers at position 2.
    if (auto r = verbs::register_column(b, sheet, static_cast<std::uint32_t>(i + 1), c, {}); !r)
      return DeltaStepFailure{kRegisterColumnFailed, r.error()};
  }
  // c. Stale columns, highest layout position first.
  {
    std::vector<std::uint32_t> positions;
    for (const std::string& c : p.column_ids) {
      if (cols.contains(c)) continue;
      // Positions come from the current layout rather than from `p.column_ids`, because the
      // registrations in step b may have shifted the old columns.
      if (const auto* layout = engine.find_layout(sheet)) {
        if (auto i = layout->column_index(c)) positions.push_back(*i + 1);
      }
    }
    // Removing a column shifts those after it. With stale positions 2 and 5, taking 5 first leaves
    // 2 valid; taking 2 first would turn 5 into 4.
    std::sort(positions.begin(), positions.end(), std::greater<>());
    for (std::uint32_t pos : positions) {
      if (auto r = verbs::unregister_column(b, sheet, pos); !r) return DeltaStepFailure{kUnregisterColumnFailed, r.error()};
    }
  }
  // d. Clear the stored engine values of leaving rows while they are still registered.
  {
    std::vector<CellKey> stale;
    for (const auto& [key, raw] : p.stored_cells) {
      // Covers only engine columns that the target still has; stored raws in user columns of a
      // leaving row are not cleared by this step.
      if (d.engine_columns.contains(key.col) && cols.contains(key.col) && !rows.contains(key.row_id))
        stale.push_back(key);
    }
    if (!stale.empty()) {
      std::sort(stale.begin(), stale.end(), cell_key_less);
      std::vector<verbs::CellWrite> writes;
      writes.reserve(stale.size());
      for (CellKey& k : stale) writes.push_back(verbs::CellWrite{std::move(k), std::string(), false});
      if (auto r = verbs::bulk_set_cells(b, std::move(writes)); !r) return DeltaStepFailure{kStaleClearFailed, r.error()};
    }
  }
  // e. Leaving rows, highest position first.
  {
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < p.row_ids.size(); ++i) {
      // The prior index is still the current position here, as no earlier step of this delta adds
      // or removes rows. With r1 to r4 before and r2 and r4 staying, positions 3 and then 1 are
      // unregistered.
      if (!rows.contains(p.row_ids[i])) positions.push_back(static_cast<std::uint32_t>(i + 1));
    }
    std::sort(positions.begin(), positions.end(), std::greater<>());
    for (std::uint32_t pos : positions) {
      if (auto r = verbs::unregister_row(b, sheet, pos); !r) return DeltaStepFailure{kUnregisterRowFailed, r.error()};
    }
  }
  // f. New rows with their engine cells and, on markup rows, the default formulas.
  {
    // Keys and pointers borrow from `d.engine_cells`, which must not change while this map is in
    // use.
    std::unordered_map<std::string_view, std::vector<const CellEntry*>> cells_by_row;
    for (const CellEntry& e : d.engine_cells) {
      if (!p.row_set.contains(e.first.row_id)) cells_by_row[e.first.row_id].push_back(&e);
    }
    // Runs in ascending order so that the target rows before `j` are already registered when row
    // `j` goes in. If r1 and r3 stay and the target is r1, r2, r3, then r2 registers at position
    // 2.
    for (std::size_t j = 0; j < d.row_ids.size(); ++j) {
      const std::string& row = d.row_ids[j];
      if (p.row_set.contains(row)) continue;
      verbs::RowCells initial;
      if (auto it = cells_by_row.find(row); it != cells_by_row.end()) {
        for (const CellEntry* e : it->second) initial.insert_or_assign(e->first.col, e->second);
      }
      if (d.markup_rows.contains(row)) {
        // `try_emplace` keeps a raw already collected for the column, so a default formula only
        // fills a column without one.
        for (const auto& [col, formula] : d.default_formulas) initial.try_emplace(col, formula);
      }
      if (auto r = verbs::register_row(b, sheet, static_cast<std::uint32_t>(j + 1), row, std::move(initial)); !r)
        return DeltaStepFailure{kRegisterRowFailed, r.error()};
    }
  }
  // g. Changed cells of rows that stayed, then stale engine cells, in one write.
  {
    std::vector<verbs::CellWrite> writes;
    for (const auto& [key, raw] : d.engine_cells) {
      // Rows absent from the prior layout are skipped, since step f registered them with their
      // cells.
      if (!p.row_set.contains(key.row_id) || !cols.contains(key.col)) continue;
      auto stored = p.stored_cells.find(key);
      // A cell with no stored raw compares as empty. Stored "5" against target "5" writes nothing,
      // stored "5" against "" clears the cell, and no stored raw against "" writes nothing.
      const std::string_view old = stored == p.stored_cells.end() ? std::string_view() : stored->second;
      if (old != raw) writes.push_back(verbs::CellWrite{key, raw, false});
    }
    std::vector<CellKey> stale;
    for (const auto& [key, raw] : p.stored_cells) {
      // Cells that have an entry in `keys` were settled by the loop above, so no cell gets two
      // writes here.
      if (d.engine_columns.contains(key.col) && d.markup_rows.contains(key.row_id) && !keys.contains(key) &&
          rows.contains(key.row_id) && cols.contains(key.col))
        stale.push_back(key);
    }
    std::sort(stale.begin(), stale.end(), cell_key_less);
    for (CellKey& k : stale) writes.push_back(verbs::CellWrite{std::move(k), std::string(), false});
    if (auto r = verbs::bulk_set_cells(b, std::move(writes)); !r) return DeltaStepFailure{kBulkSetFailed, r.error()};
  }
  return std::nullopt;
}

}  // namespace

QwResult<std::vector<SheetDelta>> sheet_shape_for(sql::Connection& conn, std::string_view sheet_id) {
  auto sheet = db::get_worksheet(conn, sheet_id);
  // Must come before `QW_TRY`, which would hand the missing sheet to the caller as an error. Other
  // errors still propagate.
  if (!sheet && sheet.error().kind() == ErrorKind::WorksheetNotFound) return std::vector<SheetDelta>{};
  QW_TRY(sheet);
  QW_ASSIGN_OR_RETURN(auto delta, build_sheet_delta(conn, *sheet));
  std::vector<SheetDelta> out;
  out.push_back(std::move(delta));
  return out;
}

QwResult<SheetDelta> build_sheet_delta(sql::Connection& conn, const db::Worksheet& sheet) {
  SheetDelta d;
  d.sheet_id = sheet.id;
  auto columns = db::list_worksheet_columns_wide(conn, sheet.id);
  QW_TRY(columns);
  std::vector<db::WorksheetRow> rows;
  if (sheet.is_live()) {
    // A live sheet without a content hash keeps `rows` empty. Its delta then lists columns but no
    // rows, and applying it unregisters every row the engine holds for the sheet.
    if (sheet.content_hash) {
      QW_ASSIGN_OR_RETURN(auto projected, db::list_projected_rows(conn, sheet.id, *sheet.content_hash));
      rows = std::move(projected);
    }
  } else {
    QW_ASSIGN_OR_RETURN(rows, db::list_worksheet_rows(conn, sheet.id));
  }
  std::vector<const db::WorksheetColumn*> engine_columns;
  for (const db::WorksheetColumn& c : *columns) {
    // The one label rule, over the columns in position order.
    if (c.label) cascade::engine::index_label(d.label_index, *c.label, c.id);
    d.column_ids.push_back(c.id);
    if (c.source.is_user()) {
      // A missing or empty default is left out, so each formula in the map is non-empty.
      if (c.default_formula && !c.default_formula->empty()) d.default_formulas.insert_or_assign(c.id, *c.default_formula);
    } else {
      engine_columns.push_back(&c);
      d.engine_columns.insert(c.id);
    }
  }
  // Row id to column id to projected raw. It stays empty unless the sheet is live and has a
  // content hash, and the markup rows then get "" in every engine column.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> projected;
  if (sheet.is_live() && sheet.content_hash) {
    QW_ASSIGN_OR_RETURN(auto cells, db::engine_cells_for_live_hydrate(conn, sheet.id, *sheet.content_hash));
    for (db::EngineRowCell& c : cells) projected[c.row_id].insert_or_assign(std::move(c.column_id), std::move(c.raw));
  }
  d.row_ids.reserve(rows.size());
  for (const db::WorksheetRow& r : rows) {
    d.row_ids.push_back(r.id);
    // Other rows are still listed in `row_ids`, but get no engine cells and no default formulas
    // from this delta.
    if (r.source != db::RowSource::EngineMarkup) continue;
    d.markup_rows.insert(r.id);
    const auto row_cells = projected.find(r.id);
    for (const db::WorksheetColumn* c : engine_columns) {
      std::string raw;
      if (row_cells != projected.end()) {
        if (auto it = row_cells->second.find(c->id); it != row_cells->second.end()) raw = it->second;
      }
      // Added even when the raw is empty: two markup rows and three engine columns give six
      // entries. The explicit "" is what lets step g notice that a stored value has gone from the
      // projection.
      d.engine_cells.emplace_back(CellKey(sheet.id, r.id, c->id), std::move(raw));
    }
  }
  return d;
}

PriorSheetState capture_prior_state(const Engine& engine, sql::Connection& conn, std::string_view sheet_id) {
  PriorSheetState p;
  const auto rows = engine.row_ids(sheet_id);
  const auto cols = engine.column_ids(sheet_id);
  // Copied, so that the captured order stays as it was while the bracket's verbs change the
  // layout.
  p.row_ids.assign(rows.begin(), rows.end());
  p.column_ids.assign(cols.begin(), cols.end());
  p.row_set.insert(p.row_ids.begin(), p.row_ids.end());
  p.column_set.insert(p.column_ids.begin(), p.column_ids.end());
  // If this read fails, `stored_cells` stays empty: each non-empty target raw on a staying row
  // then counts as changed, and no stored value is found stale.
  if (auto cells = db::list_sheet_cells(conn, sheet_id)) {
    for (db::SheetCellRow& c : *cells) {
      p.stored_cells.insert_or_assign(CellKey(sheet_id, c.row_id, c.col_id), std::move(c.raw));
    }
  }
  return p;
}

void collect_cell_keys(std::span<const CellEntry> entries, CellKeySet& out) {
  for (const CellEntry& e : entries) out.insert(e.first);
}

QwResult<void> apply_sheet(Engine& engine, db::WriteTx& write, std::span<const SheetDelta> deltas) {
  sql::Connection& conn = write.connection();
  // Set on the engine directly, before the bracket opens, so the labels are in place when the
  // steps write formulas.
  for (const SheetDelta& d : deltas) engine.set_column_displays(d.sheet_id, d.label_index);
  std::vector<PriorSheetState> priors;
  priors.reserve(deltas.size());
  // Captured for all deltas before the first change. The list should therefore name a sheet once:
  // a second delta for it would be compared with the state before the first.
  for (const SheetDelta& d : deltas) priors.push_back(capture_prior_state(engine, conn, d.sheet_id));

  // One bracket spans all the deltas, so a failure in the last one also discards the raws staged
  // for the earlier ones.
  cascade::Bracket bracket(cascade::BracketContext{conn, engine, nullptr}, cascade::BracketDriver::engine_driven());
  std::optional<DeltaStepFailure> failure;
  for (std::size_t i = 0; i < std::min(deltas.size(), priors.size()) && !failure; ++i) {
    failure = apply_one_delta(bracket, deltas[i], priors[i]);
  }
  if (!failure) {
    auto closed = bracket.close();
    if (closed) return {};
    // A failed close is treated as one more failed step and takes the same recovery below.
    failure = DeltaStepFailure{kFlushFailed, std::move(closed.error())};
  } else {
    // Keep nothing of a failed apply: the staged raws never reach the file, and
    // the engine is read back from the file so both agree again.
    (void)bracket.take_pending_raws();
    // The pending raws and the inverses are both emptied before the close, because closing is what
    // writes staged raws.
    bracket.inverses().clear();
    (void)bracket.close();  // nothing staged: it cannot fail
  }
  std::vector<std::string> sheets;
  sheets.reserve(deltas.size());
  // Takes every delta's sheet, not just the failing one, as earlier deltas may already have
  // changed the engine.
  for (const SheetDelta& d : deltas) sheets.push_back(d.sheet_id);
  // Mapped before the re-read, so that if that fails too, the returned error carries both texts.
  QwError error = map_verb_error(VerbCommand::MarkupDelta, failure->error, {failure->step});
  QW_TRY(rehydrate_sheets(engine, conn, sheets),
         QwError::MarkupVerb(error.detail() + "; re-reading the sheets failed: " + _.message()));
  // Returned even when the re-read succeeds: the engine is restored, but the deltas were not
  // applied. Ending the write is left to the caller.
  return std::unexpected(std::move(error));
}

}  // namespace qw::app::spreadsheet::markup_delta
