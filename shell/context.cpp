/*
 * Turns the program's constants into one AppContext, with strict parsing of the version and the
 * development server address. A parse failure comes back as an empty optional, and
 * generate_context makes it fatal. create_context_on_thread puts a job on its own stack and starts
 * context_thread_main, which fills in either the context or the panicked flag. The join has to
 * come before the job is read: it ends the other thread's use of the job and makes its writes
 * visible.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/core.h>

#include "base/fatal.hpp"
#include "shell/log_file.hpp"
#include "shell/main_loop.hpp"

namespace qw::shell {

namespace {

// Accepts "0" and "10" but not "" or "01". Since from_chars takes no sign or space for an unsigned
// value, "+1" fails too.
std::optional<std::uint64_t> decimal_part(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // An overflow shows up in ec; trailing text such as the "a" in "12a" shows up as an end short of
  // the part's last character.
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// No artwork is bundled with this build: a plain opaque square stands in.
WindowIcon plain_window_icon() {
  WindowIcon icon;
  // 32 × 32 pixels of 4 bytes make 4096 bytes.
  icon.rgba.resize(std::size_t{kWindowIconSide} * kWindowIconSide * 4);
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    icon.rgba[i] = 0x2b;
    icon.rgba[i + 1] = 0x6c;
    icon.rgba[i + 2] = 0xb0;
    icon.rgba[i + 3] = 0xff;
  }
  return icon;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = decimal_part(text.substr(0, first));
  auto minor = decimal_part(text.substr(first + 1, second - first - 1));
  auto patch = decimal_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemVer{*major, *minor, *patch};
}

std::optional<ServerAddress> parse_server_address(std::string_view text) {
  ServerAddress out;
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(text.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  // Without a slash the count is npos, so the authority is all of the rest.
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // "host:8080" splits at index 4. With no colon, port_at is npos and the host is the whole
  // authority.
  auto port_at = authority.rfind(':');
  std::string_view host = authority.substr(0, port_at);
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  if (port_at == std::string_view::npos) {
    out.port = out.scheme == "https" ? 443 : 80;
  } else {
    // A bare "host:" leaves an empty port part, which is refused instead of falling back to the
    // default. The range check comes before the narrowing cast, which would turn 65537 into 1.
    auto port = decimal_part(authority.substr(port_at + 1));
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*port);
  }
  return out;
}

AppContext generate_context(WebAssetBundle assets) {
  AppContext context;
  AppConfiguration& config = context.config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;
  config.windows.push_back(kMainWindow);
  config.content_security_policy = content_security_policy();
  auto dev_server = parse_server_address(kDevServerUrl);
  if (!dev_server) base::fatal(fmt::format("the development server address {} does not parse", kDevServerUrl));
  config.dev_server = std::move(*dev_server);
  config.frontend_dist = std::filesystem::path(kFrontendDist);

  config.icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  config.external_bins.assign(kBundleExternalBins.begin(), kBundleExternalBins.end());

  config.plugins.emplace_back("updater", updater_settings_json());

  auto version = parse_semver(kAppVersion);
  if (!version) base::fatal(fmt::format("the version {} does not parse", kAppVersion));
  context.package = PackageInfo{kProductName, *version, kPackageAuthors, kPackageDescription, kPackageName};

  CommandAuthority authority = default_command_authority();
  // Window label and permissions come from separate constants; a mismatch stops start-up here.
  if (authority.window != kMainWindow.label) base::fatal("the permitted commands name another window");
  context.authority = std::move(authority);

  context.default_window_icon = plain_window_icon();
  // On the heap the bundle keeps its address when the context is moved out of the job and to the
  // caller.
  context.assets = std::make_unique<const WebAssetBundle>(assets);
  return context;
}

namespace {

// Shared by the creating thread and the context thread without a lock: the creator doesn't touch
// it between pthread_create and pthread_join.
struct ContextThreadJob {
  WebAssetBundle assets;
  ContextBuilder build;
  std::optional<AppContext> context;
  bool panicked = false;
};

void* context_thread_main(void* raw) {
  auto* job = static_cast<ContextThreadJob*>(raw);
  // The kernel keeps 15 characters of a thread's name.
  std::string short_name(kContextThreadName.substr(0, 15));
  // A longer name would make the call fail, not be shortened. The copy into a string supplies the
  // terminating null that the view's prefix lacks.
  pthread_setname_np(pthread_self(), short_name.c_str());
  try {
    job->context = job->build(job->assets);
  } catch (...) {
    // Reported on this thread because report_panic prints the calling thread's name. The exception
    // must not leave the thread's start function, so just a flag goes back.
    report_panic(std::current_exception());
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

AppContext create_context_on_thread(WebAssetBundle assets, ContextBuilder build) {
  ContextThreadJob job{assets, build, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  // Pthread calls return their error code instead of setting errno, so rc carries the first
  // failure past the attribute clean-up to the one check below.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    base::fatal(fmt::format("unable to create thread with 8MiB stack: Os {{ code: {}, message: \"{}\" }}", rc,
                            std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(kPanicExitCode);
  }
  // The explicit move is needed: the context holds a unique_ptr and cannot be copied.
  return std::move(*job.context);
}

}  // namespace qw::shell
