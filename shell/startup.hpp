// Start-up pieces of the program that do not need the running shell: the
// project path among the arguments and the preferences database.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarrow/events.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::shell {

inline constexpr std::string_view kShellLogTarget = "quarrow_lib";

// The first argument after the program's own that does not begin with "-"
// and ends in ".qw" (ASCII case ignored), exactly as written.
std::optional<std::string> project_path_from_args(const std::vector<std::string>& args);

using DataDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// Opens the preferences database under the data folder, installs it in
// `state` and emits "user-settings-loaded" once, whatever failed on the way
// (each failure is a warning).
void user_settings_init(app::state::AppState& state, app::EventSink& events, const DataDirResolver& data_dir);

}  // namespace qw::shell
