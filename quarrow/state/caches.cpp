/*
 * Implements the lookups, stores and invalidations of the application state's caches, and refills
 * the ignored paths from the project database. Ignored paths, known meta keys, sheet shapes and
 * unsupported files are guarded here: a method takes one lock guard and keeps it until it returns.
 * The preflight and duplicate-key methods only build an owned key and forward to a generation
 * cache, which locks for itself. Lookups hand out a copy or a shared pointer to a const value, so
 * a caller holds nothing that points into a map once its lock is gone.
 */
#include "quarrow/state/caches.hpp"

#include <unordered_set>

#include "base/log.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::state {

namespace {

namespace log = base::log;

// Logs the operation's text when its guard found the lock poisoned.
template <typename Guard>
void note_poison(const Guard& guard, std::string_view text) {
  if (guard.was_poisoned()) log::error(kStateLogTarget, "{}", text);
}

// An absent key is a no-op. The view is copied into a std::string because the map is looked up by
// its own key type.
template <typename Map>
void erase_key(Map& map, std::string_view key) {
  if (auto it = map.find(std::string(key)); it != map.end()) map.erase(it);
}

}  // namespace

// ------------------------------------------------------------ ignored paths

void StateCaches::insert_ignore(std::string_view source_id, std::string_view relative_path, std::string_view kind) {
  auto g = ignored_paths_.write();
  note_poison(g, "AppState.ignored_paths_cache RwLock poisoned in insert_ignore; recovering");
  // The entry is made before the kind is checked, so after an unknown kind for a new source
  // ignore_sets_for_source returns two empty sets rather than nullopt.
  IgnoreSets& sets = (*g)[std::string(source_id)];
  if (kind == "file") {
    sets.files.emplace(relative_path);
  } else if (kind == "folder") {
    sets.folders.emplace(relative_path);
  } else {
    log::error(kStateLogTarget, "insert_ignore called with unknown kind '{}' for source {} path {}", kind, source_id,
               relative_path);
  }
}

void StateCaches::remove_ignore(std::string_view source_id, std::string_view relative_path, std::string_view kind) {
  auto g = ignored_paths_.write();
  note_poison(g, "AppState.ignored_paths_cache RwLock poisoned in remove_ignore; recovering");
  auto it = g->find(std::string(source_id));
  // A source without an entry returns here, before the kind is looked at, so an unknown kind is
  // logged only for a source that has one.
  if (it == g->end()) return;
  IgnoreSets& sets = it->second;
  if (kind == "file") {
    sets.files.erase(std::string(relative_path));
  } else if (kind == "folder") {
    sets.folders.erase(std::string(relative_path));
  } else {
    log::error(kStateLogTarget, "remove_ignore called with unknown kind '{}' for source {} path {}", kind, source_id,
               relative_path);
  }
  // This runs after an unknown kind too, so it also drops an empty entry that insert_ignore left
  // behind. It must stay last, because `sets` refers into the entry being erased.
  if (sets.files.empty() && sets.folders.empty()) g->erase(it);
}

std::optional<IgnoreSets> StateCaches::ignore_sets_for_source(std::string_view source_id) const {
  auto g = ignored_paths_.read();
  if (g.was_poisoned()) {
    log::error(kStateLogTarget,
               "AppState.ignored_paths_cache RwLock poisoned in ignore_sets_for_source; treating as empty");
    return std::nullopt;
  }
  auto it = g->find(std::string(source_id));
  if (it == g->end()) return std::nullopt;
  // The sets are copied while the read lock is held; a reference would dangle as soon as a writer
  // erased the entry.
  return it->second;
}

// The loaded flag stays as it is: the other sources' entries still stand, so dropping one source
// does not call for a reload of the table.
void StateCaches::clear_ignores_for_source(std::string_view source_id) {
  auto g = ignored_paths_.write();
  note_poison(g, "AppState.ignored_paths_cache RwLock poisoned in clear_ignores_for_source; recovering");
  erase_key(*g, source_id);
}

