// The file graph and worksheet commands that answer another shape than their
// implementation returns, or queue a solve.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/source_bodies.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

namespace {

// The structural bodies that change no cell answer the interface's change
// list all the same: empty on success.
QwResult<Changes> files_sheets_no_changes(QwResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Changes{};
}

}  // namespace

// The path's id travels as an i32.
QwResult<void> sources_ignore_remove(state::AppState& st, std::int32_t ignored_path_id) {
  return cmd::sources_ignore_remove(st, ignored_path_id);
}

// The grid's read, packed as the rows are read.
QwResult<cmd::PackedRows> worksheet_rows_packed(state::AppState& st, std::string worksheet_id) {
  return cmd::worksheet_rows_packed(st, worksheet_id);
}

QwResult<std::vector<db::FileTreeNode>> file_graph_list(state::AppState& st, std::optional<bool> include_ignored) {
  return cmd::file_graph_list(st, include_ignored.value_or(false));
}

// The filters are checked for shape only: the search does not read them.
QwResult<std::vector<db::SearchResult>> file_graph_search(state::AppState& st, std::string query,
                                                          std::map<std::string, std::string>) {
  return cmd::file_graph_search(st, query);
}

QwResult<Changes> worksheets_rename(state::AppState& st, std::string id, std::string new_name) {
  return files_sheets_no_changes(cmd::worksheets_rename_body(st, id, new_name));
}

// Runs as a task: the default is written first, then the solve it asks for
// is queued on the solve pool.
QwResult<SolveAccepted> worksheets_set_column_default_formula(const DispatchContext& ctx, state::AppState& st,
                                                              std::string sheet_id, std::string column_id,
                                                              std::optional<std::string> formula) {
  const spreadsheet::SolveApp solve{&st, &ctx.app->events(), &spreadsheet::solve_pool()};
  return cmd::worksheets_set_column_default_formula_command(solve, sheet_id, column_id, formula);
}

QwResult<Changes> worksheet_rows_add(state::AppState& st, std::string worksheet_id) {
  return files_sheets_no_changes(cmd::worksheet_rows_add_body(st, worksheet_id));
}

}  // namespace qw::app::dispatch::bodies
