// Markup verbs: keep a drawing version's live worksheet in step with its
// markups, in the project file and in the formula engine together.
//
// A live sheet has one 'engine.markup' row per markup without a series key,
// one per series (a count session or a search group, the row of all its
// dots), and the user's rows after them. Row ids come from `live_row_id`, so
// a markup or series keeps its row for as long as it exists. Each projected
// row carries the engine cells of its markup (or its series' first dot and dot
// count) and a `markup_detail` row with its geometry.
//
// - `rematerialize_live_sheet` re-derives the whole sheet from a markup list:
//   stale rows go, new rows come, only cells whose raw text differs are
//   written, and the rows end in canonical order.
// - The one-row verbs (`markup_regular_*`, `upsert_count_session`,
//   `markup_count_dot_delete`) follow a single markup change; a new row lands
//   at the end of the layout until `reorder_live_rows` moves it.
//
// Everything runs inside the caller's locks (engine, then connection) and the
// caller's transaction; nothing here opens a transaction or raises an epoch.
// Every verb that writes takes the caller's write: the worksheet stores get
// it (the column reconciliation nests a savepoint of it), and the brackets
// and the row table, which cannot see it, get its connection.
// Every engine change goes through a bracket driven by the engine with no undo
// stack, so it persists its raws and leaves no undo entry. A failure stops the
// operation where it is: what it did before stays in the file until the caller
// rolls back, and in the engine until the caller runs `rehydrate_sheets`.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/verb_error.hpp"
#include "quarrow/db/worksheets/engine_cells.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/measure.hpp"
#include "quarrow/types/units.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::spreadsheet {

using cascade::engine::Engine;

// The live sheet of the version, its layout loaded into the engine.
[[nodiscard]] QwResult<std::string> live_sheet_with_layout(base::sql::Connection& conn, Engine& engine,
                                                           std::string_view content_hash);
// Loads the sheet into the engine when the engine holds none of its columns.
[[nodiscard]] QwResult<void> ensure_sheet_layout(base::sql::Connection& conn, Engine& engine,
                                                 std::string_view sheet_id);
// Copies the stored column order and labels into the engine.
[[nodiscard]] QwResult<void> sync_engine_columns(base::sql::Connection& conn, Engine& engine,
                                                 std::string_view sheet_id);

// The engine cells of one regular markup: measured through `scale` (its own
// scale override first) and the unit system, then projected on the columns.
std::vector<db::EngineCell> project_markup_cells(const MarkupRow& markup, std::optional<ScaleRef> scale,
                                                 UnitSystem system, std::span<const db::WorksheetColumn> columns);

struct RematerializeOutcome {
  bool rows_changed = false;     // a row was deleted or inserted
  bool columns_changed = false;  // the column reconciliation wrote something
  bool rows_moved = false;       // a row's stored position was rewritten
  friend bool operator==(const RematerializeOutcome&, const RematerializeOutcome&) = default;
};

// Re-derives the version's live sheet from `markups` (the version's markups).
// Raises the sheet's generation once at the end, besides the raises of the
// column reconciliation and the bracket flushes.
[[nodiscard]] QwResult<RematerializeOutcome> rematerialize_live_sheet(db::WriteTx& tx, Engine& engine,
                                                                      std::string_view content_hash,
                                                                      std::span<const MarkupRow> markups);
// The same from the stored markups when the version has a live sheet; false
// and nothing done when it has none. True when rows were added, removed or
// moved: the sheet's shape changed.
[[nodiscard]] QwResult<bool> refresh_live_for_hash(db::WriteTx& tx, Engine& engine, std::string_view content_hash);
// Gives the live sheet's rows their canonical positions in the file and the
// same order in the engine. True when a stored position was rewritten, so
// the sheet's shape changed even though no row came or went.
[[nodiscard]] QwResult<bool> reorder_live_rows(db::WriteTx& tx, Engine& engine, std::string_view content_hash);
// The same, leaving in `rows` the sheet's rows as `db::list_projected_rows`
// reads them once the order is written, for a caller that answers with them.
[[nodiscard]] QwResult<bool> reorder_live_rows(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                               std::vector<db::WorksheetRow>& rows);

