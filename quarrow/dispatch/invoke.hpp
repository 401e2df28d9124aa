// The one entry of IPC calls: matches the command name exactly among the
// table's commands and answers the call, directly or from a spawned task.
#pragma once

#include "quarrow/dispatch/call.hpp"

namespace qw::app::dispatch {

// True when `call.name` is a command: the call has been answered, or will be
// by the task spawned for it. False for an unknown name: the call is left
// unanswered and the caller rejects it with not_found_text.
bool invoke_handler(const DispatchContext& ctx, CommandCall call);

}  // namespace qw::app::dispatch
