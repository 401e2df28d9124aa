/*
 * Keeps the projected rows of a live sheet, one for each regular markup and one for each count
 * series, in step with the markups of a content hash, both in the database and in the engine's
 * layout. The single-row verbs look rows up in that layout without loading it, so it has to be
 * loaded before they run. rematerialize_live_sheet derives the whole sheet again and touches just
 * the rows and cells that differ. New rows are appended at the end, and reorder_live_rows puts
 * them in their place afterwards. Row and cell edits run inside a bracket from in_markup_bracket.
 */
#include "quarrow/spreadsheet/markup_verbs.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/debug_text.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"
#include "quarrow/spreadsheet/meta_keys.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace verbs = cascade::verbs;
using cascade::lang::CellKey;
using cascade::lang::RowSource;

// Runs `body` in one engine-driven bracket without undo stack, closes the
// bracket whatever the outcome (its staged raws reach the file) and maps a
// verb error, or the bracket's refused flush.
// With `undo`, the bracket is the caller's own and its inverse goes there.
template <typename Body>
QwResult<void> in_markup_bracket(db::WriteTx& tx, Engine& engine, Body&& body, cascade::UndoLifo* undo = nullptr) {
  cascade::Bracket bracket(cascade::BracketContext{tx.connection(), engine, undo},
                           undo ? cascade::BracketDriver::user() : cascade::BracketDriver::engine_driven());
  verbs::VerbResult r = body(bracket);
  // The bracket is closed even when the body failed. A close error replaces only a success, so the
  // body's own error is the one reported.
  if (auto closed = bracket.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  QW_TRY(r, map_verb_error(VerbCommand::Markup, _));
  return {};
}

// Regular markups and series dots order: page (signed), then created_at and
// id as bytes.
bool markup_place_less(const MarkupRow& a, const MarkupRow& b) {
  // Pages compare as numbers, so page -1 comes before 0 and page 2 before 10. The id settles ties,
  // which makes the order of distinct markups independent of the order they were loaded in.
  if (a.page != b.page) return a.page < b.page;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

// Saturates where a plain cast would wrap: -1 gives 0, and 4294967296 gives 4294967295 where a
// cast would give 0.
std::uint32_t clamp_count32(std::int64_t n) {
  return n < 0 ? 0u : n > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

verbs::RowCells cells_to_row_map(std::span<const db::EngineCell> cells) {
  verbs::RowCells out;
  out.reserve(cells.size());
  // When a column occurs twice the last raw wins, the same rule diff_row_cells applies.
  for (const auto& [col, raw] : cells) out.insert_or_assign(col, raw);
  return out;
}

// The writes that bring a row's stored raws to `cells` over `columns`: a new
// value that differs byte for byte, or "" where a stored value has none.
void diff_row_cells(std::string_view sheet, std::string_view row, std::span<const db::WorksheetColumn> columns,
                    std::span<const db::EngineCell> cells,
                    const std::unordered_map<std::string_view, std::string_view>& stored,
                    std::vector<verbs::CellWrite>& out) {
  std::unordered_map<std::string_view, std::string_view> wanted;
  wanted.reserve(cells.size());
  for (const auto& [col, raw] : cells) wanted.insert_or_assign(col, raw);
  // The walk goes over the columns, so cells and stored raws of columns outside the list are left
  // alone. With columns A, B, C, stored A="1", B="2" and wanted A="1", C="3", the writes are B=""
  // and C="3", and none for A.
  for (const db::WorksheetColumn& c : columns) {
    auto n = wanted.find(c.id);
    auto o = stored.find(c.id);
    if (n != wanted.end()) {
      if (o == stored.end() || o->second != n->second) {
        out.push_back(verbs::CellWrite{CellKey(sheet, row, c.id), std::string(n->second), false});
      }
    } else if (o != stored.end()) {
      out.push_back(verbs::CellWrite{CellKey(sheet, row, c.id), std::string(), false});
    }
  }
}

std::optional<std::string> series_key_of(const MarkupRow& m) { return markup_series_key(m.type, m.data); }

// The scale is read into the caller's holder, so whatever the returned ScaleRef refers to lives as
// long as the caller keeps holder. A page with no stored scale gives none and is not an error.
QwResult<std::optional<ScaleRef>> page_scale_of(sql::Connection& conn, std::string_view content_hash,
                                                std::int32_t page, std::optional<db::PageScale>& holder) {
  QW_ASSIGN_OR_RETURN(holder, db::get_page_scale(conn, content_hash, page));
  if (!holder) return std::optional<ScaleRef>();
  return std::optional<ScaleRef>(ScaleRef{holder->ratio, holder->unit});
}

// Steps a regular verb shares: the sheet, its columns reconciled for the
// markup's meta keys, the row id, the engine columns and the row's cells.
struct RegularPlan {
  std::string sheet;
  std::string row;
  std::vector<db::WorksheetColumn> columns;
  std::vector<db::EngineCell> cells;
};

QwResult<RegularPlan> plan_regular_row(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                       const MarkupRow& markup) {
  sql::Connection& conn = tx.connection();
  RegularPlan p;
  QW_ASSIGN_OR_RETURN(p.sheet, db::live_sheet_id_for_hash(conn, content_hash));
  // Columns are reconciled before they are listed below, so that a meta key seen for the first
  // time already has its column when the cells are projected.
  QW_TRY(reconcile_and_sync_columns(tx, engine, p.sheet, content_hash, extract_meta_keys(markup.data)));
  // The row id follows from the sheet and the markup id alone, so create, update and delete arrive
  // at the same row without searching for it.
  p.row = db::live_row_id(p.sheet, db::LiveRowOwner::markup(markup.id));
  QW_ASSIGN_OR_RETURN(p.columns, db::list_engine_columns(conn, p.sheet));
  const UnitSystem system = db::read_unit_system(conn);
  std::optional<db::PageScale> holder;
  QW_ASSIGN_OR_RETURN(auto scale, page_scale_of(conn, content_hash, markup.page, holder));
  p.cells = project_markup_cells(markup, scale, system, p.columns);
  return p;
}

// The index counts from 0 while the row verbs count positions from 1, hence the + 1 at the calls
// that delete by index. A sheet with no layout gives none, just as an unknown row does.
std::optional<std::uint32_t> layout_row_index(const Engine& engine, std::string_view sheet, std::string_view row) {
  const cascade::engine::SheetLayout* layout = engine.find_layout(sheet);
  if (layout == nullptr) return std::nullopt;
  return layout->row_index(row);
}

// Inserts a projected row at the end of the engine's layout.
QwResult<void> append_live_row(db::WriteTx& tx, Engine& engine, std::string_view sheet, std::string row,
                               std::optional<std::string> markup_id, std::optional<std::string> session_key,
                               std::span<const db::EngineCell> cells) {
  // The new row takes the position after the last: with 5 rows it is inserted at 6.
  const std::uint32_t n = engine.count_rows(sheet);
  return in_markup_bracket(tx, engine, [&](cascade::Bracket& b) {
    return verbs::insert_row_with_id(b, sheet, n + 1, std::move(row), RowSource::EngineMarkup, std::move(markup_id),
                                     std::move(session_key), cells_to_row_map(cells));
  });
}

// One desired row of a re-derivation.
struct LiveRowPlan {
  std::string row_id;
  std::vector<db::EngineCell> cells;
  std::optional<std::string> series_key;  // absent on a regular row
  // This pointer and those in dots borrow from the markups span given to rematerialize_live_sheet,
  // so a plan must not outlive that call.
  const MarkupRow* markup = nullptr;      // the markup, or the series' first dot
  std::vector<const MarkupRow*> dots;     // a series' dots in list order
};

}  // namespace

QwResult<std::string> live_sheet_with_layout(sql::Connection& conn, Engine& engine, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, content_hash));
  QW_TRY(ensure_sheet_layout(conn, engine, sheet));
  return sheet;
}

