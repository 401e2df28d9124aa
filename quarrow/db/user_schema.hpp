// The per-user preferences database (`preferences.db` in the application data
// directory) and its backups.
//
// The database holds one key/value table, `user_settings`, whose keys and
// values are opaque text owned by the user interface. One connection serves
// the whole process; `UserDbSlot` guards it, and every operation runs through
// `UserDbSlot::run`, which holds the lock for the whole operation (a backup's
// copy and rename included, so no write lands between them).
//
// Database failures pass the database layer's text on unchanged as `Database`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/declare.hpp"
#include "base/poison_mutex.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

inline constexpr std::string_view kPreferencesFileName = "preferences.db";
inline constexpr std::string_view kBackupsFolderName = "backups";

// One row of `user_settings` as it crosses the IPC bridge.
struct UserSettingEntry {
  std::string key;
  std::string value;
  friend bool operator==(const UserSettingEntry&, const UserSettingEntry&) = default;
};

// Written only, inside the payload of `user-settings-loaded`.
constexpr auto json_record(base::json::tag_t<UserSettingEntry>) {
  namespace json = base::json;
  return json::record("UserSettingEntry", json::field("key", &UserSettingEntry::key),
                      json::field("value", &UserSettingEntry::value));
}

// Payload of "user-settings-loaded": the whole `user_settings` table, sent
// once at start-up.
struct UserSettingsLoaded {
  std::vector<UserSettingEntry> entries;
  friend bool operator==(const UserSettingsLoaded&, const UserSettingsLoaded&) = default;
};
constexpr auto json_record(base::json::tag_t<UserSettingsLoaded>) {
  namespace json = base::json;
  return json::record(
      {"UserSettingsLoaded",
       "DEPENDENCY: Emitted once during the setup step, before the window is mounted, with a snapshot of the\n"
       "whole `user_settings` table. The interface's `PreferencesRoot` listens for it and fills its in-memory\n"
       "cache, so that every preference signal (`createUserPref`) can be read synchronously from boot. It\n"
       "fires even when the table is empty (`entries` empty): receiving it is the interface's sign that\n"
       "hydration has finished and defaults can be trusted. An event fired before the window is mounted is\n"
       "kept by the shell and handed to the first listener."},
      json::field("entries", &UserSettingsLoaded::entries));
}

// Opens (creating when missing, with its directory) `preferences.db` under
// `app_data_dir` and applies the connection settings (WAL, synchronous NORMAL,
// foreign keys). The table is created separately by `init_user_db`.
[[nodiscard]] QwResult<base::sql::Connection> open_user_db(const std::filesystem::path& app_data_dir);

[[nodiscard]] QwResult<void> init_user_db(base::sql::Connection& conn);
// The value stored under `key`; a key never written is an absent value, not an error.
[[nodiscard]] QwResult<std::optional<std::string>> get_user_setting(base::sql::Connection& conn, std::string_view key);
// Every row, in the table's storage order.
[[nodiscard]] QwResult<std::vector<UserSettingEntry>> list_user_settings(base::sql::Connection& conn);
// Inserts or replaces the value under `key`.
[[nodiscard]] QwResult<void> set_user_setting(base::sql::Connection& conn, std::string_view key,
                                              std::string_view value);

// A safe file-name part from an update's version text: its first 64
// characters, each ASCII letter, digit, "-", "." or "_" kept and every other
// character (non-ASCII included) turned into "_"; "unknown" for empty input.
std::string sanitize_backup_label(std::string_view text);

// Writes a consistent copy of the connection's database to `target` through a
// temporary file beside it (the target's name with extension "tmp"), which is
// renamed over the target only once complete. A temporary file left by an
// earlier failed attempt is removed first.
[[nodiscard]] QwResult<void> vacuum_into_backup(base::sql::Connection& conn, const std::filesystem::path& target);

// The guarded preferences connection the application state holds.
//
// `run` locks the slot and runs `op(Connection&)`, which returns a
// QwResult<T>. It fails with LockPoisoned without running `op` when no
// connection is installed, and when an earlier operation left the lock
// poisoned (an exception escaped it): then it also logs a warning and drops the
// connection, whose state can no longer be trusted, so later calls fail too
// until `set` installs a new one.
class UserDbSlot {
 public:
  // Installs the connection at start-up (set_user_db); a poisoned lock is
  // taken over with a warning, its old contents replaced.
  void set(base::sql::Connection conn);

  template <typename F>
  [[nodiscard]] auto run(F&& op) -> std::invoke_result_t<F&, base::sql::Connection&> {
    auto guard = conn_.lock();
    if (guard.was_poisoned()) {
      drop_poisoned(*guard);
      return std::unexpected(QwError::LockPoisoned());
    }
    if (!guard->has_value()) return std::unexpected(QwError::LockPoisoned());
    return op(**guard);
  }

 private:
  static void drop_poisoned(std::optional<base::sql::Connection>& conn);

  base::PoisonMutex<std::optional<base::sql::Connection>> conn_;
};

// The backup made before an application update: resolves the application data
// directory, creates its `backups` folder and writes
// "preferences-<label>.db" there through `slot`, replacing an earlier backup
// for the same version. Returns the backup's path as text.
[[nodiscard]] QwResult<std::string> backup_preferences(UserDbSlot& slot, std::string_view target_version);

}  // namespace qw::app::db

// The writers are built once, in user_schema.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::UserSettingEntry&);
extern template void write(std::string&, const app::db::UserSettingsLoaded&);
}  // namespace qw::base::json
