/*
 * Answers read queries about documents, their versions and their markups over a connection the
 * caller supplies, keeping no state between calls. Document detail builds on the version listing,
 * and the type counts on the markup rows of one content hash or of all live ones. A failed read
 * ends the call with its error, so no partial list comes back.
 */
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

QwResult<std::vector<DocumentSummary>> list_documents(sql::Connection& conn) {
  return db::list_document_summaries(conn);
}

QwResult<std::vector<DocumentVersion>> list_document_versions(sql::Connection& conn, std::string_view document_id) {
  QW_ASSIGN_OR_RETURN(auto rows, db::list_versions_of_document(conn, document_id));
  // Marks by position alone, so it is right only while the query returns the newest version first.
  if (!rows.empty()) rows.front().is_latest = true;
  return rows;
}

QwResult<DocumentDetail> get_document(sql::Connection& conn, std::string_view document_id) {
  QW_ASSIGN_OR_RETURN(auto name, db::document_display_name(conn, document_id));
  // Tested before the versions load, so an unknown id is an error, not a detail with an empty
  // list.
  if (!name) return std::unexpected(QwError::DocumentNotFound(std::string(document_id)));
  QW_ASSIGN_OR_RETURN(auto versions, list_document_versions(conn, document_id));
  return DocumentDetail{std::string(document_id), std::move(*name), std::move(versions)};
}

QwResult<std::vector<MarkupRow>> list_live_markups(sql::Connection& conn) {
  // Every hash is read (and the statement released) before any drawing
  // loads, so the loads may use the statement cache freely.
  QW_ASSIGN_OR_RETURN(auto hashes, cascade::record_ops::sheet_table::live_hashes(conn));
  std::vector<MarkupRow> out;
  for (const std::string& hash : hashes) {
    QW_ASSIGN_OR_RETURN(auto rows, db::markups::load_markups_with_measures(conn, hash));
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

QwResult<std::vector<MarkupTypeCount>> markup_counts_by_type(sql::Connection& conn,
                                                             const std::optional<std::string>& content_hash) {
  // A given hash is not checked against the live ones.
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