// A sheet's rows as the file orders them, with the markup or series of each
// projected row.
struct StoredRowOrder {
  std::string sheet;
  std::vector<std::string> ids;
  cascade::engine::ProvenanceMap provenance;
};
[[nodiscard]] QwResult<StoredRowOrder> read_stored_row_order(base::sql::Connection& conn, std::string_view sheet_id);
// The same for each of `sheets`, in their order, read before the file alone
// adds rows to them or takes rows from them, for `follow_stored_row_order`;
// none at all when no column of the project has a default formula, which
// leaves nothing to follow the rows.
[[nodiscard]] QwResult<std::vector<StoredRowOrder>> read_row_orders_for_defaults(
    base::sql::Connection& conn, const std::set<std::string>& sheets);
// After rows were added to or taken from a sheet in the file alone (a
// markup's rows deleted or put back with it): takes the engine's rows of the
// sheet from `before`, read just before that write, to the order the file
// holds now, and prints each column default formula again at the rows' new
// places so that it keeps naming the same cells. Loads the sheet into the
// engine first when it holds none of its columns. With `undo`, the texts'
// inverses go there, as a step's own.
[[nodiscard]] QwResult<void> follow_stored_row_order(db::WriteTx& tx, Engine& engine, StoredRowOrder before,
                                                     cascade::UndoLifo* undo = nullptr);

// ---------------------------------------------------------- row primitives

// Adds the tag columns the keys call for, copies the columns into the engine
// and raises the sheet's generation, whether or not anything changed.
[[nodiscard]] QwResult<void> reconcile_and_sync_columns(db::WriteTx& tx, Engine& engine, std::string_view sheet_id,
                                                        std::string_view content_hash,
                                                        const std::set<std::string>& meta_keys);
// Writes the cells of `columns` that differ from the row's stored raws (a
// cell without a new value is cleared). WorksheetNotFound when the engine's
// layout lacks the row; no bracket at all when nothing differs.
[[nodiscard]] QwResult<void> write_live_row_cells(db::WriteTx& tx, Engine& engine, std::string_view sheet_id,
                                                  std::string_view row_id, std::span<const db::WorksheetColumn> columns,
                                                  std::span<const db::EngineCell> cells);
// Deletes the row (its cells and detail go with it) when the layout holds
// it; true when it did.
[[nodiscard]] QwResult<bool> remove_live_row(db::WriteTx& tx, Engine& engine, std::string_view sheet_id,
                                             std::string_view row_id);

// ------------------------------------------------------- one-markup verbs

[[nodiscard]] QwResult<void> markup_regular_create(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                                   const MarkupRow& markup);
[[nodiscard]] QwResult<void> markup_regular_update(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                                   const MarkupRow& markup);
// No error and no generation raise when the markup's row is not in the layout.
[[nodiscard]] QwResult<void> markup_regular_delete(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                                   std::string_view markup_id);

// Creates or re-derives one series row from all of its dots, in any order.
// An empty list, or a dot of another series, is InvalidArgument before
// anything is read.
[[nodiscard]] QwResult<void> upsert_count_session(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                                  std::string_view series_key, std::span<const MarkupRow> dots);
// After a dot was deleted: re-derives the row from the remaining dots, or
// removes it when none remain.
[[nodiscard]] QwResult<void> markup_count_dot_delete(db::WriteTx& tx, Engine& engine, std::string_view content_hash,
                                                     std::string_view series_key, std::span<const MarkupRow> remaining);

// --------------------------------------------------------- after ROLLBACK

// Re-reads the named sheets into the engine from the file, so that after a
// rolled-back write the engine shows what the file holds. A sheet the file no
// longer has is taken out of the engine. Every sheet is tried; the first
// failure is returned.
[[nodiscard]] QwResult<void> rehydrate_sheets(Engine& engine, base::sql::Connection& conn,
                                              std::span<const std::string> sheet_ids);

}  // namespace qw::app::spreadsheet
