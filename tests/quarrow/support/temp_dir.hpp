// Test support for the application's tests: the temporary folder, and the two
// ways they open a project file, both with the program's own connection
// settings: as the desktop program's project connection (fsync skipped, and
// taking a change outside a transaction), or as it stands, for looking at
// what the code under test wrote. Also a scoped working folder, for tests of
// relative project names.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/sqlite.hpp"
#include "quarrow/db/connection.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::test_support {

// The project writer's settings, its pages for a new file and its opening
// pragmas, without its refusal of a change outside a transaction: the
// stores' tests arrange their rows with plain statements and call a store's
// write on its own, where the program has always opened a write first. The
// program's own connection, which refuses them, is opened by
// `app::db::open_project_connection`.
inline base::sql::Connection open_connection(const std::filesystem::path& file) {
  app::db::ConnectionSettings settings = app::db::connection_settings(app::db::ConnectionProfile::ProjectWriter);
  settings.open.refuse_autocommit_writes = false;
  auto c = app::db::open_with_settings(file.string(), app::db::ConnectionProfile::ProjectWriter, settings);
  if (!c) throw std::runtime_error(c.error().message);
  // Durability is not under test; skipping fsync keeps the many small files fast.
  if (auto r = c->execute_batch("PRAGMA synchronous=OFF"); !r) throw std::runtime_error(r.error().message);
  return std::move(*c);
}

// Makes `dir` the working folder for the scope, so that relative names (such
// as "file:x.qw") land in it; the previous one comes back at the end.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// The existing file with none of its settings changed (the journal mode
// included): the MCP server's check connection, which runs no pragmas.
inline base::sql::Connection peek_connection(const std::filesystem::path& file) {
  auto c = app::db::open_project_connection(file.string(), app::db::ConnectionProfile::McpCheck);
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

}  // namespace qw::test_support
