#include "quarrow/watch/external_change.hpp"

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/watch/watcher.hpp"

namespace qw::app::watch {

namespace {

void clear_refresh_caches(state::StateCaches& caches) {
  caches.clear_ignored_paths_cache();
  caches.clear_known_meta_keys();
  caches.clear_preflight_column_cache();
  caches.clear_preflight_markup_rows_cache();
  caches.clear_dup_key_cache();
  caches.clear_known_unsupported();
}

}  // namespace

QwResult<void> hard_refresh(state::AppState& state, state::ProjectServices& services,
                            std::chrono::milliseconds pause) {
  clear_refresh_caches(state.caches());
  state.solve_dispatch().cancel_all();
  std::this_thread::sleep_for(pause);
  if (auto r = state::reset_and_preload(state, services); !r) return r;
  clear_refresh_caches(state.caches());
  if (auto r = state::hydrate_ignored_paths_cache(state); !r)
    base::log::warn(kWatchLogTarget, "watch: hard refresh ignore-cache rehydrate failed: {}", r.error().message());
  return {};
}

std::optional<ExternalChangeRefresh> check_external_change(state::AppState& state, state::ProjectServices& services,
                                                           std::chrono::milliseconds pause) {
  static std::mutex one_check_at_a_time;
  const std::lock_guard<std::mutex> one(one_check_at_a_time);
  auto seq = state::read_external_change_seq(state);
  if (!seq) {
    const auto kind = seq.error().kind();
    if (kind != QwError::Kind::NoProjectOpen && kind != QwError::Kind::LockPoisoned)
      base::log::warn(kWatchLogTarget, "watch: external_change_seq read failed: {}", seq.error().message());
    return std::nullopt;
  }
  if (*seq <= state.last_external_change_seq().load()) return std::nullopt;
  if (auto r = hard_refresh(state, services, pause); !r) {
    base::log::error(kWatchLogTarget,
                     "watch: hard refresh on external_change_seq advance failed (will retry next tick): {}",
                     r.error().message());
    return std::nullopt;
  }
  state.last_external_change_seq().store(*seq);
  const std::uint64_t world = state.bump_world_epoch(state::WorldReason::External);
  state.bump_shape_epoch(state::ShapeReason::ExternalChangeRefresh);
  return ExternalChangeRefresh{*seq, world};
}

QwResult<void> catch_up_external_change(state::AppState& state, state::ProjectServices& services, EventSink& events,
                                        std::chrono::milliseconds pause) {
  if (auto refreshed = check_external_change(state, services, pause)) {
    if (auto sent = emit_event(events, *refreshed); !sent)
      base::log::warn(kWatchLogTarget, "watch: ExternalChangeRefresh emit failed: {}", sent.error().message);
  }
  return {};
}

}  // namespace qw::app::watch
