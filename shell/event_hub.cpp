/*
 * Keeps a table of subscriptions under mu_ and passes one shared line to the listeners whose event
 * name matches. emit and listen make their decisions under the lock but call deliver after
 * releasing it, since a refusal leads to remove_listener, which locks the same non-recursive
 * mutex. Subscriptions hold listeners weakly, so the hub doesn't keep them alive.
 */
#include "shell/event_hub.hpp"

#include <algorithm>

#include "base/json/write.hpp"

namespace qw::shell {

bool is_valid_event_name(std::string_view name) {
  // Needed because all_of is true for an empty range.
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// The name is escaped but the payload is pasted in unchanged, so it must already be valid JSON.
std::string event_line(std::string_view name, std::string_view payload_json) {
  std::string line = "{\"event\":";
  base::json::write_string(line, name);
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  return line;
}

std::expected<void, app::EmitError> EventHub::emit(std::string_view name, std::string_view payload_json) {
  if (!is_valid_event_name(name)) {
    return std::unexpected(app::EmitError{"invalid event name: " + std::string(name)});
  }
  auto line = std::make_shared<const std::string>(event_line(name, payload_json));
  std::vector<std::pair<std::uint64_t, std::shared_ptr<EventListener>>> targets;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(app::EmitError{"the event hub is closed"});
    // Stored under the same lock that collects the targets, so a concurrent listen either is among
    // the targets or finds the kept line.
    if (name == kStickyEvent) sticky_line_ = line;
    for (auto& [id, sub] : subs_) {
      if (sub.event != name) continue;
      // The strong pointer keeps the listener alive until delivery is over.
      if (auto l = sub.listener.lock()) targets.emplace_back(id, std::move(l));
    }
  }
  // Delivery happens outside the lock: a listener only queues the line.
  std::vector<const EventListener*> dropped;
  for (auto& [id, listener] : targets) {
    if (!listener->deliver(line)) dropped.push_back(listener.get());
  }
  // targets still owns these listeners, so no new one can have taken the same address. A pointer
  // listed twice is harmless.
  for (const EventListener* l : dropped) remove_listener(l);
  return {};
}

std::expected<std::uint64_t, std::string> EventHub::listen(const std::shared_ptr<EventListener>& listener,
                                                           std::string_view event) {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  std::shared_ptr<const std::string> replay;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(std::string("the event hub is closed"));
    id = next_id_++;
    subs_.emplace(id, Subscription{std::string(event), listener, listener.get()});
    if (event == kStickyEvent && sticky_line_ &&
        std::ranges::find(sticky_given_, listener.get()) == sticky_given_.end()) {
      // Marked before delivery and under the lock, so two simultaneous calls for one listener
      // cannot both replay.
      sticky_given_.push_back(listener.get());
      replay = sticky_line_;
    }
  }
  if (replay && !listener->deliver(replay)) remove_listener(listener.get());
  return id;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

void EventHub::remove_listener(const EventListener* listener) {
  std::lock_guard lock(mu_);
  // Compares the raw key, which still matches once the weak pointer has expired.
  std::erase_if(subs_, [&](const auto& kv) { return kv.second.key == listener; });
  // The address may be reused by a later listener, which must get its replay.
  std::erase(sticky_given_, listener);
}

// An emit that has already collected its targets still delivers to them.
void EventHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  subs_.clear();
}

// Also counts subscriptions whose listener has expired, unlike has_listener.
std::size_t EventHub::subscription_count() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

bool EventHub::has_listener(std::string_view event) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(subs_, [&](const auto& kv) {
    return kv.second.event == event && !kv.second.listener.expired();
  });
}

}  // namespace qw::shell
