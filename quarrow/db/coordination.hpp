// The rows through which the desktop program and the MCP server coordinate
// over the shared project file: the external-change counter (a wake signal the
// desktop program polls), the change-set log the revert reads, and the render endpoint (where a running desktop
// program's render server listens for this project).
//
// Every statement runs on the caller's connection in autocommit mode or inside
// the caller's transaction; none opens one of its own. Failures are `Database`
// with the database layer's text, except a missing counter row, which gets a
// text of its own so that the MCP server can say the file is not a project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"

#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// The detail of `Database` when `mcp_external_change_seq` has no row id 0.
inline constexpr std::string_view kExternalChangeRowMissing =
    "mcp_external_change_seq singleton row missing \xE2\x80\x94 project not initialized";

// Advances the counter by one and returns its new value.
[[nodiscard]] QwResult<std::int64_t> bump_external_change_seq(WriteTx& tx);
// The counter's current value.
[[nodiscard]] QwResult<std::int64_t> read_external_change_seq(base::sql::Connection& conn);

// One row of `mcp_changeset_log`: what a change set writes and the revert
// reads back; a NULL column reads as absent.
struct ChangesetLogRow {
  std::int64_t seq = 0;
  std::optional<std::string> narrative_id;
  std::optional<std::string> description;
  std::optional<std::string> inverse_json;
  std::optional<std::string> artifact_created;
  std::optional<std::string> artifact_touched;
  std::optional<std::string> artifact_consumed;
  std::optional<std::string> markup_preimage;
  std::optional<std::string> markup_id;
  std::optional<std::string> markup_hash;
  bool reverted = false;  // the column is not 0
  std::string created_at;
  friend bool operator==(const ChangesetLogRow&, const ChangesetLogRow&) = default;
};

// Inserts the row and returns its new seq; `seq`, `reverted` and `created_at`
// are the database's to set (the next seq, not reverted, now).
[[nodiscard]] QwResult<std::int64_t> insert_changeset_log(WriteTx& tx, const ChangesetLogRow& row);
// The connection's limit on the length of one value or row (SQLite's
// SQLITE_LIMIT_LENGTH), which a log row must stay within.
[[nodiscard]] std::size_t row_length_limit(base::sql::Connection& conn);
// The refusal of a change set whose log row would pass that limit: `sizes`
// are the row's nine texts' lengths in insert order (so far, when the change
// set is stopped before its end).
[[nodiscard]] QwError changeset_too_large(base::sql::Connection& conn, std::span<const std::size_t, 9> sizes);
// The change set `seq`, or none when the log has no such row.
[[nodiscard]] QwResult<std::optional<ChangesetLogRow>> read_changeset_row(base::sql::Connection& conn,
                                                                         std::int64_t seq);

// The rendezvous row, id 0. As read back, `port` lies in 1 … 65535 and `pid`
// in 0 … 4,294,967,295, so both narrow without loss.
struct AppEndpoint {
  std::int64_t port = 0;
  std::int64_t pid = 0;
  std::string token;
  friend bool operator==(const AppEndpoint&, const AppEndpoint&) = default;
};

// Inserts the row or overwrites all three fields of the existing one.
[[nodiscard]] QwResult<void> publish_app_endpoint(WriteTx& tx, std::uint16_t port, std::uint32_t pid,
                                                  std::string_view token);
// Deletes the row; succeeds when there is none.
[[nodiscard]] QwResult<void> clear_app_endpoint(WriteTx& tx);
// The row, or none when no desktop program has the project open. A row with
// a port outside 1 … 65535 or an empty token is logged as a warning and read
// as none; a pid outside the unsigned 32-bit range reads as 0. A value of
// another type fails as Database.
[[nodiscard]] QwResult<std::optional<AppEndpoint>> read_app_endpoint(base::sql::Connection& conn);

