#include "quarrow/commands/versions.hpp"

#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::commands {

QwResult<std::string> resolve_document_id(state::AppState& state, std::string_view content_hash) {
  return state::resolve_document_id(state, content_hash);
}

QwResult<std::vector<db::VersionInfo>> versions_for_document(state::AppState& state, std::string_view content_hash) {
  return state::versions_for_document(state, content_hash);
}

QwResult<std::vector<db::VersionInfo>> versions_list_all(state::AppState& state) {
  return state::versions_list_all(state);
}

QwResult<void> versions_link(state::AppState& state, std::string_view source_hash, std::string_view target_hash) {
  return state::versions_link(state, source_hash, target_hash);
}

QwResult<void> versions_unlink(state::AppState& state, std::string_view content_hash) {
  return state::versions_unlink(state, content_hash);
}

QwResult<void> versions_reorder(state::AppState& state, std::string_view document_id,
                                std::span<const std::string> ordered_hashes) {
  return state::versions_reorder(state, document_id, ordered_hashes);
}

}  // namespace qw::app::commands
