// Typed events: how subsystems tell the user interface that something happened
// without knowing who listens.
//
// A subsystem depends only on `EventSink`. The shell implements it by handing
// the payload to the web view; tests record what was emitted. `emit` never
// blocks and may fail (no window, a closed bridge); every caller only logs the
// failure and goes on, so an event is never part of an operation's outcome.
//
// Each payload record declares its wire form once (base/json/codec.hpp) and
// its event name beside it; `emit_event` writes the payload and emits it
// under that name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"

namespace qw::app {

// Why an event could not be delivered.
struct EmitError {
  std::string message;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event: its wire name and its payload as compact JSON text.
  [[nodiscard]] virtual std::expected<void, EmitError> emit(std::string_view name, std::string_view payload_json) = 0;
};

// Payload of "file-missing": a path was taken off a version's present paths.
struct FileMissing {
  std::string source_id;
  std::string file_path;
  std::string content_hash;
};
constexpr auto json_record(base::json::tag_t<FileMissing>) {
  namespace json = base::json;
  return json::record("FileMissing", json::field("sourceId", &FileMissing::source_id),
                      json::field("filePath", &FileMissing::file_path),
                      json::field("contentHash", &FileMissing::content_hash));
}
constexpr std::string_view event_name(base::json::tag_t<FileMissing>) { return "file-missing"; }

// Writes `payload` as JSON and emits it under its event's name.
template <class E>
[[nodiscard]] std::expected<void, EmitError> emit_event(EventSink& sink, const E& payload) {
  return sink.emit(event_name(base::json::tag<E>), base::json::to_string(payload));
}

}  // namespace qw::app
