// Document versions: regrouping and ordering the versions of drawings.
//
// A document groups the versions of one drawing; each version sits in exactly
// one document at a 1-based position. These operations link a version into
// another version's document, split a version off into a document of its own,
// put a document's versions into a given order, and list versions.
//
// Orders: a document's *position order* is position, then created_at, then
// content hash, each ascending; renumbering writes 1, 2, 3 ... in that order.
// Its *newest* version is the first in the reverse order. A version's
// *path-derived name* is the file stem of the first of its stored paths, when
// that is not empty. A document's display name follows its newest version's
// path-derived name where the steps apply the rule; without one it stays.
//
// Every write leaves each document it touched with at least one version;
// checks that fail before its savepoint has begun write nothing, failures
// inside it roll it back. Lookups of a hash's document fail as VersionNotFound
// whatever went wrong; other database failures are Database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

struct VersionInfo {
  std::string content_hash;
  std::string document_id;
  std::optional<std::int32_t> position;
  std::optional<std::int32_t> page_count;
  std::string created_at;
  std::optional<std::string> display_name;  // of the version's document
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};
constexpr auto json_record(base::json::tag_t<VersionInfo>) {
  namespace json = base::json;
  using V = VersionInfo;
  return json::record("VersionInfo", json::field("contentHash", &V::content_hash),
                      json::field("documentId", &V::document_id), json::field("position", &V::position),
                      json::field("pageCount", &V::page_count), json::field("createdAt", &V::created_at),
                      json::field("displayName", &V::display_name));
}

// Nothing, when a version of the hash exists; else VersionNotFound naming
// it. For writes that name a drawing, which would otherwise meet only the
// file's foreign key, whose text names nothing.
[[nodiscard]] QwResult<void> require_version(base::sql::Connection& conn, std::string_view content_hash);

// Moves the source version into the target version's document, at one past
// its highest position; the target takes the source's path-derived name; the
// source's old document is deleted when emptied, else renumbered and renamed.
// In a savepoint of the write. VersionNotFound (target looked up first),
// VersionsLinkSameDocument "<source> and <target> already share document <id>".
[[nodiscard]] QwResult<void> link_version(WriteTx& tx, std::string_view source_hash, std::string_view target_hash);

// Gives the version a new document (position 1) named after its path-derived
// name, else the old document's name, else ""; the old document is renumbered
// and renamed. VersionNotFound; VersionsUnlinkOnlyVersion (the hash) when the
// version is alone in its document.
[[nodiscard]] QwResult<void> unlink_version(WriteTx& tx, std::string_view content_hash);

// Positions the document's versions 1, 2, 3 ... in the order given, then
// re-derives the display name. The list must be exactly the document's
// version set: VersionsReorderInvalidSet "document <id> has <n> versions,
// reorder list has <m>", or "reorder list does not match the version set for
// document <id>".
[[nodiscard]] QwResult<void> reorder_versions(WriteTx& tx, std::string_view document_id,
                                              std::span<const std::string> ordered_hashes);

// The versions of the hash's document, newest first (NULL positions last).
[[nodiscard]] QwResult<std::vector<VersionInfo>> versions_for_document(base::sql::Connection& conn,
                                                                       std::string_view content_hash);
// Every version, by display name (NULL first), then position from highest.
[[nodiscard]] QwResult<std::vector<VersionInfo>> versions_list_all(base::sql::Connection& conn);

// One document with the number of its versions and the content hash of its
// latest version (by the order of list_document_versions).
struct DocumentSummary {
  std::string id;
  std::optional<std::string> display_name;
  std::int64_t version_count = 0;
  std::optional<std::string> latest_content_hash;  // none without versions
  friend bool operator==(const DocumentSummary&, const DocumentSummary&) = default;
};
constexpr auto json_record(base::json::tag_t<DocumentSummary>) {
  namespace json = base::json;
  using D = DocumentSummary;
  return json::record("DocumentSummary", json::field("id", &D::id), json::field("displayName", &D::display_name),
                      json::field("versionCount", &D::version_count),
                      json::field("latestContentHash", &D::latest_content_hash));
}

struct DocumentVersion {
  std::string content_hash;
  std::string document_id;
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> page_count;
  std::string created_at;
  bool is_latest = false;  // true for the first of a listing only
  friend bool operator==(const DocumentVersion&, const DocumentVersion&) = default;
};
constexpr auto json_record(base::json::tag_t<DocumentVersion>) {
  namespace json = base::json;
  using V = DocumentVersion;
  return json::record("DocumentVersion", json::field("contentHash", &V::content_hash),
                      json::field("documentId", &V::document_id), json::field("position", &V::position),
                      json::field("pageCount", &V::page_count), json::field("createdAt", &V::created_at),
                      json::field("isLatest", &V::is_latest));
}

struct DocumentDetail {
  std::string id;
  std::optional<std::string> display_name;
  std::vector<DocumentVersion> versions;
  friend bool operator==(const DocumentDetail&, const DocumentDetail&) = default;
};
constexpr auto json_record(base::json::tag_t<DocumentDetail>) {
  namespace json = base::json;
  using D = DocumentDetail;
  return json::record("DocumentDetail", json::field("id", &D::id), json::field("displayName", &D::display_name),
                      json::field("versions", &D::versions));
}

struct DocumentCounts {
  std::int64_t documents = 0;
  std::int64_t versions = 0;
  friend bool operator==(const DocumentCounts&, const DocumentCounts&) = default;
};

// Every document with its version count and latest version, by display name
// then id.
[[nodiscard]] QwResult<std::vector<DocumentSummary>> list_document_summaries(base::sql::Connection& conn);
// A document's versions, latest first (position, then creation, descending);
// `is_latest` is left false.
[[nodiscard]] QwResult<std::vector<DocumentVersion>> list_versions_of_document(base::sql::Connection& conn,
                                                                               std::string_view document_id);
// A document's display name (itself optional); none when no document has the id.
[[nodiscard]] base::sql::Result<std::optional<std::optional<std::string>>> document_display_name(
    base::sql::Connection& conn, std::string_view document_id);
// The number of document rows and, independently, of version rows.
[[nodiscard]] QwResult<DocumentCounts> count_documents_and_versions(base::sql::Connection& conn);

// The document a version belongs to; none when no version has the hash.
[[nodiscard]] base::sql::Result<std::optional<std::string>> document_id_of(base::sql::Connection& conn,
                                                                           std::string_view content_hash);
[[nodiscard]] base::sql::Result<bool> version_exists(base::sql::Connection& conn, std::string_view content_hash);
// A version's stored page count (none while unknown); none when no version
// has the hash.
[[nodiscard]] base::sql::Result<std::optional<std::optional<std::int64_t>>> stored_page_count(
    base::sql::Connection& conn, std::string_view content_hash);
[[nodiscard]] QwResult<void> set_page_count(WriteTx& tx, std::string_view content_hash, std::int64_t page_count);

}  // namespace qw::app::db

// The writers are built once, in versions.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::VersionInfo&);
}  // namespace qw::base::json
