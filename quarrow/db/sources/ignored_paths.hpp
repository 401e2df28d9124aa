// Ignored paths: per-source rules that keep files and folders out of every
// scan. An ignored file is never hashed or ingested; an ignored folder is
// pruned from directory walks, so its subtree is never read. Adding a rule
// also takes the paths it covers off the project's present file records.
//
// Every stored rule path, and every path compared with one, is in the form
// `normalize_relative_path` gives: forward slashes only, no leading or
// trailing slash, full Unicode lower case. Rules are therefore blind to letter
// case and to the kind of slash, and unique per source in that form
// ("Plans\Level 1\" and "plans/level 1" are one rule). File identity elsewhere
// (hashes, stored full paths) is never case-folded.
//
// The store operations run on the connection the caller lends them; database
// failures not named below come back as Database with the database's text.
// Rule ids and creation times are 64-bit (creation times stay correct past 2038).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
struct IgnoredPath {
  WireI32 id;
  std::string source_id;
  std::string relative_path;  // normalised
  std::string kind;           // "file" or "folder"
  WireI32 created_at;         // seconds since the Unix epoch
  friend bool operator==(const IgnoredPath&, const IgnoredPath&) = default;
};
constexpr auto json_record(base::json::tag_t<IgnoredPath>) {
  namespace json = base::json;
  return json::record(
      {"IgnoredPath",
       "PERF: One ignored path of a source. `relativePath` is normalised once, when the rule is written\n"
       "(forward slashes, no leading or trailing slash, lower case where the file system ignores case), so\n"
       "every later lookup is an exact hit in a hash set with no normalising per lookup. Kind \"file\" matches\n"
       "one exact entry path; kind \"folder\" prunes the directory walk at that folder. `id` and `createdAt`\n"
       "are 64-bit in the database but travel as `i32`: the interface's numbers lose precision beyond 2^53,\n"
       "an auto-increment key will not pass 2^31 in any real project, and `createdAt` is Unix seconds, which\n"
       "wrap at 2^31 in 2038."},
      json::field("id", &IgnoredPath::id,
                  "The rule's row id. 64-bit in the database, sent as its low 32 bits read as signed: the "
                  "interface's numbers lose precision beyond 2^53, and an auto-increment id stays below 2^31."),
      json::field("sourceId", &IgnoredPath::source_id, "The source the path lies under."),
      json::field("relativePath", &IgnoredPath::relative_path,
                  "The path relative to the source's root, normalised when written (forward slashes, no leading "
                  "or trailing slash, lower case), so every lookup is an exact byte comparison."),
      json::field("kind", &IgnoredPath::kind,
                  "\"file\" matches exactly that path; \"folder\" cuts the directory walk off at that folder."),
      json::field("createdAt", &IgnoredPath::created_at,
                  "When the path was ignored, in Unix seconds; sent as the low 32 bits read as signed, which "
                  "wraps in 2038."));
}

// A source's rules as the walks test them: normalised paths of its file rules
// and of its folder rules.
struct IgnoreSets {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
  friend bool operator==(const IgnoreSets&, const IgnoreSets&) = default;
};

// ------------------------------------------------------------------ paths

// Backslashes to slashes, leading and trailing slashes removed, full Unicode
// lower case. Inner doubled slashes, blanks and dot segments stay.
std::string normalize_relative_path(std::string_view path);

// The normalised path of `entry` below `root` (the root removed as a leading
// prefix, component by component); nothing when the entry is the root itself,
// is not below it, or its relative part is not valid UTF-8.
std::optional<std::string> relative_path_under(const std::filesystem::path& entry,
                                               const std::filesystem::path& root);

// Whether a rule (normalised path and kind) covers a normalised relative path:
// a file rule only that path, a folder rule that path and everything below it.
bool ignore_rule_matches(std::string_view rule_path, std::string_view kind, std::string_view relative_path);

// The directory-walk filter: true when the walk keeps the entry (and descends
// into it), false when it prunes it. Only directories (links to them included;
// the walks follow links) whose relative path is in `folders` are pruned;
// ignored files are for the walk's consumer to test against the files set.
bool ignored_folder_filter(const std::filesystem::path& entry, bool is_directory, const std::filesystem::path& root,
                           const std::unordered_set<std::string>& folders);

// ------------------------------------------------------------------ clock

using UnixSecondsFn = std::int64_t (*)();
// Seconds since the Unix epoch for new rules' created_at; 0 before the epoch.
std::int64_t rule_clock_seconds();
// Replaces the clock (nullptr: the system clock); returns the previous one.
UnixSecondsFn set_rule_clock(UnixSecondsFn fn);

// ------------------------------------------------------------------ store

// The source's rules, oldest first (created_at, then id).
[[nodiscard]] QwResult<std::vector<IgnoredPath>> list_ignored_paths(base::sql::Connection& conn,
                                                                    std::string_view source_id);
// IgnoreNotFound "id=<id>" when there is no such rule.
[[nodiscard]] QwResult<IgnoredPath> get_ignored_path(base::sql::Connection& conn, std::int64_t id);
// Stores the path and kind as given (callers pass a normalised, non-empty path
// and a valid kind). A constraint violation (the source and path already have
// a rule) gives IgnoreAlreadyExists "<source id>::<path>".
[[nodiscard]] QwResult<IgnoredPath> insert_ignored_path(WriteTx& tx, std::string_view source_id,
                                                        std::string_view relative_path, std::string_view kind);
// IgnoreNotFound "id=<id>" when nothing was deleted.
[[nodiscard]] QwResult<void> delete_ignored_path(WriteTx& tx, std::int64_t id);

// One path taken off a version's present paths by a new rule.
// One ignore rule as the in-memory cache holds it.
struct IgnoreRule {
  std::string source_id;
  std::string relative_path;
  std::string kind;
};
// Every rule, in table order.
[[nodiscard]] QwResult<std::vector<IgnoreRule>> read_all_ignore_rules(base::sql::Connection& conn);

struct StrippedPath {
  std::string content_hash;
  std::string path;  // as it was stored
  friend bool operator==(const StrippedPath&, const StrippedPath&) = default;
};

// Takes every present path that a new rule covers off its version's record,
// in one savepoint of the write. The rule
// is compared against full paths as source root + "/" + rule path, both sides
// with backslashes as slashes and lower-cased. A record left without paths
// becomes `missing` with "[]"; a record whose paths do not parse is left alone.
// Versions and documents are never touched. Returns the stripped pairs in
// record order.
[[nodiscard]] QwResult<std::vector<StrippedPath>> apply_ignore_to_file_paths(WriteTx& tx, std::string_view source_path,
                                                                             std::string_view relative_path,
                                                                             std::string_view kind);

}  // namespace qw::app::db

// The writers are built once, in ignored_paths.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::IgnoredPath&);
}  // namespace qw::base::json
