// Ignored paths, hidden folders, the file graph, worksheets, columns, rows, sizes and presets.
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch::bodies {

void sources_ignore_remove(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void sources_ignored_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void hidden_folders_add(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void hidden_folders_remove(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void hidden_folders_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void file_graph_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void file_graph_search(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_promoted_targets(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_create(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_update(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_rename(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_duplicate(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_reorder(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_columns_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_columns_upsert(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_columns_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_columns_reconcile(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_set_column_default_formula(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_get_duplicate_keys(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_rows_packed(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_rows_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_rows_query(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_ensure_live(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_rows_add(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_rows_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_column_sizing_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_row_sizing_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_column_set_widths(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_column_set_wraps(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheet_row_set_heights(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void column_presets_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void column_presets_save(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void column_presets_apply(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void column_presets_preview_apply(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void column_presets_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }

}  // namespace qw::app::dispatch::bodies
