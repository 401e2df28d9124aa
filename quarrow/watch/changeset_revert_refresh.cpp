/*
 * Reverts one changeset, hard-refreshes the project, then records the new counter, advances both
 * epochs and announces the change. The result is the counter that the revert returned.
 */
#include "quarrow/watch/changeset_revert_refresh.hpp"

#include "base/log.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"

namespace qw::app::watch {

QwResult<std::int64_t> mcp_changeset_revert(state::AppState& state, state::ProjectServices& services,
                                            EventSink& events, std::int64_t seq, std::chrono::milliseconds pause) {
  auto counter = spreadsheet::run_changeset_revert(state, seq);
  if (!counter) return counter;
  // A failed refresh returns before the counter is stored, the epochs move or an event goes out.
  if (auto r = hard_refresh(state, services, pause); !r) return std::unexpected(std::move(r.error()));
  // The revert's own bump is reconciled here, so the next tick does not refresh again.
  state.last_external_change_seq().store(*counter);
  const std::uint64_t world = state.bump_world_epoch(state::WorldReason::External);
  state.bump_shape_epoch(state::ShapeReason::McpChangesetRevert);
  // A failed emit is only logged, because the revert and the refresh have already succeeded.
  if (auto sent = emit_event(events, ExternalChangeRefresh{*counter, world}); !sent) {
    base::log::warn(kMcpActivityLogTarget, "mcp_changeset_revert: ExternalChangeRefresh emit failed: {}",
                    sent.error().message);
  }
  return counter;
}

}  // namespace qw::app::watch
