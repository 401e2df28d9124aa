// Catching up with changes another writer (the MCP server) made to the open
// project: it bumps a counter after each commit; when the counter is ahead of
// the value this program last reconciled against, the engine and undo history
// of the sheets it changed, and the caches, are rebuilt from the database.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "quarrow/error.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/services.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::watch {

// Flushes the six project caches, cancels running solves, pauses so they can
// let go of the engine, resets the engine and preloads its metadata, flushes
// the caches again and reloads the ignore rules (a failed reload is only
// logged).
[[nodiscard]] QwResult<void> hard_refresh(state::AppState& state, state::ProjectServices& services,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// Reads the counter; when it is ahead of the baseline (signed), refreshes and
// only then advances the baseline and bumps the world and shape epochs.
// Returns the refresh to announce; a failure is logged and leaves the
// baseline for the next tick to retry.
// One check at a time; a move of the counter a desktop write caught up with
// while the check waited for the engine is neither reloaded nor announced
// again. `after_read` (test support) runs once the counter was found ahead,
// before anything is flushed or reloaded.
std::optional<ExternalChangeRefresh> check_external_change(
    state::AppState& state, state::ProjectServices& services,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100), const std::function<void()>& after_read = {});

// Run after a desktop write has let go of its locks (AppState's write
// runner): when the write caught up with another program's change under
// them, the caches go, the ignore rules are read again and the refresh is
// announced on `events` as the tick announces it (a failed emit is only
// logged). Never fails. The pause is not taken: the write reloaded the
// engine under its own lock, where no solve held it.
QwResult<void> catch_up_external_change(state::AppState& state, state::ProjectServices& services, EventSink& events,
                                        std::chrono::milliseconds pause = std::chrono::milliseconds(100));

}  // namespace qw::app::watch
