// The event hub: delivers typed events to the connections that listen for
// them. An emitter may hold locks of its own (solve tasks do), so emitting
// never blocks: a payload is written once, and each listener takes the line
// into its own bounded queue or refuses it, which drops that listener.
//
// "user-settings-loaded" is emitted at start-up, before any client can
// listen; the hub keeps its last line and gives it once to each listener
// that subscribes to it later. No other event is kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/events.hpp"

namespace qw::shell {

inline constexpr std::string_view kStickyEvent = "user-settings-loaded";

// One receiver of event lines ({"event":…,"payload":…} without the line feed).
class EventListener {
 public:
  virtual ~EventListener() = default;
  // Never blocks; false when the line cannot be taken (the listener is gone
  // or has fallen behind) — the hub then forgets the listener.
  virtual bool deliver(const std::shared_ptr<const std::string>& line) = 0;
};

// Names as the front end may use them: ASCII letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

class EventHub final : public app::EventSink {
 public:
  [[nodiscard]] std::expected<void, app::EmitError> emit(std::string_view name,
                                                         std::string_view payload_json) override;

  // Subscribes `listener` to `event`; returns the subscription's id (unique
  // in the process). Hands over the kept line of the sticky event when this
  // listener has not had it yet.
  [[nodiscard]] std::expected<std::uint64_t, std::string> listen(const std::shared_ptr<EventListener>& listener,
                                                                 std::string_view event);
  // Ends one subscription; an unknown id is ignored.
  void unlisten(std::uint64_t id);
  // Ends every subscription of `listener`.
  void remove_listener(const EventListener* listener);
  // Ends every subscription; later emits fail.
  void close();
  std::size_t subscription_count() const;
  // Whether a listener that is still there subscribes to `event`.
  bool has_listener(std::string_view event) const;

 private:
  struct Subscription {
    std::string event;
    std::weak_ptr<EventListener> listener;
    const EventListener* key;
  };

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Subscription> subs_;
  std::shared_ptr<const std::string> sticky_line_;
  std::vector<const EventListener*> sticky_given_;
};

// The line of one event: {"event":name,"payload":payload}.
std::string event_line(std::string_view name, std::string_view payload_json);

}  // namespace qw::shell
