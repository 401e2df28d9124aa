#include "shell/app_config.hpp"

namespace qw::shell {

std::string updater_settings_json() {
  std::string out = "{\"endpoints\":[\"";
  out += kUpdaterEndpoint;
  out += "\"],\"windows\":{\"installMode\":\"";
  out += kUpdaterWindowsInstallMode;
  out += "\"}}";
  return out;
}

app::commands::AppIdentity app_identity() {
  return {kProductName, kAppVersion, kBuildType == BuildType::Release ? "release" : "debug", kShellName,
          kShellVersion};
}

}  // namespace qw::shell
