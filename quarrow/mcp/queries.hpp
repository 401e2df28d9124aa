// Read-only queries of documents, versions and markups that only the agent
// server makes: the document list with its version rollups, one document with
// its versions, a document's versions newest first, the project-wide counts,
// the markups of every drawing that has a live sheet, and markup counts by
// type.
//
// Each runs its fixed statements through the connection's statement cache on
// the caller's connection, opens no transaction and writes nothing. Columns
// are read strictly: a text column takes only text, an integer column only an
// integer (a REAL position fails the read), each optional one also NULL. A
// database failure, a column of another type included, is `Database` with the
// database layer's text; no partial list is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::mcp {

using db::DocumentCounts;
using db::DocumentDetail;
using db::DocumentSummary;
using db::DocumentVersion;

struct MarkupTypeCount {
  std::string markup_type;
  std::int64_t count = 0;
  friend bool operator==(const MarkupTypeCount&, const MarkupTypeCount&) = default;
};
constexpr auto json_record(base::json::tag_t<MarkupTypeCount>) {
  namespace json = base::json;
  return json::record("MarkupTypeCount", json::field("markupType", &MarkupTypeCount::markup_type),
                      json::field("count", &MarkupTypeCount::count));
}

// Every document ordered by display name (NULL names first), then id.
[[nodiscard]] QwResult<std::vector<DocumentSummary>> list_documents(base::sql::Connection& conn);
// The document and its versions; DocumentNotFound carrying the id when no
// document has it. The two reads run without a common snapshot.
[[nodiscard]] QwResult<DocumentDetail> get_document(base::sql::Connection& conn, std::string_view document_id);
// The document's versions by position descending, then created_at
// descending (NULL positions last); the first one is flagged latest. An id
// that names no document gives an empty list.
[[nodiscard]] QwResult<std::vector<DocumentVersion>> list_document_versions(base::sql::Connection& conn,
                                                                            std::string_view document_id);
// The number of document rows and, independently, of version rows.
using db::count_documents_and_versions;

// The markups of every drawing with a live sheet, drawing by drawing in
// content-hash order, each as load_markups_with_measures gives them. Live
// sheets without a content hash are skipped.
[[nodiscard]] QwResult<std::vector<MarkupRow>> list_live_markups(base::sql::Connection& conn);
// Markups counted by type (byte-exact), by count descending, ties by type in
// byte order. With a content hash, that version's markups, live sheet or not;
// without, those of list_live_markups.
[[nodiscard]] QwResult<std::vector<MarkupTypeCount>> markup_counts_by_type(
    base::sql::Connection& conn, const std::optional<std::string>& content_hash);

}  // namespace qw::app::mcp
