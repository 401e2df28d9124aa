#include "quarrow/mcp/narrative.hpp"

#include <chrono>
#include <utility>

#include "base/try.hpp"
#include "quarrow/db/coordination.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

// Idle time is counted in the monotonic clock's unit, finer than a second: a
// timeout beyond what that unit can count never passes, rather than wrapping
// to a negative span that every idle time exceeds.
bool idle_longer_than(std::chrono::steady_clock::duration idle, std::chrono::seconds timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  if (timeout > kLongest) return false;
  return idle > std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

QwResult<void> refresh_narrative(McpServer& server) {
  std::int64_t seq = 0;
  {
    QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(server.project_path));
    QW_ASSIGN_OR_RETURN(seq, db::read_external_change_seq(conn));
  }
  if (seq > server.last_seen_external_seq) {
    server.narrative.reset();
    server.last_seen_external_seq = seq;
  } else if (server.narrative &&
             idle_longer_than(std::chrono::steady_clock::now() - server.last_activity, server.narrative_timeout)) {
    server.narrative.reset();
  }
  return {};
}

QwResult<json::Value> task_open(McpServer& server, std::string narrative) {
  if (narrative.size() > kMaxNarrativeBytes) {
    return std::unexpected(QwError::InvalidArgument("task.open narrative must be <= 4096 bytes"));
  }
  server.narrative = narrative;
  return json::Object{{"taskId", json::Value(std::move(narrative))}};
}

json::Value task_close(McpServer& server) {
  std::optional<std::string> closed = std::exchange(server.narrative, std::nullopt);
  return json::Object{{"closed", closed ? json::Value(std::move(*closed)) : json::Value()}};
}

void note_own_external_change(McpServer& server, std::int64_t seq) {
  if (seq >= 1) server.last_seen_external_seq = seq;
}

}  // namespace qw::app::mcp