void StateCaches::clear_ignored_paths_cache() {
  auto g = ignored_paths_.write();
  note_poison(g, "AppState.ignored_paths_cache RwLock poisoned in clear; recovering");
  g->clear();
  // The flag changes while the write lock is still held, so a clear and a concurrent
  // replace_ignored_paths cannot leave the map of one with the flag of the other.
  ignored_paths_loaded_.store(false);
}

void StateCaches::replace_ignored_paths(IgnoredPathsMap map) {
  auto g = ignored_paths_.write();
  note_poison(g, "AppState.ignored_paths_cache RwLock poisoned in hydrate; replacing");
  *g = std::move(map);
  // Set only after the new map is in place and before the lock is released. A thread that reads
  // true without the lock and then looks up a source waits for this guard, so it cannot find the
  // map from before the fill.
  ignored_paths_loaded_.store(true);
}

// ---------------------------------------------------------- known meta keys

std::optional<KnownMetaKeys> StateCaches::known_meta_keys_for(std::string_view content_hash) const {
  auto g = known_meta_keys_.read();
  if (g.was_poisoned()) {
    log::error(kStateLogTarget, "AppState.known_meta_keys RwLock poisoned in known_meta_keys_for; treating as empty");
    return std::nullopt;
  }
  auto it = g->find(std::string(content_hash));
  if (it == g->end()) return std::nullopt;
  return it->second;
}

// Keys accumulate while the stamp is simply overwritten, even by a lower one. An entry with stamp
// 4 and keys {a}, extended with stamp 5 and {b}, ends as stamp 5 with {a, b}. An empty key set
// still creates or restamps the entry.
void StateCaches::extend_known_meta_keys(std::string_view content_hash, std::uint64_t stamp,
                                         const std::set<std::string>& keys) {
  auto g = known_meta_keys_.write();
  note_poison(g, "AppState.known_meta_keys RwLock poisoned in extend_known_meta_keys; recovering");
  KnownMetaKeys& entry = (*g)[std::string(content_hash)];
  entry.stamp = stamp;
  entry.keys.insert(keys.begin(), keys.end());
}

void StateCaches::clear_known_meta_keys() {
  auto g = known_meta_keys_.write();
  note_poison(g, "AppState.known_meta_keys RwLock poisoned in clear_known_meta_keys; recovering");
  g->clear();
}

// ------------------------------------------------------------- sheet shapes

void StateCaches::clear_sheet_shape_cache() {
  auto g = sheet_shapes_.write();
  note_poison(g, "AppState.sheet_shape_cache RwLock poisoned in clear_sheet_shape_cache; recovering");
  g->clear();
}

// -------------------------------------------------------- preflight columns

std::shared_ptr<const PreflightColumnSnapshot> StateCaches::preflight_column_for(std::string_view sheet_id) const {
  return preflight_columns_.get(std::string(sheet_id), "preflight_column_for");
}

// Read preflight_column_generation() before gathering the facts and pass that number here. If it
// was 7 and an invalidation made it 8 meanwhile, the store is refused and returns false. The
// counter belongs to the whole cache, so invalidating one sheet also refuses a pending store for
// another.
bool StateCaches::store_preflight_column(std::string_view sheet_id,
                                         std::shared_ptr<const PreflightColumnSnapshot> snapshot,
                                         std::uint64_t generation) {
  return preflight_columns_.store(std::string(sheet_id), std::move(snapshot), generation, "store_preflight_column");
}

void StateCaches::invalidate_preflight_column(std::string_view sheet_id) {
  preflight_columns_.invalidate(std::string(sheet_id), "invalidate_preflight_column");
}

void StateCaches::clear_preflight_column_cache() { preflight_columns_.clear("clear_preflight_column_cache"); }

// ----------------------------------------------------- preflight markup rows

std::shared_ptr<const PreflightMarkupRows> StateCaches::preflight_markup_rows_for(std::string_view sheet_id) const {
  return preflight_markup_rows_.get(std::string(sheet_id), "preflight_markup_rows_for");
}

