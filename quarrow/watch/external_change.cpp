#include "quarrow/watch/external_change.hpp"

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/try.hpp"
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

// What follows a reload of the engine: the caches filled from the old file
// go, and the ignore rules are read again.
void after_reload(state::AppState& state) {
  clear_refresh_caches(state.caches());
  if (auto r = state::hydrate_ignored_paths_cache(state); !r)
    base::log::warn(kWatchLogTarget, "watch: hard refresh ignore-cache rehydrate failed: {}", r.error().message());
}

// The steps of the refresh around `reset`; the reset's answer, or its failure.
template <typename Reset>
QwResult<bool> refresh_with(state::AppState& state, std::chrono::milliseconds pause, Reset&& reset) {
  clear_refresh_caches(state.caches());
  state.solve_dispatch().cancel_all();
  std::this_thread::sleep_for(pause);
  QW_ASSIGN_OR_RETURN(const bool reloaded, reset());
  after_reload(state);
  return reloaded;
}

}  // namespace

QwResult<void> hard_refresh(state::AppState& state, state::ProjectServices& services,
                            std::chrono::milliseconds pause) {
  auto r = refresh_with(state, pause, [&]() -> QwResult<bool> {
    QW_TRY(state::reset_and_preload(state, services));
    return true;
  });
  QW_TRY(r);
  return {};
}

std::optional<ExternalChangeRefresh> check_external_change(state::AppState& state, state::ProjectServices& services,
                                                           std::chrono::milliseconds pause,
                                                           const std::function<void()>& after_read) {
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
  if (after_read) after_read();
  // A desktop write may catch up with the same move while this waits for
  // the engine: then the write has refreshed and announces it, and the
  // engine it left, with the user's new undo entry, stays.
  auto reloaded = refresh_with(state, pause, [&] { return state::reset_and_preload_behind(state, services, *seq); });
  if (!reloaded) {
    base::log::error(kWatchLogTarget,
                     "watch: hard refresh on external_change_seq advance failed (will retry next tick): {}",
                     reloaded.error().message());
    return std::nullopt;
  }
  if (!*reloaded) return std::nullopt;
  state.last_external_change_seq().store(*seq);
  const std::uint64_t world = state.bump_world_epoch(state::WorldReason::External);
  state.bump_shape_epoch(state::ShapeReason::ExternalChangeRefresh);
  return ExternalChangeRefresh{*seq, world};
}

QwResult<void> catch_up_external_change(state::AppState& state, state::ProjectServices&, EventSink& events,
                                        std::chrono::milliseconds) {
  auto caught_up = state.take_caught_up();
  if (!caught_up) return {};
  // The write reloaded the engine under its locks; the caches and the ignore
  // rules follow here, outside them.
  after_reload(state);
  if (auto sent = emit_event(events, ExternalChangeRefresh{caught_up->seq, caught_up->world_epoch}); !sent)
    base::log::warn(kWatchLogTarget, "watch: ExternalChangeRefresh emit failed: {}", sent.error().message);
  return {};
}

}  // namespace qw::app::watch
