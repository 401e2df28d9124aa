// The formula commands that are not cell writes: undo and redo with the value
// solve they hand off, the column rename, lookup-table promotion and key
// column, and the sheet snapshot behind the formula bar and the clipboard.
//
// Each body runs its runner operations, then (only on success) clears the
// caches its change makes stale and bumps the world epoch; shape and schema
// epochs move inside the runner operations. Failures come back unchanged for
// the command frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/spreadsheet/undo_replay.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// The answer of an undo or redo: the solve call that streams what it
// restored, as `SolveAccepted` has it, and whether it took anything back.
struct ReplayAccepted {
  std::uint32_t call_id = 0;
  std::uint64_t world_epoch = 0;
  bool replayed = false;
  std::optional<std::string> message;  // why nothing was taken back
};
constexpr auto json_record(base::json::tag_t<ReplayAccepted>) {
  namespace json = base::json;
  using R = ReplayAccepted;
  return json::record(
      {"ReplayAccepted",
       "The response of `formula_undo` and `formula_redo`: the fields of `SolveAccepted`, then\n"
       "whether a step was taken back and, when none was, the sentence the window shows."},
      json::field("callId", &R::call_id), json::field("worldEpoch", &R::world_epoch),
      json::field("replayed", &R::replayed,
                  "false when nothing changed: the stack was empty, a catch-up with another program dropped its\n"
                  "steps, or the step's cells already held what it restores."),
      json::field("message", &R::message,
                  "null when a step was taken back; else why not, as the window shows it (\"Nothing to undo.\",\n"
                  "or which sheets another program changed when that dropped the steps)."));
}

// Pops the newest entry of the undo (or redo) stack, whatever sheet it
// touched, and replays it; then registers a new solve call and starts its
// task on `app.pool`: the recomputation of the restored cells for a cell
// entry, the replay's changes for a structural or extrusion entry, a lone
// "ok" terminal when there was nothing to do. A structural entry clears the
// preflight-column, preflight-markup-row and duplicate-key caches whole; a
// cell entry drops the duplicate keys of each restored (sheet, column).
// A failed replay draws no call id. formula_undo takes from the undo stack,
// formula_redo from the redo stack; both read the sheet id and drop it: the
// stacks are global. An undo or redo that changed nothing still succeeds,
// and its answer says so and why.
[[nodiscard]] QwResult<ReplayAccepted> formula_undo(const spreadsheet::SolveApp& app, std::string_view sheet_id);
[[nodiscard]] QwResult<ReplayAccepted> formula_redo(const spreadsheet::SolveApp& app, std::string_view sheet_id);

// The rename verb's errors as the column-rename rows of map_verb_error map them. Drops
// the sheet's preflight columns and every duplicate key; world epoch
// "rename". The structural verbs report no cell changes: an empty list.
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> formula_column_rename(
    state::AppState& app, std::string_view sheet_id, std::string_view column_id, std::string_view new_name);

// Promoting a lookup table or demoting a plain sheet is a no-op answered with
// an empty list (clicking the toggle twice does not fail). WorksheetNotFound;
// LiveSheetNotPromotable for a promotion of a live sheet; the promotion's
// key is the first key column, else the first column (InvalidArgument
// "cannot promote sheet '{id}' — no columns"). Success clears the duplicate
// keys and bumps the world epoch ("structural").
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> formula_set_lookup_table(
    state::AppState& app, std::string_view sheet_id, bool promoted);

// WorksheetNotFound; SheetNotPromoted for a sheet that is not a lookup
// table; naming the sheet's one and only key column is a no-op. Success
// clears the duplicate keys and bumps the world epoch ("structural").
[[nodiscard]] QwResult<std::vector<cascade::lang::ExportedChange>> formula_set_key_column(
    state::AppState& app, std::string_view sheet_id, std::string_view column_id);

// The stored cells of the sheet with their values, solved under the
// connection's lock without the engine's. With a recorder installed, marks
// "sheet_switch.start", "sheet_switch.engine_done" (on success), the
// answer's JSON size as the count "sheet_switch.payload", and
// "sheet_switch.end".
[[nodiscard]] QwResult<std::vector<cascade::lang::CellSnapshot>> formula_snapshot_sheet_cells(
    state::AppState& app, std::string_view sheet_id);

}  // namespace qw::app::commands
