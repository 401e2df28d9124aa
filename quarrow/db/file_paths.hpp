// The `file_paths` table's shared statements: the record of each version's
// paths on disk, read and rewritten by ingest, the sources panel, the watcher
// and the agent's reads. Database failures come back as the database's own
// error or as Database with its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// A version's file-paths record as stored.
struct FilePathsRow {
  std::string paths;  // a JSON array of path texts, as stored
  std::string status;
};
// The version's file-paths record, or none.
[[nodiscard]] QwResult<std::optional<FilePathsRow>> read_file_paths_row(base::sql::Connection& conn,
                                                                        std::string_view content_hash);
// The stored path list of a version whose record is 'present'; none otherwise.
[[nodiscard]] base::sql::Result<std::optional<std::string>> present_paths_text(base::sql::Connection& conn,
                                                                              std::string_view content_hash);
struct PresentPathsRow {
  std::string content_hash;
  std::string paths;  // a JSON array of path texts, as stored
};
// Every 'present' record, in table order.
[[nodiscard]] base::sql::Result<std::vector<PresentPathsRow>> read_present_paths_rows(base::sql::Connection& conn);
// Replaces a version's path list.
[[nodiscard]] base::sql::Result<void> set_listed_paths(WriteTx& tx, std::string_view content_hash,
                                                       std::string_view paths);
// Empties a version's path list and marks its record 'missing'.
[[nodiscard]] base::sql::Result<void> mark_paths_missing(WriteTx& tx, std::string_view content_hash);

}  // namespace qw::app::db
