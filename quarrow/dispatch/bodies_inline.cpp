// The commands answered in the handler itself: project, settings and sources.
#include <string>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

namespace {

// Services come with the state: a context without them has nothing registered.
std::expected<state::ProjectServices*, std::string> inline_bodies_services(const DispatchContext& ctx,
                                                                           const CommandCall& call) {
  if (ctx.services == nullptr) return std::unexpected(state_not_managed_text(call.name));
  return ctx.services;
}

}  // namespace

void ping(const DispatchContext&, CommandCall& call) {
  QW_DISPATCH_TRY(message, decode_arg<std::string>(call, "message"));
  answer_value(call, cmd::ping(*message));
}

void open_external_url(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(url, decode_arg<std::string>(call, "url"));
  answer(call, cmd::open_external_url(ctx.app->opener(), *url));
}

void project_create(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(services, inline_bodies_services(ctx, call));
  QW_DISPATCH_TRY(file_path, decode_arg<std::string>(call, "filePath"));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  answer(call, run_command(cmd::project_create(**st, **services, *file_path, *name)));
}

void project_open(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(services, inline_bodies_services(ctx, call));
  QW_DISPATCH_TRY(file_path, decode_arg<std::string>(call, "filePath"));
  answer(call, run_command(cmd::project_open(**st, **services, *file_path)));
}

void project_rename(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  answer(call, run_command(cmd::project_rename(**st, *name)));
}

void open_path_take(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer_value(call, cmd::open_path_take(**st));
}

void project_close(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::project_close(**st)));
}

void project_current(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::project_current(**st)));
}

void project_setting_get(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  answer(call, run_command(cmd::project_setting_get(**st, *key)));
}

void project_setting_set(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  QW_DISPATCH_TRY(value, decode_arg<std::string>(call, "value"));
  answer(call, run_command(cmd::project_setting_set(**st, *key, *value)));
}

void user_setting_get(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  answer(call, run_command(cmd::user_setting_get(**st, *key)));
}

void user_setting_set(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  QW_DISPATCH_TRY(value, decode_arg<std::string>(call, "value"));
  answer(call, run_command(cmd::user_setting_set(**st, *key, *value)));
}

void sources_add(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  QW_DISPATCH_TRY(kind, decode_arg<std::string>(call, "kind"));
  QW_DISPATCH_TRY(label, decode_optional_arg<std::string>(call, "label"));
  answer(call, run_command(cmd::sources_add(**st, ctx.app->events(), *path, *kind, std::move(*label))));
}

void sources_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::sources_list(**st)));
}

void sources_refresh(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::sources_refresh(**st)));
}

void sources_refresh_one(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  answer(call, run_command(cmd::sources_refresh_one(**st, *id)));
}

void sources_remove(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  answer(call, run_command(cmd::sources_remove(**st, *id)));
}

void sources_pause(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  answer(call, run_command(cmd::sources_pause(**st, *id)));
}

void sources_resume(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  answer(call, run_command(cmd::sources_resume(**st, *id)));
}

void sources_ignore_add(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "sourceId"));
  QW_DISPATCH_TRY(rel, decode_arg<std::string>(call, "relativePath"));
  QW_DISPATCH_TRY(kind, decode_arg<std::string>(call, "kind"));
  answer(call, run_command(cmd::sources_ignore_add(**st, ctx.app->events(), *id, *rel, *kind)));
}

}  // namespace qw::app::dispatch::bodies
