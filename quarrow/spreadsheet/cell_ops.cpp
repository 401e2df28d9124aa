#include "quarrow/spreadsheet/cell_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/preflight.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/key_ledger.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::spreadsheet {

namespace sql = base::sql;
using cascade::lang::CellKey;

namespace {

void cell_ops_mark(const std::shared_ptr<TraceLog>& trace, std::string_view name) {
  if (trace) trace->mark(name);
}

QwResult<void> cell_ops_drain(const PendingCells& batch, db::WriteTx& write) {
  auto r = drain_pending_in_caller_tx(batch, write);
  QW_TRY(r);
  return {};
}

// The raws stored for the cells of a paste, read in groups of rows instead
// of one statement per cell; `find` answers as `db::read_cell_raw` would.
class PasteStoredRaws {
 public:
  static constexpr std::size_t kRowsPerRead = 500;
  // Past this many columns the read takes every cell of the rows instead.
  static constexpr std::size_t kMaxFilteredColumns = 64;

  [[nodiscard]] QwResult<void> read(sql::Connection& conn, std::string_view sheet_id,
                                    std::span<const AcceptedCell> cells) {
    std::vector<std::string_view> rows;
    std::vector<std::string_view> cols;
    {
      std::unordered_set<std::string_view> seen_rows, seen_cols;
      seen_rows.reserve(cells.size());
      for (const auto& c : cells) {
        if (seen_rows.insert(c.key.row_id).second) rows.push_back(c.key.row_id);
        if (seen_cols.insert(c.key.col).second) cols.push_back(c.key.col);
      }
    }
    const bool filter_cols = cols.size() <= kMaxFilteredColumns;
    raws_.reserve(cells.size());
    for (std::size_t first = 0; first < rows.size(); first += kRowsPerRead) {
      const std::size_t k = std::min(kRowsPerRead, rows.size() - first);
      QW_TRY(cascade::record_ops::cell_table::each_cell_of_rows(
          conn, sheet_id, std::span(rows).subspan(first, k),
          filter_cols ? std::optional(std::span<const std::string_view>(cols)) : std::nullopt,
          [&](std::string_view row, std::string_view col, sql::Result<std::string> raw, std::optional<sql::Blob> tree) {
            std::string key = cell_key_text(row, col);
            if (tree) trees_.insert_or_assign(key, std::move(*tree));
            raws_.insert_or_assign(std::move(key), std::move(raw));
          }));
    }
    return {};
  }

