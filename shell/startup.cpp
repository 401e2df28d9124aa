/*
 * Picks the project path out of the arguments and brings up the preferences database.
 * user_settings_init goes through folder, open, schema and rows in that order; the first three
 * steps end early on failure with an empty settings event, so a listener waiting for that event is
 * not left hanging.
 */
#include "shell/startup.hpp"

#include "base/log.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::shell {

namespace log = base::log;

std::optional<std::string> project_path_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The length test also protects the substr below, where size() - 3 would wrap around for
    // shorter arguments. "Plan.QW" is lowered only in the copied tail and returned as written.
    if (arg.starts_with('-') || arg.size() < 3) continue;
    std::string tail = arg.substr(arg.size() - 3);
    for (char& c : tail) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (tail == ".qw") return arg;
  }
  return std::nullopt;
}

namespace {

void emit_empty_user_settings_loaded(app::EventSink& events) {
  if (auto r = app::emit_event(events, app::db::UserSettingsLoaded{}); !r) {
    log::warn(kShellLogTarget, "user_settings_init: empty UserSettingsLoaded emit failed: {}", r.error().message);
  }
}

}  // namespace

void user_settings_init(app::state::AppState& state, app::EventSink& events, const DataDirResolver& data_dir) {
  auto dir = data_dir();
  if (!dir) {
    log::warn(kShellLogTarget, "user_settings_init: app_data_dir unresolved: {}", dir.error());
    return emit_empty_user_settings_loaded(events);
  }
  auto conn = app::db::open_user_db(*dir);
  if (!conn) {
    log::warn(kShellLogTarget, "user_settings_init: open_user_db({}) failed: {}", dir->string(),
              conn.error().message());
    return emit_empty_user_settings_loaded(events);
  }
  if (auto r = app::db::init_user_db(*conn); !r) {
    log::warn(kShellLogTarget, "user_settings_init: init_user_db failed: {}", r.error().message());
    return emit_empty_user_settings_loaded(events);
  }
  app::db::UserSettingsLoaded loaded;
  // A failed read does not end the function: the database is still installed and the event goes
  // out without entries. The rows must be read before the connection is moved away.
  if (auto rows = app::db::list_user_settings(*conn); rows) {
    loaded.entries = std::move(*rows);
  } else {
    log::warn(kShellLogTarget, "user_settings_init: load_all failed: {}", rows.error().message());
  }
  // Installed before the event is emitted, so a listener that reacts to it finds the database in
  // the state.
  state.set_user_db(std::move(*conn));
  if (auto r = app::emit_event(events, loaded); !r) {
    log::warn(kShellLogTarget, "user_settings_init: UserSettingsLoaded emit failed: {}", r.error().message);
  }
}

}  // namespace qw::shell
