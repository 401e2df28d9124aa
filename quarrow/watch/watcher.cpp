#include "quarrow/watch/watcher.hpp"

#include <sys/stat.h>

#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/try.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/state/caches.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_sources.hpp"

namespace qw::app::watch {

namespace {

using state::AppState;

struct TickMarks {
  std::shared_ptr<TraceLog> log;
  void operator()(std::string_view name) const {
    if (log) log->mark(name);
  }
};

struct SourceScan {
  std::set<std::string> found;
  bool listing_failed = false;
};

void report_source_error(AppState& state, EventSink& events, const std::string& source_id, std::string_view code,
                         const std::string& message) {
  auto flipped = state::flip_source_errored(state, source_id);
  if (!flipped) {
    base::log::warn(kWatchLogTarget, "watch: flip_source_errored failed for {} ({}): {}", source_id, code,
                    flipped.error().message());
    return;
  }
  if (!*flipped) return;
  if (auto sent = emit_event(events, SourceErrored{source_id, std::string(code), message}); !sent)
    base::log::warn(kWatchLogTarget, "watch: SourceErrored emit failed: {}", sent.error().message);
}

SourceScan scan_source(AppState& state, EventSink& events, const state::WatchedSource& src) {
  SourceScan scan;
  struct stat st {};
  const bool exists = ::stat(src.path.c_str(), &st) == 0;
  const bool is_file = src.kind == "file";
  if (!exists || (is_file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
    report_source_error(state, events, src.id, "SOURCE_PATH_MISSING", src.path);
    scan.listing_failed = true;
    return scan;
  }
  if (is_file) {
    scan.found.insert(src.path);
    return scan;
  }
  const auto ignores = state.caches().ignore_sets_for_source(src.id);
  auto listing = commands::list_source_pdfs(src.path, src.recursive, ignores ? &*ignores : nullptr,
                                            state.watch_stop().get());
  if (listing.first_error) {
    report_source_error(state, events, src.id, "SOURCE_PATH_INACCESSIBLE", *listing.first_error);
    scan.listing_failed = true;
    return scan;
  }
  // A walk cut short by the stop flag saw only part of the tree; the tick
  // stops before the comparison is used.
  scan.found.insert(listing.files.begin(), listing.files.end());
  return scan;
}

struct Ingested {
  std::string content_hash;
  db::IngestOutcome outcome;
};

// Skipped (none), recorded, or the error.
QwResult<std::optional<Ingested>> ingest_one_inner(AppState& state, const std::string& source_id,
                                                   const std::string& path) {
  // The rules may have changed since the walk: test against the current root.
  if (const auto ignores = state.caches().ignore_sets_for_source(source_id)) {
    QW_ASSIGN_OR_RETURN(auto root, state::read_source_path(state, source_id));
    if (root) {
      const std::string root_form = base::paths::full_path_form(*root);
      const std::string form = base::paths::slash_form(path);
      const std::string prefix = root_form + "/";
      if (form != root_form && form.starts_with(prefix)) {
        const std::string rel = db::normalize_relative_path(std::string_view(form).substr(prefix.size()));
        if (ignores->files.contains(rel)) return std::optional<Ingested>();
        for (const std::string& folder : ignores->folders)
          if (rel == folder || rel.starts_with(folder + "/")) return std::optional<Ingested>();
      }
    }
  }
  QW_ASSIGN_OR_RETURN(auto hash, commands::hash_candidate(state, source_id, path));
  // nullopt rather than a temporary std::optional, whose strings g++ 12
  // reports as maybe uninitialized when it is destroyed.
  if (!hash) return std::nullopt;
  QW_ASSIGN_OR_RETURN(auto outcome, state::ingest_file_version(state, *hash, path));
  return std::optional<Ingested>(Ingested{std::move(*hash), std::move(outcome)});
}

}  // namespace

void watcher_tick(AppState& state, EventSink& events, const ExternalCheck& external_check) {
  const TickMarks mark{state.trace_log().handle()};
  const auto& stop = *state.watch_stop();
  mark("watcher_tick.start");
  if (stop.load()) return mark("watcher_tick.end");

  if (external_check) {
    if (auto refreshed = external_check(state)) {
      if (auto sent = emit_event(events, *refreshed); !sent)
        base::log::warn(kWatchLogTarget, "watch: ExternalChangeRefresh emit failed: {}", sent.error().message);
    }
  }

  // Scanning without the rules would ingest what the user ignored.
  if (!state.caches().ignored_paths_loaded()) {
    if (auto r = state::hydrate_ignored_paths_cache(state); !r) {
      base::log::warn(kWatchLogTarget, "watch tick: ignore-cache reload failed, skipping the scan: {}",
                      r.error().message());
      return mark("watcher_tick.end");
    }
  }

  auto snap = state::build_snapshot(state);
  if (!snap) {
    const auto kind = snap.error().kind();
    if (kind != QwError::Kind::NoProjectOpen && kind != QwError::Kind::LockPoisoned)
      base::log::warn(kWatchLogTarget, "watch tick: snapshot failed: {}", snap.error().message());
    return mark("watcher_tick.end");
  }
  mark("watcher_tick.snapshot_done");

  std::map<std::string, SourceScan> listing;
  for (const auto& src : snap->sources) listing[src.id] = scan_source(state, events, src);
  mark("watcher_tick.scan_done");

  struct NewFile {
    std::string source_id, path;
  };
  struct MissingFile {
    std::string source_id, path, content_hash;
  };
  std::vector<NewFile> new_files;
  std::vector<MissingFile> missing;
  for (const auto& src : snap->sources)
    for (const std::string& p : listing[src.id].found)
      if (!snap->present_paths.contains(p)) new_files.push_back({src.id, p});
  std::vector<std::string> roots;
  for (const auto& src : snap->sources) {
    std::string r = base::paths::slash_form(src.path);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    roots.push_back(std::move(r));
  }
  for (const auto& entry : snap->entries) {
    const std::string form = base::paths::slash_form(entry.path);
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (form != roots[i] && !form.starts_with(roots[i] + "/")) continue;
      const SourceScan& owner = listing[snap->sources[i].id];
      // An owner whose listing failed did not see its files: none is taken as gone.
      if (!owner.listing_failed && !owner.found.contains(entry.path))
        missing.push_back({snap->sources[i].id, entry.path, entry.content_hash});
      break;
    }
  }
  if (stop.load()) return mark("watcher_tick.end");
  mark("watcher_tick.diff_done");