QwResult<void> ensure_sheet_layout(sql::Connection& conn, Engine& engine, std::string_view sheet_id) {
  // An empty column list is taken to mean that the layout is not loaded. A sheet that truly has no
  // columns is therefore hydrated again at each call.
  if (!engine.column_ids(sheet_id).empty()) return {};
  return hydrate_sheet(engine, conn, sheet_id);
}

QwResult<void> sync_engine_columns(sql::Connection& conn, Engine& engine, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto shape,
                      cascade::engine::read_sheet_shape(conn, sheet_id, cascade::engine::ShapeParts::columns_only()));
  // Setting the same columns copies the whole layout, every row of a large
  // drawing with it: a stroke that added no column leaves it as it is.
  if (!std::ranges::equal(engine.column_ids(sheet_id), shape.layout->cols()) || !engine.find_layout(sheet_id)) {
    engine.set_columns(sheet_id, shape.layout->cols());
  }
  // Set on each call, because a label can change while the column ids stay the same.
  engine.set_column_displays(sheet_id, std::move(shape.column_by_label));
  return {};
}

// The single-row verbs and the full rebuild both project through here, so the same markup, scale,
// unit system and columns give the same cells on either path.
std::vector<db::EngineCell> project_markup_cells(const MarkupRow& markup, std::optional<ScaleRef> scale,
                                                 UnitSystem system, std::span<const db::WorksheetColumn> columns) {
  auto measures = measure(markup.data, scale, system, markup.markup_height, markup.markup_wall_thickness);
  return db::engine_cells_for_markup(markup, measures, columns);
}

