// Formula edits, undo and redo, solves, change-set revert, render answers, updater backup, diagnostics.
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch::bodies {

void formula_apply_edit(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_apply_range(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_undo(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_redo(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_column_rename(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_snapshot_sheet_cells(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_cell_raw(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_set_lookup_table(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_set_key_column(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void formula_shift_refs(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void solve_cells_stream(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void solve_viewport_stream(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void cancel_solve(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void mcp_changeset_revert(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void mcp_render_complete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void mcp_render_failed(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void updater_backup_preferences(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void diagnostics_bundle(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }

}  // namespace qw::app::dispatch::bodies
