#include "quarrow/mcp/init.hpp"

#include "base/sqlite.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::mcp {

QwResult<void> init_project(const std::string& path) {
  // The file is created exclusively: whatever exists at the path (a file, a
  // directory, a link) is refused, and nothing can appear between the test
  // and the creation.
  auto conn = db::open_with_settings(path, db::ConnectionProfile::McpInit);
  if (!conn) {
    if (conn.error().code == base::sql::Error::kExists) {
      return std::unexpected(QwError::InvalidArgument("refusing to --init over an existing file: " + path));
    }
    return std::unexpected(QwError(conn.error()));
  }
  return db::in_own_write(*conn, [](db::WriteTx& tx) { return db::initialize_project(tx, kInitProjectName); });
}

}  // namespace qw::app::mcp
