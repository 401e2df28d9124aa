/*
 * Reads and updates the `file_paths` records, which are keyed by a version's content hash and hold
 * a JSON path list and a status. The reads differ in whether they filter on the status 'present'.
 * The writes run in the caller's transaction and change existing records only: a hash without a
 * record is a success that changes nothing.
 */
#include "quarrow/db/file_paths.hpp"

#include <utility>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

// Returns the record whatever its status, so the caller has to look at `status` itself. No record
// is an empty success, not an error.
QwResult<std::optional<FilePathsRow>> read_file_paths_row(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<FilePathsRow>(
                                    "SELECT paths, status FROM file_paths WHERE content_hash = ?1",
                                    [](const sql::Statement& s) -> sql::Result<FilePathsRow> {
                                      FilePathsRow row;
                                      QW_ASSIGN_OR_RETURN(row.paths, sql::checked::text(s, 0));
                                      QW_ASSIGN_OR_RETURN(row.status, sql::checked::text(s, 1));
                                      return row;
                                    },
                                    content_hash));
  return row;
}

// A version without a record and one with another status both give nothing; use
// `read_file_paths_row` to tell them apart.
sql::Result<std::optional<std::string>> present_paths_text(sql::Connection& conn, std::string_view content_hash) {
  return conn.query_optional<std::string>(
      "SELECT paths FROM file_paths WHERE content_hash = ?1 AND status = 'present'",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, content_hash);
}

sql::Result<std::vector<PresentPathsRow>> read_present_paths_rows(sql::Connection& conn) {
  return conn.query_all<PresentPathsRow>(
      "SELECT content_hash, paths FROM file_paths WHERE status = 'present'",
      [](const sql::Statement& s) -> sql::Result<PresentPathsRow> {
        QW_ASSIGN_OR_RETURN(auto hash, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(auto paths, sql::checked::text(s, 1));
        return PresentPathsRow{std::move(hash), std::move(paths)};
      });
}

// Leaves the status alone, so new paths on a 'missing' record do not make it 'present'.
sql::Result<void> set_listed_paths(WriteTx& tx, std::string_view content_hash, std::string_view paths) {
  QW_TRY(tx.connection().execute("UPDATE file_paths SET paths = ?1 WHERE content_hash = ?2", paths, content_hash));
  return {};
}

sql::Result<void> mark_paths_missing(WriteTx& tx, std::string_view content_hash) {
  // One statement changes both columns, so no record is left 'missing' with its old paths. The
  // list becomes an empty JSON array, which readers can still parse.
  QW_TRY(
      tx.connection().execute("UPDATE file_paths SET paths = '[]', status = 'missing'\n"
                              "                         WHERE content_hash = ?1",
                              content_hash));
  return {};
}

}  // namespace qw::app::db