// The activity feed: what agents did, newest first. Each variant's `seq`
// counts within its own log table only.
struct FeedPrint {
  std::int64_t seq = 0;
  std::optional<std::string> narrative_id;
  std::string payload;
  std::string created_at;
  friend bool operator==(const FeedPrint&, const FeedPrint&) = default;
};
// A change set with the tally of what it did in place of its artifact lists.
struct FeedChangeset {
  std::int64_t seq = 0;
  std::optional<std::string> narrative_id;
  std::optional<std::string> description;
  std::uint32_t cell_count = 0;
  std::uint32_t markup_count = 0;
  std::uint32_t row_count = 0;
  std::uint32_t column_count = 0;
  std::uint32_t sheet_count = 0;
  std::optional<std::string> markup_id;
  bool reverted = false;
  std::string created_at;
  friend bool operator==(const FeedChangeset&, const FeedChangeset&) = default;
};
struct FeedConnection {
  std::int64_t seq = 0;
  std::string connection_kind;  // "open" or "close"
  std::optional<std::string> client;
  std::string created_at;
  friend bool operator==(const FeedConnection&, const FeedConnection&) = default;
};
using ActivityFeedRow = std::variant<FeedPrint, FeedChangeset, FeedConnection>;

// On the wire a row is one object: "kind" first, then the variant's fields
// under snake_case keys, absent optionals as null.
constexpr auto json_record(base::json::tag_t<FeedPrint>) {
  namespace json = base::json;
  return json::variant_record("ActivityFeedRow::Print", json::field("seq", &FeedPrint::seq),
                              json::field("narrative_id", &FeedPrint::narrative_id),
                              json::field("payload", &FeedPrint::payload),
                              json::field("created_at", &FeedPrint::created_at));
}
constexpr auto json_record(base::json::tag_t<FeedChangeset>) {
  namespace json = base::json;
  using C = FeedChangeset;
  return json::variant_record(
      "ActivityFeedRow::Changeset", json::field("seq", &C::seq), json::field("narrative_id", &C::narrative_id),
      json::field("description", &C::description),
      json::field("cell_count", &C::cell_count,
                  "DEPENDENCY: the distinct cells the change set wrote (\"cell:\" in artifact_touched)."),
      json::field("markup_count", &C::markup_count,
                  "DEPENDENCY: the distinct markups it created, updated or deleted (\"markup:\" in artifact_touched)."),
      json::field("row_count", &C::row_count, "DEPENDENCY: the rows it inserted (\"row:\" in artifact_created)."),
      json::field("column_count", &C::column_count,
                  "DEPENDENCY: the columns it added (\"column:\" in artifact_created)."),
      json::field("sheet_count", &C::sheet_count,
                  "DEPENDENCY: the sheets it created (\"sheet:\" in artifact_created)."),
      json::field("markup_id", &C::markup_id),
      json::field("reverted", &C::reverted,
                  "DEPENDENCY: true once this change set has been reverted; the feed then disables its revert "
                  "action and shows a reverted badge, and the search for the latest revertable change set skips it."),
      json::field("created_at", &C::created_at));
}
constexpr auto json_record(base::json::tag_t<FeedConnection>) {
  namespace json = base::json;
  return json::variant_record(
      "ActivityFeedRow::Connection", json::field("seq", &FeedConnection::seq),
      json::field("connection_kind", &FeedConnection::connection_kind,
                  "DEPENDENCY: \"open\" or \"close\", enforced by a check constraint of the table."),
      json::field("client", &FeedConnection::client), json::field("created_at", &FeedConnection::created_at));
}
// Variants in the order of ActivityFeedRow's alternatives.
constexpr auto json_union(base::json::tag_t<ActivityFeedRow>) {
  namespace json = base::json;
  return json::tagged_union<ActivityFeedRow>(
      {"ActivityFeedRow",
       "DEPENDENCY: One row of the Agent tab's activity feed: the read view of the three MCP log tables\n"
       "`mcp_print_log`, `mcp_changeset_log` and `mcp_connection_log`, merged newest first by\n"
       "`read_activity_feed`. `kind` is the render discriminator: the interface gives each variant its own\n"
       "rendering branch, and only change-set rows (and the groups the interface forms from rows of one\n"
       "narrative) offer a revert action. The three tables share no schema, so each variant carries only the\n"
       "columns its table fills. `seq` is counted per table and is not unique across variants, so (`kind`,\n"
       "`seq`) is the stable identity and the creation time is the sort key; a change-set row's content is\n"
       "further classified by which columns are present, but every `mcp_changeset_log` row travels as kind\n"
       "\"changeset\"."},
      "kind", "",
      json::fields_variant<FeedPrint>(
          "print",
          "DEPENDENCY: A row of mcp_print_log: the agent's print narration, which changes nothing; shown as a line "
          "in the agent's voice."),
      json::fields_variant<FeedChangeset>(
          "changeset",
          "DEPENDENCY: A row of mcp_changeset_log, which sets the stated intent beside what was done: "
          "`description` is the agent's stated intent, and the per-kind artifact counts are the automatic tally "
          "that the interface shows. The artifact id sets travel as counts per kind, parsed once here from the "
          "stored JSON so the interface never parses those blobs again; they are derived by prefix from "
          "artifact_touched (\"cell:\", \"markup:\") and artifact_created (\"sheet:\", \"column:\", \"row:\")."),
      json::fields_variant<FeedConnection>(
          "connection",
          "DEPENDENCY: A row of mcp_connection_log: an agent's connection opened or closed, shown as a muted "
          "status line."));
}
void write_json(std::string& out, const ActivityFeedRow& row);

