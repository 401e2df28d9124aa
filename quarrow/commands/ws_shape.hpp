// Runner operations that change one worksheet's shape without creating or
// removing it: sheet and column renames, column deletion and the column
// reconcile of live sheets; and the sizing commands, whole as they are.
//
// The verb-driven ones run one verb under one User bracket (one undo entry)
// with the engine lock and then the connection held; renames and the delete
// bump the shape epoch on success, sizing batches bump none. Besides the
// errors named, each can answer NoProjectOpen or LockPoisoned.
#pragma once

#include <string_view>
#include <vector>

#include "quarrow/error.hpp"
#include "quarrow/types/worksheet_edits.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// SheetNameCollision, SheetNameCollidesFunction, else InvalidArgument
// "verb error: ..." (a blank name: "verb error: SHEET_NAME_EMPTY"). The same
// name again succeeds with no entry, epoch still bumped.
[[nodiscard]] QwResult<void> rename_worksheet(state::AppState& app, std::string_view sheet_id,
                                              std::string_view new_name);
// Errors through map_verb_error, as a column rename.
[[nodiscard]] QwResult<void> rename_sheet_column(state::AppState& app, std::string_view sheet_id,
                                                 std::string_view column_id, std::string_view new_name);
// Deletes the column found by id at its layout position as it stands under
// the lock, so a column moved since the caller looked it up is still the
// one that goes. ColumnNotFound when the layout no longer has it; verb
// errors through map_verb_error, as a column edit.
[[nodiscard]] QwResult<void> delete_sheet_column(state::AppState& app, std::string_view sheet_id,
                                                 std::string_view column_id);

// The sizing commands: one undo entry per batch (none for an empty batch), no
// epoch, no cache; errors through map_verb_error, as sizing.
[[nodiscard]] QwResult<void> worksheet_column_set_widths(state::AppState& app,
                                                         const std::vector<ColumnWidthUpdate>& updates);
[[nodiscard]] QwResult<void> worksheet_column_set_wraps(state::AppState& app,
                                                        const std::vector<ColumnWrapUpdate>& updates);
[[nodiscard]] QwResult<void> worksheet_row_set_heights(state::AppState& app,
                                                       const std::vector<RowHeightUpdate>& updates);

// Connection only: false at once for a sheet without a content hash;
// otherwise the reconcile in its own transaction (it never deletes a column),
// the shape epoch bumped "worksheet_columns_reconcile" when it changed anything.
[[nodiscard]] QwResult<bool> reconcile_sheet_columns(state::AppState& app, std::string_view sheet_id);

}  // namespace qw::app::commands
