#include "quarrow/state/lifecycle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite_malformed.hpp"
#include "base/try.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/damaged_file.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/sheet_stamps.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::state {

namespace log = base::log;
using base::sql::Connection;
using db::ConnectionProfile;

namespace {

enum class Variant { Open, Create };

// A fresh render token: 128 bits from the system's CSPRNG as 32 lower-case
// hexadecimal digits. Every open gets a new one.
std::string new_render_token() {
  std::array<std::uint8_t, 16> bytes{};
  base::random_bytes(bytes);
  return base::to_hex(bytes);
}

// "PRAGMA journal_mode=DELETE;" on the project connection. The pragma answers
// the mode in force, which stays as it was when it cannot be switched: any
// answer but "delete" is a Database failure naming it. The journal's
// pragmas cannot run inside a transaction, so the project connection, which
// refuses a change outside one, takes each alone under a lift of its own.
QwResult<void> journal_mode_delete(AppState& state) {
  return state.with_db([](Connection& conn) -> QwResult<void> {
    const Connection::AutocommitWriteLift journal_pragma(conn);
    QW_ASSIGN_OR_RETURN(auto mode, conn.query_scalar<std::string>("PRAGMA journal_mode=DELETE;"));
    if (!base::ascii_iequals(mode, "delete")) {
      return std::unexpected(QwError::Database("journal mode is still " + mode));
    }
    return {};
  });
}

void close_mark(TraceLog* rec, std::string_view name) {
  if (rec != nullptr) rec->mark(name);
}

std::string_view variant_name(Variant v) { return v == Variant::Open ? "project_open" : "project_create"; }

void start_render_server_for_project(AppState& state, ProjectServices& services) {
  if (auto old = state.take_render_server()) old->shutdown();
  std::string token = new_render_token();
  auto server = services.start_render_server(state.pending_renders(), token);
  if (!server) {
    log::warn(kProjectLogTarget, "project open: MCP render server failed to start: {}", server.error().message());
    return;
  }
  if (auto r = publish_app_endpoint(state, (*server)->port(), token); !r) {
    log::warn(kProjectLogTarget, "project open: advertising the render endpoint failed; stopping the render server: {}",
              r.error().message());
    (*server)->shutdown();
    return;
  }
  state.set_render_server(std::move(*server));
}

// Whether the project connection's file is known damaged, here or by another
// program.
bool project_file_damaged(AppState& state) {
  auto damaged = state.with_db([](Connection& conn) -> QwResult<bool> { return base::sql::damage_known(conn); });
  return damaged && *damaged;
}

// Everything an open and a create install after the project connection.
QwResult<void> finish_open(AppState& state, const std::string& path, ProjectServices& services, Variant variant) {
  // The baseline keeps the first watcher tick from taking the counter's
  // current value for a change from outside.
  QW_ASSIGN_OR_RETURN(auto seq, read_external_change_seq(state));
  state.last_external_change_seq().store(seq);

  if (variant == Variant::Open) {
    if (auto r = preload_metadata(state, services); !r) {
      log::error(kProjectLogTarget, "preload_metadata failed, aborting project open: {}", r.error().message());
      return r;
    }
    // Only now, once the open has read what it needs: a file refused above
    // (damaged where the open reads) is left as it was found. Before the
    // watcher, whose connection only reads and cannot switch the file.
    QW_TRY(state.with_db([](Connection& conn) -> QwResult<void> {
      if (base::sql::damage_known(conn)) return {};
      const Connection::AutocommitWriteLift journal_pragma(conn);
      return db::switch_to_wal(conn);
    }));
  }

  auto watcher = db::open_project_connection(path, ConnectionProfile::ProjectWatcher);
  QW_TRY(watcher);
  state.set_watcher_db(std::move(*watcher));

  if (auto r = hydrate_ignored_paths_cache(state); !r) {
    log::warn(kProjectLogTarget, "{}: ignore-cache hydrate failed: {}", variant_name(variant), r.error().message());
  }

  // The old loop must have ended before the new one resets the shared stop flag.
  if (auto stale = state.take_watch_handle()) {
    log::warn(kProjectLogTarget, "{}: found a stale watch handle; draining before replace", variant_name(variant));
    stale->stop_and_wait();
  }
  state.set_watch_handle(services.spawn_watch_loop(state));
  state.set_external_catch_up(services.external_catch_up(), [&services](Spreadsheet& sheet, Connection& conn) {
    return noting_dropped_steps(sheet, [&] { return services.catch_up_spreadsheet(sheet, conn); });
  });

  start_render_server_for_project(state, services);
  return {};
}

// Installs the prepared connection and runs the rest of the open; a failure
// from here on is taken down again.
QwResult<void> install_and_finish(AppState& state, const std::string& path, Connection conn, ProjectServices& services,
                                  Variant variant, const BeforeInstall& before_install) {
  if (before_install) {
    QW_TRY(before_install(conn));
  }
  state.set_db(std::move(conn));
  state.set_project_path(path);
  if (auto r = finish_open(state, path, services, variant); !r) {
    log::error(kProjectLogTarget, "{}: failed after db install, tearing down: {}", variant_name(variant),
               r.error().message());
    tear_down_partial_open(state);
    return r;
  }
  // Damage no statement has met yet stops the writes once the check finds
  // it; a new file has none to find.
  if (variant == Variant::Open && !project_file_damaged(state)) {
    state.set_file_check(std::make_unique<db::FileCheck>(path));
  }
  return {};
}

// The steps of a close, run under the project-operation lock the caller
// holds; the result is that of leaving write-ahead logging.
QwResult<void> close_locked(AppState& state, TraceLog* rec) {
  // First: it reads the whole file, and stops at its next steps.
  state.set_file_check(nullptr);
  // A cancelled solve stops at its next cell; until then it may hold the
  // file, and the journal switch below needs every other connection gone.
  state.solve_dispatch().cancel_all();
  if (!state.solve_dispatch().wait_until_file_released(kSolveReleaseWait)) {
    log::warn(kProjectLogTarget, "project_close: a cancelled solve still holds the project file after {} ms",
              kSolveReleaseWait.count());
  }
  close_mark(rec, "project_close.solve_cancelled");

  state.set_external_catch_up({});
  if (auto handle = state.take_watch_handle()) handle->stop_and_wait();
  close_mark(rec, "project_close.watcher_done");

  if (auto server = state.take_render_server()) server->shutdown();
  state.pending_renders()->cancel_pending_renders();

  if (auto r = clear_app_endpoint(state); !r) {
    log::warn(kProjectLogTarget, "project_close: clearing the render endpoint failed: {}", r.error().message());
  }

  state.caches().clear_all_for_close();
  state.reset_spreadsheet();
  close_mark(rec, "project_close.engine_reset_done");
  state.set_watcher_db(std::nullopt);
  state.solve_read_connection().clear();

  QwResult<void> switched;
  if (project_file_damaged(state)) {
    // Neither the log's pages nor the journal switch go into a damaged file:
    // the log stays beside it, with what was written before the damage.
    log::warn(kProjectLogTarget, "project_close: the file is damaged; its write-ahead log is left beside it");
  } else {
    // The log's pages go into the file first: that works while another
    // program has the file open as well, where the switch cannot.
    if (auto r = checkpoint_wal(state); !r && r.error().kind() != QwError::Kind::NoProjectOpen) {
      log::warn(kProjectLogTarget, "project_close: checkpoint of the write-ahead log failed: {}", r.error().message());
    }
    // Back to a rollback journal while this is the last connection, so the
    // file is left whole on disk without -wal and -shm companions.
    switched = journal_mode_delete(state);
  }
  close_mark(rec, "project_close.pragma_done");

  state.set_db(std::nullopt);
  state.set_project_path(std::nullopt);
  close_mark(rec, "project_close.drop_done");
  return switched;
}

// A project whose locks a fault left poisoned is closed first, so reopening
// needs no close of its own; a sound open project refuses the open.
QwResult<void> refuse_when_open(AppState& state, Variant variant) {
  if (state.project_locks_poisoned()) {
    log::warn(kProjectLogTarget, "{}: the open project's locks were poisoned by a fault; closing it first",
              variant_name(variant));
    if (auto r = close_locked(state, nullptr); !r) {
      log::warn(kProjectLogTarget, "journal_mode=DELETE at project_close failed: {}", r.error().message());
    }
  }
  QW_ASSIGN_OR_RETURN(auto open, state.is_project_open());
  if (open) return std::unexpected(QwError::ProjectAlreadyOpen());
  return {};
}

}  // namespace

