/*
 * Turns requested cell texts into inverse records and staged raws on an open bracket. A batch
 * first passes layout and engine-column checks as a whole, then each cell's prior raw is read from
 * the database and compared with the new one. Only cells that differ reach the bracket, and the
 * single-cell verb is a batch of one.
 */
#include "cascade/verbs/cell_verbs.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/reads.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;
namespace inv = record_ops::inverse;
namespace sql = base::sql;

VerbResult check_write(Bracket& b, const CellWrite& w) {
  const lang::CellKey& k = w.key;
  if (!b.engine().cell_in_layout(k.sheet_id, k.row_id, k.col)) {
    return std::unexpected(VerbError(VerbError::CellNotInLayout{k.sheet_id, k.row_id, k.col}));
  }
  // The column's source is read only for guarded writes under a user bracket, so replays and
  // engine-driven writes may fill engine columns. A column with no recorded source passes.
  if (w.guard_engine_region && b.driver().kind == BracketDriver::Kind::User) {
    QW_ASSIGN_OR_RETURN(auto source, ro::read_column_source(b.connection(), k.col), read_failed(_));
    if (source && !std::holds_alternative<lang::ColumnSource::User>(source->v)) {
      return std::unexpected(VerbError(VerbError::InsertIntoEngineRegion{}));
    }
  }
  return {};
}

}  // namespace

VerbResult bulk_set_cells(Bracket& b, std::vector<CellWrite> batch) {
  if (batch.empty()) return {};
  for (const CellWrite& w : batch) {
    QW_TRY(check_write(b, w));
  }
  // Sheet id -> (column id -> default formula), listed at most once per call.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> defaults;
  for (CellWrite& w : batch) {
    QW_TRY(check_write(b, w));
    const lang::CellKey& k = w.key;
    QW_ASSIGN_OR_RETURN(auto cell,
                        record_ops::cell_table::raw_and_tree_at(b.connection(), k.sheet_id, k.row_id, k.col),
                        VerbError(CascadeError::parse_internal("prior-raw read: " + _.message)));
    std::optional<std::string> stored;
    std::optional<std::vector<std::uint8_t>> tree;  // what the stored raw computes
    if (cell) {
      stored = std::move(cell->raw);
      tree = std::move(cell->tree);
    }

    // Holds the text an undo puts back. Stored "5" with new "7" gives "5"; no stored raw with new
    // "7" gives ""; clearing an already empty stored raw gives none.
    std::optional<std::string> old_raw;  // none: skip
    if (!w.raw.empty()) {
      if (!stored) {
        old_raw = "";
      } else if (*stored != w.raw) {
        old_raw = *stored;
      }
    } else if (stored) {
      if (!stored->empty()) old_raw = *stored;
    } else {
      // Clearing a cell with no stored raw matters only if its column has a default formula: with
      // default "=1+2", the undo text is "=1+2" and "" is staged.
      auto it = defaults.find(k.sheet_id);
      if (it == defaults.end()) {
        QW_ASSIGN_OR_RETURN(auto columns, ro::list_columns(b.connection(), k.sheet_id), read_failed(_));
        it = defaults.emplace(k.sheet_id, ro::default_formula_map(columns)).first;
      }
      // A stored empty raw shadows the default formula, so clearing is a real change.
      if (auto f = it->second.find(k.col); f != it->second.end()) old_raw = f->second;
    }
    if (!old_raw) continue;
    // The tree accompanies only a raw that was really stored; an empty or default undo text
    // carries none.
    b.push_inverse(inv::restore_cell(k, std::move(*old_raw), stored ? std::move(tree) : std::nullopt));
    b.stage_pending_raw(k, std::move(w.raw));
  }
  return {};
}

VerbResult set_cell_raw(Bracket& b, lang::CellKey key, std::string raw, bool guard_engine_region) {
  std::vector<CellWrite> batch;
  batch.push_back(CellWrite{std::move(key), std::move(raw), guard_engine_region});
  return bulk_set_cells(b, std::move(batch));
}

}  // namespace qw::cascade::verbs
