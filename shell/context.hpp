// The application context: everything the shell is assembled from, built
// once per process from the program's constants on a thread of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/access.hpp"
#include "shell/app_config.hpp"
#include "shell/web_assets.hpp"

namespace qw::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with decimal parts and no leading zeros; none otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

struct ServerAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// "http://host:port/path" or "https://…"; none when it is not such an address.
std::optional<ServerAddress> parse_server_address(std::string_view text);

struct AppConfiguration {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::vector<WindowConfig> windows;
  std::string_view content_security_policy;
  ServerAddress dev_server;
  std::filesystem::path frontend_dist;
  std::vector<std::string_view> icons;
  std::vector<std::string_view> external_bins;
  // Plugin name → its settings as a JSON object text, in entry order.
  std::vector<std::pair<std::string, std::string>> plugins;
};

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr std::uint32_t kWindowIconSide = 32;

struct WindowIcon {
  std::uint32_t width = kWindowIconSide;
  std::uint32_t height = kWindowIconSide;
  std::vector<std::uint8_t> rgba;  // width × height × 4, row by row
};

struct AppContext {
  AppConfiguration config;
  PackageInfo package;
  WindowIcon default_window_icon;
  CommandAuthority authority;
  std::unique_ptr<const WebAssetBundle> assets;
};

// Builds the context from the constants. A constant that does not parse is a
// fatal error.
AppContext generate_context(WebAssetBundle assets);

// The context thread's fixed name and stack.
inline constexpr std::string_view kContextThreadName = "quarrow-generate-app-context-thd";
static_assert(kContextThreadName.size() == 32);
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `generate_context` on a thread of its own with an 8 MiB stack and
// waits for it. A thread that cannot be made is a fatal error here; a fatal
// error while building is reported and ends the process with code 101.
using ContextBuilder = AppContext (*)(WebAssetBundle);
AppContext create_context_on_thread(WebAssetBundle assets, ContextBuilder build = generate_context);

}  // namespace qw::shell
