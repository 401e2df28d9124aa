#include "quarrow/db/coordination.hpp"

#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/sqlite.hpp"

namespace qw::app::db {

using base::sql::Connection;

namespace {

constexpr std::string_view kEndpointLogTarget = "quarrow_lib::db::mcp";

QwResult<std::int64_t> counter_result(base::sql::Result<std::int64_t> r) {
  if (r) return *r;
  if (r.error().is_no_rows()) return std::unexpected(QwError::Database(std::string(kExternalChangeRowMissing)));
  return std::unexpected(QwError(r.error()));
}

}  // namespace

QwResult<std::int64_t> bump_external_change_seq(Connection& conn) {
  return counter_result(conn.query_scalar<std::int64_t>(
      "UPDATE mcp_external_change_seq SET seq = seq + 1 WHERE id = 0 RETURNING seq"));
}

QwResult<std::int64_t> read_external_change_seq(Connection& conn) {
  return counter_result(conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0"));
}

QwResult<std::optional<ChangesetLogRow>> read_changeset_row(Connection& conn, std::int64_t seq) {
  using OptText = std::optional<std::string>;
  auto r = conn.query_optional<ChangesetLogRow>(
      "SELECT seq, narrative_id, description, inverse_json,\n"
      "       artifact_created, artifact_touched, artifact_consumed,\n"
      "       markup_preimage, markup_id, markup_hash, reverted, created_at\n"
      "  FROM mcp_changeset_log WHERE seq = ?1",
      [](const base::sql::Statement& s) -> base::sql::Result<ChangesetLogRow> {
        auto row = s.get_tuple<std::int64_t, OptText, OptText, OptText, OptText, OptText, OptText, OptText, OptText,
                               OptText, std::int64_t, std::string>();
        if (!row) return std::unexpected(std::move(row.error()));
        auto& [seq_, narrative, description, inverse, created, touched, consumed, preimage, markup, hash, reverted,
               created_at] = *row;
        return ChangesetLogRow{seq_,
                               std::move(narrative),
                               std::move(description),
                               std::move(inverse),
                               std::move(created),
                               std::move(touched),
                               std::move(consumed),
                               std::move(preimage),
                               std::move(markup),
                               std::move(hash),
                               reverted != 0,
                               std::move(created_at)};
      },
      seq);
  if (!r) return std::unexpected(QwError(r.error()));
  return std::move(*r);
}

QwResult<void> publish_app_endpoint(Connection& conn, std::uint16_t port, std::uint32_t pid, std::string_view token) {
  auto r = conn.execute(
      "INSERT INTO app_endpoint (id, port, pid, token) VALUES (0, ?1, ?2, ?3)\n"
      "         ON CONFLICT(id) DO UPDATE SET port = excluded.port, pid = excluded.pid, token = excluded.token",
      static_cast<std::int64_t>(port), static_cast<std::int64_t>(pid), token);
  if (!r) return std::unexpected(QwError(r.error()));
  return {};
}

QwResult<void> clear_app_endpoint(Connection& conn) {
  auto r = conn.execute("DELETE FROM app_endpoint WHERE id = 0");
  if (!r) return std::unexpected(QwError(r.error()));
  return {};
}

QwResult<std::optional<AppEndpoint>> read_app_endpoint(Connection& conn) {
  auto r = conn.query_optional<AppEndpoint>(
      "SELECT port, pid, token FROM app_endpoint WHERE id = 0",
      [](const base::sql::Statement& s) -> base::sql::Result<AppEndpoint> {
        auto row = s.get_tuple<std::int64_t, std::int64_t, std::string>();
        if (!row) return std::unexpected(std::move(row.error()));
        auto& [port, pid, token] = *row;
        return AppEndpoint{port, pid, std::move(token)};
      });
  if (!r) return std::unexpected(QwError(r.error()));
  if (!*r) return std::nullopt;
  AppEndpoint& row = **r;
  if (row.port < 1 || row.port > 65535 || row.token.empty()) {
    base::log::warn(kEndpointLogTarget, "app_endpoint row invalid (port={}, empty_token={}); ignoring", row.port,
                    row.token.empty());
    return std::nullopt;
  }
  // A pid no process can have reads as 0 rather than a wrapped number.
  if (row.pid < 0 || row.pid > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) row.pid = 0;
  return std::move(*r);
}

}  // namespace qw::app::db
