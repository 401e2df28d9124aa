// Typed events: how subsystems tell the user interface that something happened
// without knowing who listens.
//
// A subsystem depends only on `EventSink`. The shell implements it by handing
// the payload to the web view; tests record what was emitted. `emit` never
// blocks and may fail (no window, a closed bridge); every caller only logs the
// failure and goes on, so an event is never part of an operation's outcome.
//
// Each payload record declares its wire form once (base/json/declare.hpp); its
// event name is the kebab-case form of the declared type name, worked out
// once when the catalogue is built. `mount_typed_events` (quarrow/bindings)
// enters those names into the application's `TypedEventRegistry` before
// anything is emitted; `event_name<E>` looks the name up there and
// `emit_event` writes the payload and emits it under that name.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bindings/describe.hpp"
#include "base/json/declare.hpp"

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
  return json::record(
      {"FileMissing",
       "DEPENDENCY: Emitted by the poll watcher when a previously tracked path disappears from disk. The\n"
       "interface's patcher removes the leaf from its in-memory tree and collapses folders left empty,\n"
       "bottom-up, without a full refetch. `contentHash` is the version's identity: its `file_paths` row stays\n"
       "(its status becomes missing when no other path remains, otherwise it only loses this path from its\n"
       "list), so documents and version history persist, and if the same content reappears at a path that is\n"
       "not ignored, a refresh or the watcher links it again by content hash."},
      json::field("sourceId", &FileMissing::source_id),
                      json::field("filePath", &FileMissing::file_path),
                      json::field("contentHash", &FileMissing::content_hash));
}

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
  return json::record(
      {"ImportStarted",
       "SAFETY: Emitted once when `sources_add` has registered the source row and is about to start hashing.\n"
       "It carries enough of the source's metadata for the interface to insert the empty source node into its\n"
       "in-memory tree directly, with no `file_graph_list` refetch: such a refetch would race the writer\n"
       "thread for the application-state lock and, under a scheduler that is not first-in first-out, would\n"
       "reliably lose, leaving the tree empty for the whole import."},
      json::field("sourceId", &ImportStarted::source_id),
      json::field("sourcePath", &ImportStarted::source_path,
                  "DEPENDENCY: the absolute path of the source, from which the interface's patcher computes the\n"
                  "relative paths of the incoming \"file-ingested\" events."),
                      json::field("sourceLabel", &ImportStarted::source_label),
                      json::field("total", &ImportStarted::total));
}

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
  return json::record(
      {"FileIngested",
       "DEPENDENCY: Emitted per file once hashing and ingest have resolved (success, deduplication or\n"
       "failure). The payload carries everything that the interface needs to insert the new node directly\n"
       "into its in-memory tree, so no `file_graph_list` read is needed during an import. `contentHash`,\n"
       "`documentId` and `position` are null on the failure path: failed files do not enter the tree at all,\n"
       "and `errorCode` routes them to the error-log banner instead."},
      json::field("sourceId", &FileIngested::source_id), json::field("filePath", &FileIngested::file_path),
      json::field("ok", &FileIngested::ok),
      json::field("contentHash", &FileIngested::content_hash,
                  "NARRATIVE: the SHA-256 of the file's bytes, which is the document identity."),
      json::field("documentId", &FileIngested::document_id,
                  "NARRATIVE: the document that this version belongs to, linked automatically by a match of the\n"
                  "file stem, or a fresh UUID for a new document."),
      json::field("position", &FileIngested::position,
                  "NARRATIVE: the version's position within its document, counted from 1."),
      json::field("errorCode", &FileIngested::error_code,
                  "DEPENDENCY: set when `ok` is false; carries the `QwError` code so that the interface can\n"
                  "branch on `INGEST_NOT_A_PDF`, `IO_ERROR` or `DATABASE_ERROR`."));
}

// Payload of "import-finished".
struct ImportFinished {
  std::string source_id;
  std::uint32_t ok_count = 0;
  std::uint32_t fail_count = 0;
};
constexpr auto json_record(base::json::tag_t<ImportFinished>) {
  namespace json = base::json;
  return json::record(
      {"ImportFinished",
       "DEPENDENCY: Emitted once after every file of a `sources_add` batch has been processed. The interface\n"
       "answers with one final, authoritative `file_graph_list` refetch that reconciles whatever the\n"
       "event-driven patching missed (sorting and deduplication edge cases, concurrent imports)."},
      json::field("sourceId", &ImportFinished::source_id),
                      json::field("okCount", &ImportFinished::ok_count),
                      json::field("failCount", &ImportFinished::fail_count));
}

// Payload of "source-errored": a watched source's root is gone or unreadable.
struct SourceErrored {
  std::string source_id;
  std::string error_code;  // "SOURCE_PATH_MISSING" or "SOURCE_PATH_INACCESSIBLE"
  std::string message;
};
constexpr auto json_record(base::json::tag_t<SourceErrored>) {
  namespace json = base::json;
  return json::record(
      {"SourceErrored",
       "SAFETY: Emitted by the poll watcher when a source's backing path becomes unreachable while the program\n"
       "runs (folder deleted, drive unplugged, permission denied). The source row's `watch_state` is set to\n"
       "\"errored\" before the event fires; later ticks skip the source because the watcher's snapshot takes\n"
       "only sources whose `watch_state` is \"watching\". Recovery is only by the user, through\n"
       "`sources_resume` or `sources_refresh_one`. The watcher checks the previous `watch_state` and skips both\n"
       "the change and the event when the row was already errored, so that a path gone for good does not\n"
       "raise the event again on every tick."},
      json::field("sourceId", &SourceErrored::source_id),
      json::field("errorCode", &SourceErrored::error_code,
                  "DEPENDENCY: the `QwError` code, \"SOURCE_PATH_MISSING\" or \"SOURCE_PATH_INACCESSIBLE\"; the\n"
                  "interface picks its banner text by it."),
                      json::field("message", &SourceErrored::message));
}