// The schema step would otherwise take over any SQLite file, dropping tables
// whose names it knows from older layouts. No pragma runs here; reading
// changes nothing on disk.
QwResult<void> require_project_file(const std::string& path) {
  // The writer's settings without creating the file, so a busy project waits
  // here as it would for the open itself.
  base::sql::OpenOptions options = db::connection_settings(ConnectionProfile::ProjectWriter).open;
  options.mode = base::sql::OpenMode::ReadWrite;
  QW_ASSIGN_OR_RETURN(auto conn, base::sql::Connection::open(path, options));
  auto name = db::read_project_setting(conn, "name");
  if (!name) {
    // Busy is the file's state, not its kind; any other failure to read the
    // project row (no such table, not a database at all) means it is not one.
    QwError error(name.error());
    if (error.kind() == QwError::Kind::DatabaseBusy) return std::unexpected(std::move(error));
    return std::unexpected(QwError::Database("not a project file (" + name.error().message + "): " + path));
  }
  if (!*name) return std::unexpected(QwError::Database("not a project file (no project name): " + path));
  return {};
}

QwResult<void> check_project_file(const std::string& path) {
  if (!base::paths::path_exists(path)) return std::unexpected(QwError::ProjectNotFound(path));
  return require_project_file(path);
}

QwResult<void> project_open(AppState& state, const std::string& path, ProjectServices& services,
                            const BeforeInstall& before_install) {
  const AppState::ProjectBinding moves_the_project(std::nullopt);
  auto op_guard = state.lock_project_op();
  QW_TRY(refuse_when_open(state, Variant::Open));
  if (!base::paths::path_exists(path)) {
    // Only a path that is not there is not found; a folder without access
    // says so.
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) != 0 && errno != ENOENT &&
        errno != ENOTDIR) {
      return std::unexpected(QwError::Io("open " + path + ": " + QwError::os_error_text(errno)));
    }
    return std::unexpected(QwError::ProjectNotFound(path));
  }

  state.reset_spreadsheet();

  QW_TRY(require_project_file(path));
  // Write-ahead logging is switched on once the open has read its metadata.
  QW_ASSIGN_OR_RETURN(auto conn, db::open_project_writer_keeping_journal(path));
  if (base::sql::damage_known(conn)) {
    // Opened for what can still be read and exported; the upkeep below would
    // write.
    log::warn(kProjectLogTarget, "project_open: {} is marked damaged; nothing is written to it", path);
  } else {
    // One write of its own: the connection takes no change outside a
    // transaction.
    QW_TRY(db::in_own_write(conn, [](db::WriteTx& tx) -> QwResult<void> {
      QW_TRY(db::ensure_schema(tx));
      QW_TRY(db::upsert_default_column_preset(tx));
      return db::seed_default_field_definitions(tx);
    }));
  }

  return install_and_finish(state, path, std::move(conn), services, Variant::Open, before_install);
}

