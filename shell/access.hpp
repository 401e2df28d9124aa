// Which calls the bridge lets through. The program's own commands and the
// permitted plugin commands run only for the local front end in the window
// "main"; a plugin command must also be one of the permitted keys.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qw::shell {

// "plugin:<plugin>|<command>", sorted by bytes, each once.
extern const std::array<std::string_view, 98> kPermittedPluginCommands;

bool is_permitted_plugin_command(std::string_view key);

// The origin of a call: absent means the local front end, as does one of the
// application's own origins; anything else is remote.
bool is_local_origin(const std::optional<std::string>& origin);

// None when the call may run; otherwise the refusal text.
std::optional<std::string> check_access(std::string_view command, const std::optional<std::string>& origin,
                                        std::string_view window);

}  // namespace qw::shell
