// The source and file-tree commands without steps of their own: each is one
// read or write of the store through one runner call. The commands with steps
// live beside their steps (sources.hpp, ignored_paths.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// An unknown source has no rules: an empty list, not an error.
[[nodiscard]] QwResult<std::vector<db::IgnoredPath>> sources_ignored_list(state::AppState& state,
                                                                          std::string_view source_id);
[[nodiscard]] QwResult<std::vector<db::HiddenFolder>> hidden_folders_list(state::AppState& state,
                                                                          std::string_view source_id);
// Succeeds whether or not the folder was hidden; the source is not checked.
// A path holding a NUL byte is refused as adding it is.
[[nodiscard]] QwResult<void> hidden_folders_remove(state::AppState& state, std::string_view source_id,
                                                   std::string_view relative_path);
// Without `include_ignored`, ignored entries are left out.
[[nodiscard]] QwResult<std::vector<db::FileTreeNode>> file_graph_list(state::AppState& state,
                                                                      std::optional<bool> include_ignored);
// The filters the interface sends are checked for shape by the dispatch and
// not read.
[[nodiscard]] QwResult<std::vector<db::SearchResult>> file_graph_search(
    state::AppState& state, std::string_view query, const std::map<std::string, std::string>& filters = {});

}  // namespace qw::app::commands
