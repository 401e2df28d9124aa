/*
 * Queries and updates the versions and documents tables, keeping positions and display names in
 * step when versions change document or order. A move resolves content hashes to documents through
 * document_of, rewrites the rows, then passes the document left behind through renumber_versions
 * and refresh_document_display_name. Names come from path_derived_name, which reads a version's
 * stored paths. Linking, unlinking and reordering make their updates inside a savepoint, so these
 * take effect together or not at all. Listings pair a SELECT with a row decoder that reads by
 * column number, so the two have to change together.
 */
#include "quarrow/db/documents/versions.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/json/codec.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

// Row reader for the single-column text queries; the wanted text must be column 0.
sql::Result<std::string> version_text0(const sql::Statement& s) { return sql::checked::text(s, 0); }

// A stored text that does not read by the checked rule is damage: the
// fallbacks below ("not found", "no name") must not hide it.
bool version_text_unreadable(const sql::Error& e) { return e.code == sql::Error::kColumnType; }

[[nodiscard]] QwResult<std::string> document_of(sql::Connection& conn, std::string_view content_hash) {
  auto doc = document_id_of(conn, content_hash);
  // Has to come before the next check, which turns any remaining failure, as well as a missing
  // row, into VersionNotFound.
  if (!doc && version_text_unreadable(doc.error())) return std::unexpected(QwError(doc.error()));
  if (!doc || !*doc) return std::unexpected(QwError::VersionNotFound(std::string(content_hash)));
  return std::move(**doc);
}

// Any other failure on the way only means "no name".
[[nodiscard]] QwResult<std::optional<std::string>> path_derived_name(sql::Connection& conn,
                                                                     std::string_view content_hash) {
  auto paths =
      conn.query_row<std::string>("SELECT paths FROM file_paths WHERE content_hash = ?1", version_text0, content_hash);
  if (!paths && version_text_unreadable(paths.error())) return std::unexpected(QwError(paths.error()));
  // A hash without a file_paths row ends here too, so callers see an empty optional and not an
  // error.
  if (!paths) return std::nullopt;
  // The column holds a JSON array of strings, and only its first entry counts:
  // ["/plans/A-101.pdf", "/old/B.pdf"] yields A-101. Text that does not parse as such an array, or
  // an empty array, gives no name.
  auto list = json::from_text<std::vector<std::string>>(*paths);
  if (!list || list->empty()) return std::nullopt;
  std::string stem = file_stem(list->front());
  if (stem.empty()) return std::nullopt;
  return stem;
}

// Closes gaps: positions 1, 2, 3 ... in position order.
[[nodiscard]] QwResult<void> renumber_versions(WriteTx& tx, std::string_view document_id);

// Applies the display-name rule to the document; only a failed write is an error.
[[nodiscard]] QwResult<void> refresh_document_display_name(WriteTx& tx, std::string_view document_id);

