// Where the desktop program keeps its per-user data (the preferences database,
// its backups, the logs).
//
// On Linux this is `$XDG_DATA_HOME/<identifier>`, or
// `$HOME/.local/share/<identifier>` when XDG_DATA_HOME is unset, empty or not
// absolute. The environment is read on every call, so tests point the
// directory at a temporary folder by setting XDG_DATA_HOME. Nothing is created.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qw::app {

// The application identifier (reverse-domain form) that names the per-user folders.
inline constexpr std::string_view kAppIdentifier = "dev.quarrow.app";

// The application data directory, or a text saying why it cannot be resolved.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace qw::app
