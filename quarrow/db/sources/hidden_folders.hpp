// Hidden folders: per-source folders the user interface leaves out of its view
// of the sources tree. A pure display lens: scans, ingestion, the file records
// and the file tree never read them, and they have no in-memory cache. They
// live apart from ignored paths so a hide rule can never be taken for an
// ignore rule. Paths are stored in the normalised form of ignored_paths.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

struct HiddenFolder {
  std::int64_t id = 0;
  std::string source_id;
  std::string relative_path;    // normalised
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  friend bool operator==(const HiddenFolder&, const HiddenFolder&) = default;
};
constexpr auto json_record(base::json::tag_t<HiddenFolder>) {
  namespace json = base::json;
  return json::record("HiddenFolder", json::field("id", &HiddenFolder::id),
                      json::field("sourceId", &HiddenFolder::source_id),
                      json::field("relativePath", &HiddenFolder::relative_path),
                      json::field("createdAt", &HiddenFolder::created_at));
}

// The source's hidden folders, oldest first (created_at, then id).
[[nodiscard]] QwResult<std::vector<HiddenFolder>> list_hidden_folders(base::sql::Connection& conn,
                                                                      std::string_view source_id);
// Normalises the path; an empty result is InvalidArgument "relative_path must
// not be empty" and writes nothing; a duplicate is IgnoreAlreadyExists
// "<source id>::<normalised path>".
[[nodiscard]] QwResult<HiddenFolder> add_hidden_folder(base::sql::Connection& conn, std::string_view source_id,
                                                       std::string_view relative_path);
// Normalises the path and deletes the rule; deleting nothing is no error.
[[nodiscard]] QwResult<void> remove_hidden_folder(base::sql::Connection& conn, std::string_view source_id,
                                                  std::string_view relative_path);

}  // namespace qw::app::db