// The order of the steps matters. Columns come before the row plans, because cells are projected
// onto them; stale rows go before new ones are numbered; cells are compared after the inserts; and
// the reorder comes last, since it has to move the appended rows.
QwResult<RematerializeOutcome> rematerialize_live_sheet(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                                        std::span<const MarkupRow> markups) {
  sql::Connection& conn = tx.connection();
  RematerializeOutcome out;
  QW_ASSIGN_OR_RETURN(auto sheet_r, db::live_sheet_id_for_hash(conn, content_hash));
  const std::string sheet = std::move(sheet_r);
  QW_TRY(ensure_sheet_layout(conn, engine, sheet));

  // The engine's rows as the file orders them.
  {
    QW_ASSIGN_OR_RETURN(auto order, read_stored_row_order(conn, sheet));
    // Later steps turn row ids into layout indexes, so the layout has to agree with the stored
    // order before stale rows are looked up.
    engine.set_markup_rows(sheet, std::move(order.ids), std::move(order.provenance));
    QW_ASSIGN_OR_RETURN(auto total, db::count_sheet_rows(conn, sheet));
    QW_ASSIGN_OR_RETURN(auto projected, db::count_engine_markup_rows(conn, sheet));
    engine.set_row_counts(sheet, clamp_count32(total), clamp_count32(projected));
  }

  std::set<std::string> keys;
  // The union over the whole list goes into a single reconcile call, so a key carried by just one
  // markup counts as well.
  for (const MarkupRow& m : markups) keys.merge(extract_meta_keys(m.data));
  QW_ASSIGN_OR_RETURN(out.columns_changed, db::reconcile_columns(tx, sheet, content_hash, keys));
  QW_TRY(sync_engine_columns(conn, engine, sheet));
  QW_ASSIGN_OR_RETURN(auto cols_r, db::list_engine_columns(conn, sheet));
  const std::vector<db::WorksheetColumn>& cols = cols_r;
  const UnitSystem system = db::read_unit_system(conn);
  QW_ASSIGN_OR_RETURN(auto scale_rows, db::list_page_scales(conn, content_hash));
  // Read once for the sheet instead of once per markup. The entries are built from scale_rows,
  // which stays alive until the projection is done.
  std::unordered_map<std::int32_t, ScaleRef> scales;
  for (const db::PageScale& s : scale_rows) scales.insert_or_assign(s.page, ScaleRef{s.ratio, s.unit});

  // Regular markups, and series in the order of their first markup.
  std::vector<const MarkupRow*> regular;
  std::vector<LiveRowPlan> series;
  std::unordered_map<std::string, std::size_t> series_index;
  for (const MarkupRow& m : markups) {
    auto key = series_key_of(m);
    if (!key) {
      regular.push_back(&m);
      continue;
    }
    // A new series key is mapped to the index its plan is about to take, and later dots find the
    // plan through it. An index is kept rather than a pointer because the vector may move its
    // elements as it grows.
    auto [it, fresh] = series_index.try_emplace(*key, series.size());
    if (fresh) {
      LiveRowPlan p;
      p.series_key = std::move(*key);
      series.push_back(std::move(p));
    }
    series[it->second].dots.push_back(&m);
  }
  std::stable_sort(regular.begin(), regular.end(),
                   [](const MarkupRow* a, const MarkupRow* b) { return markup_place_less(*a, *b); });

  std::vector<LiveRowPlan> plans;
  plans.reserve(regular.size() + series.size());
  for (const MarkupRow* m : regular) {
    LiveRowPlan p;
    p.row_id = db::live_row_id(sheet, db::LiveRowOwner::markup(m->id));
    std::optional<ScaleRef> scale;
    // A page without a stored scale leaves scale empty, and the markup is still projected.
    if (auto it = scales.find(m->page); it != scales.end()) scale = it->second;
    p.cells = project_markup_cells(*m, scale, system, cols);
    p.markup = m;
    plans.push_back(std::move(p));
  }
  for (LiveRowPlan& p : series) {
    // The dots cannot be empty here, since a plan is created just before its first dot is added,
    // so the iterator can be dereferenced. For dots on pages 4, 2 and 2 the earlier-created one on
    // page 2 represents the series, and the count passed below is 3.
    p.markup = *std::min_element(p.dots.begin(), p.dots.end(),
                                 [](const MarkupRow* a, const MarkupRow* b) { return markup_place_less(*a, *b); });
    p.row_id = db::live_row_id(sheet, db::LiveRowOwner::session(*p.series_key));
    p.cells = db::engine_cells_for_count_session(*p.markup, p.dots.size(), cols);
    plans.push_back(std::move(p));
  }

  // The views point into the row ids held by plans, so plans must not change from here on.
  std::unordered_set<std::string_view> desired;
  desired.reserve(plans.size());
  for (const LiveRowPlan& p : plans) desired.insert(p.row_id);
  // Holds copies, because the removals and inserts below change the engine's own list. It is taken
  // before the removals, which does no harm: a stale id is by definition not among the plans.
  std::unordered_set<std::string> present;
  {
    const auto layout_rows = engine.row_ids(sheet);
    present.insert(layout_rows.begin(), layout_rows.end());
  }

  // Stale rows, highest layout index first so the others keep their places.
  QW_ASSIGN_OR_RETURN(auto stored_rows, cascade::record_ops::row_table::markup_row_ids(conn, sheet));
  std::vector<std::uint32_t> stale_indexes;
  for (const std::string& id : stored_rows) {
    if (desired.contains(id)) continue;
    // A stored row that has no place in the layout yields no index and is passed over.
    if (auto i = layout_row_index(engine, sheet, id)) stale_indexes.push_back(*i);
  }
  if (!stale_indexes.empty()) {
    // With stale indexes 1 and 4, removing 4 first leaves 1 where it was; the other way round, row
    // 4 would have slid to 3 before its turn.
    std::sort(stale_indexes.begin(), stale_indexes.end(), std::greater<>());
    auto removed = in_markup_bracket(tx, engine, [&](cascade::Bracket& b) -> verbs::VerbResult {
      // One removal for them all: row by row, each shifts the rest of the
      // layout and reads its own snapshot, the drawing's size every time.
      if (!cascade::record_ops::bulk_write_off()) {
        const auto rows = b.engine().row_ids(sheet);
        std::vector<std::string> ids;
        ids.reserve(stale_indexes.size());
        // Indexes are turned into ids before anything is removed, while they still match the
        // layout.
        for (std::uint32_t i : stale_indexes) ids.push_back(rows[i]);
        return verbs::delete_rows_in_turn(b, sheet, ids);
      }
      for (std::uint32_t i : stale_indexes) {
        QW_TRY(verbs::delete_row_at(b, sheet, i + 1));
      }
      return {};
    });
    QW_TRY(removed);
    out.rows_changed = true;
  }

  // New rows at the end of the layout; the reorder below moves them.
  std::vector<const LiveRowPlan*> fresh;
  for (const LiveRowPlan& p : plans) {
    if (!present.contains(p.row_id)) fresh.push_back(&p);
  }
  if (!fresh.empty()) {
    // Counted after the stale rows are gone. With 10 rows left, three new ones are inserted at
    // positions 11, 12 and 13.
    const std::uint32_t n = engine.count_rows(sheet);
    auto inserted = in_markup_bracket(tx, engine, [&](cascade::Bracket& b) -> verbs::VerbResult {
      // One insert for the whole batch: row by row, each insert saves the
      // engine and so copies the sheet's layout, every row of the drawing.
      std::vector<verbs::RowInTurnWithCells> batch;
      batch.reserve(fresh.size());
      for (std::uint32_t k = 0; k < fresh.size(); ++k) {
        const LiveRowPlan& p = *fresh[k];
        std::optional<std::string> markup_id;
        // A row carries either a markup id or a series key: the id is set only when there is no
        // key, and a series row passes its key instead.
        if (!p.series_key) markup_id = p.markup->id;
        batch.push_back(
            verbs::RowInTurnWithCells{cascade::record_ops::RowInTurn{n + k + 1, p.row_id, RowSource::EngineMarkup,
                                                                     std::move(markup_id), p.series_key},
                                      cells_to_row_map(p.cells)});
      }
      // False is taken to mean that the batch was not inserted, and the rows then go in one by one
      // from the first. The batch has been moved away by then, so the loop builds each row again
      // from its plan.
      QW_ASSIGN_OR_RETURN(const bool whole, verbs::insert_rows_in_turn(b, sheet, std::move(batch)));
      if (whole) return {};
      for (std::uint32_t k = 0; k < fresh.size(); ++k) {
        const LiveRowPlan& p = *fresh[k];
        std::optional<std::string> markup_id;
        if (!p.series_key) markup_id = p.markup->id;
        if (auto r = verbs::insert_row_with_id(b, sheet, n + k + 1, p.row_id, RowSource::EngineMarkup,
                                               std::move(markup_id), p.series_key, cells_to_row_map(p.cells));
            !r)
          return r;
      }
      return {};
    });
    QW_TRY(inserted);
    out.rows_changed = true;
  }

  // Only the cells whose raw differs from the stored one.
  {
    // Read after the insert bracket has closed, so the cells of new rows are already stored and
    // cause no second write unless they differ.
    QW_ASSIGN_OR_RETURN(auto stored_cells, db::list_sheet_cells(conn, sheet));
    // The inner maps hold views into stored_cells, which therefore has to stay alive until the
    // writes are built; the writes themselves own their text.
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::string_view>> stored;
    stored.reserve(plans.size());
    for (const db::SheetCellRow& c : stored_cells) stored[c.row_id].insert_or_assign(c.col_id, c.raw);
    // Stands for a row with no stored cells, for which each projected cell in a listed column
    // becomes a write.
    const std::unordered_map<std::string_view, std::string_view> none;
    std::vector<verbs::CellWrite> writes;
    for (const LiveRowPlan& p : plans) {
      auto it = stored.find(p.row_id);
      diff_row_cells(sheet, p.row_id, cols, p.cells, it == stored.end() ? none : it->second, writes);
    }
    if (!writes.empty()) {
      auto written = in_markup_bracket(
          tx, engine, [&](cascade::Bracket& b) { return verbs::bulk_set_cells(b, std::move(writes)); });
      QW_TRY(written);
    }
  }

  // Details are written for each plan, whether or not its row is new or its cells changed, because
  // the cell comparison says nothing about them.
  for (const LiveRowPlan& p : plans) {
    auto r = p.series_key ? db::upsert_session_detail(tx, p.row_id, *p.markup, p.dots)
                          : db::upsert_markup_detail(tx, p.row_id, *p.markup);
    QW_TRY(r);
  }
  QW_ASSIGN_OR_RETURN(out.rows_moved, reorder_live_rows(tx, engine, content_hash));
  // The generation is raised even when no row or cell differed.
  QW_TRY(db::bump_sheet_generation(tx, sheet));
  return out;
}

