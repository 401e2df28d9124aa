// The command functions that adapt a command to the dispatch: the ones whose
// command needs the handle's pieces, a solve pool, a task of its own, or
// answers another shape than its implementation returns. Every other row
// calls its command directly. Each takes its context first (see
// typed_body.hpp), then its declared keys in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cascade/lang/types.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/dispatch/typed_body.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/types/worksheet_edits.hpp"

namespace qw::app::dispatch {

// A solve request has a reader of its own.
template <>
struct ArgReader<cascade::solver::SolveRequest> {
  static std::expected<cascade::solver::SolveRequest, std::string> read(const CommandCall& call,
                                                                         std::string_view key);
};

}  // namespace qw::app::dispatch

namespace qw::app::dispatch::bodies {

using Changes = std::vector<cascade::lang::ExportedChange>;
using spreadsheet::SolveAccepted;

// Project and sources. (bodies_inline.cpp)
std::expected<void, CommandError> open_external_url(const DispatchContext& ctx, std::string url);
QwResult<db::Source> sources_add(const DispatchContext& ctx, state::AppState& st, std::string path, std::string kind,
                                 std::optional<std::string> label);
QwResult<db::IgnoredPath> sources_ignore_add(const DispatchContext& ctx, state::AppState& st, std::string source_id,
                                             std::string relative_path, std::string kind);

// The file graph, worksheets and rows. (bodies_files_sheets.cpp)
QwResult<void> sources_ignore_remove(state::AppState& st, std::int32_t ignored_path_id);
QwResult<commands::PackedRows> worksheet_rows_packed(state::AppState& st, std::string worksheet_id);
QwResult<std::vector<db::FileTreeNode>> file_graph_list(state::AppState& st, std::optional<bool> include_ignored);
QwResult<std::vector<db::SearchResult>> file_graph_search(state::AppState& st, std::string query,
                                                          std::map<std::string, std::string> filters);
QwResult<Changes> worksheets_rename(state::AppState& st, std::string id, std::string new_name);
QwResult<SolveAccepted> worksheets_set_column_default_formula(const DispatchContext& ctx, state::AppState& st,
                                                              std::string sheet_id, std::string column_id,
                                                              std::optional<std::string> formula);
QwResult<Changes> worksheet_rows_add(state::AppState& st, std::string worksheet_id);

// Formula edits, undo and redo, solves, change-set revert, updater backup,
// diagnostics. (bodies_formula.cpp)
QwResult<SolveAccepted> formula_apply_edit(const DispatchContext& ctx, state::AppState& st, std::string sheet_id,
                                           std::string row_id, std::uint32_t col, std::string raw);
QwResult<SolveAccepted> formula_apply_range(const DispatchContext& ctx, state::AppState& st, std::string sheet_id,
                                            std::vector<RangeEdit> edits);
QwResult<SolveAccepted> formula_undo(const DispatchContext& ctx, state::AppState& st, std::string sheet_id);
QwResult<SolveAccepted> formula_redo(const DispatchContext& ctx, state::AppState& st, std::string sheet_id);
SolveAccepted solve_cells_stream(const DispatchContext& ctx, state::AppState& st, cascade::solver::SolveRequest req);
SolveAccepted solve_viewport_stream(const DispatchContext& ctx, state::AppState& st,
                                    spreadsheet::SolveViewportRequest req);
QwResult<std::int64_t> mcp_changeset_revert(const DispatchContext& ctx, state::AppState& st,
                                            state::ProjectServices& services, std::int64_t seq);
QwResult<std::string> updater_backup_preferences(const DispatchContext& ctx, state::AppState& st,
                                                 std::string target_version);
Handed<commands::DiagnosticsSummary> diagnostics_bundle(const DispatchContext& ctx, CommandCall& call,
                                                        std::string dest, std::optional<std::string> fe_error_log);

// Export files, CSV and XLSX exports. (bodies_media_io.cpp)
Handed<void> export_write_file(const DispatchContext& ctx, CommandCall& call, std::string path, Bytes bytes);
QwResult<void> export_open_path(const DispatchContext& ctx, std::string path);
Handed<void> csv_export(const DispatchContext& ctx, CommandCall& call, state::AppState& st, std::string worksheet_id,
                        std::string path, commands::CsvExportOptions options);
Handed<void> worksheets_export_xlsx(const DispatchContext& ctx, CommandCall& call, state::AppState& st,
                                    commands::XlsxExportRequest request);

}  // namespace qw::app::dispatch::bodies
