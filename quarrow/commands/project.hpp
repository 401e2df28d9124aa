// The project commands: open, create, close and re-attach under the
// project-operation lock, rename, the project and user settings, and the
// small calls beside them (ping, the start-up open path, opening a web link).
//
// Log lines go to "quarrow_lib::commands::project".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/project_records.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/services.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::commands {

// Opens the project at `file_path`; its meta, sources and file tree are read
// on the new connection before it is installed.
[[nodiscard]] QwResult<OpenProjectResult> project_open(state::AppState& state, state::ProjectServices& services,
                                                       const std::string& file_path);
// Creates a project named `name` (stored as given) and answers its meta.
[[nodiscard]] QwResult<db::ProjectMeta> project_create(state::AppState& state, state::ProjectServices& services,
                                                       const std::string& file_path, std::string_view name);
[[nodiscard]] QwResult<void> project_close(state::AppState& state);
// The open project as project_open answered it, read afresh; none when no
// project is open.
[[nodiscard]] QwResult<std::optional<OpenProjectResult>> project_current(state::AppState& state);
// Trims Unicode white space from both ends; a blank name is refused before
// the project is looked at.
[[nodiscard]] QwResult<db::ProjectMeta> project_rename(state::AppState& state, std::string_view name);

[[nodiscard]] QwResult<std::optional<std::string>> project_setting_get(state::AppState& state, std::string_view key);
[[nodiscard]] QwResult<void> project_setting_set(state::AppState& state, std::string_view key, std::string_view value);
[[nodiscard]] QwResult<std::optional<std::string>> user_setting_get(state::AppState& state, std::string_view key);
[[nodiscard]] QwResult<void> user_setting_set(state::AppState& state, std::string_view key, std::string_view value);

// The scheme of `url` lower-cased, or why the text is no absolute URL
// ("missing scheme", "invalid scheme", "empty host").
[[nodiscard]] std::expected<std::string, std::string> url_scheme(std::string_view url);

// Opens an http or https URL with the system's handler, passing the text
// unchanged. Its failures are converted here and not logged: the text comes
// from the page, not from the machine.
[[nodiscard]] std::expected<void, CommandError> open_external_url(SystemOpener& opener, std::string_view url);

std::string ping(std::string_view message);

// The path the program was started with, once; latches the interface ready.
std::optional<std::string> open_path_take(state::AppState& state);

}  // namespace qw::app::commands