QwResult<bool> refresh_live_for_hash(db::WriteTx& tx, Engine& engine, std::string_view content_hash) {
  sql::Connection& conn = tx.connection();
  // Without a live sheet the function ends here, before markups are loaded or anything is written.
  QW_ASSIGN_OR_RETURN(auto live, cascade::record_ops::sheet_table::has_live_sheet(conn, content_hash));
  if (!live) return false;
  QW_ASSIGN_OR_RETURN(auto markups, db::markups::load_markups_with_measures(conn, content_hash));
  QW_ASSIGN_OR_RETURN(auto r, rematerialize_live_sheet(tx, engine, content_hash, markups));
  // Reports rows added, removed or moved. A run that changed just cells or columns returns false.
  return r.rows_changed || r.rows_moved;
}

QwResult<bool> reorder_live_rows(db::WriteTx& tx, Engine& engine, std::string_view content_hash) {
  std::vector<db::WorksheetRow> rows;
  return reorder_live_rows(tx, engine, content_hash, rows);
}

// A row's position is its index in the projected order. The file is corrected first and the engine
// second, and rows_out is filled only on success.
QwResult<bool> reorder_live_rows(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                 std::vector<db::WorksheetRow>& rows_out) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, content_hash));
  auto rows = db::list_projected_rows(conn, sheet, content_hash);
  QW_TRY(rows);
  // Most changes keep the order: only rows whose stored position differs are
  // written, which leaves the file exactly as rewriting every row would.
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::row_table::ids_and_positions(conn, sheet));
  std::unordered_map<std::string_view, std::int64_t> stored_position;
  stored_position.reserve(stored.size());
  for (const auto& [id, position] : stored) stored_position.emplace(id, position);
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  bool moved = false;
  {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const db::WorksheetRow& r = (*rows)[i];
      ids.push_back(r.id);
      const auto it = stored_position.find(r.id);
      // With stored positions a=0, b=1, c=2 and the wanted order a, c, b, row a is skipped while c
      // is written as 1 and b as 2. A row with no stored position found is written too.
      if (it != stored_position.end() && it->second == static_cast<std::int64_t>(i)) continue;
      QW_TRY(cascade::record_ops::row_table::set_position_on_sheet(conn, sheet, r.id, static_cast<std::int32_t>(i)));
      moved = true;
    }
  }
  // A column default formula names positions, which the new order moves:
  // printed again at the rows' new places it keeps naming the same cells.
  const auto& before = engine.row_ids(sheet);
  // The engine already has this order, so no default formula needs printing again and no bracket
  // is opened; the rows are set just to refresh their provenance. The result can still be true:
  // two rows stored at 0 and 2 are rewritten to 0 and 1 although neither passed the other.
  if (std::ranges::equal(before, ids)) {
    engine.set_markup_rows(sheet, std::move(ids), collect_row_provenance(*rows));
    rows_out = std::move(*rows);
    return moved;
  }
  auto provenance = collect_row_provenance(*rows);
  QW_TRY(in_markup_bracket(tx, engine, [&](cascade::Bracket& b) -> verbs::VerbResult {
    // The shift has to be bound while the engine still has the old order and stored once it has
    // the new one, so the swap must stay between the two calls.
    QW_ASSIGN_OR_RETURN(auto shift, verbs::DefaultFormulaShift::bind(b));
    b.engine().set_markup_rows(sheet, std::move(ids), std::move(provenance));
    return shift.store(b);
  }));
  rows_out = std::move(*rows);
  return moved;
}

