// Ignored paths, hidden folders, the file graph, worksheets, columns, rows, sizes and presets.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cascade/lang/types.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/duplicate_keys.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/source_bodies.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/ws_presets.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/types/worksheet_edits.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

namespace {

using FilesSheetsChanges = std::vector<cascade::lang::ExportedChange>;

// The structural bodies that change no cell answer the interface's change
// list all the same: empty on success.
QwResult<FilesSheetsChanges> files_sheets_no_changes(QwResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return FilesSheetsChanges{};
}

}  // namespace

void sources_ignore_remove(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::int32_t>(call, "ignoredPathId"));
  answer(call, run_command(cmd::sources_ignore_remove(**st, *id)));
}

void sources_ignored_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  answer(call, run_command(cmd::sources_ignored_list(**st, *id)));
}

void hidden_folders_add(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  QW_DISPATCH_TRY(rel, decode_arg<std::string>(call, "relativePath"));
  answer(call, run_command(cmd::hidden_folders_add(**st, *id, *rel)));
}

void hidden_folders_remove(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  QW_DISPATCH_TRY(rel, decode_arg<std::string>(call, "relativePath"));
  answer(call, run_command(cmd::hidden_folders_remove(**st, *id, *rel)));
}

void hidden_folders_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  answer(call, run_command(cmd::hidden_folders_list(**st, *id)));
}

void file_graph_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(include_ignored, decode_optional_arg<bool>(call, "includeIgnored"));
  answer(call, run_command(cmd::file_graph_list(**st, include_ignored->value_or(false))));
}

void file_graph_search(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(query, decode_arg<std::string>(call, "query"));
  // Checked for shape only: the search does not read it.
  QW_DISPATCH_TRY(filters, (decode_arg<std::map<std::string, std::string>>(call, "filters")));
  answer(call, run_command(cmd::file_graph_search(**st, *query)));
}

void worksheets_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::worksheets_list_body(**st)));
}

void worksheets_promoted_targets(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::worksheets_promoted_targets_body(**st)));
}

void worksheets_create(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  QW_DISPATCH_TRY(kind, decode_arg<std::string>(call, "kind"));
  QW_DISPATCH_TRY(hash, decode_optional_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::worksheets_create_body(**st, *name, *kind, *hash)));
}

void worksheets_update(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "id"));
  QW_DISPATCH_TRY(hash, decode_optional_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::worksheets_update(**st, *id, *hash)));
}

void worksheets_rename(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "id"));
  QW_DISPATCH_TRY(new_name, decode_arg<std::string>(call, "newName"));
  answer(call, run_command(files_sheets_no_changes(cmd::worksheets_rename_body(**st, *id, *new_name))));
}

void worksheets_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "id"));
  answer(call, run_command(cmd::worksheets_delete_body(**st, *id)));
}

void worksheets_duplicate(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheets_duplicate_body(**st, *id)));
}

void worksheets_reorder(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  QW_DISPATCH_TRY(order, decode_optional_arg<std::int32_t>(call, "treeOrder"));
  answer(call, run_command(cmd::worksheets_reorder_body(**st, *id, *order)));
}

void worksheet_columns_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_columns_list_body(**st, *id)));
}

void worksheet_columns_upsert(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(column, decode_arg<db::WorksheetColumn>(call, "column"));
  answer(call, run_command(cmd::worksheet_columns_upsert_body(**st, *column)));
}

void worksheet_columns_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "columnId"));
  answer(call, run_command(cmd::worksheet_columns_delete_body(**st, *id)));
}

void worksheet_columns_reconcile(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_columns_reconcile_body(**st, *id)));
}

// Runs as a task: the default is written first, then the solve it asks for
// is queued on the solve pool.
void worksheets_set_column_default_formula(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "sheetId"));
  QW_DISPATCH_TRY(column_id, decode_arg<std::string>(call, "columnId"));
  QW_DISPATCH_TRY(formula, decode_optional_arg<std::string>(call, "formula"));
  const spreadsheet::SolveApp solve{*st, &ctx.app->events(), &spreadsheet::solve_pool()};
  answer(call, run_command(cmd::worksheets_set_column_default_formula_command(solve, *sheet_id, *column_id, *formula)));
}

void worksheets_get_duplicate_keys(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheets_get_duplicate_keys_body(**st, *id)));
}

void worksheet_rows_packed(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_rows_packed(**st, *id)));
}

void worksheet_rows_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_rows_list_body(**st, *id)));
}

void worksheet_rows_query(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_rows_query_body(**st, *id)));
}

void worksheets_ensure_live(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::worksheets_ensure_live(**st, *hash)));
}

void worksheet_rows_add(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(files_sheets_no_changes(cmd::worksheet_rows_add_body(**st, *id))));
}

void worksheet_rows_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "rowId"));
  answer(call, run_command(cmd::worksheet_rows_delete_body(**st, *id)));
}

void worksheet_column_sizing_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_column_sizing_list_body(**st, *id)));
}

void worksheet_row_sizing_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::worksheet_row_sizing_list_body(**st, *id)));
}

void worksheet_column_set_widths(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(updates, decode_arg<std::vector<ColumnWidthUpdate>>(call, "updates"));
  answer(call, run_command(cmd::worksheet_column_set_widths_body(**st, *updates)));
}

void worksheet_column_set_wraps(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(updates, decode_arg<std::vector<ColumnWrapUpdate>>(call, "updates"));
  answer(call, run_command(cmd::worksheet_column_set_wraps_body(**st, *updates)));
}

void worksheet_row_set_heights(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(updates, decode_arg<std::vector<RowHeightUpdate>>(call, "updates"));
  answer(call, run_command(cmd::worksheet_row_set_heights_body(**st, *updates)));
}

void column_presets_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::column_presets_list_body(**st)));
}

void column_presets_save(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  QW_DISPATCH_TRY(columns, decode_arg<std::string>(call, "columns"));
  answer(call, run_command(cmd::column_presets_save_body(**st, *name, *columns)));
}

void column_presets_apply(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(preset_id, decode_arg<std::string>(call, "presetId"));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::column_presets_apply_body(**st, *preset_id, *sheet_id)));
}

void column_presets_preview_apply(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(preset_id, decode_arg<std::string>(call, "presetId"));
  QW_DISPATCH_TRY(sheet_id, decode_arg<std::string>(call, "worksheetId"));
  answer(call, run_command(cmd::column_presets_preview_apply_body(**st, *preset_id, *sheet_id)));
}

void column_presets_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "presetId"));
  answer(call, run_command(cmd::column_presets_delete_body(**st, *id)));
}

}  // namespace qw::app::dispatch::bodies
