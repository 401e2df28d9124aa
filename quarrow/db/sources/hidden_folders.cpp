#include "quarrow/db/sources/hidden_folders.hpp"

#include "base/json/codec.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

QwResult<std::vector<HiddenFolder>> list_hidden_folders(sql::Connection& conn, std::string_view source_id) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<HiddenFolder>(
      "SELECT id, source_id, relative_path, created_at\n"
      "         FROM hidden_folders\n"
      "         WHERE source_id = ?1\n"
      "         ORDER BY created_at ASC, id ASC",
      [](const sql::Statement& s) -> sql::Result<HiddenFolder> {
        HiddenFolder h;
        QW_ASSIGN_OR_RETURN(h.id, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(h.source_id, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(h.relative_path, sql::checked::text(s, 2));
        QW_ASSIGN_OR_RETURN(h.created_at, s.get<std::int64_t>(3));
        return h;
      },
      source_id));
  return rows;
}

QwResult<HiddenFolder> add_hidden_folder(WriteTx& tx, std::string_view source_id, std::string_view relative_path) {
  sql::Connection& conn = tx.connection();
  std::string path = normalize_relative_path(relative_path);
  if (path.empty()) return std::unexpected(QwError::InvalidArgument("relative_path must not be empty"));
  const std::int64_t created_at = rule_clock_seconds();
  auto inserted = conn.execute(
      "INSERT INTO hidden_folders (source_id, relative_path, created_at)\n"
      "         VALUES (?1, ?2, ?3)",
      source_id, path, created_at);
  if (!inserted) {
    if (inserted.error().is_constraint())
      return std::unexpected(QwError::IgnoreAlreadyExists(std::string(source_id) + "::" + path));
    return std::unexpected(QwError(inserted.error()));
  }
  return HiddenFolder{conn.last_insert_rowid(), std::string(source_id), std::move(path), created_at};
}

QwResult<void> remove_hidden_folder(WriteTx& tx, std::string_view source_id, std::string_view relative_path) {
  QW_TRY(tx.connection().execute("DELETE FROM hidden_folders WHERE source_id = ?1 AND relative_path = ?2", source_id,
                                 normalize_relative_path(relative_path)));
  return {};
}

}  // namespace qw::app::db

// The writers that hidden_folders.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::db::HiddenFolder&);
}  // namespace qw::base::json