[[nodiscard]] QwResult<std::int64_t> count_versions(sql::Connection& conn, std::string_view document_id) {
  QW_ASSIGN_OR_RETURN(
      auto n, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM versions WHERE document_id = ?1", document_id));
  return n;
}

// Columns 0 to 5 follow the SELECT lists of versions_for_document and versions_list_all. Position,
// page count and display name may be NULL and stay empty; a NULL in one of the other three fails
// the row.
sql::Result<VersionInfo> read_version_info(const sql::Statement& s) {
  VersionInfo v;
  QW_ASSIGN_OR_RETURN(v.content_hash, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(v.document_id, sql::checked::text(s, 1));
  QW_ASSIGN_OR_RETURN(v.position, s.get<std::optional<int>>(2));
  QW_ASSIGN_OR_RETURN(v.page_count, s.get<std::optional<std::int32_t>>(3));
  QW_ASSIGN_OR_RETURN(v.created_at, sql::checked::text(s, 4));
  QW_ASSIGN_OR_RETURN(v.display_name, sql::checked::optional_text(s, 5));
  return v;
}

// Turns a statement's result into a plain success or failure, so that it can be returned directly
// from a QwResult<void> function. The number of changed rows is lost: an UPDATE that matches
// nothing counts as success.
[[nodiscard]] QwResult<void> db_step(sql::Result<std::int64_t> r) {
  QW_TRY(r);
  return {};
}

}  // namespace

QwResult<void> require_version(sql::Connection& conn, std::string_view content_hash) {
  // COUNT gives a row even when nothing matches, so a missing version shows as 0 and a database
  // failure stays a separate error.
  QW_ASSIGN_OR_RETURN(
      auto n, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM versions WHERE content_hash = ?1", content_hash));
  if (n == 0) return std::unexpected(QwError::VersionNotFound(std::string(content_hash)));
  return {};
}

namespace {

// The link's reads and writes, which link_version runs as one unit.
[[nodiscard]] QwResult<void> link_in_unit(WriteTx& tx, std::string_view source_hash, std::string_view target_hash) {
  sql::Connection& conn = tx.connection();
  // The target goes first, so when both hashes are unknown the error names the target.
  QW_ASSIGN_OR_RETURN(auto target_doc, document_of(conn, target_hash));
  QW_ASSIGN_OR_RETURN(auto source_doc, document_of(conn, source_hash));
  if (source_doc == target_doc)
    return std::unexpected(QwError::VersionsLinkSameDocument(std::string(source_hash) + " and " +
                                                             std::string(target_hash) + " already share document " +
                                                             target_doc));
  QW_ASSIGN_OR_RETURN(const auto name, path_derived_name(conn, source_hash));
  // One past the highest position, so gaps are kept: positions 1 and 5 give 6. MAX is NULL when no
  // position is set, and COALESCE then makes the result 1.
  QW_ASSIGN_OR_RETURN(
      auto next,
      conn.query_scalar<int>("SELECT COALESCE(MAX(position), 0) + 1 FROM versions WHERE document_id = ?1", target_doc));
  if (auto r = db_step(conn.execute("UPDATE versions SET document_id = ?1, position = ?2 WHERE content_hash = ?3",
                                    target_doc, next, source_hash));
      !r)
    return r;
  // The moved version now has the highest position in the target, which makes it the newest, so
  // its name becomes the document's. Without a path-derived name the target keeps the name it had.
  if (name) {
    if (auto r = db_step(conn.execute("UPDATE documents SET display_name = ?1 WHERE id = ?2", *name, target_doc)); !r)
      return r;
  }
  // Counted after the move, so 0 means the source was the only version there. Its document can
  // then be deleted, as no version refers to it any more.
  QW_ASSIGN_OR_RETURN(auto left, count_versions(conn, source_doc));
  if (left == 0) return db_step(conn.execute("DELETE FROM documents WHERE id = ?1", source_doc));
  QW_TRY(renumber_versions(tx, source_doc));
  return refresh_document_display_name(tx, source_doc);
}

}  // namespace

QwResult<void> link_version(WriteTx& tx, std::string_view source_hash, std::string_view target_hash) {
  // The lookups run inside the savepoint as well, so the positions and counts they read belong to
  // the same unit as the updates.
  return in_savepoint(tx, [&] { return link_in_unit(tx, source_hash, target_hash); });
}

QwResult<void> unlink_version(WriteTx& tx, std::string_view content_hash) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto old_doc, document_of(conn, content_hash));
  QW_ASSIGN_OR_RETURN(auto count, count_versions(conn, old_doc));
  // Moving a lone version would leave its old document empty, so it is refused before anything is
  // written.
  if (count <= 1) return std::unexpected(QwError::VersionsUnlinkOnlyVersion(std::string(content_hash)));
  std::string name;
  QW_ASSIGN_OR_RETURN(auto derived, path_derived_name(conn, content_hash));
  if (derived) {
    name = std::move(*derived);
  } else {
    // Fallback to the old document's name. If that is NULL, or the query fails for a reason other
    // than unreadable text, name stays the empty string and the new document is stored with that.
    auto old_name = conn.query_row<std::optional<std::string>>(
        "SELECT display_name FROM documents WHERE id = ?1",
        [](const sql::Statement& s) { return sql::checked::optional_text(s, 0); }, old_doc);
    if (!old_name && version_text_unreadable(old_name.error())) return std::unexpected(QwError(old_name.error()));
    if (old_name && *old_name) name = std::move(**old_name);
  }
  const std::string new_doc = base::uuid_v4();

  // The checks and the choice of name are done by now, so the savepoint covers only writes. An
  // early return below leaves without reaching commit, which rolls the unit back.
  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint());
  // The document row is inserted before the version is pointed at it, so the version never refers
  // to a document that does not exist.
  if (auto r = db_step(conn.execute("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", new_doc, name)); !r)
    return r;
  if (auto r = db_step(conn.execute("UPDATE versions SET document_id = ?1, position = 1 WHERE content_hash = ?2",
                                    new_doc, content_hash));
      !r)
    return r;
  // Closes the gap the version left: positions 1, 2, 3 without the 2 become 1, 2. The name is
  // refreshed too, because the version that left may have been the newest.
  QW_TRY(renumber_versions(tx, old_doc));
  QW_TRY(refresh_document_display_name(tx, old_doc));
  QW_TRY(unit.commit());
  return {};
}

