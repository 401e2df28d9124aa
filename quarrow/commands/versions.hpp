// The document and version commands: three reads and three corrections of how
// versions are grouped into documents. Each is one runner call of the version
// operations; none touches a cache, an epoch or the undo history.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/db/documents/versions.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// DocumentNotFound for an unknown hash.
[[nodiscard]] QwResult<std::string> resolve_document_id(state::AppState& state, std::string_view content_hash);
// VersionNotFound for an unknown hash: the interface tells the two apart.
[[nodiscard]] QwResult<std::vector<db::VersionInfo>> versions_for_document(state::AppState& state,
                                                                           std::string_view content_hash);
[[nodiscard]] QwResult<std::vector<db::VersionInfo>> versions_list_all(state::AppState& state);
[[nodiscard]] QwResult<void> versions_link(state::AppState& state, std::string_view source_hash,
                                           std::string_view target_hash);
[[nodiscard]] QwResult<void> versions_unlink(state::AppState& state, std::string_view content_hash);
[[nodiscard]] QwResult<void> versions_reorder(state::AppState& state, std::string_view document_id,
                                              std::span<const std::string> ordered_hashes);

}  // namespace qw::app::commands
