// Markups, layers, page scales and dimensions, versions.
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch::bodies {

void resolve_document_id(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void markups_load(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void markups_apply_change(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void markups_apply_changes(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void markups_reconvert_units(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void markup_extrusion_set(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void markups_measures(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_create(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_set_visible(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_reorder(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_rename(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void layers_normalize_default(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_scales_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_scale_get(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_scale_set(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_scale_set_all(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_scales_restore(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_dimensions_set(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void page_dimensions_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void versions_for_document(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void versions_list_all(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void versions_link(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void versions_unlink(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void versions_reorder(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }

}  // namespace qw::app::dispatch::bodies
