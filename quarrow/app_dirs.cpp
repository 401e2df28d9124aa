/*
 * Finds the per-user data folder from the environment, with the password database as the last
 * resort, and appends the application identifier. Each lookup gives an empty optional when it has
 * no absolute path, so the next one is tried.
 */
#include "quarrow/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace qw::app {

namespace {

// An absolute directory from the environment; relative values are ignored, as
// the base-directory convention asks.
std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env_dir("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size. The strings of pw
  // point into buf, so the path is copied out before returning.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  if (auto data_home = absolute_env_dir("XDG_DATA_HOME")) return *data_home / kAppIdentifier;
  if (auto home = home_dir()) return *home / ".local" / "share" / kAppIdentifier;
  return std::unexpected(std::string("could not determine the home directory"));
}

}  // namespace qw::app
