// The poll watcher: while a project is open, one background thread compares a
// fresh listing of every watched source with the project's file records and
// brings the records in step, one short transaction per file. There is no
// operating-system change notification: polling also sees network folders.
//
// Reads go through the watcher's own connection; writes through the project
// connection. Ticks never overlap: the next period starts when a tick ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/switches.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/services.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::watch {

inline constexpr std::string_view kWatchLogTarget = "quarrow_lib::watch";

struct WatchTiming {
  std::chrono::milliseconds period{10'000};  // from the end of one tick to the start of the next
  std::chrono::milliseconds slice{250};      // how often an idle loop looks at its stop flag
  // The stop wakes an idle loop at once; off (QW_WATCH_WAKE_OFF), the loop
  // only sees the flag between slices.
  bool wake_on_stop = !base::switches::on(base::switches::Switch::WatchWakeOff);
};

// The external-change check run at the start of every tick; it returns the
// refresh to announce, if it made one.
using ExternalCheck = std::function<std::optional<ExternalChangeRefresh>(state::AppState&)>;

// One tick. Every failure inside is logged; the stop flag ends it early
// (before any file is ingested or taken off once the comparison is done).
void watcher_tick(state::AppState& state, EventSink& events, const ExternalCheck& external_check = {});

// Resets the state's stop flag and starts the loop on a thread of its own.
state::WatchHandle spawn_watch_loop(state::AppState& state, std::shared_ptr<EventSink> events,
                                    WatchTiming timing = {}, ExternalCheck external_check = {});

}  // namespace qw::app::watch
