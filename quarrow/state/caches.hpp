// The seven caches of the application state: facts that the watcher, every
// cell edit and paste and every markup change would otherwise read from the
// project database again and again.
//
// Each cache is a map behind its own read-write lock, held for one map
// operation only. No cache lock is taken inside a runner or while another lock
// of the application state is held: callers look values up before a runner
// call and store or invalidate after it returns, so a cache never waits on the
// database.
//
// Staleness guards:
// - preflight columns, preflight markup rows and duplicate keys carry a
//   generation counter (generation_cache.hpp). Every invalidation or clear
//   adds 1 under the write lock; a store succeeds only with the generation its
//   filler read before it computed the value, so a value computed from
//   invalidated data is refused.
// - known meta keys carry the schema epoch they were seen at as a stamp.
// - sheet shapes are stamped with the shape epoch by their owner.
// - unsupported files carry the modification time the watcher compares.
//
// A poisoned cache lock is logged at error level under "quarrow_lib::state"
// once per call; a lookup then reports a miss, every other operation goes on
// with the map. No operation here fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/poison_rw_mutex.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/state/generation_cache.hpp"

namespace qw::app::state {

class AppState;

// The ignored relative paths of one source.
struct IgnoreSets {
  std::set<std::string> files;
  std::set<std::string> folders;
  friend bool operator==(const IgnoreSets&, const IgnoreSets&) = default;
};

struct KnownMetaKeys {
  std::uint64_t stamp = 0;  // schema epoch the keys were seen at
  std::set<std::string> keys;
  friend bool operator==(const KnownMetaKeys&, const KnownMetaKeys&) = default;
};

struct SheetShapeEntry {
  std::uint64_t shape_epoch = 0;
  std::shared_ptr<const SheetShape> shape;
};

// A column named by its sheet, for duplicate-key invalidation.
struct SheetColumnRef {
  std::string_view sheet_id;
  std::string_view column_id;
};

using IgnoredPathsMap = std::unordered_map<std::string, IgnoreSets>;
using SheetShapeMap = std::unordered_map<std::string, SheetShapeEntry>;
using DupKeyGroups = std::vector<DuplicateKeyGroup>;

class StateCaches {
 public:
  // ---- ignored_paths_cache: source id -> ignored files and folders
  // Kind "file" or "folder"; another kind is logged and adds nothing, but the
  // source's (empty) entry is still created.
  void insert_ignore(std::string_view source_id, std::string_view relative_path, std::string_view kind);
  // Removes the path; a source left with no path loses its entry.
  void remove_ignore(std::string_view source_id, std::string_view relative_path, std::string_view kind);
  std::optional<IgnoreSets> ignore_sets_for_source(std::string_view source_id) const;
  void clear_ignores_for_source(std::string_view source_id);
  void clear_ignored_paths_cache();
  // Replaces the whole map (the fill of hydrate_ignored_paths_cache).
  void replace_ignored_paths(IgnoredPathsMap map);
  // Whether the map was filled from the table since it was last cleared: a
  // failed fill leaves it false, so the watcher reloads it before it scans.
  bool ignored_paths_loaded() const { return ignored_paths_loaded_.load(); }

  // ---- known_meta_keys: content hash -> keys seen, stamped with the schema epoch
  std::optional<KnownMetaKeys> known_meta_keys_for(std::string_view content_hash) const;
  // Sets the entry's stamp to `stamp` and adds the keys.
  void extend_known_meta_keys(std::string_view content_hash, std::uint64_t stamp, const std::set<std::string>& keys);
  void clear_known_meta_keys();

  // ---- sheet_shape_cache: lookups and stores are made by the shape cache
  // module under this lock; the state only clears it at project close.
  base::PoisonRwMutex<SheetShapeMap>& sheet_shape_cache() { return sheet_shapes_; }
  void clear_sheet_shape_cache();

