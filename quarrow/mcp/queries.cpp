#include "quarrow/mcp/queries.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"

namespace qw::app::mcp {

namespace sql = base::sql;

namespace {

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

sql::Result<DocumentSummary> decode_document_summary(const sql::Statement& s) {
  DocumentSummary doc;
  QW_ASSIGN_OR_RETURN(doc.id, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(doc.display_name, sql::checked::optional_text(s, 1));
  QW_ASSIGN_OR_RETURN(doc.version_count, s.get<std::int64_t>(2));
  QW_ASSIGN_OR_RETURN(doc.latest_content_hash, sql::checked::optional_text(s, 3));
  return doc;
}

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

QwResult<std::vector<DocumentSummary>> list_documents(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<DocumentSummary>(kListDocumentsSql, decode_document_summary),
                      QwError(_));
  return rows;
}

QwResult<std::vector<DocumentVersion>> list_document_versions(sql::Connection& conn, std::string_view document_id) {
  QW_ASSIGN_OR_RETURN(auto rows,
                      conn.query_all<DocumentVersion>(kDocumentVersionsSql, decode_document_version, document_id),
                      QwError(_));
  if (!rows.empty()) rows.front().is_latest = true;
  return rows;
}

QwResult<DocumentDetail> get_document(sql::Connection& conn, std::string_view document_id) {
  auto name = conn.query_row<std::optional<std::string>>(
      kDocumentNameSql, [](const sql::Statement& s) { return sql::checked::optional_text(s, 0); }, document_id);
  if (!name) {
    if (name.error().is_no_rows()) return std::unexpected(QwError::DocumentNotFound(std::string(document_id)));
    return std::unexpected(QwError(name.error()));
  }
  QW_ASSIGN_OR_RETURN(auto versions, list_document_versions(conn, document_id));
  return DocumentDetail{std::string(document_id), std::move(*name), std::move(versions)};
}

QwResult<DocumentCounts> count_documents_and_versions(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto documents, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM documents"), QwError(_));
  QW_ASSIGN_OR_RETURN(auto versions, conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM versions"), QwError(_));
  return DocumentCounts{documents, versions};
}

QwResult<std::vector<MarkupRow>> list_live_markups(sql::Connection& conn) {
  // Every hash is read (and the statement released) before any drawing
  // loads, so the loads may use the statement cache freely.
  QW_ASSIGN_OR_RETURN(auto hashes, cascade::record_ops::sheet_table::live_hashes(conn), QwError(_));
  std::vector<MarkupRow> out;
  for (const std::string& hash : hashes) {
    QW_ASSIGN_OR_RETURN(auto rows, db::markups::load_markups_with_measures(conn, hash));
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

QwResult<std::vector<MarkupTypeCount>> markup_counts_by_type(sql::Connection& conn,
                                                             const std::optional<std::string>& content_hash) {
  QW_ASSIGN_OR_RETURN(auto rows,
                      content_hash ? db::markups::load_markups_with_measures(conn, *content_hash) : list_live_markups(conn));
  // std::map keeps the types in byte order; the stable sort then keeps that
  // order among equal counts.
  std::map<std::string, std::int64_t> counts;
  for (const MarkupRow& m : rows) ++counts[m.type];
  std::vector<MarkupTypeCount> out;
  out.reserve(counts.size());
  for (auto& [type, n] : counts) out.push_back({type, n});
  std::stable_sort(out.begin(), out.end(),
                   [](const MarkupTypeCount& a, const MarkupTypeCount& b) { return a.count > b.count; });
  return out;
}

}  // namespace qw::app::mcp
