/*
 * Keeps each blob under its hash with its kind spelled as MIME text, and turns that text back into
 * a kind on reading, so both functions depend on `mime_type` and `media_kind_from_mime` agreeing.
 */
#include "quarrow/db/documents/media.hpp"

#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

QwResult<bool> store_media_blob(WriteTx& tx, std::string_view content_hash, MediaKind kind,
                                std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto exists, conn.query_scalar<bool>(
                                       "SELECT COUNT(*) > 0 FROM media_blobs WHERE content_hash = ?1", content_hash));
  // Leaving here keeps a repeat away from the INSERT, which has no conflict clause.
  if (exists) return false;
  // The casts widen to SQLite's signed 64-bit integer, so even 4294967295 stays positive;
  // `datetime('now')` is UTC, to the second.
  QW_TRY(conn.execute(
      "INSERT INTO media_blobs (content_hash, mime_type, bytes, width, height, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
      content_hash, mime_type(kind), sql::BlobView{bytes}, static_cast<std::int64_t>(width),
      static_cast<std::int64_t>(height)));
  return true;
}

QwResult<std::optional<MediaBlob>> read_media_blob(sql::Connection& conn, std::string_view content_hash) {
  struct Row {
    sql::Blob bytes;
    std::string mime;
  };
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<Row>(
      "SELECT bytes, mime_type FROM media_blobs WHERE content_hash = ?1",
      [](const sql::Statement& s) -> sql::Result<Row> {
        // Indexes follow the SELECT's column order: 0 is bytes, 1 is mime_type.
        QW_ASSIGN_OR_RETURN(auto bytes, s.get<sql::Blob>(0));
        QW_ASSIGN_OR_RETURN(auto mime, sql::checked::text(s, 1));
        return Row{std::move(bytes), std::move(mime)};
      },
      content_hash));
  // An absent hash is a success holding nothing, unlike a failed query.
  if (!row) return std::optional<MediaBlob>();
  const auto kind = media_kind_from_mime(row->mime);
  if (!kind) {
    // Failing here keeps `MediaBlob`'s default kind, Pdf, from standing in for an unrecognised
    // type.
    return std::unexpected(QwError::Database("media_blobs row for " + std::string(content_hash) +
                                             " has unknown mime_type " + row->mime));
  }
  return std::optional<MediaBlob>(MediaBlob{std::move(row->bytes), *kind});
}

}  // namespace qw::app::db