  // ---- preflight_column_cache
  std::uint64_t preflight_column_generation() const { return preflight_columns_.generation(); }
  std::shared_ptr<const PreflightColumnSnapshot> preflight_column_for(std::string_view sheet_id) const;
  // Stores only when `generation` is still current; true when stored.
  bool store_preflight_column(std::string_view sheet_id, std::shared_ptr<const PreflightColumnSnapshot> snapshot,
                              std::uint64_t generation);
  void invalidate_preflight_column(std::string_view sheet_id);
  void clear_preflight_column_cache();

  // ---- preflight_markup_rows_cache
  std::uint64_t preflight_markup_rows_generation() const { return preflight_markup_rows_.generation(); }
  std::shared_ptr<const PreflightMarkupRows> preflight_markup_rows_for(std::string_view sheet_id) const;
  bool store_preflight_markup_rows(std::string_view sheet_id, std::shared_ptr<const PreflightMarkupRows> rows,
                                   std::uint64_t generation);
  void clear_preflight_markup_rows_cache();

  // ---- dup_key_cache: (sheet id, column id) -> duplicate groups
  std::uint64_t dup_key_generation() const { return dup_keys_.generation(); }
  std::shared_ptr<const DupKeyGroups> dup_key_cache_for(std::string_view sheet_id, std::string_view column_id) const;
  bool store_dup_key_cache(std::string_view sheet_id, std::string_view column_id,
                           std::shared_ptr<const DupKeyGroups> groups, std::uint64_t generation);
  void invalidate_dup_key_cache(std::string_view sheet_id, std::string_view column_id);
  void invalidate_dup_key_cache_sheet(std::string_view sheet_id);
  void clear_dup_key_cache();
  // One invalidation per distinct (sheet, column) among the cells / columns, in list order.
  void invalidate_dup_keys_for_cells(std::span<const cascade::lang::CellKey> cells);
  void invalidate_dup_keys_for_columns(std::span<const SheetColumnRef> columns);

  // ---- known_unsupported: (source id, path) -> modification time (Unix seconds)
  void mark_unsupported(std::string_view source_id, std::string_view path, std::uint64_t mtime);
  std::optional<std::uint64_t> unsupported_mtime_for(std::string_view source_id, std::string_view path) const;
  void clear_unsupported_entry(std::string_view source_id, std::string_view path);
  void clear_unsupported_for_source(std::string_view source_id);
  void clear_known_unsupported();

  // Every cache emptied, in the order project close clears them.
  void clear_all_for_close();

 private:
  using Key2 = std::pair<std::string, std::string>;

  base::PoisonRwMutex<IgnoredPathsMap> ignored_paths_;
  std::atomic<bool> ignored_paths_loaded_{false};
  base::PoisonRwMutex<std::unordered_map<std::string, KnownMetaKeys>> known_meta_keys_;
  base::PoisonRwMutex<SheetShapeMap> sheet_shapes_;
  GenerationCache<std::unordered_map<std::string, std::shared_ptr<const PreflightColumnSnapshot>>> preflight_columns_{
      "AppState.preflight_column_cache"};
  GenerationCache<std::unordered_map<std::string, std::shared_ptr<const PreflightMarkupRows>>> preflight_markup_rows_{
      "AppState.preflight_markup_rows_cache"};
  // Ordered so that one sheet's entries can be found as a range.
  GenerationCache<std::map<Key2, std::shared_ptr<const DupKeyGroups>>> dup_keys_{"AppState.dup_key_cache"};
  base::PoisonRwMutex<std::map<Key2, std::uint64_t>> known_unsupported_;
};

// Rebuilds the ignored-paths cache from the `ignored_paths` table: the rows
// are read under the project connection's runner, and the map is replaced only
// after that lock is released. A row of an unknown kind is logged at warning
// level and skipped. On failure (NoProjectOpen, LockPoisoned, Database) the
// cache is left as it was.
[[nodiscard]] QwResult<void> hydrate_ignored_paths_cache(AppState& state);

}  // namespace qw::app::state
