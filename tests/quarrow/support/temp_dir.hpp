// Test support for the application's tests: the temporary folder, and the one
// way they open a project file: the program's own project connection settings,
// with fsync skipped.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "base/sqlite.hpp"
#include "quarrow/db/connection.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::test_support {

inline base::sql::Connection open_connection(const std::filesystem::path& file) {
  auto c = app::db::open_project_connection(file.string(), app::db::ConnectionProfile::ProjectWriter);
  if (!c) throw std::runtime_error(c.error().message());
  // Durability is not under test; skipping fsync keeps the many small files fast.
  if (auto r = c->execute_batch("PRAGMA synchronous=OFF"); !r) throw std::runtime_error(r.error().message);
  return std::move(*c);
}

}  // namespace qw::test_support