QwResult<StoredRowOrder> read_stored_row_order(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto identities, read_sheet_row_identities(conn, sheet_id));
  StoredRowOrder out;
  out.sheet = std::string(sheet_id);
  out.ids.reserve(identities.size());
  for (RowIdentity& r : identities) {
    // The provenance is keyed by the id before the next line moves that id away; in the reverse
    // order the key would be a moved-from string. Rows for which row_provenance gives nothing have
    // no entry.
    if (auto p = row_provenance(r.markup_id, r.session_id, r.is_engine_markup)) out.provenance.insert_or_assign(r.id, *p);
    out.ids.push_back(std::move(r.id));
  }
  return out;
}

QwResult<std::vector<StoredRowOrder>> read_row_orders_for_defaults(sql::Connection& conn,
                                                                   const std::set<std::string>& sheets) {
  std::vector<StoredRowOrder> orders;
  QW_ASSIGN_OR_RETURN(auto any, cascade::record_ops::column_table::any_default_formula(conn));
  // Stored orders serve to shift default formulas, so when no column has one the list stays empty
  // and no sheet is read.
  if (!any) return orders;
  orders.reserve(sheets.size());
  for (const std::string& sheet : sheets) {
    QW_ASSIGN_OR_RETURN(auto order, read_stored_row_order(conn, sheet));
    orders.push_back(std::move(order));
  }
  return orders;
}

