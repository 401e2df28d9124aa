// Markup delta: brings the engine's copy of a worksheet in line with what the
// worksheet tables now say the sheet is — which rows and columns its layout
// registers, in which order, and which raws its engine-sourced cells hold.
//
// A diff: the target (`SheetDelta`, read from the file) and the state before
// (`PriorSheetState`, the engine's layout and the stored cells) are taken
// first, then only the differences are applied, each kind in a fixed order so
// positions stay valid: columns registered, stale columns unregistered from
// the top down, the stored engine values of leaving rows cleared, leaving rows
// unregistered from the top down, new rows registered with their cells, then
// one cell write of what changed. `worksheet_columns` and `worksheet_rows` are
// never written; cell raws reach `worksheet_cells` when the one bracket (engine
// driven, no undo stack) closes.
//
// `apply_sheet` runs under the caller's engine write lock, in its write, and
// opens no unit of its own. A failing step stops it: what the bracket staged is
// discarded, the deltas' sheets are re-read into the engine from the file, and
// the step's text with the verb error is returned; nothing is left half done
// and no lock is poisoned.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}  // namespace qw::app::db

namespace qw::app::spreadsheet::markup_delta {

using CellKeySet = std::unordered_set<cascade::lang::CellKey, cascade::lang::CellKeyHash>;
using CellEntry = std::pair<cascade::lang::CellKey, std::string>;

// The target state of one worksheet.
struct SheetDelta {
  std::string sheet_id;
  // (markup row, engine column) in row then column position order; the
  // projected raw, or "" where there is none.
  std::vector<CellEntry> engine_cells;
  std::vector<std::string> row_ids;     // position order
  std::vector<std::string> column_ids;  // position order
  std::unordered_set<std::string> engine_columns;
  cascade::engine::ColumnDisplays label_index;  // label key -> column id
  std::unordered_set<std::string> markup_rows;  // rows whose source is engine.markup
  std::unordered_map<std::string, std::string> default_formulas;  // user columns only
};

// What exists before a delta is applied.
struct PriorSheetState {
  std::vector<std::string> row_ids;     // engine layout order
  std::vector<std::string> column_ids;  // engine layout order
  std::unordered_set<std::string> row_set;
  std::unordered_set<std::string> column_set;
  std::unordered_map<cascade::lang::CellKey, std::string, cascade::lang::CellKeyHash> stored_cells;
};

// The sheet's delta, or none when no sheet has the id.
[[nodiscard]] QwResult<std::vector<SheetDelta>> sheet_shape_for(base::sql::Connection& conn,
                                                                std::string_view sheet_id);
[[nodiscard]] QwResult<SheetDelta> build_sheet_delta(base::sql::Connection& conn, const db::Worksheet& sheet);
// Never fails: a failed cell read counts as no stored cells.
PriorSheetState capture_prior_state(const cascade::engine::Engine& engine, base::sql::Connection& conn,
                                    std::string_view sheet_id);
void collect_cell_keys(std::span<const CellEntry> entries, CellKeySet& out);

// Applies the deltas in order (see the header comment for a failure).
[[nodiscard]] QwResult<void> apply_sheet(cascade::engine::Engine& engine, db::WriteTx& write,
                                         std::span<const SheetDelta> deltas);

}  // namespace qw::app::spreadsheet::markup_delta
