// Media, stamps, signatures, export files, CSV and .bpx imports, XLSX export.
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch::bodies {

void image_import(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void media_import_bytes(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void stamps_save(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void stamps_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void stamps_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void signatures_save(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void signatures_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void signatures_delete(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void export_write_file(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void export_open_path(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void csv_import_preview(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void csv_import_commit(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void csv_export(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void bpx_import_preview(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void bpx_import_commit(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void worksheets_export_xlsx(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }

}  // namespace qw::app::dispatch::bodies
