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

}  // namespace qw::app::dispatch::bodies
