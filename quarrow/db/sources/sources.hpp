// The `sources` table: every statement on it. Readers return the database's
// own error (`sql::Error`) so each caller keeps the mapping it gives a missing
// row or a damaged text; a missing row is an empty optional where the caller
// needs to tell it apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/sources/tree.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// A source the poll watcher visits: one whose watch state is "watching".
struct WatchedSource {
  std::string id;
  std::string kind;  // "folder" or "file"
  std::string path;
  bool recursive = false;
  friend bool operator==(const WatchedSource&, const WatchedSource&) = default;
};

enum class WatchState { kWatching, kPaused, kErrored };

// One source row with `available` true, unprobed; an error when there is none.
[[nodiscard]] base::sql::Result<Source> read_source(base::sql::Connection& conn, std::string_view id);
// Every source in `added_at` order, `available` true, unprobed.
[[nodiscard]] base::sql::Result<std::vector<Source>> read_sources(base::sql::Connection& conn);
// The sources whose watch state is "watching", in table order.
[[nodiscard]] base::sql::Result<std::vector<WatchedSource>> read_watched_sources(base::sql::Connection& conn);

[[nodiscard]] base::sql::Result<std::optional<std::string>> source_path(base::sql::Connection& conn,
                                                                        std::string_view id);
[[nodiscard]] base::sql::Result<std::optional<std::string>> source_watch_state(base::sql::Connection& conn,
                                                                               std::string_view id);
[[nodiscard]] base::sql::Result<bool> source_exists(base::sql::Connection& conn, std::string_view id);
// How many sources have exactly this path text.
[[nodiscard]] base::sql::Result<std::int64_t> count_sources_at_path(base::sql::Connection& conn,
                                                                    std::string_view path);

// A new source row, watching, added now.
[[nodiscard]] base::sql::Result<void> insert_source(WriteTx& tx, std::string_view id, std::string_view kind,
                                                    std::string_view path, std::string_view label, bool recursive);
// Each returns the number of rows changed (0 or 1).
[[nodiscard]] base::sql::Result<std::int64_t> set_source_watch_state(WriteTx& tx, std::string_view id,
                                                                     WatchState state);
// Back to watching only if the source is errored.
[[nodiscard]] base::sql::Result<std::int64_t> clear_source_errored(WriteTx& tx, std::string_view id);
[[nodiscard]] base::sql::Result<std::int64_t> delete_source(WriteTx& tx, std::string_view id);

}  // namespace qw::app::db