// How many strings of a stored JSON array of artifact ids begin with
// `prefix`; none, or text that is not such an array, counts 0.
std::uint32_t count_artifact_prefix(const std::optional<std::string>& artifacts, std::string_view prefix);

// Up to `limit` rows of each log merged newest first: `created_at` compared
// as bytes, then `seq`, descending; ties keep change sets before prints
// before connections. At most `limit` rows in all.
[[nodiscard]] QwResult<std::vector<ActivityFeedRow>> read_activity_feed(base::sql::Connection& conn,
                                                                        std::uint32_t limit);
// The connection-log row with the highest seq (a FeedConnection), or none.
[[nodiscard]] QwResult<std::optional<ActivityFeedRow>> read_latest_connection(base::sql::Connection& conn);

// Where the agent server's program lies: beside the running executable.
struct McpInstallInfo {
  std::string server_path;
  bool exists = false;
  friend bool operator==(const McpInstallInfo&, const McpInstallInfo&) = default;
};
constexpr auto json_record(base::json::tag_t<McpInstallInfo>) {
  namespace json = base::json;
  return json::record(
      {"McpInstallInfo",
       "NARRATIVE: The result of `mcp_install_info`: the resolved location of the MCP server program for the\n"
       "Agent tab's install card. `serverPath` is absolute; `exists` false means that the program is not on disk\n"
       "at that path (a development tree without a build of it, or an install pruned by hand), and the card\n"
       "then warns instead of handing out a command line that fails at connect time because the file does not\n"
       "exist."},
      json::field("serverPath", &McpInstallInfo::server_path),
      json::field("exists", &McpInstallInfo::exists));
}
inline constexpr std::string_view kMcpServerFileName = "qw_mcp";
// Io when the running executable cannot be found.
[[nodiscard]] QwResult<McpInstallInfo> mcp_install_info();
// The same for a given executable path.
McpInstallInfo mcp_install_info_beside(const std::filesystem::path& executable);

// A logged change set's reverted flag (0 or 1); none when no change set has
// the sequence number.
[[nodiscard]] QwResult<std::optional<std::int64_t>> changeset_reverted_flag(base::sql::Connection& conn,
                                                                            std::int64_t seq);
// How many change sets after `seq` are not reverted.
[[nodiscard]] QwResult<std::int64_t> count_unreverted_after(base::sql::Connection& conn, std::int64_t seq);
// Marks a logged change set reverted.
[[nodiscard]] QwResult<void> mark_changeset_reverted(WriteTx& tx, std::int64_t seq);

}  // namespace qw::app::db

// The writers are built once, in coordination.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::McpInstallInfo&);
}  // namespace qw::base::json