// Payload of "external-change-refresh": the program caught up with changes
// another writer made to the project.
struct ExternalChangeRefresh {
  std::int64_t seq = 0;  // the external-change counter now reconciled
  std::uint64_t world_epoch = 0;
};
constexpr auto json_record(base::json::tag_t<ExternalChangeRefresh>) {
  namespace json = base::json;
  return json::record(
      {"ExternalChangeRefresh",
       "DEPENDENCY: Emitted by the poll watcher when it sees the `mcp_external_change_seq` counter move past\n"
       "the value last reconciled, that is, when an external MCP process has committed work that changes raw\n"
       "data in the shared `.qw` file. By the time it fires the native side has already done the hard refresh\n"
       "(engine reset, cache flush, rehydration from raw data); the event tells the interface to re-hydrate\n"
       "its view: refetch the file tree, re-solve the active worksheet and show a notice that does not block\n"
       "(the user's undo stack was reset together with the engine; reverts go through the activity log). The\n"
       "notice names no client: any MCP writer triggers it. `seq` is the counter value reconciled to, the new\n"
       "baseline. The refresh has two tiers by construction: a print or connection event of the MCP program\n"
       "moves no counter and so never produces this event; it only notifies the interface's tab."},
      json::field("seq", &ExternalChangeRefresh::seq),
      json::field("worldEpoch", &ExternalChangeRefresh::world_epoch,
                  "DEPENDENCY: the clock of the value cache after the external write's bump; the interface\n"
                  "passes it to `runExternalRefresh` and `markWorldEpoch`, so that its display cache is\n"
                  "invalidated against the same raw snapshot that the native side has just reconciled."));
}

// Payload of "open-path-requested": a project path handed to the running
// program (a second launch) after the user interface was ready for it.
struct OpenPathRequested {
  std::string path;
};
constexpr auto json_record(base::json::tag_t<OpenPathRequested>) {
  namespace json = base::json;
  return json::record(
      {"OpenPathRequested",
       "DEPENDENCY: Emitted when the operating system hands the program a `.qw` path to open while the\n"
       "interface is live: a double-click on an associated file forwarded by the single-instance mechanism, or\n"
       "the open-file event of macOS. The interface routes it through the same close-then-open flow as its\n"
       "in-app project switcher. It is never emitted before the interface's listener has latched\n"
       "`fe_open_ready` through `open_path_take`: events sent to a web view that has not attached its listener\n"
       "are silently dropped, so earlier requests (a path on the command line at a cold start, a forward\n"
       "during boot) wait in `AppState.pending_open_path` and arrive through that command instead (see\n"
       "`route_open_path`)."},
      json::field("path", &OpenPathRequested::path));
}

// Payload type id (its declaration's bindings id) -> event name. Written once
// at start-up, then read from any thread; never emptied, so a name handed out
// stays valid for the life of the process.
class TypedEventRegistry {
 public:
  struct Entry {
    std::string type_id;
    std::string name;
  };
  // Enters each payload type under its name, under the writer lock. A type
  // entered before keeps its entry (names are fixed, so nothing changes).
  void mount(std::span<const Entry> entries);
  // The event name of a payload type, or none when it was never entered.
  // Takes the reader lock only for the lookup; does not allocate.
  std::optional<std::string_view> find(std::string_view type_id) const;

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::string, IdHash, std::equal_to<>> names_;
};

// Makes `registry` the one that `event_name<E>()` and `emit_event` resolve
// through. Emitters hold only an `EventSink`, so the mounted registry is
// reachable process-wide; every published registry is kept alive, so a
// lookup racing a later mount never reads a freed one.
void publish_event_registry(std::shared_ptr<const TypedEventRegistry> registry);
// The registry last published; none before the first mount.
const TypedEventRegistry* mounted_event_registry();

namespace detail {
// Fatal (a programming error, not reachable by input): no registry, or the
// payload type `type_id` missing from it. Otherwise the event's name.
std::string_view resolve_event_name(const TypedEventRegistry* registry, std::string_view type_id);

// The bindings id of E's declaration, worked out once per payload type.
template <class E>
const std::string& event_type_id() {
  static const std::string id = [] {
    base::bindings::TypeCollection scratch;
    return base::bindings::register_type<E>(scratch).id;
  }();
  return id;
}
}  // namespace detail

// The name of the event whose payload is E, as entered into `registry`.
// Fatal when `registry` is null or E was never entered.
template <class E>
std::string_view event_name(const TypedEventRegistry* registry) {
  return detail::resolve_event_name(registry, detail::event_type_id<E>());
}
// The same through the mounted registry.
template <class E>
std::string_view event_name(base::json::tag_t<E> = {}) {
  return event_name<E>(mounted_event_registry());
}

// Writes `payload` as JSON and emits it under its event's name.
template <class E>
[[nodiscard]] std::expected<void, EmitError> emit_event(EventSink& sink, const E& payload) {
  return sink.emit(event_name<E>(), base::json::to_string(payload));
}

}  // namespace qw::app

// The payloads' writers are built once, in events.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::ExternalChangeRefresh&);
extern template void write(std::string&, const app::FileIngested&);
extern template void write(std::string&, const app::FileMissing&);
extern template void write(std::string&, const app::ImportFinished&);
extern template void write(std::string&, const app::ImportStarted&);
extern template void write(std::string&, const app::OpenPathRequested&);
extern template void write(std::string&, const app::SourceErrored&);
}  // namespace qw::base::json
