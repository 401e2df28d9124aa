#include "quarrow/mcp/open_project.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/try.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/state/lifecycle.hpp"

namespace qw::app::mcp {

using base::sql::Connection;
using db::ConnectionProfile;

std::chrono::seconds narrative_timeout_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultNarrativeTimeout;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultNarrativeTimeout;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultNarrativeTimeout;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultNarrativeTimeout;
    n = n * 10 + digit;
  }
  // std::chrono::seconds holds a signed count; saturate the few values beyond it.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n > kMax ? kMax : n));
}

namespace {

// Every call opens the file for writing (its journal mode, a change set), and
// the journal lies beside it: a file or folder this process may not write is
// refused at start rather than failing every call.
QwResult<void> require_writable_project(const std::string& path) {
  if (::access(path.c_str(), W_OK) != 0) {
    return std::unexpected(
        QwError::Io("the project file cannot be written: " + path + ": " + QwError::os_error_text(errno)));
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const std::string where = folder.empty() ? std::string(".") : folder.string();
  if (::access(where.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(QwError::Io("the project's folder cannot be written (its journal is kept there): " +
                                       where + ": " + QwError::os_error_text(errno)));
  }
  return {};
}

// Whether the project file is there, read before anything opens it: a path
// that cannot be looked at (a folder without search permission, a file
// where a folder should be) is refused with its cause rather than SQLite's
// "unable to open database file". A missing file is left to the open.
QwResult<bool> project_file_present(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(QwError::Io("the project file cannot be reached: " + path + ": " + QwError::os_error_text(err)));
}

}  // namespace

QwResult<McpServer> open_project(const std::string& path) {
  // Checked before the first open: opening makes the journal's files beside
  // the project, which a refused start would leave behind (or, in a folder
  // that cannot be written, fails with a text that hides the cause).
  QW_ASSIGN_OR_RETURN(auto present, project_file_present(path));
  if (present) {
    QW_TRY(require_writable_project(path));
  }
  std::int64_t seq = 0;
  {
    QW_ASSIGN_OR_RETURN(auto conn, db::open_project_connection(path, ConnectionProfile::McpCheck));
    QW_ASSIGN_OR_RETURN(
        auto counter, db::read_external_change_seq(conn),
        QwError::InvalidArgument("not a Quarrow project (no mcp_external_change_seq): " + path + ": " + _.message()));
    seq = counter;
  }
  // A damaged file is refused as the desktop program refuses it: every call
  // would fail on it, and a change set would write into it.
  QW_TRY(state::require_project_file(path));
  const char* env = std::getenv(std::string(kNarrativeTimeoutVar).c_str());
  McpServer server;
  server.project_path = path;
  server.last_activity = std::chrono::steady_clock::now();
  server.narrative_timeout = narrative_timeout_from(env ? std::optional<std::string_view>(env) : std::nullopt);
  server.last_seen_external_seq = seq;
  return server;
}

QwResult<Connection> open_read_connection(const std::string& path) {
  return db::open_project_connection(path, ConnectionProfile::McpRead);
}

}  // namespace qw::app::mcp
