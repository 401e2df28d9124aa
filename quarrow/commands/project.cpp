/*
 * Carries out the project and settings commands and opens web links through an external program.
 * Opening and creating a project pass a reading callback to the state layer; it fills a local
 * result that is returned only if the whole state call succeeds. The query for the current project
 * holds the project-operation lock while it reads. A link first has its scheme worked out and is
 * then handed to a SystemOpener; XdgOpener starts a child process and waits for its status no
 * longer than the grace period.
 */
#include "quarrow/commands/project.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/state/ops_project_data.hpp"

extern char** environ;

namespace qw::app::commands {

namespace {

// Leading and trailing C0 controls and spaces are not part of a URL; tabs and
// line breaks inside it are dropped.
std::string url_cleaned(std::string_view url) {
  // For example, a space, "ht", a line break, "tp:x" and a space come out as "http:x". The
  // unsigned casts below matter: where char is signed, bytes from 0x80 up would compare as
  // negative and be trimmed as if they were controls.
  std::size_t b = 0;
  std::size_t e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (char c : url.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Covers the characters allowed after the first one; url_scheme separately demands that a scheme
// begin with a letter.
bool url_scheme_char(char c) {
  return base::ascii_is_alpha(c) || base::ascii_is_digit(c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::expected<void, std::string> XdgOpener::open(std::string_view target) {
  std::string program = program_;
  // The argument vector needs writable, null-terminated strings, hence the copies. The target
  // travels as one argument and no shell splits or expands it.
  std::string arg(target);
  std::vector<char*> argv = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks the program up in PATH and returns the error number itself, so rc is used
  // below and not errno.
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(QwError::os_error_text(rc));
  // Reaped off the caller's thread, so a handler that outlives the grace (a
  // viewer the opener runs in its foreground) leaves no zombie and no
  // waiting caller. The status: none when the child could not be waited for
  // (someone else reaped it), which tells nothing against the open.
  auto exited = std::make_shared<std::promise<std::optional<int>>>();
  auto status = exited->get_future();
  // The thread may outlive this call and the opener, so it captures only copies: the pid and a
  // shared pointer that keeps the promise alive until the value is set.
  std::thread([pid, exited] {
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    exited->set_value(r == pid ? std::optional<int>(st) : std::nullopt);
  }).detach();
  // Still running after the grace counts as opened; whatever status arrives later is not looked
  // at.
  if (status.wait_for(grace_) != std::future_status::ready) return {};
  const std::optional<int> st = status.get();
  if (!st || (WIFEXITED(*st) && WEXITSTATUS(*st) == 0)) return {};
  if (WIFSIGNALED(*st)) return std::unexpected(program_ + " was ended by signal " + std::to_string(WTERMSIG(*st)));
  // Only a non-zero exit is left here: waitpid without flags reports children that exited or were
  // killed by a signal, and the other outcomes have returned above.
  return std::unexpected(program_ + " exited with status " + std::to_string(WEXITSTATUS(*st)));
}

QwResult<OpenProjectResult> project_open(state::AppState& state, state::ProjectServices& services,
                                         const std::string& file_path) {
  QW_TRY(refuse_nul_in_path(file_path));
  OpenProjectResult out;
  auto read = [&](base::sql::Connection& conn) -> QwResult<void> {
    QW_ASSIGN_OR_RETURN(auto meta, db::read_project_meta(conn, file_path));
    QW_ASSIGN_OR_RETURN(auto sources, db::list_sources(conn));
    QW_ASSIGN_OR_RETURN(auto tree, db::build_file_tree(conn, false));
    // Assigned in one go after all three reads have succeeded, so out never holds a partly read
    // project.
    out = OpenProjectResult{std::move(meta), std::move(sources), std::move(tree)};
    return {};
  };
  QW_TRY(state::project_open(state, file_path, services, read));
  return out;
}

QwResult<db::ProjectMeta> project_create(state::AppState& state, state::ProjectServices& services,
                                         const std::string& file_path, std::string_view name) {
  QW_TRY(refuse_nul_in_path(file_path));
  db::ProjectMeta out;
  auto read = [&](base::sql::Connection& conn) -> QwResult<void> {
    QW_ASSIGN_OR_RETURN(out, db::read_project_meta(conn, file_path));
    return {};
  };
  QW_TRY(state::project_create(state, file_path, name, services, read));
  return out;
}

// The parameter called state does not hide the namespace here, because a name before :: is looked
// up only among namespaces and types.
QwResult<void> project_close(state::AppState& state) { return state::project_close(state); }

QwResult<std::optional<OpenProjectResult>> project_current(state::AppState& state) {
  // Waits for an open, create or close in progress, so a reloaded page never
  // sees half a project.
  auto op_guard = state.lock_project_op();
  // Read while the lock is held, so the path and the contents read below belong to the same
  // project.
  auto path = state.project_path();
  if (!path) return std::optional<OpenProjectResult>();
  // Calls the overload taking a path, which does the reading; it is not a recursion.
  auto current = commands::project_current(state, *path);
  if (!current) {
    // Treated like a missing path: having no project open is an ordinary answer here, while other
    // errors are passed on.
    if (current.error().kind() == ErrorKind::NoProjectOpen) return std::optional<OpenProjectResult>();
    return std::unexpected(std::move(current.error()));
  }
  return std::optional<OpenProjectResult>(std::move(*current));
}

QwResult<db::ProjectMeta> project_rename(state::AppState& state, std::string_view name) {
  // The trimmed text is a view into name, not a copy.
  std::string_view trimmed = base::unicode::trim(name);
  if (trimmed.empty()) return std::unexpected(QwError::InvalidArgument("project name cannot be empty"));
  auto path = state.project_path();
  if (!path) return std::unexpected(QwError::NoProjectOpen());
  return state::project_rename(state, trimmed, *path);
}

QwResult<std::optional<std::string>> project_setting_get(state::AppState& state, std::string_view key) {
  return state::project_setting_get(state, key);
}

QwResult<void> project_setting_set(state::AppState& state, std::string_view key, std::string_view value) {
  return state::project_setting_set(state, key, value);
}

QwResult<std::optional<std::string>> user_setting_get(state::AppState& state, std::string_view key) {
  return state::user_setting_get(state, key);
}

QwResult<void> user_setting_set(state::AppState& state, std::string_view key, std::string_view value) {
  return state::user_setting_set(state, key, value);
}

std::expected<std::string, std::string> url_scheme(std::string_view url) {
  const std::string text = url_cleaned(url);
  const std::size_t colon = text.find(':');
  // Rejects an empty text, one without a colon, and one such as ":x" or "1a:x" that does not begin
  // with a letter.
  if (text.empty() || !base::ascii_is_alpha(text[0]) || colon == std::string::npos) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // Catches a colon that belongs to something else: in "a/b:c" the slash comes before it, so the
    // text has no scheme.
    if (!url_scheme_char(text[i])) return std::unexpected(std::string("relative URL without a base"));
    scheme.push_back(base::ascii_lower(text[i]));
  }
  if (scheme == "http" || scheme == "https") {
    // A web URL needs a host: skip the slashes, the user part and the port.
    std::size_t p = colon + 1;
    while (p < text.size() && (text[p] == '/' || text[p] == '\\')) ++p;
    // The authority runs to the next slash, backslash, question mark or hash. From "u@h:80" the
    // part up to the last @ goes first, then everything from the first colon, leaving "h"; ":80"
    // leaves nothing and is refused. A bracketed address such as "[::1]" is cut down to "[", which
    // is enough, since only emptiness is tested.
    std::size_t end = text.find_first_of("/\\?#", p);
    std::string_view authority = std::string_view(text).substr(p, end == std::string::npos ? end : end - p);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::unexpected(std::string("empty host"));
  }
  return scheme;
}

std::expected<void, CommandError> open_external_url(SystemOpener& opener, std::string_view url) {
  QW_ASSIGN_OR_RETURN(auto scheme, url_scheme(url),
                      CommandError::from(QwError::InvalidArgument("not a valid url: " + _)));
  // The scheme arrives lower-cased, so "HTTP" and "Https" pass this comparison as well.
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        CommandError::from(QwError::InvalidArgument("refusing to open non-http url scheme: " + scheme)));
  }
  QW_TRY(opener.open(url),
         CommandError::from(QwError::Io("failed to open browser for " + std::string(url) + ": " + _)));
  return {};
}

std::string ping(std::string_view message) { return "pong: " + std::string(message); }

std::optional<std::string> open_path_take(state::AppState& state) { return state.take_open_path(); }

}  // namespace qw::app::commands