  for (const NewFile& f : new_files) {
    if (stop.load()) return mark("watcher_tick.end");
    auto r = ingest_one_inner(state, f.source_id, f.path);
    std::expected<void, EmitError> sent;
    if (!r) {
      base::log::warn(kWatchLogTarget, "watch: ingest failed for {}: {}", f.path, r.error().message());
      sent = emit_event(events, FileIngested{f.source_id, f.path, false, std::nullopt, std::nullopt, std::nullopt,
                                             std::string(r.error().code())});
    } else if (*r) {
      sent = emit_event(events, FileIngested{f.source_id, f.path, true, (*r)->content_hash,
                                             (*r)->outcome.document_id, (*r)->outcome.position, std::nullopt});
    }
    if (!sent) base::log::warn(kWatchLogTarget, "watch: FileIngested emit failed: {}", sent.error().message);
  }
  mark("watcher_tick.ingest_done");

  for (const MissingFile& m : missing) {
    if (stop.load()) return mark("watcher_tick.end");
    auto taken = state::mark_missing(state, m.content_hash, m.path);
    if (!taken) {
      base::log::warn(kWatchLogTarget, "watch: mark-missing failed for {} ({}): {}", m.path, m.content_hash,
                      taken.error().message());
      continue;
    }
    if (!*taken) continue;
    if (auto sent = emit_event(events, FileMissing{m.source_id, m.path, m.content_hash}); !sent)
      base::log::warn(kWatchLogTarget, "watch: FileMissing emit failed: {}", sent.error().message);
  }
  mark("watcher_tick.missing_done");
  mark("watcher_tick.end");
}

state::WatchHandle spawn_watch_loop(AppState& state, std::shared_ptr<EventSink> events, WatchTiming timing,
                                    ExternalCheck external_check) {
  state::StopFlag stop = state.watch_stop();
  stop->store(false);
  auto wake = timing.wake_on_stop ? std::make_shared<state::StopWake>() : nullptr;
  std::thread task([&state, stop, wake, events = std::move(events), timing, check = std::move(external_check)] {
    for (;;) {
      if (wake) {
        if (wake->wait(*stop, timing.period)) return;
      } else {
        for (auto waited = std::chrono::milliseconds{0}; waited < timing.period; waited += timing.slice) {
          if (stop->load()) return;
          std::this_thread::sleep_for(timing.slice);
        }
      }
      if (stop->load()) return;
      try {
        watcher_tick(state, *events, check);
      } catch (const std::exception& e) {
        base::log::warn(kWatchLogTarget, "watch tick: join error: {}", e.what());
      } catch (...) {
        base::log::warn(kWatchLogTarget, "watch tick: join error: unknown fault");
      }
    }
  });
  return state::WatchHandle(stop, std::move(task), std::move(wake));
}

}  // namespace qw::app::watch
