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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

// The detail of `Database` when `mcp_external_change_seq` has no row id 0.
inline constexpr std::string_view kExternalChangeRowMissing =
    "mcp_external_change_seq singleton row missing \xE2\x80\x94 project not initialized";

// Advances the counter by one and returns its new value.
[[nodiscard]] QwResult<std::int64_t> bump_external_change_seq(base::sql::Connection& conn);
// The counter's current value.
[[nodiscard]] QwResult<std::int64_t> read_external_change_seq(base::sql::Connection& conn);

// One row of `mcp_changeset_log` as the revert reads it; a NULL column reads
// as absent.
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
[[nodiscard]] QwResult<void> publish_app_endpoint(base::sql::Connection& conn, std::uint16_t port, std::uint32_t pid,
                                                  std::string_view token);
// Deletes the row; succeeds when there is none.
[[nodiscard]] QwResult<void> clear_app_endpoint(base::sql::Connection& conn);
// The row, or none when no desktop program has the project open. A row with
// a port outside 1 … 65535 or an empty token is logged as a warning and read
// as none; a pid outside the unsigned 32-bit range reads as 0. A value of
// another type fails as Database.
[[nodiscard]] QwResult<std::optional<AppEndpoint>> read_app_endpoint(base::sql::Connection& conn);

}  // namespace qw::app::db
