// The program's built-in configuration: identity, the one window, the
// content-security policy, build and bundle settings and the updater's
// settings. There is no configuration file; every value is a constant.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "quarrow/app_dirs.hpp"
#include "quarrow/commands/diagnostics.hpp"

namespace qw::shell {

inline constexpr std::string_view kProductName = "Quarrow";
inline constexpr std::string_view kAppVersion = "0.1.13";
inline constexpr int kAppVersionMajor = 0;
inline constexpr int kAppVersionMinor = 1;
inline constexpr int kAppVersionPatch = 13;
// Names the per-user data, log and runtime folders.
inline constexpr std::string_view kAppIdentifier = app::kAppIdentifier;
inline constexpr std::string_view kPackageName = "quarrow";
inline constexpr std::string_view kPackageDescription = "PDF markup, measurement, and comparison for AEC";
inline constexpr std::string_view kPackageAuthors = "The Quarrow developers";

// Our stand-in for the desktop framework, as the diagnostics report it.
inline constexpr std::string_view kShellName = "qw_shell";
inline constexpr std::string_view kShellVersion = "0.1.13";

enum class BuildType { Development, Release };
#ifdef NDEBUG
inline constexpr BuildType kBuildType = BuildType::Release;
#else
inline constexpr BuildType kBuildType = BuildType::Development;
#endif

struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width;
  double height;
  bool maximized;
  bool visible;
  bool decorations;
  bool shadow;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool focus;
  bool fullscreen;
  bool transparent;
  bool always_on_top;
  bool center;
  // Off: drags reach the page's own drag-and-drop handling.
  bool drag_drop_enabled;
  bool zoom_hotkeys_enabled;
  bool incognito;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .url = "index.html",
    .title = kProductName,
    .width = 800.0,
    .height = 600.0,
    .maximized = true,
    .visible = true,
    .decorations = true,
    .shadow = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .focus = true,
    .fullscreen = false,
    .transparent = false,
    .always_on_top = false,
    .center = false,
    .drag_drop_enabled = false,
    .zoom_hotkeys_enabled = true,
    .incognito = false,
};

// The policy of development builds, which load the user interface from the
// development server and so admit it in connect-src.
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: qwfile: http://qwfile.localhost; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost qwfile: http://qwfile.localhost ws://localhost:1420 "
    "http://localhost:1420; worker-src 'self' blob:; object-src 'none'; base-uri 'self'";
// Release builds serve the embedded assets and have no business with the
// development server.
inline constexpr std::string_view kReleasePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: qwfile: http://qwfile.localhost; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost qwfile: http://qwfile.localhost; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'self'";

constexpr std::string_view content_security_policy(BuildType type) {
  return type == BuildType::Release ? kReleasePolicy : kDevelopmentPolicy;
}
constexpr std::string_view content_security_policy() { return content_security_policy(kBuildType); }

inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
// The development server's origin (its address without the trailing "/").
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";
// The origins our shell serves the application's own pages from: its scheme
// with the host localhost, and the same as an http subdomain of localhost.
inline constexpr std::array<std::string_view, 2> kAppOrigins = {"quarrow://localhost", "http://quarrow.localhost"};
inline constexpr std::string_view kFrontendDist = "../dist";

inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::array<std::string_view, 1> kBundleExternalBins = {"binaries/qw_mcp"};

// The updater: where it looks for releases ("{{target}}" becomes the
// platform). No signing key is configured, so the settings carry none.
inline constexpr std::string_view kUpdaterEndpoint =
    "https://releases.quarrow.app/releases/{{target}}/latest.json";
inline constexpr std::string_view kUpdaterWindowsInstallMode = "quiet";

// The "updater" plugin settings as JSON: "endpoints" then "windows".
std::string updater_settings_json();

// What the diagnostics report about the program and its shell.
app::commands::AppIdentity app_identity();

}  // namespace qw::shell
