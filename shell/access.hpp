// Which calls the bridge lets through. The program's own commands and the
// permitted plugin commands run only for the local front end in the window
// "main"; a plugin command must also be one of the permitted keys.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qw::shell {

// "plugin:<plugin>|<command>", sorted by bytes, each once.
extern const std::array<std::string_view, 98> kPermittedPluginCommands;

bool is_permitted_plugin_command(std::string_view key);

// The origin of a call: absent means the local front end, as does one of the
// application's own origins; anything else is remote.
bool is_local_origin(const std::optional<std::string>& origin);

// Who may call what: the permitted plugin commands, for the window the
// entries name, and the core's default set.
struct CommandAuthority {
  std::span<const std::string_view> permitted;
  std::string_view window;
  std::vector<std::string_view> core_default_sets;

  // None when the call may run; otherwise the refusal text.
  std::optional<std::string> check(std::string_view command, const std::optional<std::string>& origin,
                                   std::string_view caller_window) const;
};

// The core's default set: the nine default sets of its built-in plugins.
inline constexpr std::array<std::string_view, 9> kCoreDefaultSets = {
    "core:path:default",    "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",       "core:image:default",
    "core:resources:default", "core:menu:default",    "core:tray:default"};

// The program's own authority: the permitted keys for the window "main".
const CommandAuthority& default_command_authority();

}  // namespace qw::shell
