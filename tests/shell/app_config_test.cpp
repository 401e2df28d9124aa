// The built-in configuration: the policy per build type and the updater's
// settings.
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qw::shell {
namespace {

TEST(AppConfig, PolicyPerBuildType) {
  const std::string_view dev = content_security_policy(BuildType::Development);
  // Pins the length of the whole text, so adding or dropping a single source fails here even where
  // no other check looks.
  EXPECT_EQ(dev.size(), 354u);
  // The match runs on into worker-src, which proves that the two server sources close the
  // connect-src list.
  EXPECT_NE(dev.find("connect-src 'self' ipc: http://ipc.localhost qwfile: http://qwfile.localhost "
                     "ws://localhost:1420 http://localhost:1420; worker-src"),
            std::string_view::npos);
  const std::string_view release = content_security_policy(BuildType::Release);
  EXPECT_EQ(release.find("localhost:1420"), std::string_view::npos);
  // Release is the development policy less exactly the two server sources.
  std::string stripped(dev);
  stripped.erase(stripped.find(" ws://localhost:1420 http://localhost:1420"),
                 std::string_view(" ws://localhost:1420 http://localhost:1420").size());
  EXPECT_EQ(release, stripped);
#ifdef NDEBUG
  // NDEBUG is read when this test is compiled, so the code under test must be built in the same
  // mode.
  EXPECT_EQ(content_security_policy(), release);
  EXPECT_EQ(app_identity().build, "release");
#else
  EXPECT_EQ(content_security_policy(), dev);
  EXPECT_EQ(app_identity().build, "debug");
#endif
}

TEST(AppConfig, UpdaterCarriesTheEndpointPatternAndNoKey) {
  const std::string json = updater_settings_json();
  // Compares raw text, not parsed JSON: reordered keys or added whitespace fail too.
  EXPECT_EQ(json, "{\"endpoints\":[\"" + std::string(kUpdaterEndpoint) + "\"],\"windows\":{\"installMode\":\"quiet\"}}");
  EXPECT_TRUE(kUpdaterEndpoint.starts_with("https://"));
  // The double braces are literal characters here; the constant keeps its placeholder unfilled.
  EXPECT_TRUE(kUpdaterEndpoint.ends_with("/releases/{{target}}/latest.json"));
  EXPECT_EQ(json.find("pubkey"), std::string::npos);
}

TEST(AppConfig, IdentityAndWindow) {
  const auto id = app_identity();
  EXPECT_EQ(id.product_name, "Quarrow");
  EXPECT_EQ(id.version, "0.1.13");
  EXPECT_EQ(id.framework_name, kShellName);
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.title, "Quarrow");
  // Exact comparison of doubles works because whole numbers this small have no rounding.
  EXPECT_EQ(kMainWindow.width, 800.0);
  EXPECT_EQ(kMainWindow.height, 600.0);
  EXPECT_TRUE(kMainWindow.maximized);
  EXPECT_FALSE(kMainWindow.drag_drop_enabled);
}

}  // namespace
}  // namespace qw::shell