bool StateCaches::store_preflight_markup_rows(std::string_view sheet_id,
                                              std::shared_ptr<const PreflightMarkupRows> rows,
                                              std::uint64_t generation) {
  return preflight_markup_rows_.store(std::string(sheet_id), std::move(rows), generation,
                                      "store_preflight_markup_rows");
}

void StateCaches::clear_preflight_markup_rows_cache() {
  preflight_markup_rows_.clear("clear_preflight_markup_rows_cache");
}

// ---------------------------------------------------------- duplicate keys

std::shared_ptr<const DupKeyGroups> StateCaches::dup_key_cache_for(std::string_view sheet_id,
                                                                   std::string_view column_id) const {
  return dup_keys_.get(Key2(sheet_id, column_id), "dup_key_cache_for");
}

bool StateCaches::store_dup_key_cache(std::string_view sheet_id, std::string_view column_id,
                                      std::shared_ptr<const DupKeyGroups> groups, std::uint64_t generation) {
  return dup_keys_.store(Key2(sheet_id, column_id), std::move(groups), generation, "store_dup_key_cache");
}

void StateCaches::invalidate_dup_key_cache(std::string_view sheet_id, std::string_view column_id) {
  dup_keys_.invalidate(Key2(sheet_id, column_id), "invalidate_dup_key_cache");
}

// Drops the sheet's groups for all its columns in one invalidation, for callers that do not know
// which columns were cached.
void StateCaches::invalidate_dup_key_cache_sheet(std::string_view sheet_id) {
  dup_keys_.invalidate_with("invalidate_dup_key_cache_sheet", [&](auto& map) {
    std::string sheet(sheet_id);
    // Pairs sort by sheet first and column second, and the empty string sorts before every other,
    // so this finds the sheet's first entry. With (s1,b), (s2,a), (s2,c), (s3,a) and sheet s2, the
    // range starts at (s2,a) and stops at (s3,a), erasing two. A sheet with no entries gives an
    // empty range.
    auto first = map.lower_bound(Key2(sheet, std::string()));
    auto last = first;
    while (last != map.end() && last->first.first == sheet) ++last;
    map.erase(first, last);
  });
}

void StateCaches::clear_dup_key_cache() { dup_keys_.clear("clear_dup_key_cache"); }

namespace {

// Calls f(sheet, column) once per distinct pair, in first-seen order.
template <typename Range, typename Project, typename F>
void for_each_distinct_column(const Range& items, Project project, F f) {
  // Holds views, not copies, so `project` must return views of strings that outlive the loop, not
  // of temporaries.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& item : items) {
    auto pair = project(item);
    // insert reports true only for a new pair: (s1,a), (s1,b), (s1,a) calls f twice.
    if (seen.insert(pair).second) f(pair.first, pair.second);
  }
}

}  // namespace

// Many edited cells in one column cost a single invalidation. Each distinct column is a separate
// call with its own locking, so another thread may see some columns dropped and others not yet. An
// empty list leaves the generation unchanged.
void StateCaches::invalidate_dup_keys_for_cells(std::span<const cascade::lang::CellKey> cells) {
  for_each_distinct_column(
      cells,
      [](const cascade::lang::CellKey& c) { return std::pair<std::string_view, std::string_view>(c.sheet_id, c.col); },
      [this](std::string_view sheet, std::string_view col) { invalidate_dup_key_cache(sheet, col); });
}

void StateCaches::invalidate_dup_keys_for_columns(std::span<const SheetColumnRef> columns) {
  for_each_distinct_column(
      columns,
      [](const SheetColumnRef& c) { return std::pair<std::string_view, std::string_view>(c.sheet_id, c.column_id); },
      [this](std::string_view sheet, std::string_view col) { invalidate_dup_key_cache(sheet, col); });
}

// ------------------------------------------------------- unsupported files