QwResult<void> reorder_versions(WriteTx& tx, std::string_view document_id,
                                std::span<const std::string> ordered_hashes) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto set, conn.query_all<std::string>(
                                    "SELECT content_hash FROM versions WHERE document_id = ?1",
                                    [](const sql::Statement& s) { return sql::checked::text(s, 0); }, document_id));
  // Compared before the contents so that a list of the wrong length gets an error stating both
  // counts.
  if (set.size() != ordered_hashes.size())
    return std::unexpected(QwError::VersionsReorderInvalidSet(
        "document " + std::string(document_id) + " has " + std::to_string(set.size()) +
        " versions, reorder list has " + std::to_string(ordered_hashes.size())));
  // A sorted copy is compared, because the order of ordered_hashes itself is still needed for the
  // updates. Sorting keeps duplicates, so a list a, a against the versions a, b passes the length
  // check but is refused here, as is a hash from another document.
  std::vector<std::string> given(ordered_hashes.begin(), ordered_hashes.end());
  std::sort(set.begin(), set.end());
  std::sort(given.begin(), given.end());
  if (given != set)
    return std::unexpected(QwError::VersionsReorderInvalidSet(
        "reorder list does not match the version set for document " + std::string(document_id)));

  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint());
  // Incremented before use, so the list c, a, b stores c at 1, a at 2 and b at 3. The last hash
  // given thus becomes the newest version.
  int position = 0;
  for (const std::string& hash : ordered_hashes) {
    if (auto r = db_step(conn.execute("UPDATE versions SET position = ?1 WHERE content_hash = ?2", ++position, hash));
        !r)
      return r;
  }
  // Must follow the loop: the newest version is found by position, and the new order may have put
  // another one last.
  QW_TRY(refresh_document_display_name(tx, document_id));
  QW_TRY(unit.commit());
  return {};
}

