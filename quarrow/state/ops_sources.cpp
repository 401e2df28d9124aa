#include "quarrow/state/ops_sources.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <type_traits>

#include "base/json/declare.hpp"
#include "base/paths.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/file_paths.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::state {

namespace sql = base::sql;
namespace json = base::json;

namespace {

using SourcesConn = sql::Connection;

using SourcesPathsRow = db::PresentPathsRow;

// Runs `steps(tx)` in one write, rolled back unless it succeeds and the
// commit does. The steps read before they write; the write's BEGIN takes the
// lock first, where another program's lock is waited for.
template <typename F>
auto in_write_tx(AppState& state, F&& steps) -> std::invoke_result_t<F&, db::WriteTx&> {
  return state.with_db_write([&](db::WriteTx& tx) { return steps(tx); });
}

}  // namespace

bool path_in_source(std::string_view path, std::string_view root_form, std::string_view root_prefix) {
  const std::string p = base::paths::slash_form(path);
  return p == root_form || std::string_view(p).starts_with(root_prefix);
}

QwResult<WatcherSnapshot> build_snapshot(AppState& state) {
  return state.with_watcher_db([](SourcesConn& conn) -> QwResult<WatcherSnapshot> {
    WatcherSnapshot snap;
    auto sources = db::read_watched_sources(conn);
    QW_TRY(sources);
    snap.sources = std::move(*sources);
    QW_ASSIGN_OR_RETURN(auto present, db::read_present_paths_rows(conn));
    for (const SourcesPathsRow& row : present) {
      auto list = json::from_text<std::vector<std::string>>(row.paths);
      if (!list) continue;
      for (std::string& p : *list) {
        snap.present_paths.insert(p);
        snap.entries.push_back({row.content_hash, std::move(p)});
      }
    }
    return snap;
  });
}

QwResult<std::optional<std::string>> read_source_path(AppState& state, std::string_view source_id) {
  return state.with_watcher_db([&](SourcesConn& conn) -> QwResult<std::optional<std::string>> {
    auto path = db::source_path(conn, source_id);
    if (!path && path.error().code == sql::Error::kColumnType) return std::unexpected(QwError(path.error()));
    if (!path) return std::optional<std::string>();
    return std::move(*path);
  });
}

QwResult<bool> flip_source_errored(AppState& state, std::string_view source_id) {
  return in_write_tx(state, [&](db::WriteTx& tx) -> QwResult<bool> {
    auto current = db::source_watch_state(tx.connection(), source_id);
    if (!current && current.error().code == sql::Error::kColumnType) return std::unexpected(QwError(current.error()));
    if (!current || !*current || **current == "errored") return false;
    QW_TRY(db::set_source_watch_state(tx, source_id, db::WatchState::kErrored));
    return true;
  });
}

QwResult<db::IngestOutcome> ingest_file_version(AppState& state, std::string_view content_hash,
                                                std::string_view path, db::IngestLookup* lookup) {
  auto outcome =
      in_write_tx(state, [&](db::WriteTx& tx) { return db::ingest_version(tx, path, content_hash, lookup); });
  // Rolled back (or never run): the lookup may hold what did not happen.
  if (!outcome && lookup) lookup->forget();
  return outcome;
}

QwResult<bool> mark_missing(AppState& state, std::string_view content_hash, std::string_view path) {
  return in_write_tx(state, [&](db::WriteTx& tx) { return db::remove_listed_path(tx, content_hash, path); });
}

PathProbe probe_path_on_disk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathProbe::Present;
  return errno == ENOENT || errno == ENOTDIR ? PathProbe::Gone : PathProbe::Unknown;
}

QwResult<void> prune_vanished_paths(AppState& state, std::string_view root_form, std::string_view root_prefix,
                                    const PathProber& probe) {
  // 1. Read the present rows and let go of the connection: the probes below
  //    may block on a slow or dead network share.
  auto rows = state.with_db([](SourcesConn& conn) -> QwResult<std::vector<SourcesPathsRow>> {
    QW_ASSIGN_OR_RETURN(auto all, db::read_present_paths_rows(conn));
    return all;
  });
  QW_TRY(rows);

  // 2. Probe this source's paths without any lock.
  struct Pruned {
    std::string probed_text;  // the list as probed; the write needs it unchanged
    std::vector<std::string> kept;
  };
  std::map<std::string, Pruned> pruned;  // by hash
  for (SourcesPathsRow& row : *rows) {
    auto list = json::from_text<std::vector<std::string>>(row.paths);
    if (!list) continue;  // unreadable lists are left as they are
    std::vector<std::string> kept;
    kept.reserve(list->size());
    for (std::string& p : *list) {
      if (path_in_source(p, root_form, root_prefix) && probe(p) == PathProbe::Gone) continue;
      kept.push_back(std::move(p));
    }
    if (kept.size() == list->size()) continue;
    pruned.emplace(std::move(row.content_hash), Pruned{std::move(row.paths), std::move(kept)});
  }
  if (pruned.empty()) return {};

  // 3. Write in one short transaction. A row whose list changed since it was
  //    probed (a path listed again, another path added) is left for the next
  //    rescan rather than overwritten with a stale list.
  return in_write_tx(state, [&](db::WriteTx& tx) -> QwResult<void> {
    for (const auto& [hash, p] : pruned) {
      QW_ASSIGN_OR_RETURN(auto now, db::present_paths_text(tx.connection(), hash));
      if (!now || *now != p.probed_text) continue;
      QW_TRY(p.kept.empty() ? db::mark_paths_missing(tx, hash)
                            : db::set_listed_paths(tx, hash, json::to_string(p.kept)));
    }
    return {};
  });
}

}  // namespace qw::app::state
