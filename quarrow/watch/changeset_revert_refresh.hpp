// The command side of reverting an agent's change set: the revert itself,
// then the same catching-up the watcher does after an external change, so
// the engine, caches and user interface show the reverted file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "quarrow/error.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/services.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::watch {

inline constexpr std::string_view kMcpActivityLogTarget = "quarrow_lib::commands::mcp_activity";

// Reverts change set `seq` and, once it stands: runs the hard refresh (its
// failure is returned at once, the next watcher tick refreshes), takes the
// returned counter as the reconciled baseline, bumps the world epoch
// ("external") and the shape epoch, and emits "external-change-refresh"
// (a failed emit is only logged). Returns the counter value. A failed revert
// is returned with none of this done.
[[nodiscard]] QwResult<std::int64_t> mcp_changeset_revert(state::AppState& state, state::ProjectServices& services,
                                                          EventSink& events, std::int64_t seq,
                                                          std::chrono::milliseconds pause = std::chrono::milliseconds(100));

}  // namespace qw::app::watch
