/*
 * Builds undo entries from what a write replaced, and works out which steps a catch-up cost. The
 * push functions clear the redo stack and push one user entry holding the inverse operations.
 * Around a catch-up, `stacks_before` takes the depths and stamps, and `note_dropped_steps`
 * compares them with what is left.
 */
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::state {

namespace inverse = cascade::record_ops::inverse;
using cascade::BracketDriver;
using cascade::UndoEntry;

void Spreadsheet::reset() { *this = Spreadsheet{}; }

StacksBefore stacks_before(const Spreadsheet& sheet) {
  return {sheet.undo.undo_stack().size(), sheet.undo.redo_stack().size(), sheet.in_step_with};
}

namespace {
// The sheets whose stamps differ, by their names after (before, for a gone one).
std::vector<std::string> moved_sheet_names(const SheetStamps& before, const SheetStamps& after) {
  std::vector<std::string> out;
  for (const auto& [id, stamp] : after) {
    auto was = before.find(id);
    // A sheet counts as moved when it is new or when its generation or name differs: going from
    // generation 4 to 5 lists it, and so does a mere rename.
    if (was == before.end() || was->second != stamp) out.push_back(stamp.name);
  }
  for (const auto& [id, stamp] : before) {
    if (!after.contains(id)) out.push_back(stamp.name);
  }
  return out;
}
}  // namespace

void note_dropped_steps(Spreadsheet& sheet, const StacksBefore& before) {
  // Only depths are compared: 5 steps before and 3 after is a loss, while an equal or greater
  // depth counts as none.
  const bool undo_lost = sheet.undo.undo_stack().size() < before.undo;
  const bool redo_lost = sheet.undo.redo_stack().size() < before.redo;
  if (!undo_lost && !redo_lost) return;
  DroppedSteps dropped;
  // Without stamps on both sides, as after a reset, the list of names stays empty.
  if (before.stamps && sheet.in_step_with) dropped.sheets = moved_sheet_names(*before.stamps, *sheet.in_step_with);
  dropped.undo_depth = sheet.undo.undo_stack().size();
  // Copied, because the redo note may still need the value; the last use moves it.
  if (undo_lost) sheet.undo_dropped = dropped;
  if (redo_lost) sheet.redo_dropped = std::move(dropped);
}

void push_single_undo_entry(cascade::UndoLifo& lifo, cascade::lang::CellKey cell, std::string old_raw) {
  lifo.clear_redo();
  UndoEntry entry{BracketDriver::user(), {}};
  entry.ops.emplace_back(inverse::SetCellRaw{std::move(cell), std::move(old_raw)});
  lifo.push_undo(std::move(entry));
}

namespace {
inverse::SetCellRaw set_cell_raw_of(cascade::lang::CellKey cell, CellInverse inv) {
  // The `true` marks that there was no stored raw, so the empty text is not taken for a raw to
  // write back.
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

// Popped entries are discarded: with 5 entries and a depth of 3, two go. A stack already at or
// below the depth is untouched.
void truncate_undo_lifo(cascade::UndoLifo& lifo, std::size_t depth) {
  while (lifo.undo_stack().size() > depth) (void)lifo.pop_undo();
}

}  // namespace qw::app::state
