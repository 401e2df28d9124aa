// Runner operations that rewrite a worksheet's columns from a preset and
// keep live sheets in step with their drawings: the database is written by
// the worksheet stores directly (no bracket, no undo entry) and the engine is
// brought back in line afterwards.
//
// A preset application is, in order: the stored columns, the engine's column
// layout and order, the preset's default formulas (one undo entry) and the
// sheet's engine copy refreshed from the file. The command runs them as one
// write (apply_preset_whole); the single steps stay for their own callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Connection only: the preset replaces the sheet's user columns in a
// transaction of its own (PresetNotFound for an unknown preset); the shape
// epoch is bumped "apply_preset". The sheet's new columns.
[[nodiscard]] QwResult<std::vector<db::WorksheetColumn>> write_preset_columns(state::AppState& app,
                                                                              std::string_view preset_id,
                                                                              std::string_view sheet_id);

// Engine lock and connection: every step of a preset application in one
// transaction, so that a refusal at any step (another program's write lock
// included) leaves file, engine and undo stacks as they were. On success the
// shape epoch is bumped "apply_preset" twice. The sheet's new columns.
[[nodiscard]] QwResult<std::vector<db::WorksheetColumn>> apply_preset_whole(state::AppState& app,
                                                                            std::string_view preset_id,
                                                                            std::string_view sheet_id);

// Engine lock only: the sheet's engine columns in stored-position order (a
// stable sort: equal positions keep the given order). Bumps nothing.
[[nodiscard]] QwResult<void> set_column_order(state::AppState& app, std::string_view sheet_id,
                                              const std::vector<db::WorksheetColumn>& columns);

// Re-derives the engine's copy of the sheet: a live sheet with a hash from its
// markups in one transaction, any other from its stored shape. Shape epoch
// "apply_preset".
[[nodiscard]] QwResult<void> refresh_after_preset(state::AppState& app, std::string_view sheet_id);

// Stores the sheet's new content hash; for a live sheet the hash's markups
// then rebuild its rows in the same transaction, and the shape epoch
// ("worksheets_update") and the world epoch ("structural") are bumped. No
// hash: nothing but the sheet's existence check. A failure anywhere leaves
// file and engine as they were.
[[nodiscard]] QwResult<void> worksheets_update(state::AppState& app, std::string_view sheet_id,
                                               const std::optional<std::string>& content_hash);

// The live sheet of the drawing version, created and filled from its markups
// in one transaction when there is none (shape epoch "worksheets_ensure_live",
// then world epoch "markup"); an existing one is returned with nothing bumped.
// A failure anywhere leaves file and engine as they were.
[[nodiscard]] QwResult<db::Worksheet> worksheets_ensure_live(state::AppState& app, std::string_view content_hash);

}  // namespace qw::app::commands