// Expects the stored order as it was before the file's rows were rearranged, compares it with the
// file as it is now, and carries the default formulas over from the one to the other.
QwResult<void> follow_stored_row_order(db::WriteTx& tx, Engine& engine, StoredRowOrder before,
                                       cascade::UndoLifo* undo) {
  sql::Connection& conn = tx.connection();
  // The ids and provenance are moved out of before further down, but its sheet is not, so this
  // reference stays valid throughout.
  const std::string& sheet = before.sheet;
  QW_TRY(ensure_sheet_layout(conn, engine, sheet));
  QW_ASSIGN_OR_RETURN(auto now, read_stored_row_order(conn, sheet));
  if (before.ids == now.ids) {
    engine.set_markup_rows(sheet, std::move(now.ids), std::move(now.provenance));
    return {};
  }
  // The engine may already show the new order, for instance when the layout was loaded just above.
  // It is put back to the old one so that the shift binds the formulas to the cells they named
  // before.
  engine.set_markup_rows(sheet, std::move(before.ids), std::move(before.provenance));
  return in_markup_bracket(
      tx, engine,
      [&](cascade::Bracket& b) -> verbs::VerbResult {
        QW_ASSIGN_OR_RETURN(auto shift, verbs::DefaultFormulaShift::bind(b));
        b.engine().set_markup_rows(sheet, std::move(now.ids), std::move(now.provenance));
        return shift.store(b);
      },
      undo);
}

