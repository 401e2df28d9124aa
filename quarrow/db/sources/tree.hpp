// The sources panel's reads: the tracked sources with their availability on
// disk, the file tree built from the present paths of the ingested versions
// (with, on request, ghost entries for ignored paths), and the search of
// documents by display name.
//
// All three are plain reads on the project connection: no writes, no cache,
// no transaction, nothing kept between calls. Their database failures are
// Database with the database's text, unprefixed.
//
// Full paths are compared in `base::paths::full_path_form`, byte for byte and
// case-sensitively. Hidden folders are not applied here; the user interface
// leaves them out of its view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/wire_i32.hpp"

namespace qw::app::db {

struct Source {
  std::string id;
  std::string kind;  // "folder" or "file"
  std::string path;
  std::optional<std::string> label;
  bool recursive = true;
  std::string added_at;
  bool available = false;   // the file system answered a metadata query for `path`
  std::string watch_state;  // "watching", "paused" or "errored"
  friend bool operator==(const Source&, const Source&) = default;
};
constexpr auto json_record(base::json::tag_t<Source>) {
  namespace json = base::json;
  return json::record("Source", json::field("id", &Source::id), json::field("kind", &Source::kind),
                      json::field("path", &Source::path), json::field("label", &Source::label),
                      json::field("recursive", &Source::recursive), json::field("addedAt", &Source::added_at),
                      json::field("available", &Source::available),
                      json::field("watchState", &Source::watch_state,
                                  "\"watching\", \"paused\" or \"errored\"; not checked by the record (the "
                                  "schema's check constraint does). The poll watcher visits only \"watching\" "
                                  "sources."));
}

// One node of the file tree: a source root, a folder, a file, or a ghost (an
// ignored path shown grayed). Trees are as deep as their paths have
// components; dropping one releases it without recursion.
struct FileTreeNode {
  std::string name;
  std::string path;
  std::string kind;  // "source", "folder" or "file"
  std::optional<std::string> content_hash;
  std::optional<std::string> source_id;  // roots only
  std::optional<std::string> document_id;
  std::optional<std::int32_t> position;
  std::vector<FileTreeNode> children;
  bool is_ignored = false;
  std::optional<WireI32> ignored_path_id;

  FileTreeNode() = default;
  FileTreeNode(FileTreeNode&&) noexcept = default;
  FileTreeNode& operator=(FileTreeNode&&) noexcept = default;
  FileTreeNode(const FileTreeNode&) = default;
  FileTreeNode& operator=(const FileTreeNode&) = default;
  ~FileTreeNode();
  friend bool operator==(const FileTreeNode&, const FileTreeNode&) = default;
};
constexpr auto json_record(base::json::tag_t<FileTreeNode>) {
  namespace json = base::json;
  using N = FileTreeNode;
  return json::record(
      "FileTreeNode", json::field("name", &N::name), json::field("path", &N::path),
      json::field("kind", &N::kind, "\"source\", \"folder\" or \"file\"."),
      json::field("contentHash", &N::content_hash), json::field("sourceId", &N::source_id),
      json::field("documentId", &N::document_id,
                  "The document this version belongs to; null on non-file nodes."),
      json::field("position", &N::position,
                  "The version's 1-based position within its document; null on non-file nodes and where the "
                  "version has no position."),
      json::field("children", &N::children),
      json::field("isIgnored", &N::is_ignored, json::optional_key,
                  "True only for a ghost entry: an ignored path shown greyed out in the tree."),
      json::field("ignoredPathId", &N::ignored_path_id, json::optional_key,
                  "The id of the IgnoredPath behind a ghost entry, to pass to sources_ignore_remove; set only "
                  "when isIgnored is true."));
}
// The keys that the typed bindings mark optional (they may be absent there),
// although the writer always writes them.
inline constexpr std::string_view kFileTreeNodeOptionalKeys[] = {"isIgnored", "ignoredPathId"};

struct SearchResult {
  std::string content_hash;
  std::string display_name;
  std::string path;  // the version's first present path, or ""
  std::optional<std::string> source_label;
  std::string document_id;
  std::optional<std::int32_t> position;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
constexpr auto json_record(base::json::tag_t<SearchResult>) {
  namespace json = base::json;
  using R = SearchResult;
  return json::record(
      "SearchResult", json::field("contentHash", &R::content_hash), json::field("displayName", &R::display_name),
      json::field("path", &R::path), json::field("sourceLabel", &R::source_label),
      json::field("documentId", &R::document_id,
                  "The document's id, so that version history can be grouped without guessing from paths."),
      json::field("position", &R::position, "The version's 1-based position within its document."));
}

// One `sources` row read as columns id, kind, path, label, recursive,
// added_at, watch_state; `available` is left true (the disk is not probed).
[[nodiscard]] base::sql::Result<Source> source_from_row(const base::sql::Statement& s);

// The sources in `added_at` order, each with whether its path exists now.
[[nodiscard]] QwResult<std::vector<Source>> list_sources(base::sql::Connection& conn);

// One root per source, in source order, holding folder and file nodes for the
// present paths below it (a path under two sources shows in both) and, when
// `include_ignored`, ghost nodes for the ignored paths of folder sources.
// Children are ordered by `sort_tree_children`; roots are not sorted.
[[nodiscard]] QwResult<std::vector<FileTreeNode>> build_file_tree(base::sql::Connection& conn, bool include_ignored);

// Orders every node's children, at every depth, with a stable sort: folders
// before files; then names under full Unicode lower-casing, byte order; then
// the names as stored, byte order. Iterative, so depth costs no stack.
void sort_tree_children(FileTreeNode& node);

// Every present version whose document's display name contains `query`
// (lower-cased; "%", "_" and "!" taken literally), ordered by display name,
// then position from highest, NULL positions last. An empty query finds
// nothing without reading the database.
[[nodiscard]] QwResult<std::vector<SearchResult>> search_documents(base::sql::Connection& conn,
                                                                   std::string_view query);

}  // namespace qw::app::db

// The writers are built once, in tree.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::FileTreeNode&);
extern template void write(std::string&, const app::db::SearchResult&);
extern template void write(std::string&, const app::db::Source&);
}  // namespace qw::base::json
