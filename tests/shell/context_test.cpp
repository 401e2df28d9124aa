// The application context: what it is built from, and the thread it is
// built on.
#include "shell/context.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/fatal.hpp"
#include "shell/log_file.hpp"

namespace qw::shell {
namespace {

// Builds application contexts from the embedded web assets and compares them with fixed expected
// values. The first two tests call generate_context directly and look at the configuration, the
// icon and the command authority; the third feeds the version and address parsers good and bad
// text. The thread tests hand a builder function to create_context_on_thread instead. One builder
// records its own thread's stack size and name in two globals, which the test reads once the
// finished context has come back; the other raises a fatal error, which must end the process.
TEST(AppContextBuild, CarriesTheProgramsConstants) {
  AppContext context = generate_context(embedded_web_assets());
  const AppConfiguration& config = context.config;
  EXPECT_EQ(config.product_name, "Quarrow");
  EXPECT_EQ(config.version, "0.1.13");
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_EQ(config.windows[0].label, "main");
  EXPECT_TRUE(config.windows[0].maximized);
  EXPECT_EQ(config.windows[0].width, 800.0);
  EXPECT_EQ(config.windows[0].height, 600.0);
  EXPECT_EQ(config.content_security_policy, content_security_policy());
  EXPECT_EQ(config.dev_server.host, "localhost");
  EXPECT_EQ(config.dev_server.port, 1420);
  EXPECT_EQ(config.frontend_dist, std::filesystem::path("../dist"));
  EXPECT_EQ(config.icons.size(), 5u);
  ASSERT_EQ(config.external_bins.size(), 1u);
  EXPECT_EQ(config.external_bins[0], "binaries/qw_mcp");
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(config.plugins[0].first, "updater");
  EXPECT_EQ(config.plugins[0].second, updater_settings_json());

  EXPECT_EQ(context.package.name, "Quarrow");
  // The parentheses keep the commas inside the braces from splitting the macro's arguments, since
  // the preprocessor does not treat braces as grouping.
  EXPECT_EQ(context.package.version, (SemVer{0, 1, 13}));
  EXPECT_EQ(context.package.package_name, "quarrow");

  const WindowIcon& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each make 4096. The loop below starts at index 3 and steps by 4, so
  // it visits each pixel's fourth byte, the alpha, and asks for full opacity.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 0xff) << i;

  EXPECT_EQ(context.authority.window, "main");
  EXPECT_EQ(context.authority.permitted.size(), 98u);
  ASSERT_EQ(context.authority.core_default_sets.size(), 9u);
  EXPECT_EQ(context.authority.core_default_sets.front(), "core:path:default");
  EXPECT_EQ(context.authority.core_default_sets.back(), "core:tray:default");
  ASSERT_NE(context.assets, nullptr);
  EXPECT_EQ(context.assets->entries().size(), embedded_web_assets().entries().size());
}

TEST(AppContextBuild, AuthorityRefusesOtherWindowsAndUnlistedPluginCommands) {
  AppContext context = generate_context(embedded_web_assets());
  // A false result from check lets the command run and a true one is a refusal. The last two cases
  // change only the window or the origin of an allowed command, so each shows that this one
  // argument is enough to have it refused.
  const CommandAuthority& authority = context.authority;
  EXPECT_FALSE(authority.check("project_current", std::nullopt, "main"));
  EXPECT_FALSE(authority.check("plugin:event|listen", std::nullopt, "main"));
  EXPECT_TRUE(authority.check("plugin:shell|execute", std::nullopt, "main"));
  EXPECT_TRUE(authority.check("project_current", std::nullopt, "other"));
  EXPECT_TRUE(authority.check("project_current", std::string("https://example.com"), "main"));
}

TEST(AppContextBuild, VersionAndAddressParsing) {
  struct VersionCase {
    std::string_view text;
    std::optional<SemVer> want;
  };
  // Exactly three numeric parts are accepted. Missing, empty, extra and non-numeric parts give
  // nullopt, and so does a leading zero as in 0.01.1.
  for (const VersionCase& c : {VersionCase{"0.1.13", SemVer{0, 1, 13}}, VersionCase{"10.0.2", SemVer{10, 0, 2}},
                               VersionCase{"0.1", std::nullopt}, VersionCase{"0.01.1", std::nullopt},
                               VersionCase{"0.1.x", std::nullopt}, VersionCase{"0..1", std::nullopt},
                               VersionCase{"0.1.2.3", std::nullopt}}) {
    EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
  }
  auto dev = parse_server_address("http://localhost:1420/");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->scheme, "http");
  EXPECT_EQ(dev->path, "/");
  // With no port in the text, the scheme supplies it: https gives 443.
  auto plain = parse_server_address("https://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 443);
  // In order: no scheme separator, a scheme that is not accepted, an empty host, port 0, and a
  // port above 65535.
  for (std::string_view bad : {"localhost:1420", "ftp://x/", "http://:80/", "http://x:0/", "http://x:70000/"}) {
    EXPECT_FALSE(parse_server_address(bad)) << bad;
  }
}

// What the context thread saw of itself, written by the probe builder.
std::size_t g_seen_stack = 0;
std::string g_seen_name;

AppContext probe_builder(WebAssetBundle assets) {
  pthread_attr_t attr;
  // If this call fails, the recorded size stays 0 and the test's stack check fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_seen_stack);
    pthread_attr_destroy(&attr);
  }
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_seen_name = name;
  return generate_context(assets);
}

TEST(AppContextThread, BuildsOnAnEightMebibyteNamedThread) {
  AppContext context = create_context_on_thread(embedded_web_assets(), probe_builder);
  EXPECT_EQ(g_seen_stack, std::size_t{8} * 1024 * 1024);
  // Linux keeps at most 15 characters of a thread name plus the closing NUL, so only that much of
  // the constant can be read back.
  EXPECT_EQ(g_seen_name, std::string(kContextThreadName.substr(0, 15)));
  EXPECT_EQ(context.config.product_name, "Quarrow");
}

AppContext failing_builder(WebAssetBundle) { base::fatal("no context today"); }

TEST(AppContextThreadDeathTest, AFatalErrorWhileBuildingEndsTheProcessWith101) {
  EXPECT_EXIT((void)create_context_on_thread(embedded_web_assets(), failing_builder),
              testing::ExitedWithCode(101),
              "panicked at .*context_test.cpp:[0-9]+:[0-9]+:\nno context today\n"
              "the generated application context panicked during creation\n");
}

}  // namespace
}  // namespace qw::shell