// The engine takes its columns from the file, so the file has to be reconciled first. The
// generation is raised whether or not a column changed, which is why the create and update verbs
// do not raise it themselves.
QwResult<void> reconcile_and_sync_columns(db::WriteTx& tx, Engine& engine, std::string_view sheet_id,
                                          std::string_view content_hash, const std::set<std::string>& meta_keys) {
  QW_TRY(db::reconcile_columns(tx, sheet_id, content_hash, meta_keys));
  QW_TRY(sync_engine_columns(tx.connection(), engine, sheet_id));
  return db::bump_sheet_generation(tx, sheet_id);
}

QwResult<void> write_live_row_cells(db::WriteTx& tx, Engine& engine, std::string_view sheet_id, std::string_view row_id,
                                    std::span<const db::WorksheetColumn> columns,
                                    std::span<const db::EngineCell> cells) {
  // An update does not create rows: a row unknown to the layout is an error, raised before a cell
  // is read or written.
  if (!layout_row_index(engine, sheet_id, row_id)) {
    return std::unexpected(QwError::WorksheetNotFound("markup row " + std::string(row_id) +
                                                      " not registered in layout for " + std::string(sheet_id) +
                                                      " — create before update"));
  }
  // The row's own cells only: an edit costs one row, however large the sheet.
  std::vector<std::pair<std::string, std::string>> stored_rows;
  QW_TRY(cascade::record_ops::cell_table::each_in_row(
      tx.connection(), sheet_id, row_id,
      [&](std::string col, std::string raw) { stored_rows.emplace_back(std::move(col), std::move(raw)); }));
  // The views are built after the vector is complete, since growing it could move the strings they
  // point at.
  std::unordered_map<std::string_view, std::string_view> stored;
  for (const auto& [col, raw] : stored_rows) stored.insert_or_assign(col, raw);
  std::vector<verbs::CellWrite> writes;
  diff_row_cells(sheet_id, row_id, columns, cells, stored, writes);
  // When nothing differs, no bracket is opened.
  if (writes.empty()) return {};
  return in_markup_bracket(tx, engine,
                           [&](cascade::Bracket& b) { return verbs::bulk_set_cells(b, std::move(writes)); });
}

// A row missing from the layout gives false and not an error, so the delete verbs can be repeated;
// they raise the generation only on true.
QwResult<bool> remove_live_row(db::WriteTx& tx, Engine& engine, std::string_view sheet_id, std::string_view row_id) {
  auto i = layout_row_index(engine, sheet_id, row_id);
  if (!i) return false;
  auto r =
      in_markup_bracket(tx, engine, [&](cascade::Bracket& b) { return verbs::delete_row_at(b, sheet_id, *i + 1); });
  QW_TRY(r);
  return true;
}

// The row is added last and stays there until the caller reorders the sheet. Its detail is written
// after the row exists.
QwResult<void> markup_regular_create(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                     const MarkupRow& markup) {
  QW_ASSIGN_OR_RETURN(auto plan, plan_regular_row(tx, engine, content_hash, markup));
  QW_TRY(append_live_row(tx, engine, plan.sheet, plan.row, markup.id, std::nullopt, plan.cells));
  return db::upsert_markup_detail(tx, plan.row, markup);
}

// The detail is written even when no cell differs, because write_live_row_cells then succeeds
// without having written anything.
QwResult<void> markup_regular_update(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                     const MarkupRow& markup) {
  QW_ASSIGN_OR_RETURN(auto plan, plan_regular_row(tx, engine, content_hash, markup));
  QW_TRY(write_live_row_cells(tx, engine, plan.sheet, plan.row, plan.columns, plan.cells));
  return db::upsert_markup_detail(tx, plan.row, markup);
}

