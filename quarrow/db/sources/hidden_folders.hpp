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

#include "base/json/declare.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/wire_i32.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// `id` and `createdAt` cross the bridge as i32 (WireI32).
struct HiddenFolder {
  WireI32 id;
  std::string source_id;
  std::string relative_path;    // normalised
  WireI32 created_at;         // seconds since the Unix epoch
  friend bool operator==(const HiddenFolder&, const HiddenFolder&) = default;
};
constexpr auto json_record(base::json::tag_t<HiddenFolder>) {
  namespace json = base::json;
  return json::record(
      {"HiddenFolder",
       "NARRATIVE: The view state of a subfolder that the user hid from the subfolder tree of the Sources\n"
       "pane. A hidden folder is still scanned and ingested: hiding is only a display lens, kept by the\n"
       "hidden-folder store. `id` and `createdAt` are narrowed to `i32` for the same bridge reason as in\n"
       "`IgnoredPath`."},
      json::field("id", &HiddenFolder::id, "The row id; sent as its low 32 bits read as signed, as for IgnoredPath."),
      json::field("sourceId", &HiddenFolder::source_id, "The source the folder lies under."),
      json::field("relativePath", &HiddenFolder::relative_path,
                  "The folder's path relative to the source's root. Hiding is view state only: the folder is "
                  "still scanned and its files ingested; the tree merely leaves it out. Always a folder."),
      json::field("createdAt", &HiddenFolder::created_at,
                  "When it was hidden, in Unix seconds; sent as the low 32 bits read as signed."));
}

// The source's hidden folders, oldest first (created_at, then id).
[[nodiscard]] QwResult<std::vector<HiddenFolder>> list_hidden_folders(base::sql::Connection& conn,
                                                                      std::string_view source_id);
// Normalises the path; an empty result is InvalidArgument "relative_path must
// not be empty" and writes nothing; a duplicate is IgnoreAlreadyExists
// "<source id>::<normalised path>".
[[nodiscard]] QwResult<HiddenFolder> add_hidden_folder(WriteTx& tx, std::string_view source_id,
                                                       std::string_view relative_path);
// Normalises the path and deletes the rule; deleting nothing is no error.
[[nodiscard]] QwResult<void> remove_hidden_folder(WriteTx& tx, std::string_view source_id,
                                                  std::string_view relative_path);

}  // namespace qw::app::db

// The writers are built once, in hidden_folders.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::HiddenFolder&);
}  // namespace qw::base::json
