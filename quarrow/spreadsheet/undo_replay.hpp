// Undo and redo: taking back one entry of the undo or redo stack.
//
// An entry made only of cell restores takes the cell lane: its raws go back to
// the file in one transaction, the engine is not touched, and the values are
// solved afterwards from the stored raws. Any other entry is checked against
// the engine layout, its cell raws are made durable, and it is replayed
// through the structural verbs as one bracket whose inverse lands on the
// opposite stack. The revert of an agent's change set hands its inverse
// groups to the same replay, inside the revert's own transaction.
//
// Guarantees:
// - An entry goes back onto the stack it came from only when the layout check
//   or the drain fails, another program's lock refuses the replay before
//   it begins, or the program's end stops a structural replay (undo and
//   redo; the replay is then rolled back whole); every other failure
//   consumes it.
// - A replay that fails part-way keeps what it applied (the verbs' writes are
//   durable as they run), drops the partial opposite entry, logs one line,
//   and reloads the sheets the entry names, so the engine equals the file.
// - Entries pushed here carry the popped entry's origin label. The opposite
//   of a structural entry starts with the cell raws its drain replaced, so
//   redo brings those cells back too.
// - Restoring a deleted row, column or sheet brings back its ids and the
//   members its snapshot holds (link mode, cell format, sizes, AST blobs).
// - A cell restore marked "no stored raw" deletes the cell's row, so a
//   column default shows through again; a cell the lane finds without a row
//   is recorded with that mark in the opposite entry.
//
// Nothing here takes a lock; the caller holds the engine and the connection.
// Undo and redo run inside the desktop's write, whose units they begin: the
// cell lane's restore, a structural replay, each extrusion step.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/verbs/bracket.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/persistence.hpp"

namespace qw::app::spreadsheet {

inline constexpr std::string_view kUndoReplayLogTarget = "quarrow_lib::spreadsheet::undo_replay";

enum class ReplayDirection : std::uint8_t { Undo, Redo };

// The result of one undo or redo.
struct ReplayOutcome {
  enum class Kind : std::uint8_t { Nothing = 0, Cells = 1, Structural = 2, MarkupExtrusion = 3 };
  Kind kind = Kind::Nothing;
  // Cells: each cell whose stored raw changed, with the raw restored, in lane order.
  std::vector<std::pair<cascade::lang::CellKey, std::string>> cells;
  // Structural, MarkupExtrusion: the changes of the replay.
  std::vector<cascade::lang::ExportedChange> changes;
  // Set by the desktop's runner when nothing was taken back: why, as the
  // window shows it.
  std::optional<std::string> nothing_done;
};

// With `stop` (the program's end) set, a structural replay that its unit
// takes back whole stops between its steps and in its removals: the file
// and the engine stay as they were, the entry stays on its stack, and the
// answer is WorkStopped.
[[nodiscard]] QwResult<ReplayOutcome> replay_undo(cascade::engine::Engine& engine, cascade::UndoLifo& stacks,
                                                  db::WriteTx& write, const std::atomic<bool>* stop = nullptr);
[[nodiscard]] QwResult<ReplayOutcome> replay_redo(cascade::engine::Engine& engine, cascade::UndoLifo& stacks,
                                                  db::WriteTx& write, const std::atomic<bool>* stop = nullptr);

// Pops the newest undo entry and replays it in the caller's write (the
// revert of a change set, on its scratch engine and stacks): its cells are
// drained first, then its steps run as one bracket. An entry that holds
// extrusion steps is refused: those replay only in the desktop's undo and
// redo. An empty stack gives an empty list.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> replay_revert_entry(cascade::engine::Engine& engine,
                                                                                       cascade::UndoLifo& stacks,
                                                                                       db::WriteTx& write);

// The first cell restore whose row or column the engine layout lacks, as
// "sheet/row/column".
[[nodiscard]] std::expected<void, std::string> preflight_entry_cells(
    std::span<const cascade::record_ops::InverseOp> ops, const cascade::engine::Engine& engine);

// The raws the entry's cell restores leave (the first restore of a cell wins:
// its value before the whole entry), and the cells whose first restore is
// marked "no stored raw". A restore that carries the formula's tree leaves
// the tree's text at the positions `conn` holds now, so that it computes the
// cells it did when it was recorded; where that text does not parse back to
// the tree, the tree is stored beside it (`trees`).
struct EntryPendingRaws {
  PendingCells raws;
  std::vector<cascade::lang::CellKey> no_stored_raw;
  KeptTrees trees;
  bool empty() const { return raws.empty() && no_stored_raw.empty(); }
};
[[nodiscard]] QwResult<EntryPendingRaws> entry_pending_raws(base::sql::Connection& conn,
                                                            std::span<const cascade::record_ops::InverseOp> ops);

}  // namespace qw::app::spreadsheet
