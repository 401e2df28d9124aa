// The typed bodies of the command table: each decodes its arguments in their
// declared order, runs the command in the command frame and answers the call.
#pragma once

#include "quarrow/dispatch/call.hpp"

// Decodes into `var` or rejects the call with the decoding failure and returns.
#define QW_DISPATCH_TRY(var, expr)      \
  auto var = (expr);                    \
  if (!var) {                           \
    reject_text(call, var.error());     \
    return;                             \
  }

namespace qw::app::dispatch::bodies {

void ping(const DispatchContext& ctx, CommandCall& call);
void open_external_url(const DispatchContext& ctx, CommandCall& call);
void project_create(const DispatchContext& ctx, CommandCall& call);
void project_open(const DispatchContext& ctx, CommandCall& call);
void project_rename(const DispatchContext& ctx, CommandCall& call);
void open_path_take(const DispatchContext& ctx, CommandCall& call);
void project_close(const DispatchContext& ctx, CommandCall& call);
void project_current(const DispatchContext& ctx, CommandCall& call);
void project_setting_get(const DispatchContext& ctx, CommandCall& call);
void project_setting_set(const DispatchContext& ctx, CommandCall& call);
void user_setting_get(const DispatchContext& ctx, CommandCall& call);
void user_setting_set(const DispatchContext& ctx, CommandCall& call);
void sources_add(const DispatchContext& ctx, CommandCall& call);
void sources_list(const DispatchContext& ctx, CommandCall& call);
void sources_refresh(const DispatchContext& ctx, CommandCall& call);
void sources_refresh_one(const DispatchContext& ctx, CommandCall& call);
void sources_remove(const DispatchContext& ctx, CommandCall& call);
void sources_pause(const DispatchContext& ctx, CommandCall& call);
void sources_resume(const DispatchContext& ctx, CommandCall& call);
void sources_ignore_add(const DispatchContext& ctx, CommandCall& call);

// Ignored paths, hidden folders, the file graph, worksheets, columns, rows, sizes and presets. (bodies_files_sheets.cpp)
void sources_ignore_remove(const DispatchContext& ctx, CommandCall& call);
void sources_ignored_list(const DispatchContext& ctx, CommandCall& call);
void hidden_folders_add(const DispatchContext& ctx, CommandCall& call);
void hidden_folders_remove(const DispatchContext& ctx, CommandCall& call);
void hidden_folders_list(const DispatchContext& ctx, CommandCall& call);
void file_graph_list(const DispatchContext& ctx, CommandCall& call);
void file_graph_search(const DispatchContext& ctx, CommandCall& call);
void worksheets_list(const DispatchContext& ctx, CommandCall& call);
void worksheets_promoted_targets(const DispatchContext& ctx, CommandCall& call);
void worksheets_create(const DispatchContext& ctx, CommandCall& call);
void worksheets_update(const DispatchContext& ctx, CommandCall& call);
void worksheets_rename(const DispatchContext& ctx, CommandCall& call);
void worksheets_delete(const DispatchContext& ctx, CommandCall& call);
void worksheets_duplicate(const DispatchContext& ctx, CommandCall& call);
void worksheets_reorder(const DispatchContext& ctx, CommandCall& call);
void worksheet_columns_list(const DispatchContext& ctx, CommandCall& call);
void worksheet_columns_upsert(const DispatchContext& ctx, CommandCall& call);
void worksheet_columns_delete(const DispatchContext& ctx, CommandCall& call);
void worksheet_columns_reconcile(const DispatchContext& ctx, CommandCall& call);
void worksheets_set_column_default_formula(const DispatchContext& ctx, CommandCall& call);
void worksheets_get_duplicate_keys(const DispatchContext& ctx, CommandCall& call);
void worksheet_rows_packed(const DispatchContext& ctx, CommandCall& call);
void worksheet_rows_list(const DispatchContext& ctx, CommandCall& call);
void worksheet_rows_query(const DispatchContext& ctx, CommandCall& call);
void worksheets_ensure_live(const DispatchContext& ctx, CommandCall& call);
void worksheet_rows_add(const DispatchContext& ctx, CommandCall& call);
void worksheet_rows_delete(const DispatchContext& ctx, CommandCall& call);
void worksheet_column_sizing_list(const DispatchContext& ctx, CommandCall& call);
void worksheet_row_sizing_list(const DispatchContext& ctx, CommandCall& call);
void worksheet_column_set_widths(const DispatchContext& ctx, CommandCall& call);
void worksheet_column_set_wraps(const DispatchContext& ctx, CommandCall& call);
void worksheet_row_set_heights(const DispatchContext& ctx, CommandCall& call);
void column_presets_list(const DispatchContext& ctx, CommandCall& call);
void column_presets_save(const DispatchContext& ctx, CommandCall& call);
void column_presets_apply(const DispatchContext& ctx, CommandCall& call);
void column_presets_preview_apply(const DispatchContext& ctx, CommandCall& call);
void column_presets_delete(const DispatchContext& ctx, CommandCall& call);

// Markups, layers, page scales and dimensions, versions. (bodies_markups.cpp)
void resolve_document_id(const DispatchContext& ctx, CommandCall& call);
void markups_load(const DispatchContext& ctx, CommandCall& call);
void markups_apply_change(const DispatchContext& ctx, CommandCall& call);
void markups_apply_changes(const DispatchContext& ctx, CommandCall& call);
void markups_reconvert_units(const DispatchContext& ctx, CommandCall& call);
void markup_extrusion_set(const DispatchContext& ctx, CommandCall& call);
void markups_measures(const DispatchContext& ctx, CommandCall& call);
void layers_list(const DispatchContext& ctx, CommandCall& call);
void layers_create(const DispatchContext& ctx, CommandCall& call);
void layers_set_visible(const DispatchContext& ctx, CommandCall& call);
void layers_reorder(const DispatchContext& ctx, CommandCall& call);
void layers_rename(const DispatchContext& ctx, CommandCall& call);
void layers_delete(const DispatchContext& ctx, CommandCall& call);
void layers_normalize_default(const DispatchContext& ctx, CommandCall& call);
void page_scales_list(const DispatchContext& ctx, CommandCall& call);
void page_scale_get(const DispatchContext& ctx, CommandCall& call);
void page_scale_set(const DispatchContext& ctx, CommandCall& call);
void page_scale_set_all(const DispatchContext& ctx, CommandCall& call);
void page_scales_restore(const DispatchContext& ctx, CommandCall& call);
void page_dimensions_set(const DispatchContext& ctx, CommandCall& call);
void page_dimensions_list(const DispatchContext& ctx, CommandCall& call);
void versions_for_document(const DispatchContext& ctx, CommandCall& call);
void versions_list_all(const DispatchContext& ctx, CommandCall& call);
void versions_link(const DispatchContext& ctx, CommandCall& call);
void versions_unlink(const DispatchContext& ctx, CommandCall& call);
void versions_reorder(const DispatchContext& ctx, CommandCall& call);

// Media, stamps, signatures, export files, CSV and .bpx imports, XLSX export. (bodies_media_io.cpp)
void image_import(const DispatchContext& ctx, CommandCall& call);
void media_import_bytes(const DispatchContext& ctx, CommandCall& call);
void stamps_save(const DispatchContext& ctx, CommandCall& call);
void stamps_list(const DispatchContext& ctx, CommandCall& call);
void stamps_delete(const DispatchContext& ctx, CommandCall& call);
void signatures_save(const DispatchContext& ctx, CommandCall& call);
void signatures_list(const DispatchContext& ctx, CommandCall& call);
void signatures_delete(const DispatchContext& ctx, CommandCall& call);
void export_write_file(const DispatchContext& ctx, CommandCall& call);
void export_open_path(const DispatchContext& ctx, CommandCall& call);
void csv_import_preview(const DispatchContext& ctx, CommandCall& call);
void csv_import_commit(const DispatchContext& ctx, CommandCall& call);
void csv_export(const DispatchContext& ctx, CommandCall& call);
void bpx_import_preview(const DispatchContext& ctx, CommandCall& call);
void bpx_import_commit(const DispatchContext& ctx, CommandCall& call);
void worksheets_export_xlsx(const DispatchContext& ctx, CommandCall& call);

// Property schemas, field definitions and field values (bodies_fields.cpp)
void property_schemas_list(const DispatchContext& ctx, CommandCall& call);
void property_schemas_create(const DispatchContext& ctx, CommandCall& call);
void property_schemas_update(const DispatchContext& ctx, CommandCall& call);
void property_schemas_add_option(const DispatchContext& ctx, CommandCall& call);
void property_schemas_delete(const DispatchContext& ctx, CommandCall& call);
void property_schemas_reorder(const DispatchContext& ctx, CommandCall& call);
void property_schemas_meta_keys(const DispatchContext& ctx, CommandCall& call);
void field_defs_list(const DispatchContext& ctx, CommandCall& call);
void field_defs_create(const DispatchContext& ctx, CommandCall& call);
void field_defs_update(const DispatchContext& ctx, CommandCall& call);
void field_defs_delete(const DispatchContext& ctx, CommandCall& call);
void field_defs_update_key(const DispatchContext& ctx, CommandCall& call);
void field_defs_reorder(const DispatchContext& ctx, CommandCall& call);
void field_defs_flip_scope(const DispatchContext& ctx, CommandCall& call);
void field_defs_has_values(const DispatchContext& ctx, CommandCall& call);
void fields_get(const DispatchContext& ctx, CommandCall& call);
void fields_set(const DispatchContext& ctx, CommandCall& call);

// Formula edits, undo and redo, solves, change-set revert, render answers, updater backup, diagnostics. (bodies_formula.cpp)
void formula_apply_edit(const DispatchContext& ctx, CommandCall& call);
void formula_apply_range(const DispatchContext& ctx, CommandCall& call);
void formula_undo(const DispatchContext& ctx, CommandCall& call);
void formula_redo(const DispatchContext& ctx, CommandCall& call);
void formula_column_rename(const DispatchContext& ctx, CommandCall& call);
void formula_snapshot_sheet_cells(const DispatchContext& ctx, CommandCall& call);
void formula_cell_raw(const DispatchContext& ctx, CommandCall& call);
void formula_set_lookup_table(const DispatchContext& ctx, CommandCall& call);
void formula_set_key_column(const DispatchContext& ctx, CommandCall& call);
void formula_shift_refs(const DispatchContext& ctx, CommandCall& call);
void solve_cells_stream(const DispatchContext& ctx, CommandCall& call);
void solve_viewport_stream(const DispatchContext& ctx, CommandCall& call);
void cancel_solve(const DispatchContext& ctx, CommandCall& call);
void mcp_changeset_revert(const DispatchContext& ctx, CommandCall& call);
void mcp_render_complete(const DispatchContext& ctx, CommandCall& call);
void mcp_render_failed(const DispatchContext& ctx, CommandCall& call);
void updater_backup_preferences(const DispatchContext& ctx, CommandCall& call);
void diagnostics_bundle(const DispatchContext& ctx, CommandCall& call);

// The agent activity feed, its latest connection and the install information. (bodies_mcp.cpp)
void mcp_activity_feed_list(const DispatchContext& ctx, CommandCall& call);
void mcp_connection_latest(const DispatchContext& ctx, CommandCall& call);
void mcp_install_info(const DispatchContext& ctx, CommandCall& call);

}  // namespace qw::app::dispatch::bodies