QwResult<void> project_create(AppState& state, const std::string& path, std::string_view name,
                              ProjectServices& services, const BeforeInstall& before_install) {
  const AppState::ProjectBinding moves_the_project(std::nullopt);
  auto op_guard = state.lock_project_op();
  QW_TRY(refuse_when_open(state, Variant::Create));
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !base::paths::path_exists(parent.string())) {
    return std::unexpected(QwError::Io("directory does not exist: " + parent.string()));
  }

  state.reset_spreadsheet();

  QW_ASSIGN_OR_RETURN(auto conn, db::open_project_connection(path, ConnectionProfile::ProjectWriter));
  // One write of its own, as the open's upkeep.
  QW_TRY(db::in_own_write(conn, [&](db::WriteTx& tx) { return db::initialize_project(tx, name); }));

  return install_and_finish(state, path, std::move(conn), services, Variant::Create, before_install);
}

void tear_down_partial_open(AppState& state) {
  const AppState::ProjectBinding moves_the_project(std::nullopt);
  state.set_file_check(nullptr);
  if (auto server = state.take_render_server()) server->shutdown();
  state.set_external_catch_up({});
  if (auto handle = state.take_watch_handle()) handle->stop_and_wait();
  state.set_watcher_db(std::nullopt);
  state.set_db(std::nullopt);
  state.set_project_path(std::nullopt);
  state.reset_spreadsheet();
}

QwResult<void> project_close(AppState& state) {
  const AppState::ProjectBinding moves_the_project(std::nullopt);
  // One handle for the whole close, so a recorder installed midway does not
  // see half of it.
  std::shared_ptr<TraceLog> rec = state.trace_log().handle();
  close_mark(rec.get(), "project_close.start");
  {
    auto op_guard = state.lock_project_op();
    if (auto r = close_locked(state, rec.get()); !r) {
      log::warn(kProjectLogTarget, "journal_mode=DELETE at project_close failed: {}", r.error().message());
    }
  }
  close_mark(rec.get(), "project_close.end");
  return {};
}