namespace {

QwResult<void> renumber_versions(WriteTx& tx, std::string_view document_id) {
  sql::Connection& conn = tx.connection();
  // The hashes are read in full before the first update, so rewriting positions cannot disturb the
  // order being followed. SQLite sorts NULL first in ascending order, so positions NULL, 2, 5
  // become 1, 2, 3. Creation time and then hash settle equal positions, which makes the result
  // repeatable.
  QW_ASSIGN_OR_RETURN(auto hashes, conn.query_all<std::string>(
      "SELECT content_hash FROM versions WHERE document_id = ?1 ORDER BY position ASC, created_at ASC, content_hash ASC",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, document_id));
  int position = 0;
  for (const std::string& hash : hashes) {
    if (auto r = db_step(conn.execute("UPDATE versions SET position = ?1 WHERE content_hash = ?2", ++position, hash));
        !r)
      return r;
  }
  return {};
}

QwResult<void> refresh_document_display_name(WriteTx& tx, std::string_view document_id) {
  sql::Connection& conn = tx.connection();
  // The exact reverse of the order in renumber_versions, so the version picked is the one that
  // renumbering puts last.
  auto newest = conn.query_row<std::string>(
      "SELECT content_hash FROM versions WHERE document_id = ?1 ORDER BY position DESC, created_at DESC, content_hash "
      "DESC LIMIT 1",
      version_text0, document_id);
  if (!newest && version_text_unreadable(newest.error())) return std::unexpected(QwError(newest.error()));
  // A document without versions, or an id that matches none, keeps its name and counts as success.
  if (!newest) return {};
  QW_ASSIGN_OR_RETURN(const auto name, path_derived_name(conn, *newest));
  // No usable path means the current name stays; it is not cleared.
  if (!name) return {};
  return db_step(conn.execute("UPDATE documents SET display_name = ?1 WHERE id = ?2", *name, document_id));
}

}  // namespace

QwResult<std::vector<VersionInfo>> versions_for_document(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto doc, document_of(conn, content_hash));
  // The hash only selects the document; the result holds that document's other versions as well.
  // The join repeats the document's display name on each row.
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<VersionInfo>(
      "SELECT v.content_hash, v.document_id, v.position, v.page_count, v.created_at,\n"
      "                        d.display_name\n"
      "                 FROM versions v\n"
      "                 JOIN documents d ON d.id = v.document_id\n"
      "                 WHERE v.document_id = ?1\n"
      "                 ORDER BY v.position DESC, v.created_at DESC",
      read_version_info, doc));
  return rows;
}

QwResult<std::vector<VersionInfo>> versions_list_all(sql::Connection& conn) {
  // Sorted by name and not by document id, so rows of documents with equal names can mix: two
  // documents named A, with two versions each, come out at positions 2, 2, 1, 1. Group by
  // document_id, not by adjacent rows.
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<VersionInfo>(
      "SELECT v.content_hash, v.document_id, v.position, v.page_count, v.created_at,\n"
      "                        d.display_name\n"
      "                 FROM versions v\n"
      "                 JOIN documents d ON d.id = v.document_id\n"
      "                 ORDER BY d.display_name ASC, v.position DESC",
      read_version_info));
  return rows;
}

