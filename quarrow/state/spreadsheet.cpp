#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::state {

namespace inverse = cascade::record_ops::inverse;
using cascade::BracketDriver;
using cascade::UndoEntry;

void Spreadsheet::reset() { *this = Spreadsheet{}; }

void push_single_undo_entry(cascade::UndoLifo& lifo, cascade::lang::CellKey cell, std::string old_raw) {
  lifo.clear_redo();
  UndoEntry entry{BracketDriver::user(), {}};
  entry.ops.emplace_back(inverse::SetCellRaw{std::move(cell), std::move(old_raw)});
  lifo.push_undo(std::move(entry));
}

namespace {
inverse::SetCellRaw set_cell_raw_of(cascade::lang::CellKey cell, CellInverse inv) {
  if (!inv.old_raw) return inverse::SetCellRaw{std::move(cell), std::string(), true, {}};
  return inverse::restore_cell(std::move(cell), std::move(*inv.old_raw), std::move(inv.old_ast_blob));
}
}  // namespace

void push_grouped_cell_inverses(cascade::UndoLifo& lifo, CellInverseBatch batch) {
  if (batch.empty()) return;
  UndoEntry entry{BracketDriver::user(), {}};
  entry.ops.reserve(batch.size());
  for (auto& [cell, inv] : batch) entry.ops.emplace_back(set_cell_raw_of(std::move(cell), std::move(inv)));
  lifo.clear_redo();
  lifo.push_undo(std::move(entry));
}

cascade::record_ops::InverseOp cell_inverse_op(cascade::lang::CellKey cell, CellInverse inverse) {
  return set_cell_raw_of(std::move(cell), std::move(inverse));
}

void push_grouped_inverse_ops(cascade::UndoLifo& lifo, std::vector<cascade::record_ops::InverseOp> ops) {
  if (ops.empty()) return;
  lifo.clear_redo();
  lifo.push_undo(UndoEntry{BracketDriver::user(), std::move(ops)});
}

void push_single_cell_inverse(cascade::UndoLifo& lifo, cascade::lang::CellKey cell, CellInverse inverse) {
  lifo.clear_redo();
  UndoEntry entry{BracketDriver::user(), {}};
  entry.ops.emplace_back(set_cell_raw_of(std::move(cell), std::move(inverse)));
  lifo.push_undo(std::move(entry));
}

void push_markup_extrusion_undo(cascade::UndoLifo& lifo, std::string markup_id, std::optional<double> old_height,
                                std::optional<double> old_wall_thickness) {
  lifo.clear_redo();
  UndoEntry entry{BracketDriver::user(), {}};
  entry.ops.emplace_back(inverse::SetMarkupExtrusion{std::move(markup_id), old_height, old_wall_thickness});
  lifo.push_undo(std::move(entry));
}

void truncate_undo_lifo(cascade::UndoLifo& lifo, std::size_t depth) {
  while (lifo.undo_stack().size() > depth) (void)lifo.pop_undo();
}

}  // namespace qw::app::state
