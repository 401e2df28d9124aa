// The agent activity feed, its latest connection and the install information.
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch::bodies {

void mcp_activity_feed_list(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void mcp_connection_latest(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }
void mcp_install_info(const DispatchContext& ctx, CommandCall& call) { not_built_body(ctx, call); }

}  // namespace qw::app::dispatch::bodies
