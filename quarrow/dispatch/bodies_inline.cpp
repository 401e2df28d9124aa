// The project and source commands that need the handle's pieces.
#include <optional>
#include <string>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

// The opener comes from the application handle, so ctx.app is dereferenced here and must be set,
// while no state is asked for.
std::expected<void, CommandError> open_external_url(const DispatchContext& ctx, std::string url) {
  return cmd::open_external_url(ctx.app->opener(), url);
}

// The handle's events go in beside the state; path and kind are passed as they are, and only the
// label is moved on.
QwResult<db::Source> sources_add(const DispatchContext& ctx, state::AppState& st, std::string path, std::string kind,
                                 std::optional<std::string> label) {
  return cmd::sources_add(st, ctx.app->events(), path, kind, std::move(label));
}

// The three strings follow the order of the declared keys, and swapping two would still compile.
QwResult<db::IgnoredPath> sources_ignore_add(const DispatchContext& ctx, state::AppState& st, std::string source_id,
                                             std::string relative_path, std::string kind) {
  return cmd::sources_ignore_add(st, ctx.app->events(), source_id, relative_path, kind);
}

}  // namespace qw::app::dispatch::bodies
