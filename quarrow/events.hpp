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

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Payload of "import-started": a new source's import begins; `total` files
// will each be reported by one "file-ingested".
struct ImportStarted {
  std::string source_id;
  std::string source_path;  // the user interface derives relative paths from it
  std::string source_label;
  std::uint32_t total = 0;
};
constexpr auto json_record(base::json::tag_t<ImportStarted>) {
  namespace json = base::json;
  return json::record("ImportStarted", json::field("sourceId", &ImportStarted::source_id),
                      json::field("sourcePath", &ImportStarted::source_path),
                      json::field("sourceLabel", &ImportStarted::source_label),
                      json::field("total", &ImportStarted::total));
}
constexpr std::string_view event_name(base::json::tag_t<ImportStarted>) { return "import-started"; }

// Payload of "file-ingested": one file's outcome. On failure only the error
// code is set, so the interface can tell a non-PDF from an I/O or database fault.
struct FileIngested {
  std::string source_id;
  std::string file_path;
  bool ok = false;
  std::optional<std::string> content_hash;
  std::optional<std::string> document_id;
  std::optional<std::int32_t> position;  // 1-based within the document
  std::optional<std::string> error_code;
};
constexpr auto json_record(base::json::tag_t<FileIngested>) {
  namespace json = base::json;
  return json::record("FileIngested", json::field("sourceId", &FileIngested::source_id),
                      json::field("filePath", &FileIngested::file_path), json::field("ok", &FileIngested::ok),
                      json::field("contentHash", &FileIngested::content_hash),
                      json::field("documentId", &FileIngested::document_id),
                      json::field("position", &FileIngested::position),
                      json::field("errorCode", &FileIngested::error_code));
}
constexpr std::string_view event_name(base::json::tag_t<FileIngested>) { return "file-ingested"; }

// Payload of "import-finished".
struct ImportFinished {
  std::string source_id;
  std::uint32_t ok_count = 0;
  std::uint32_t fail_count = 0;
};
constexpr auto json_record(base::json::tag_t<ImportFinished>) {
  namespace json = base::json;
  return json::record("ImportFinished", json::field("sourceId", &ImportFinished::source_id),
                      json::field("okCount", &ImportFinished::ok_count),
                      json::field("failCount", &ImportFinished::fail_count));
}
constexpr std::string_view event_name(base::json::tag_t<ImportFinished>) { return "import-finished"; }

// Payload of "source-errored": a watched source's root is gone or unreadable.
struct SourceErrored {
  std::string source_id;
  std::string error_code;  // "SOURCE_PATH_MISSING" or "SOURCE_PATH_INACCESSIBLE"
  std::string message;
};
constexpr auto json_record(base::json::tag_t<SourceErrored>) {
  namespace json = base::json;
  return json::record("SourceErrored", json::field("sourceId", &SourceErrored::source_id),
                      json::field("errorCode", &SourceErrored::error_code),
                      json::field("message", &SourceErrored::message));
}
constexpr std::string_view event_name(base::json::tag_t<SourceErrored>) { return "source-errored"; }

// Payload of "external-change-refresh": the program caught up with changes
// another writer made to the project.
struct ExternalChangeRefresh {
  std::int64_t seq = 0;  // the external-change counter now reconciled
  std::uint64_t world_epoch = 0;
};
constexpr auto json_record(base::json::tag_t<ExternalChangeRefresh>) {
  namespace json = base::json;
  return json::record("ExternalChangeRefresh", json::field("seq", &ExternalChangeRefresh::seq),
                      json::field("worldEpoch", &ExternalChangeRefresh::world_epoch));
}
constexpr std::string_view event_name(base::json::tag_t<ExternalChangeRefresh>) {
  return "external-change-refresh";
}

// Payload of "user-settings-loaded": every stored preference, sent once at
// start-up (an empty list when the preferences could not be read).
struct UserSettingEntry {
  std::string key;
  std::string value;
};
constexpr auto json_record(base::json::tag_t<UserSettingEntry>) {
  namespace json = base::json;
  return json::record("UserSettingEntry", json::field("key", &UserSettingEntry::key),
                      json::field("value", &UserSettingEntry::value));
}
struct UserSettingsLoaded {
  std::vector<UserSettingEntry> entries;
};
constexpr auto json_record(base::json::tag_t<UserSettingsLoaded>) {
  namespace json = base::json;
  return json::record("UserSettingsLoaded", json::field("entries", &UserSettingsLoaded::entries));
}
constexpr std::string_view event_name(base::json::tag_t<UserSettingsLoaded>) { return "user-settings-loaded"; }

// Payload of "open-path-requested": a project path handed to the running
// program (a second launch) after the user interface was ready for it.
struct OpenPathRequested {
  std::string path;
};
constexpr auto json_record(base::json::tag_t<OpenPathRequested>) {
  namespace json = base::json;
  return json::record("OpenPathRequested", json::field("path", &OpenPathRequested::path));
}
constexpr std::string_view event_name(base::json::tag_t<OpenPathRequested>) { return "open-path-requested"; }

// Writes `payload` as JSON and emits it under its event's name.
template <class E>
[[nodiscard]] std::expected<void, EmitError> emit_event(EventSink& sink, const E& payload) {
  return sink.emit(event_name(base::json::tag<E>), base::json::to_string(payload));
}

}  // namespace qw::app
