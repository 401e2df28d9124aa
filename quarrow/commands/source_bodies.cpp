#include "quarrow/commands/source_bodies.hpp"

#include "base/try.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

using base::sql::Connection;

QwResult<std::vector<db::IgnoredPath>> sources_ignored_list(state::AppState& state, std::string_view source_id) {
  return state.with_db([&](Connection& conn) { return db::list_ignored_paths(conn, source_id); });
}

QwResult<std::vector<db::HiddenFolder>> hidden_folders_list(state::AppState& state, std::string_view source_id) {
  return state.with_db([&](Connection& conn) { return db::list_hidden_folders(conn, source_id); });
}

QwResult<void> hidden_folders_remove(state::AppState& state, std::string_view source_id,
                                     std::string_view relative_path) {
  QW_TRY(refuse_nul_in_path(relative_path));
  return state.with_db_write([&](db::WriteTx& tx) { return db::remove_hidden_folder(tx, source_id, relative_path); });
}

QwResult<std::vector<db::FileTreeNode>> file_graph_list(state::AppState& state, std::optional<bool> include_ignored) {
  return state.with_db([&](Connection& conn) { return db::build_file_tree(conn, include_ignored.value_or(false)); });
}

QwResult<std::vector<db::SearchResult>> file_graph_search(state::AppState& state, std::string_view query,
                                                          const std::map<std::string, std::string>&) {
  // An empty query finds nothing and needs no project.
  if (query.empty()) return std::vector<db::SearchResult>{};
  return state.with_db([&](Connection& conn) { return db::search_documents(conn, query); });
}

}  // namespace qw::app::commands
