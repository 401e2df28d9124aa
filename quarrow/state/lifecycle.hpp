// Opening, creating and closing a project in the application state, and the
// operations that run through the runners around them: engine reset and
// preload, the external-change counter, the render endpoint, the journal mode
// at close, and the per-user preferences.
//
// Open and create hold the project-operation lock throughout and install, in
// order: the project connection and path, the watcher's read-only connection,
// the external-change baseline, the engine metadata (open only), the
// ignored-paths cache, the watcher, and the render server with its endpoint
// row. A failure after the connection is installed takes everything down again
// (tear_down_partial_open). Close cancels running solves and waits for them
// to let go of the file, stops the watcher and the render server, withdraws
// the endpoint, clears the caches, resets the engine, closes every other
// connection the state keeps, switches the file back to a rollback journal
// and drops the project connection; it always ends with no project open.
//
// Log lines go to "quarrow_lib::commands::project".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/services.hpp"

namespace qw::app::state {

class AppState;

inline constexpr std::string_view kProjectLogTarget = "quarrow_lib::commands::project";
// How long close waits for cancelled solves to let go of the project file (a
// solve stops at its next cell, so only a single cell that runs this long
// outlasts it; the close then goes on and its journal switch fails).
inline constexpr std::chrono::milliseconds kSolveReleaseWait{10000};

// ---- project lifecycle

// Reads the caller's answer on the new connection once its schema is in
// place and before it is installed; a failure ends the open or create with
// nothing installed.
using BeforeInstall = std::function<QwResult<void>(base::sql::Connection&)>;

// Refuses a file that is not a project before anything is written to it:
// Database "not a project file (<cause>): <path>" when its project row cannot
// be read (no such table, not a database, a damaged file: "database disk
// image is malformed") or holds no name; DatabaseBusy as it comes. Reads
// only; both programs check a file with it before they write into it.
[[nodiscard]] QwResult<void> require_project_file(const std::string& path);

// Opens the existing project file at `path`: ProjectAlreadyOpen when one is
// open, ProjectNotFound when nothing exists at the path (Io "open <path>: <system
// text>" when the path cannot be looked at, a folder without access), Database when the
// file is not a project (no `project` table holding a name: an empty file, a
// foreign database), found before anything is written to it. An open project
// whose connection, watcher-connection or engine lock a fault left poisoned is
// closed first (as project_close does) instead of refusing the open; create
// does the same.
[[nodiscard]] QwResult<void> project_open(AppState& state, const std::string& path, ProjectServices& services,
                                          const BeforeInstall& before_install = {});
// What project_open would find wrong with the file at `path` before it
// changes anything: ProjectNotFound, or Database when it is not a project.
// Reads only; a caller that would close the open project first asks here.
[[nodiscard]] QwResult<void> check_project_file(const std::string& path);
// Creates (or takes over an empty) project file at `path` named `name`; Io
// "directory does not exist: <dir>" when the parent folder is missing.
[[nodiscard]] QwResult<void> project_create(AppState& state, const std::string& path, std::string_view name,
                                            ProjectServices& services, const BeforeInstall& before_install = {});
// Closes whatever is open; runs every step also with no project open. With a
// recorder installed, marks "project_close.start", ".solve_cancelled",
// ".watcher_done", ".engine_reset_done", ".pragma_done", ".drop_done" and
// ".end". Cancelled solves are waited for (up to kSolveReleaseWait), and
// every connection the state keeps is closed before the switch back to a
// rollback journal, so the file is left whole without companions.
[[nodiscard]] QwResult<void> project_close(AppState& state);
// The same close for the end of the process (a close request, a signal, an
// exit or restart): runs only when a project is open (NoProjectOpen
// otherwise) and answers the switch back to a rollback journal instead of
// logging it. Long work still running is told to stop first
// (AppState::stop_long_work).
[[nodiscard]] QwResult<void> close_project_at_exit(AppState& state);
// Undoes a partial open: render server, watcher, connections, path, engine.
void tear_down_partial_open(AppState& state);

// ---- operations run through the runners

// Resets the engine and, still under the engine lock, preloads the metadata
// through the project connection. The reset stands when the preload fails.
[[nodiscard]] QwResult<void> reset_and_preload(AppState& state, ProjectServices& services);
// Catches the engine up for the counter value `seq` (only the sheets another
// program changed, when the engine knows what of the file it matched; else a
// reset and a whole preload), unless the baseline has reached it meanwhile (a
// desktop write caught up under the engine lock): then nothing changes and
// the result is false. A reload advances the baseline to `seq` before the
// engine lock is let go.
[[nodiscard]] QwResult<bool> reset_and_preload_behind(AppState& state, ProjectServices& services, std::int64_t seq);
// Preloads the metadata into the current engine.
[[nodiscard]] QwResult<void> preload_metadata(AppState& state, ProjectServices& services);
// The number of entries on the undo stack.
[[nodiscard]] QwResult<std::size_t> undo_depth(AppState& state);
// Drops the newest undo entries down to `depth` under the engine lock alone
// (no connection); bumps no epoch. A failed import rolls back with it.
[[nodiscard]] QwResult<void> truncate_undo_lifo(AppState& state, std::size_t depth);
[[nodiscard]] QwResult<std::int64_t> read_external_change_seq(AppState& state);
// Writes the endpoint row with this process's id.
[[nodiscard]] QwResult<void> publish_app_endpoint(AppState& state, std::uint16_t port, const std::string& token);
[[nodiscard]] QwResult<void> clear_app_endpoint(AppState& state);
// "PRAGMA wal_checkpoint(TRUNCATE);" on the project connection: Database
// when another connection kept it from completing.
[[nodiscard]] QwResult<void> checkpoint_wal(AppState& state);
// A VACUUM INTO copy of the preferences database at `destination`.
[[nodiscard]] QwResult<void> backup_preferences(AppState& state, const std::filesystem::path& destination);
[[nodiscard]] QwResult<void> user_setting_set(AppState& state, std::string_view key, std::string_view value);
[[nodiscard]] QwResult<std::optional<std::string>> user_setting_get(AppState& state, std::string_view key);

}  // namespace qw::app::state
