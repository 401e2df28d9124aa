// The steps of the ignore-rule and hidden-folder commands.
//
// Each function runs one command's steps in order on the project connection
// it is lent (the writing ones under the write runner). The in-memory mirror
// of the ignore rules is reached through `IgnoreCache`, a short leaf lock
// taken after the connection's; events go to the `EventSink`.
//
// The commands without steps of their own call the stores directly:
// sources_ignored_list -> db::list_ignored_paths, hidden_folders_remove ->
// db::remove_hidden_folder, hidden_folders_list -> db::list_hidden_folders.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/error.hpp"
#include "quarrow/events.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

inline constexpr std::string_view kIgnoredPathsLogTarget = "quarrow_lib::commands::ignored_paths";

// The in-memory mirror of the ignore rules that the walks test against.
class IgnoreCache {
 public:
  virtual ~IgnoreCache() = default;
  // Adds the normalised path to the source's files ("file") or folders ("folder") set.
  virtual void insert_ignore(std::string_view source_id, std::string_view path, std::string_view kind) = 0;
  // Removes it; a source left without rules loses its entry.
  virtual void remove_ignore(std::string_view source_id, std::string_view path, std::string_view kind) = 0;
};

// sources_ignore_add: checks the kind ("invalid ignore kind: <kind>"), reads
// the source's path (SourceNotFound), normalises the relative path ("relative_path
// must not be empty"), stores the rule, mirrors it in the cache, strips the
// covered present paths and emits one "file-missing" per stripped path (a
// failed emit is logged and skipped). When stripping fails its error is
// returned; the stored and cached rule stays and nothing is emitted.
[[nodiscard]] QwResult<db::IgnoredPath> sources_ignore_add(base::sql::Connection& conn, IgnoreCache& cache,
                                                           EventSink& events, std::string_view source_id,
                                                           std::string_view relative_path, std::string_view kind);

// sources_ignore_remove: fetches the rule, deletes it, then drops it from the
// cache. Stripped paths are not restored; the next scan records them again.
[[nodiscard]] QwResult<void> sources_ignore_remove(base::sql::Connection& conn, IgnoreCache& cache,
                                                   std::int64_t ignored_path_id);

// hidden_folders_add: the source must exist (SourceNotFound), then the store's add.
[[nodiscard]] QwResult<db::HiddenFolder> hidden_folders_add(base::sql::Connection& conn, std::string_view source_id,
                                                            std::string_view relative_path);

// The same three commands as the program runs them on the application state:
// each step is one runner call, and the rule cache is updated between calls,
// never while the connection is held. Reading the source fails only as
// SourceNotFound, except a stored path that is not UTF-8 text, which fails as
// the checked read does.
[[nodiscard]] QwResult<db::IgnoredPath> sources_ignore_add(state::AppState& state, EventSink& events,
                                                           std::string_view source_id,
                                                           std::string_view relative_path, std::string_view kind);
// The id travels as an i32.
[[nodiscard]] QwResult<void> sources_ignore_remove(state::AppState& state, std::int32_t ignored_path_id);
[[nodiscard]] QwResult<db::HiddenFolder> hidden_folders_add(state::AppState& state, std::string_view source_id,
                                                            std::string_view relative_path);

}  // namespace qw::app::commands