void StateCaches::mark_unsupported(std::string_view source_id, std::string_view path, std::uint64_t mtime) {
  // Marking a path again overwrites its earlier time, so there is one entry per source and path.
  auto g = known_unsupported_.write();
  note_poison(g, "AppState.known_unsupported RwLock poisoned in mark_unsupported; recovering");
  (*g)[Key2(source_id, path)] = mtime;
}

// Only the recorded time is returned; comparing it with the file's present time is left to the
// caller. A recorded time of 0 is still a hit, distinct from nullopt.
std::optional<std::uint64_t> StateCaches::unsupported_mtime_for(std::string_view source_id,
                                                                std::string_view path) const {
  auto g = known_unsupported_.read();
  if (g.was_poisoned()) {
    log::error(kStateLogTarget,
               "AppState.known_unsupported RwLock poisoned in unsupported_mtime_for; treating as empty");
    return std::nullopt;
  }
  auto it = g->find(Key2(source_id, path));
  if (it == g->end()) return std::nullopt;
  return it->second;
}

void StateCaches::clear_unsupported_entry(std::string_view source_id, std::string_view path) {
  auto g = known_unsupported_.write();
  note_poison(g, "AppState.known_unsupported RwLock poisoned in clear_unsupported_entry; recovering");
  g->erase(Key2(source_id, path));
}

void StateCaches::clear_unsupported_for_source(std::string_view source_id) {
  auto g = known_unsupported_.write();
  note_poison(g, "AppState.known_unsupported RwLock poisoned in clear_unsupported_for_source; recovering");
  std::string source(source_id);
  // Same range search as in invalidate_dup_key_cache_sheet: the empty path sorts first among the
  // source's entries.
  auto first = g->lower_bound(Key2(source, std::string()));
  auto last = first;
  while (last != g->end() && last->first.first == source) ++last;
  g->erase(first, last);
}

void StateCaches::clear_known_unsupported() {
  auto g = known_unsupported_.write();
  note_poison(g, "AppState.known_unsupported RwLock poisoned in clear_known_unsupported; recovering");
  g->clear();
}

// Each call takes and releases its own lock, so no two cache locks are held together and the whole
// is not one atomic step. The generation caches also advance their counters here, so a value whose
// computation began before the close is refused afterwards. A newly added cache needs its own call
// here.
void StateCaches::clear_all_for_close() {
  clear_ignored_paths_cache();
  clear_known_meta_keys();
  clear_preflight_column_cache();
  clear_preflight_markup_rows_cache();
  clear_sheet_shape_cache();
  clear_dup_key_cache();
  clear_known_unsupported();
}

// ------------------------------------------------------------------ hydrate

QwResult<void> hydrate_ignored_paths_cache(AppState& state) {
  // The new map is built in a local variable while the connection is held, so the live cache is
  // not touched until the whole table has been read.
  auto fresh = state.with_db([](base::sql::Connection& conn) -> QwResult<IgnoredPathsMap> {
    // On failure this returns from the lambda only; the error reaches the caller through `fresh`.
    QW_ASSIGN_OR_RETURN(auto rules, db::read_all_ignore_rules(conn));
    IgnoredPathsMap map;
    for (db::IgnoreRule& rule : rules) {
      std::string& path = rule.relative_path;
      const std::string& kind = rule.kind;
      // As in insert_ignore, the entry exists before the kind is known, so a source whose rows are
      // all skipped still gets empty sets.
      IgnoreSets& sets = map[rule.source_id];
      if (kind == "folder") {
        sets.folders.insert(std::move(path));
      } else if (kind == "file") {
        sets.files.insert(std::move(path));
      } else {
        // `path` is moved from only in the two branches above, so it is still whole for this
        // message.
        log::warn(kStateLogTarget, "hydrate_ignored_paths_cache: skipping row with unknown kind '{}': {}", kind, path);
      }
    }
    return map;
  });
  // Leaves before the replacement, so a failed read changes neither the map nor the loaded flag.
  QW_TRY(fresh);
  // The connection lock is released by now; only then is the cache lock taken.
  state.caches().replace_ignored_paths(std::move(*fresh));
  return {};
}

}  // namespace qw::app::state
