// Runner operations that add whole worksheets to the open project and remove
// them: live and custom creation, duplication with its hydration, deletion.
//
// Each allocates its sheet id inside the runner call that writes the sheet.
// A successful write bumps the shape epoch ("worksheets_create",
// "worksheets_duplicate", "worksheets_delete") before the locks are released;
// caches and the world epoch are the command bodies'. Besides the errors
// named, each can answer NoProjectOpen or LockPoisoned from its runner.
#pragma once

#include <string>
#include <string_view>

#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Connection only: the live sheet under the name as given, with the
// "default" preset's columns, all in one transaction (db::create_live_sheet).
// Leaves no undo entry. The engine learns of it from register_live_sheet.
[[nodiscard]] QwResult<db::Worksheet> worksheets_create_live(state::AppState& app, std::string_view name,
                                                             std::string_view content_hash);
// Engine lock only: the second step of a live create. The name stays with a
// sheet that already holds it in the engine (logged).
[[nodiscard]] QwResult<void> register_live_sheet(state::AppState& app, std::string_view name,
                                                 const db::Worksheet& sheet);

// A custom sheet through the create verb, one undo entry. Refusals as
// map_verb_error says for a sheet creation (SheetNameCollision, SheetNameCollidesFunction,
// InvalidArgument for a blank name), with nothing written and no epoch.
[[nodiscard]] QwResult<db::Worksheet> worksheets_create_custom(state::AppState& app, std::string_view name);

// Connection only: the copy of a sheet under a fresh name ("{name} (copy)",
// "(copy 2)" ...; a live source's suffix carries the date), written in one
// transaction. No undo entry. WorksheetNotFound for an unknown source;
// InvalidArgument when every name is taken, with nothing written.
[[nodiscard]] QwResult<db::Worksheet> copy_worksheet(state::AppState& app, std::string_view source_id);
// The engine lock, then the connection for reading: loads the copy.
[[nodiscard]] QwResult<void> hydrate_duplicate(state::AppState& app, std::string_view new_id);
// Both steps; a failed hydrate takes the copy out of engine and file again
// (a failed removal is logged) and answers the hydrate's error.
[[nodiscard]] QwResult<db::Worksheet> duplicate_and_hydrate(state::AppState& app, std::string_view source_id);

// The delete verb, one undo entry. WorksheetNotFound, LiveSheetNotDeletable,
// else InvalidArgument "delete_sheet verb error: ...".
[[nodiscard]] QwResult<void> delete_worksheet(state::AppState& app, std::string_view sheet_id);

}  // namespace qw::app::commands
