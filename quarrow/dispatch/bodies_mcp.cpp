// The agent activity feed, its latest connection and the install information.
#include <cstdint>

#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

void mcp_activity_feed_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(limit, decode_optional_arg<std::uint32_t>(call, "limit"));
  answer(call, run_command(cmd::mcp_activity_feed_list(**st, *limit)));
}

void mcp_connection_latest(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::mcp_connection_latest(**st)));
}

// Needs no project: the card shows before one is open.
void mcp_install_info(const DispatchContext&, CommandCall& call) {
  answer(call, run_command(cmd::mcp_install_info()));
}

}  // namespace qw::app::dispatch::bodies
