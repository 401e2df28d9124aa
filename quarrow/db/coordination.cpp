#include "quarrow/db/coordination.hpp"

#include "base/sqlite.hpp"

namespace qw::app::db {

using base::sql::Connection;

namespace {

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
        auto port = s.get<std::int64_t>(0);
        if (!port) return std::unexpected(port.error());
        auto pid = s.get<std::int64_t>(1);
        if (!pid) return std::unexpected(pid.error());
        auto token = s.get<std::string>(2);
        if (!token) return std::unexpected(token.error());
        return AppEndpoint{*port, *pid, std::move(*token)};
      });
  if (!r) return std::unexpected(QwError(r.error()));
  return std::move(*r);
}

}  // namespace qw::app::db