namespace {

// Subqueries rather than a join, so a document without versions is still listed, with count 0 and
// a NULL latest hash. The inner ordering is the one kDocumentVersionsSql uses and should change
// with it.
constexpr std::string_view kListDocumentsSql =
    "SELECT d.id, d.display_name,\n"
    "                (SELECT COUNT(*) FROM versions v WHERE v.document_id = d.id),\n"
    "                (SELECT v2.content_hash FROM versions v2\n"
    "                   WHERE v2.document_id = d.id\n"
    "                   ORDER BY v2.position DESC, v2.created_at DESC\n"
    "                   LIMIT 1)\n"
    "         FROM documents d\n"
    "         ORDER BY d.display_name ASC, d.id ASC";

constexpr std::string_view kDocumentNameSql = "SELECT display_name FROM documents WHERE id = ?1";

constexpr std::string_view kDocumentVersionsSql =
    "SELECT content_hash, document_id, position, page_count, created_at\n"
    "         FROM versions WHERE document_id = ?1\n"
    "         ORDER BY position DESC, created_at DESC";

// Reads the columns of kListDocumentsSql by number. The count is never NULL, so it is read as a
// plain integer, while the name and the latest hash are optional.
sql::Result<DocumentSummary> decode_document_summary(const sql::Statement& s) {
  DocumentSummary doc;
  QW_ASSIGN_OR_RETURN(doc.id, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(doc.display_name, sql::checked::optional_text(s, 1));
  QW_ASSIGN_OR_RETURN(doc.version_count, s.get<std::int64_t>(2));
  QW_ASSIGN_OR_RETURN(doc.latest_content_hash, sql::checked::optional_text(s, 3));
  return doc;
}

// Reads the columns of kDocumentVersionsSql by number. Nothing here sets is_latest, since a row
// alone does not show whether it came first.
sql::Result<DocumentVersion> decode_document_version(const sql::Statement& s) {
  DocumentVersion version;
  QW_ASSIGN_OR_RETURN(version.content_hash, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(version.document_id, sql::checked::text(s, 1));
  QW_ASSIGN_OR_RETURN(version.position, s.get<std::optional<std::int64_t>>(2));
  QW_ASSIGN_OR_RETURN(version.page_count, s.get<std::optional<std::int64_t>>(3));
  QW_ASSIGN_OR_RETURN(version.created_at, sql::checked::text(s, 4));
  return version;
}

}  // namespace

QwResult<std::vector<DocumentSummary>> list_document_summaries(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<DocumentSummary>(kListDocumentsSql, decode_document_summary));
  return rows;
}

QwResult<std::vector<DocumentVersion>> list_versions_of_document(sql::Connection& conn, std::string_view document_id) {
  // An unknown document id gives an empty list, not an error; document_display_name can tell that
  // case from a document without versions.
  QW_ASSIGN_OR_RETURN(auto rows,
                      conn.query_all<DocumentVersion>(kDocumentVersionsSql, decode_document_version, document_id));
  return rows;
}

sql::Result<std::optional<std::optional<std::string>>> document_display_name(sql::Connection& conn,
                                                                             std::string_view document_id) {
  // The outer optional is empty when no row matches, the inner one when the row's name is NULL.
  // Test them in that order.
  return conn.query_optional<std::optional<std::string>>(
      kDocumentNameSql, [](const sql::Statement& s) { return sql::checked::optional_text(s, 0); }, document_id);
}

QwResult<DocumentCounts> count_documents_and_versions(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto documents, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM documents"));
  QW_ASSIGN_OR_RETURN(auto versions, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM versions"));
  return DocumentCounts{documents, versions};
}

sql::Result<std::optional<std::string>> document_id_of(sql::Connection& conn, std::string_view content_hash) {
  // Unlike document_of, this reports a missing version as an empty optional and leaves database
  // errors as they are, so the caller decides what they mean.
  return conn.query_optional<std::string>("SELECT document_id FROM versions WHERE content_hash = ?1", version_text0,
                                          content_hash);
}

sql::Result<bool> version_exists(sql::Connection& conn, std::string_view content_hash) {
  // Selects a constant, so only the presence of a row matters and no stored column can fail to
  // decode.
  QW_ASSIGN_OR_RETURN(auto one, conn.query_optional<std::int64_t>(
                                    "SELECT 1 FROM versions WHERE content_hash = ?1",
                                    [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, content_hash));
  return one.has_value();
}

sql::Result<std::optional<std::optional<std::int64_t>>> stored_page_count(sql::Connection& conn,
                                                                          std::string_view content_hash) {
  // Two levels again: no row means an unknown hash, while a row holding NULL means the version
  // exists but its page count is not known yet.
  return conn.query_optional<std::optional<std::int64_t>>(
      "SELECT page_count FROM versions WHERE content_hash = ?1",
      [](const sql::Statement& s) { return s.get<std::optional<std::int64_t>>(0); }, content_hash);
}

QwResult<void> set_page_count(WriteTx& tx, std::string_view content_hash, std::int64_t page_count) {
  // The row count is ignored, so an unknown hash changes nothing and still succeeds. The value is
  // stored as given, without a range check.
  QW_TRY(
      tx.connection().execute("UPDATE versions SET page_count = ?1 WHERE content_hash = ?2", page_count, content_hash));
  return {};
}

}  // namespace qw::app::db

// The writers that versions.hpp leaves to this file.
namespace qw::base::json {
// Matches the extern declaration in the header; without this line, code that writes a VersionInfo
// as JSON would fail to link.
template void write(std::string&, const app::db::VersionInfo&);
}  // namespace qw::base::json