// Needs just the markup's id, since the row id is derived from it, so the markup itself may
// already be gone. Columns are not reconciled here.
QwResult<void> markup_regular_delete(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                     std::string_view markup_id) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, content_hash));
  const std::string row = db::live_row_id(sheet, db::LiveRowOwner::markup(std::string(markup_id)));
  QW_ASSIGN_OR_RETURN(auto removed, remove_live_row(tx, engine, sheet, row));
  if (removed) return db::bump_sheet_generation(tx, sheet);
  return {};
}

QwResult<void> upsert_count_session(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                    std::string_view series_key, std::span<const MarkupRow> dots) {
  if (dots.empty()) {
    return std::unexpected(QwError::InvalidArgument(
        "upsert_count_session: empty dot set — a delete-to-zero must route through markup_count_dot_delete so the "
        "session row is removed, not recomputed"));
  }
  // The dots are checked before the first write, so a dot of another series, or of none, leaves
  // the sheet as it was.
  for (const MarkupRow& d : dots) {
    auto key = series_key_of(d);
    if (key && *key == series_key) continue;
    const std::string shown = key ? "Some(" + base::debug_quote(*key) + ")" : std::string("None");
    return std::unexpected(QwError::InvalidArgument("upsert_count_session: dot " + d.id + " does not belong to session " +
                                                    std::string(series_key) + " (its sessionId is " + shown +
                                                    ") — all dots must share the requested session"));
  }
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, content_hash));
  std::vector<const MarkupRow*> sorted;
  sorted.reserve(dots.size());
  for (const MarkupRow& d : dots) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MarkupRow* a, const MarkupRow* b) { return markup_place_less(*a, *b); });
  // The first dot in place order stands for the series, the same choice the full rebuild makes
  // with its minimum, so both paths fill the row from the same dot. Its meta keys are the ones
  // reconciled below.
  const MarkupRow& first = *sorted.front();
  if (auto r = reconcile_and_sync_columns(tx, engine, sheet, content_hash, extract_meta_keys(first.data)); !r) return r;
  const std::string row = db::live_row_id(sheet, db::LiveRowOwner::session(std::string(series_key)));
  QW_ASSIGN_OR_RETURN(auto cols, db::list_engine_columns(conn, sheet));
  auto cells = db::engine_cells_for_count_session(first, sorted.size(), cols);
  // The layout decides between rewriting and appending, so the caller need not know whether the
  // series already has a row.
  if (layout_row_index(engine, sheet, row)) {
    QW_TRY(write_live_row_cells(tx, engine, sheet, row, cols, cells));
  } else if (auto r = append_live_row(tx, engine, sheet, row, std::nullopt, std::string(series_key), cells); !r) {
    return r;
  }
  return db::upsert_session_detail(tx, row, first, sorted);
}

// Takes the dots left after the deletion. If the earliest of three dots was deleted, the row is
// recomputed with a count of 2 and takes its data from the new earliest; with no dots left, the
// row itself is removed.
QwResult<void> markup_count_dot_delete(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                       std::string_view series_key, std::span<const MarkupRow> remaining) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto sheet, db::live_sheet_id_for_hash(conn, content_hash));
  const std::string row = db::live_row_id(sheet, db::LiveRowOwner::session(std::string(series_key)));
  if (!remaining.empty()) return upsert_count_session(tx, engine, content_hash, series_key, remaining);
  QW_ASSIGN_OR_RETURN(auto removed, remove_live_row(tx, engine, sheet, row));
  if (removed) return db::bump_sheet_generation(tx, sheet);
  return {};
}

// Goes on after a failure so that one sheet does not keep the rest from being reloaded, and
// returns the first failure at the end.
QwResult<void> rehydrate_sheets(Engine& engine, sql::Connection& conn, std::span<const std::string> sheet_ids) {
  std::optional<QwError> first_failure;
  for (const std::string& id : sheet_ids) {
    auto r = hydrate_sheet(engine, conn, id);
    // A sheet the rolled-back write created is gone from the file; hydration
    // has taken it out of the engine, which is the wanted end.
    if (!r && r.error().kind() != ErrorKind::WorksheetNotFound && !first_failure) first_failure = std::move(r.error());
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace qw::app::spreadsheet
