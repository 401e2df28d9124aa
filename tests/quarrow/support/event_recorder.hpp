// Test support: an EventSink that records every emitted event in order, and
// can be told to refuse delivery so callers' failure paths can be checked.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarrow/events.hpp"

namespace qw::test_support {

class EventRecorder final : public app::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON text as emitted
    friend bool operator==(const Event&, const Event&) = default;
  };

  std::expected<void, app::EmitError> emit(std::string_view name, std::string_view payload_json) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(app::EmitError{"event bridge closed"});
    events_.push_back({std::string(name), std::string(payload_json)});
    return {};
  }

  // From now on every emit fails (and records nothing).
  void fail_emits(bool fail = true) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::vector<Event> events_;
};

}  // namespace qw::test_support
