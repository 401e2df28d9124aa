// The write phases of a cell edit and of a paste, run under the engine's
// write lock: each checks the cells against the engine's layout of the
// sheet, reads the old raws before its transaction, writes every raw in one
// drain and one transaction (with the key-ledger sync of a promoted sheet's
// key column inside it), and, after the connection is released, pushes the
// undo entry and moves the world epoch. No value is computed here.
//
// The undo entry of a cell restores its old raw, or deletes its row when it
// had none (so a column's default formula shows through again); an edit that
// changes nothing pushes nothing and keeps the redo stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/persistence.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/trace.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}  // namespace qw::app::db

namespace qw::app::state {
class AppState;
struct CellInverse;
struct Spreadsheet;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {

// ---- preflight loaders (under the project connection)
[[nodiscard]] QwResult<std::shared_ptr<const state::PreflightColumnSnapshot>> load_preflight_column(
    base::sql::Connection& conn, std::string_view sheet_id);
[[nodiscard]] QwResult<std::shared_ptr<const state::PreflightMarkupRows>> load_preflight_markup_rows(
    base::sql::Connection& conn, std::string_view sheet_id);

// What undo must restore for a cell written with `new_raw` over `stored`
// (none: no stored raw); none when the write changes nothing. The default
// formula matters only for a clear of a cell without stored raw: with one,
// the cleared cell stores the empty raw that hides it, so undo deletes it.
std::optional<state::CellInverse> inverse_old_raw(std::string_view new_raw, const std::optional<std::string>& stored,
                                                  const std::optional<std::string>& default_formula);

// A regular cell of a paste that passed the preflight, in request order.
struct AcceptedCell {
  cascade::lang::CellKey key;
  std::string raw;
};

// (sheet, row) -> (column -> raw); a later cell replaces an earlier raw.
PendingCells group_range_edits_by_row(std::span<const AcceptedCell> cells);

// The edit of one cell. True exactly when an undo entry was pushed (and the
// world epoch moved with "cell_edit"). InvalidArgument "cell not in engine
// layout (stale UI edit racing a structural change): sheet/row/column" when
// the engine does not show the cell; nothing is written then.
[[nodiscard]] QwResult<bool> formula_apply_edit_locked(state::AppState& app,
                                                       const state::PreflightColumnSnapshot& snapshot,
                                                       cascade::lang::CellKey cell, std::string raw,
                                                       std::uint32_t position,
                                                       const std::shared_ptr<TraceLog>& trace);

// The extrusion cells of a paste, run with the engine lock still held and
// handed the paste's write; true when a value changed (it pushes its own undo
// entry).
using ExtrusionPasteFn = std::function<QwResult<bool>(state::Spreadsheet&, db::WriteTx&)>;

struct RangeOutcome {
  std::vector<cascade::lang::CellKey> touched;  // the cells in the layout, request order
  bool extrusion_changed = false;
};

// The paste: cells of rows the engine does not show are dropped, and a cell
// of a column it no longer shows refuses the whole paste (InvalidArgument,
// nothing written); one grouped undo entry for the cells that change, then
// the extrusion paste; the world epoch moves with "range" when either changed
// something (also when the extrusion paste then fails after the cells
// committed). With `columns_taken_at`, the generation of the column facts the
// cells' columns were found in, the paste is refused the same way when a
// column change has moved it on since.
[[nodiscard]] QwResult<RangeOutcome> formula_apply_range_locked(
    state::AppState& app, std::string_view sheet_id, std::vector<AcceptedCell> cells,
    const std::optional<std::string>& key_column_id, const ExtrusionPasteFn& extrusion_paste,
    const std::shared_ptr<TraceLog>& trace, std::optional<std::uint64_t> columns_taken_at = std::nullopt);

// The refusal of a paste whose columns changed before they were fixed.
QwError paste_columns_changed_error();

}  // namespace qw::app::spreadsheet