  [[nodiscard]] QwResult<std::optional<std::string>> find(const CellKey& cell) const {
    auto it = raws_.find(cell_key_text(cell.row_id, cell.col));
    if (it == raws_.end()) return std::optional<std::string>();
    if (!it->second) return std::unexpected(QwError(it->second.error()));
    return std::optional<std::string>(*it->second);
  }
  // The formula tree stored beside the cell's raw, when it has one.
  std::optional<std::vector<std::uint8_t>> tree(const CellKey& cell) const {
    auto it = trees_.find(cell_key_text(cell.row_id, cell.col));
    if (it == trees_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::string cell_key_text(std::string_view row, std::string_view col) {
    std::string key;
    key.reserve(row.size() + 1 + col.size());
    key.append(row).push_back('\0');
    key.append(col);
    return key;
  }

  std::unordered_map<std::string, sql::Result<std::string>> raws_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> trees_;
};

}  // namespace

QwResult<std::shared_ptr<const state::PreflightColumnSnapshot>> load_preflight_column(sql::Connection& conn,
                                                                                      std::string_view sheet_id) {
  auto snapshot = std::make_shared<state::PreflightColumnSnapshot>();
  QW_ASSIGN_OR_RETURN(auto engine_positions, db::engine_column_positions(conn, sheet_id));
  for (std::int32_t p : engine_positions) snapshot->engine_column_positions.insert(static_cast<std::uint32_t>(p));
  QW_ASSIGN_OR_RETURN(snapshot->column_label_index, db::column_label_index(conn, sheet_id));
  QW_ASSIGN_OR_RETURN(auto ids, db::column_ids_by_position(conn, sheet_id));
  for (auto& [p, id] : ids) snapshot->column_ids_by_position.emplace(static_cast<std::uint32_t>(p), std::move(id));
  QW_ASSIGN_OR_RETURN(auto extrusion, db::extrusion_column_positions(conn, sheet_id));
  for (auto [p, field] : extrusion) {
    snapshot->extrusion_fields_by_position.emplace(
        static_cast<std::uint32_t>(p),
        field == db::ExtrusionField::Height ? state::ExtrusionField::Height : state::ExtrusionField::WallThickness);
  }
  QW_ASSIGN_OR_RETURN(auto key, db::promoted_key_column_position(conn, sheet_id));
  if (key) snapshot->key_column_position = static_cast<std::uint32_t>(*key);
  return std::shared_ptr<const state::PreflightColumnSnapshot>(std::move(snapshot));
}

QwResult<std::shared_ptr<const state::PreflightMarkupRows>> load_preflight_markup_rows(sql::Connection& conn,
                                                                                       std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, db::collect_markup_row_ids(conn, sheet_id));
  return std::make_shared<const state::PreflightMarkupRows>(std::move(rows));
}

std::optional<state::CellInverse> inverse_old_raw(std::string_view new_raw, const std::optional<std::string>& stored,
                                                  const std::optional<std::string>& default_formula) {
  if (!new_raw.empty()) {
    if (!stored) return state::CellInverse{std::nullopt};
    if (*stored == new_raw) return std::nullopt;
    return state::CellInverse{*stored};
  }
  if (!stored) {
    // The clear stores the empty raw only where a default formula shows.
    if (default_formula) return state::CellInverse{std::nullopt};
    return std::nullopt;
  }
  if (stored->empty()) return std::nullopt;
  return state::CellInverse{*stored};
}

PendingCells group_range_edits_by_row(std::span<const AcceptedCell> cells) {
  PendingCells batch;
  for (const auto& c : cells) {
    batch[cascade::record_ops::PendingRowKey{c.key.sheet_id, c.key.row_id}].insert_or_assign(c.key.col, c.raw);
  }
  return batch;
}

QwResult<bool> formula_apply_edit_locked(state::AppState& app, const state::PreflightColumnSnapshot& snapshot,
                                         CellKey cell, std::string raw, std::uint32_t position,
                                         const std::shared_ptr<TraceLog>& trace) {
  // The column was found by its position in the layout the user saw.
  return app.with_spreadsheet_mut(
      state::AppState::ColumnsByPosition{cell.sheet_id},
      [&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<bool> {
        sql::Connection& conn = write.connection();
        // Checked in place: a copy of a large sheet's layout would cost more than the write.
        if (!ss.engine.cell_in_layout(cell.sheet_id, cell.row_id, cell.col)) {
          return std::unexpected(QwError::InvalidArgument(
              "cell not in engine layout (stale UI edit racing a structural change): " + cell.sheet_id + "/" +
              cell.row_id + "/" + cell.col));
        }
        PendingCells batch;
        batch[cascade::record_ops::PendingRowKey{cell.sheet_id, cell.row_id}].emplace(cell.col, raw);
        std::optional<std::string> stored;
        std::optional<std::vector<std::uint8_t>> stored_tree;
        QW_ASSIGN_OR_RETURN(auto stored_cell, db::read_sheet_cell(conn, cell.sheet_id, cell.row_id, cell.col));
        if (stored_cell) {
          stored = std::move(stored_cell->raw);
          stored_tree = std::move(stored_cell->ast_blob);
        }
        bool afresh = false;
        if (stored == raw && stored_tree) {
          ParseWorld world(conn);
          QW_ASSIGN_OR_RETURN(afresh, binds_afresh(raw, *stored_tree, world, cell.sheet_id));
        }
        std::optional<std::string> default_formula;
        if (raw.empty()) {
          QW_ASSIGN_OR_RETURN(default_formula, db::read_column_default_formula(conn, cell.col));
        }
        // The cell and its key ledger as one unit of the write.
        auto ledger_changed = db::in_savepoint(write, [&]() -> QwResult<bool> {
          QW_TRY(cell_ops_drain(batch, write));
          if (snapshot.key_column_position && *snapshot.key_column_position == position) {
            const std::string rows[] = {cell.row_id};
            return sync_key_column_options_in_order(write, cell.sheet_id, cell.col, rows);
          }
          return false;
        });
        QW_TRY(ledger_changed);
        if (*ledger_changed) app.schema_epoch().fetch_add(1);
        cell_ops_mark(trace, "single_edit.drain_done");
        auto inverse = inverse_old_raw(raw, stored, default_formula);
        // The same text over a formula whose tree names moved or gone cells
        // binds afresh: a change, which the undo takes back with the old tree.
        if (!inverse && afresh) inverse = state::CellInverse{stored};
        if (!inverse) return false;
        if (inverse->old_raw) inverse->old_ast_blob = std::move(stored_tree);
        state::push_single_cell_inverse(ss.undo, std::move(cell), std::move(*inverse));
        app.bump_world_epoch(state::WorldReason::CellEdit);
        return true;
      });
}

QwError paste_columns_changed_error() {
  return QwError::InvalidArgument(
      "the sheet's columns changed while the paste was on its way; nothing was pasted \xE2\x80\x94 paste again");
}

QwResult<RangeOutcome> formula_apply_range_locked(state::AppState& app, std::string_view sheet_id,
                                                  std::vector<AcceptedCell> cells,
                                                  const std::optional<std::string>& key_column_id,
                                                  const ExtrusionPasteFn& extrusion_paste,
                                                  const std::shared_ptr<TraceLog>& trace,
                                                  std::optional<std::uint64_t> columns_taken_at) {
  // Every cell's column was found by its position in the layout the user saw.
  return app.with_spreadsheet_mut(
      state::AppState::ColumnsByPosition{sheet_id},
      [&](state::Spreadsheet& ss, db::WriteTx& write) -> QwResult<RangeOutcome> {
        RangeOutcome out;
        // A column change that has just released the file may not have
        // told the column facts yet when the paste read them: asked again
        // under the write lock, they have.
        if (columns_taken_at && app.caches().preflight_column_generation() != *columns_taken_at) {
          return std::unexpected(paste_columns_changed_error());
        }
        {
          const cascade::engine::SheetLayout* layout = ss.engine.find_layout(sheet_id);
          // A column the paste was fixed to that is gone since: its values
          // have nowhere the user pasted them, and the others would stand
          // beside a gap the user did not see. Nothing is written.
          if (layout != nullptr) {
            for (const AcceptedCell& c : cells) {
              if (!layout->contains_column(c.key.col)) {
                return std::unexpected(QwError::InvalidArgument(
                    "a column this paste fills was deleted while the paste was on its way; nothing was pasted "
                    "\xE2\x80\x94 paste again"));
              }
            }
          }
          std::erase_if(
              cells, [&](const AcceptedCell& c) { return layout == nullptr || !layout->contains_row(c.key.row_id); });
        }
        if (cells.empty()) {
          QW_ASSIGN_OR_RETURN(auto changed, extrusion_paste(ss, write));
          if (changed) app.bump_world_epoch(state::WorldReason::Range);
          out.extrusion_changed = changed;
          return out;
        }
        const PendingCells batch = group_range_edits_by_row(cells);
        // The grouped reads and the entry built in place; with the bulk road off,
        // one read per cell and a (cell, inverse) list first, as before.
        const bool bulk = !cascade::record_ops::bulk_write_off();
        struct Written {
          state::CellInverseBatch inverses;                 // bulk road off
          std::vector<cascade::record_ops::InverseOp> ops;  // bulk road
          bool ledger_changed = false;
        };
        sql::Connection& conn = write.connection();
        Written w;
        {
          // A large paste is long: at the end of the program its statements stop,
          // its transaction rolls back and nothing goes on the undo stack.
          auto interrupt = conn.interrupt_when(app.long_work_stop());
          std::unordered_map<std::string, std::optional<std::string>> defaults;
          // The grouped read keys its raws by row and column: every cell on the pasted sheet.
          const bool grouped_reads =
              bulk && std::ranges::all_of(cells, [&](const AcceptedCell& c) { return c.key.sheet_id == sheet_id; });
          PasteStoredRaws stored_raws;
          std::optional<ParseWorld> world;  // for a text written again over itself
          if (grouped_reads) {
            QW_TRY(stored_raws.read(conn, sheet_id, cells));
          }
          if (bulk) w.ops.reserve(cells.size());
          for (const auto& c : cells) {
            std::optional<std::string> stored;
            std::optional<std::vector<std::uint8_t>> tree;
            if (grouped_reads) {
              QW_ASSIGN_OR_RETURN(stored, stored_raws.find(c.key));
              tree = stored_raws.tree(c.key);
            } else {
              QW_ASSIGN_OR_RETURN(auto cell, db::read_sheet_cell(conn, c.key.sheet_id, c.key.row_id, c.key.col));
              if (cell) {
                stored = std::move(cell->raw);
                tree = std::move(cell->ast_blob);
              }
            }
            std::optional<std::string> def;
            if (c.raw.empty()) {
              auto it = defaults.find(c.key.col);
              if (it == defaults.end()) {
                QW_ASSIGN_OR_RETURN(auto read, db::read_column_default_formula(conn, c.key.col));
                it = defaults.emplace(c.key.col, std::move(read)).first;
              }
              def = it->second;
            }
            auto inv = inverse_old_raw(c.raw, stored, def);
            if (!inv && stored == c.raw && tree) {
              if (!world) world.emplace(conn);
              QW_ASSIGN_OR_RETURN(auto afresh, binds_afresh(c.raw, *tree, *world, c.key.sheet_id));
              if (afresh) inv = state::CellInverse{stored};
            }
            if (!inv) continue;
            if (inv->old_raw) inv->old_ast_blob = std::move(tree);
            if (bulk) {
              w.ops.push_back(state::cell_inverse_op(c.key, std::move(*inv)));
            } else {
              w.inverses.emplace_back(c.key, std::move(*inv));
            }
          }
          // The entry stays on the undo stack: no room kept for the cells that did not change.
          w.ops.shrink_to_fit();
          // The cells and their key ledger as one unit of the write.
          auto tx = db::in_savepoint(write, [&]() -> QwResult<bool> {
            QW_TRY(cell_ops_drain(batch, write));
            if (!key_column_id) return false;
            std::vector<std::string> key_rows;
            for (const auto& c : cells) {
              if (c.key.col == *key_column_id) key_rows.push_back(c.key.row_id);
            }
            if (key_rows.empty()) return false;
            return sync_key_column_options_in_order(write, sheet_id, *key_column_id, key_rows);
          });
          QW_TRY(tx);
          w.ledger_changed = *tx;
        }
        if (w.ledger_changed) app.schema_epoch().fetch_add(1);
        cell_ops_mark(trace, "paste.drain_done");
        const bool cells_changed = !w.inverses.empty() || !w.ops.empty();
        if (bulk) {
          state::push_grouped_inverse_ops(ss.undo, std::move(w.ops));
        } else {
          state::push_grouped_cell_inverses(ss.undo, std::move(w.inverses));
        }
        auto changed = extrusion_paste(ss, write);
        if (!changed) {
          // The cells stay committed with their undo entry; their values moved.
          if (cells_changed) app.bump_world_epoch(state::WorldReason::Range);
          return std::unexpected(std::move(changed.error()));
        }
        if (cells_changed || *changed) app.bump_world_epoch(state::WorldReason::Range);
        out.extrusion_changed = *changed;
        out.touched.reserve(cells.size());
        for (auto& c : cells) out.touched.push_back(std::move(c.key));
        return out;
      });
}

}  // namespace qw::app::spreadsheet
