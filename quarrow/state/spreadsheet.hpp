// The value behind the application state's engine lock: the project's undo
// and redo stacks and the formula engine.
//
// Worksheet operations record their inverse on the undo stack either through a
// Bracket (cascade/bracket.hpp), which pushes when it closes, or through the
// push functions here, which build an entry directly. Every entry built here
// has the origin User. A new user action clears the redo stack before its
// entry goes on; an empty grouped batch is no action and clears nothing.
//
// None of these functions fails or locks; the caller holds the engine lock for
// writing (AppState::with_spreadsheet_mut).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cascade/verbs/bracket.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/db/worksheets/records.hpp"

namespace qw::app::state {

// A worksheet as the engine last matched it in the file.
struct SheetStamp {
  std::int64_t generation = 0;
  std::string name;
  friend bool operator==(const SheetStamp&, const SheetStamp&) = default;
};
// Sheet id -> stamp.
using SheetStamps = std::map<std::string, SheetStamp, std::less<>>;

// Steps that catching up with another program's change took off a stack:
// an undo or redo that then finds the stack empty says so, and why.
struct DroppedSteps {
  // The sheets the other program changed, by the names they bear after its
  // change (a deleted one by its last name); empty when not known.
  std::vector<std::string> sheets;
  // The undo stack's depth right after the drop: the redo stack's note
  // stands only while the user has done nothing since.
  std::size_t undo_depth = 0;
  friend bool operator==(const DroppedSteps&, const DroppedSteps&) = default;
};

// What the markup commands learned of a live sheet at the end of a write,
// good only while the sheet's generation and drawing stay as noted: every
// write to a drawing's markups raises its live sheet's generation.
struct LiveSheetNote {
  std::int64_t generation = 0;
  std::string content_hash;
  // Every property key the drawing's markups carry has its column.
  bool keys_known = false;
  // The rows the drawing's markups project, the user rows left out; none
  // when not known.
  std::shared_ptr<const std::vector<app::db::WorksheetRow>> projected_rows;
};

struct Spreadsheet {
  cascade::UndoLifo undo;
  cascade::engine::Engine engine;
  // Every worksheet's stamp at the last moment the engine and the stacks were
  // known to match the file; none when that is not known (then catching up
  // with another program reloads everything).
  std::optional<SheetStamps> in_step_with;
  // The last catch-up that dropped steps of each stack; none since the
  // project was opened (or the Spreadsheet reset) when none did.
  std::optional<DroppedSteps> undo_dropped;
  std::optional<DroppedSteps> redo_dropped;
  // Live sheet id -> what the markup commands last noted of it. A reset (an
  // open, a failed commit's reload) forgets every note.
  std::map<std::string, LiveSheetNote, std::less<>> live_notes;

  // Replaces the whole value with empty stacks and a fresh engine; every old
  // layout, name registry and undo entry is dropped. Touches no database and
  // no cache.
  void reset();
};

// What the stacks held before catching up with another program.
struct StacksBefore {
  std::size_t undo = 0;
  std::size_t redo = 0;
  std::optional<SheetStamps> stamps;
};
StacksBefore stacks_before(const Spreadsheet& sheet);
// After the catch-up: notes each stack it made shorter (or emptied with a
// reset), with the sheets whose stamps moved.
void note_dropped_steps(Spreadsheet& sheet, const StacksBefore& before);
// Runs `catch_up` (which returns QwResult) and notes what it dropped, also
// when it fails: a failed catch-up leaves the Spreadsheet reset.
template <typename F>
auto noting_dropped_steps(Spreadsheet& sheet, F&& catch_up) {
  const StacksBefore before = stacks_before(sheet);
  auto r = std::forward<F>(catch_up)();
  note_dropped_steps(sheet, before);
  return r;
}

// One entry restoring one cell.
void push_single_undo_entry(cascade::UndoLifo& lifo, cascade::lang::CellKey cell, std::string old_raw);
// What restoring one cell writes: its old raw, or, when it had no stored raw,
// the deletion of its row (so a default formula shows through again).
struct CellInverse {
  std::optional<std::string> old_raw;  // none: no stored raw
  std::optional<std::vector<std::uint8_t>> old_ast_blob;  // the tree stored beside it
  friend bool operator==(const CellInverse&, const CellInverse&) = default;
};
// Cell keys with what restoring each cell writes, in the order the command
// applied them.
using CellInverseBatch = std::vector<std::pair<cascade::lang::CellKey, CellInverse>>;
// One entry restoring every cell of the batch at once. An empty batch pushes
// nothing and keeps the redo stack.
void push_grouped_cell_inverses(cascade::UndoLifo& lifo, CellInverseBatch batch);
// As push_single_undo_entry, for an inverse that may carry "no stored raw".
void push_single_cell_inverse(cascade::UndoLifo& lifo, cascade::lang::CellKey cell, CellInverse inverse);
// The operation restoring one cell, as the pushes above build it; with
// `push_grouped_inverse_ops`, a batch goes into its entry without a
// (cell, inverse) list in between. An empty list pushes nothing and keeps
// the redo stack.
cascade::record_ops::InverseOp cell_inverse_op(cascade::lang::CellKey cell, CellInverse inverse);
void push_grouped_inverse_ops(cascade::UndoLifo& lifo, std::vector<cascade::record_ops::InverseOp> ops);
// One entry restoring a markup's extrusion (metres; none where it had none).
void push_markup_extrusion_undo(cascade::UndoLifo& lifo, std::string markup_id, std::optional<double> old_height,
                                std::optional<double> old_wall_thickness);
// Drops the newest undo entries until at most `depth` remain; the redo stack
// is left alone.
void truncate_undo_lifo(cascade::UndoLifo& lifo, std::size_t depth);

}  // namespace qw::app::state
