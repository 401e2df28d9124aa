/*
 * Stores user preferences as key/value rows and makes backup copies of their database. A
 * connection comes from `open_user_db` and needs `init_user_db` before the table functions can
 * work on a new file; `UserDbSlot::set` then installs it for shared use. The table functions take
 * a bare connection and do no locking, so holding the slot's lock is their caller's part.
 * `backup_preferences` ties the rest together: it builds a file name from a sanitized label and
 * runs `vacuum_into_backup` through the slot.
 */
#include "quarrow/db/user_schema.hpp"

#include <system_error>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/app_dirs.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/log_targets.hpp"

namespace qw::app::db {

namespace fs = std::filesystem;
using base::sql::Connection;

namespace {

constexpr std::size_t kMaxLabelChars = 64;

bool is_label_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

QwResult<Connection> open_user_db(const fs::path& app_data_dir) {
  std::error_code ec;
  // A directory that already exists is not an error here, so `ec` is set only when the path cannot
  // be made a directory.
  fs::create_directories(app_data_dir, ec);
  if (ec) return std::unexpected(QwError(ec));
  return open_project_connection((app_data_dir / kPreferencesFileName).string(), ConnectionProfile::Preferences);
}

// Leaves an existing table and its rows as they are, so it can run on every start.
QwResult<void> init_user_db(Connection& conn) {
  QW_TRY(conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS user_settings (\n"
      "    key TEXT PRIMARY KEY,\n"
      "    value TEXT NOT NULL\n"
      ");"));
  return {};
}

QwResult<std::optional<std::string>> get_user_setting(Connection& conn, std::string_view key) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_optional<std::string>(
      "SELECT value FROM user_settings WHERE key = ?1",
      [](const base::sql::Statement& s) { return base::sql::checked::text(s, 0); }, key));
  return r;
}

QwResult<std::vector<UserSettingEntry>> list_user_settings(Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<UserSettingEntry>(
      "SELECT key, value FROM user_settings",
      [](const base::sql::Statement& s) -> base::sql::Result<UserSettingEntry> {
        QW_ASSIGN_OR_RETURN(auto key, base::sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto value, base::sql::checked::text(s, 1));
        return UserSettingEntry{std::move(key), std::move(value)};
      }));
  return rows;
}

// One upsert statement: the primary key makes a second write of the same key conflict, and the
// conflict updates that row in place.
QwResult<void> set_user_setting(Connection& conn, std::string_view key, std::string_view value) {
  QW_TRY(conn.execute(
      "INSERT INTO user_settings (key, value) VALUES (?1, ?2)\n"
      "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return {};
}

std::string sanitize_backup_label(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // Counts code points, not bytes, since `next_code_point` moves `pos` past a whole sequence. Each
  // turn adds one ASCII byte, so "1.2 é" becomes "1.2__" and the result never exceeds 64 bytes.
  for (std::size_t n = 0; n < kMaxLabelChars && pos < text.size(); ++n) {
    char32_t c = base::unicode::next_code_point(text, pos);
    out += is_label_char(c) ? static_cast<char>(c) : '_';
  }
  if (out.empty()) return "unknown";
  return out;
}

QwResult<void> vacuum_into_backup(Connection& conn, const fs::path& target) {
  fs::path tmp = target;
  // Only the last extension changes: "preferences-1.2.3.db" gives "preferences-1.2.3.tmp". Staying
  // in the target's directory keeps the later rename within one file system.
  tmp.replace_extension("tmp");

  // VACUUM INTO refuses to write over an existing file, so a leftover from an
  // earlier failed attempt has to go first.
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link is also found, and the link itself
  // is removed rather than what it points to.
  if (fs::exists(fs::symlink_status(tmp, ec))) {
    fs::remove(tmp, ec);
    if (ec) return std::unexpected(QwError(ec));
  }

  const std::string& tmp_text = tmp.native();
  // The path is bound as SQL text, while a native path may hold arbitrary bytes.
  if (!base::unicode::is_valid_utf8(tmp_text)) {
    return std::unexpected(QwError::InvalidArgument("backup path is not valid UTF-8"));
  }

  QW_TRY(conn.execute("VACUUM INTO ?1", tmp_text));

  // The target only ever holds a complete copy: the rename replaces it whole.
  fs::rename(tmp, target, ec);
  // `rename` sets `ec` afresh, so a not-found code left by the status query above does not count
  // as a failure.
  if (ec) return std::unexpected(QwError(ec));
  return {};
}

// The assignment happens under the lock, so it waits for a running operation to end before the
// held connection is replaced.
void UserDbSlot::set(Connection conn) {
  auto guard = conn_.lock();
  if (guard.was_poisoned()) {
    base::log::warn(kStateLogTarget, "AppState.user_db mutex poisoned in set_user_db; replacing");
    // The old contents are replaced wholesale, so nothing half-updated survives.
    conn_.clear_poison();
  }
  *guard = std::move(conn);
}

// Called by `run` while it holds the lock. The poison mark stays set; only `set` clears it.
void UserDbSlot::drop_poisoned(std::optional<Connection>& conn) {
  base::log::warn(kStateLogTarget, "AppState.user_db mutex poisoned; clearing connection");
  conn.reset();
}

QwResult<std::string> backup_preferences(UserDbSlot& slot, std::string_view target_version) {
  QW_ASSIGN_OR_RETURN(auto dir, app_data_dir(), QwError::Io("app_data_dir unresolved: " + _));
  fs::path backups = dir / kBackupsFolderName;
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return std::unexpected(QwError(ec));

  std::string file_name = "preferences-";
  file_name += sanitize_backup_label(target_version);
  file_name += ".db";
  fs::path target = backups / file_name;

  auto r = slot.run([&](Connection& conn) { return vacuum_into_backup(conn, target); });
  // An empty or poisoned slot surfaces here as LockPoisoned, after the backups folder has already
  // been created.
  QW_TRY(r);
  return target.string();
}

}  // namespace qw::app::db

// The writers that user_schema.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::db::UserSettingEntry&);
template void write(std::string&, const app::db::UserSettingsLoaded&);
}  // namespace qw::base::json