QwResult<void> close_project_at_exit(AppState& state) {
  const AppState::ProjectBinding moves_the_project(std::nullopt);
  // Before anything waits for the project connection: a revert or an import
  // running on the blocking pool lets go of it at its next step.
  state.stop_long_work();
  auto op_guard = state.lock_project_op();
  // First: a running solve may hold the project connection that telling
  // whether a project is open waits for.
  state.solve_dispatch().cancel_all();
  if (!state.project_locks_poisoned()) {
    QW_ASSIGN_OR_RETURN(auto open, state.is_project_open());
    if (!open) return std::unexpected(QwError::NoProjectOpen());
  }
  return close_locked(state, nullptr);
}

// ------------------------------------------------------ runner operations

QwResult<void> reset_and_preload(AppState& state, ProjectServices& services) {
  return state.with_spreadsheet_reload([&](Spreadsheet& sheet) -> QwResult<void> {
    sheet.reset();
    return state.with_db([&](Connection& conn) { return services.reload_spreadsheet(sheet, conn); });
  });
}

QwResult<bool> reset_and_preload_behind(AppState& state, ProjectServices& services, std::int64_t seq) {
  return state.with_spreadsheet_reload([&](Spreadsheet& sheet) -> QwResult<bool> {
    if (state.last_external_change_seq().load() >= seq) return false;
    QW_TRY(state.with_db([&](Connection& conn) {
      return noting_dropped_steps(sheet, [&] { return services.catch_up_spreadsheet(sheet, conn); });
    }));
    state.last_external_change_seq().store(seq);
    return true;
  });
}

QwResult<void> preload_metadata(AppState& state, ProjectServices& services) {
  return state.with_spreadsheet_reload([&](Spreadsheet& sheet) -> QwResult<void> {
    return state.with_db([&](Connection& conn) -> QwResult<void> {
      // The stamps first: a sheet another program changes meanwhile is
      // reloaded again by the next catch-up rather than missed.
      QW_ASSIGN_OR_RETURN(auto stamps, read_sheet_stamps(conn));
      QW_TRY(services.preload_metadata(sheet.engine, conn));
      sheet.in_step_with = std::move(stamps);
      return {};
    });
  });
}

QwResult<std::size_t> undo_depth(AppState& state) {
  return state.with_spreadsheet(
      [](const Spreadsheet& sheet) -> QwResult<std::size_t> { return sheet.undo.undo_stack().size(); });
}

QwResult<void> truncate_undo_lifo(AppState& state, std::size_t depth) {
  return state.with_spreadsheet_mut([depth](Spreadsheet& sheet) -> QwResult<void> {
    state::truncate_undo_lifo(sheet.undo, depth);
    return {};
  });
}

QwResult<std::int64_t> read_external_change_seq(AppState& state) {
  return state.with_db([](Connection& conn) { return db::read_external_change_seq(conn); });
}

QwResult<void> publish_app_endpoint(AppState& state, std::uint16_t port, const std::string& token) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return state.with_db_write([&](db::WriteTx& tx) { return db::publish_app_endpoint(tx, port, pid, token); });
}

QwResult<void> clear_app_endpoint(AppState& state) {
  return state.with_db_write([](db::WriteTx& tx) { return db::clear_app_endpoint(tx); });
}

QwResult<void> checkpoint_wal(AppState& state) {
  return state.with_db([](Connection& conn) -> QwResult<void> {
    const Connection::AutocommitWriteLift journal_pragma(conn);
    QW_ASSIGN_OR_RETURN(auto busy, conn.query_scalar<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE);"));
    if (busy != 0) return std::unexpected(QwError::Database("another connection kept the checkpoint from completing"));
    return {};
  });
}

QwResult<void> backup_preferences(AppState& state, const std::filesystem::path& destination) {
  return state.with_user_db([&](Connection& conn) { return db::vacuum_into_backup(conn, destination); });
}

QwResult<void> user_setting_set(AppState& state, std::string_view key, std::string_view value) {
  return state.with_user_db([&](Connection& conn) { return db::set_user_setting(conn, key, value); });
}

QwResult<std::optional<std::string>> user_setting_get(AppState& state, std::string_view key) {
  return state.with_user_db([&](Connection& conn) { return db::get_user_setting(conn, key); });
}

}  // namespace qw::app::state
