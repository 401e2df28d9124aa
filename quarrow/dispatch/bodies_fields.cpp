// Property schemas, field definitions and field values.
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch::bodies {

void property_schemas_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void property_schemas_create(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void property_schemas_update(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void property_schemas_add_option(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void property_schemas_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void property_schemas_reorder(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void property_schemas_meta_keys(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_create(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_update(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_update_key(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_reorder(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_flip_scope(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void field_defs_has_values(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void fields_get(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void fields_set(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }

}  // namespace qw::app::dispatch::bodies
