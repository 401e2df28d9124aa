// The database steps through which the watcher, a source rescan and a new
// source's import keep `sources` and `file_paths` in step with the disk.
//
// Reads that feed the watcher run on its own read-only connection and never
// wait for the project connection. Every write runs on the project connection
// in one deferred transaction of its own, so a failure undoes only that step.
// None of them touches the engine, the caches or the epochs, and none emits an
// event: callers emit from the results.
//
// Paths are compared in slash form (every backslash as '/'); a source's root
// form is its path in slash form without trailing slashes, and its root prefix
// that form followed by one '/'. Comparisons are case-sensitive.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/sources/sources.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {

class AppState;

// ------------------------------------------------------------------ paths

// Whether `path` (as stored) lies in the source given by its root form
// (base::paths::full_path_form of the source's path).
bool path_in_source(std::string_view path, std::string_view root_form, std::string_view root_prefix);

// ------------------------------------------------------------- snapshot

using WatchedSource = db::WatchedSource;

struct PresentEntry {
  std::string content_hash;
  std::string path;
  friend bool operator==(const PresentEntry&, const PresentEntry&) = default;
};

struct WatcherSnapshot {
  std::vector<WatchedSource> sources;  // the 'watching' ones
  std::set<std::string> present_paths;
  std::vector<PresentEntry> entries;  // rows in query order, paths in list order
};

// Once per tick, on the watcher connection, outside a transaction. A row whose
// paths list does not parse is skipped; any database failure fails the whole.
[[nodiscard]] QwResult<WatcherSnapshot> build_snapshot(AppState& state);

// The source's path; none for no row and for any database failure but one: a
// stored path that is not UTF-8 text fails.
[[nodiscard]] QwResult<std::optional<std::string>> read_source_path(AppState& state, std::string_view source_id);

// ---------------------------------------------------------------- writes

// Sets a source that is not yet 'errored' to 'errored'; true when it changed.
// A failing read of the state counts as no change, except a stored state that
// is not UTF-8 text, which fails.
[[nodiscard]] QwResult<bool> flip_source_errored(AppState& state, std::string_view source_id);

// `ingest_version` for one hashed file in a write of its own, so a failure
// undoes that file only. An import of many files passes one
// `lookup` for all of them, so no file scans every document.
[[nodiscard]] QwResult<db::IngestOutcome> ingest_file_version(AppState& state, std::string_view content_hash,
                                                              std::string_view path,
                                                              db::IngestLookup* lookup = nullptr);

// Removes every copy of `path` from the hash's list (the status follows);
// true when something was removed. No row for the hash is Database.
[[nodiscard]] QwResult<bool> mark_missing(AppState& state, std::string_view content_hash, std::string_view path);

// What a probe of a stored path found.
enum class PathProbe { Present, Gone, Unknown };
// Gone only for "no such file" and "not a directory"; any other failure
// (permissions, a network fault) is Unknown, and an unknown path is kept.
PathProbe probe_path_on_disk(const std::string& path);
using PathProber = std::function<PathProbe(const std::string&)>;

// Drops the source's paths that are gone from disk. Reads the present rows,
// releases the connection, probes the source's paths without any lock, then
// in one short transaction re-reads each affected row and writes it only
// when its list is still the one probed, dropping the paths found gone. A
// list left empty becomes 'missing' with "[]".
[[nodiscard]] QwResult<void> prune_vanished_paths(AppState& state, std::string_view root_form,
                                                  std::string_view root_prefix,
                                                  const PathProber& probe = probe_path_on_disk);

}  // namespace qw::app::state
