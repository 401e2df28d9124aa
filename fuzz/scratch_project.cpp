/*
 * Makes one template project per tag and opens servers on copies of it. scratch_project calls make
 * only when the tag is not in its static map; a failed project is kept there too, so it is not
 * tried again. Its error text is what open_fresh_copy checks before it copies anything.
 */
#include "fuzz/scratch_project.hpp"

#include <unistd.h>

#include <map>

#include "base/try.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/project/initialize.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::fuzz {

namespace fs = std::filesystem;

namespace {

// The destructor runs at normal process exit; the error code keeps a failed removal from throwing
// there.
struct Folders {
  std::map<std::string, ScratchProject, std::less<>> projects;
  ~Folders() {
    std::error_code ec;
    for (const auto& [tag, project] : projects) fs::remove_all(project.dir, ec);
  }
};

ScratchProject make(std::string_view tag, SeedFn seed) {
  ScratchProject out;
  out.dir = fs::temp_directory_path() / ("qw_fuzz_" + std::string(tag) + "_" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(out.dir, ec);
  out.blank = out.dir / "blank.qw";
  // A process that ended abruptly may have left a file under a reused process id.
  fs::remove(out.blank, ec);
  {
    // The inner block ends this connection before the file is opened again for seeding or copied.
    auto conn = app::db::open_project_connection(out.blank.string(), app::db::ConnectionProfile::ProjectWriter);
    if (!conn) {
      out.error = conn.error().message();
      return out;
    }
    if (auto r =
            app::db::in_own_write(*conn, [](app::db::WriteTx& tx) { return app::db::initialize_project(tx, "fuzz"); });
        !r) {
      out.error = r.error().message();
      return out;
    }
  }
  if (seed) {
    auto server = app::mcp::open_project(out.blank.string());
    if (!server) {
      out.error = server.error().message();
      return out;
    }
    out.error = seed(*server);
  }
  return out;
}

}  // namespace

// The seed counts only on a tag's first call. Map elements do not move, so returned references
// survive later insertions.
const ScratchProject& scratch_project(std::string_view tag, SeedFn seed) {
  static Folders folders;
  auto found = folders.projects.find(tag);
  if (found == folders.projects.end()) found = folders.projects.emplace(std::string(tag), make(tag, seed)).first;
  return found->second;
}

std::expected<app::mcp::McpServer, std::string> open_fresh_copy(const ScratchProject& project, std::string_view name) {
  if (!project.error.empty()) return std::unexpected("cannot make the scratch project: " + project.error);
  const fs::path work = project.dir / std::string(name);
  std::error_code ec;
  fs::copy_file(project.blank, work, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("cannot copy the scratch project: " + ec.message());
  // SQLite could apply an old write-ahead log to the new copy.
  fs::remove(work.string() + "-wal", ec);
  fs::remove(work.string() + "-shm", ec);
  QW_ASSIGN_OR_RETURN(auto server, app::mcp::open_project(work.string()),
                      "cannot open the scratch project: " + _.message());
  return server;
}

}  // namespace qw::fuzz
