// The commands that connect the interface's agent tab to the MCP server's work
// on the open project (activity feed, latest connection, change-set revert,
// render answers, install card) and the preferences backup before an update.
//
// The reads of the MCP log tables, the revert itself, the render-answer table
// and the install probe belong to the MCP modules; a body reaches each through
// one function of `McpBridge`, which the shell fills in. Log lines go to
// "quarrow_lib::commands::mcp_activity".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/error.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

inline constexpr std::string_view kMcpActivityLogTarget = "quarrow_lib::commands::mcp_activity";
inline constexpr std::uint32_t kDefaultActivityFeedLimit = 500;

// What the interface shows on its install card.
using db::McpInstallInfo;

// The parts of the change-set revert that live elsewhere.
struct RevertSteps {
  // Applies the change set's inverse in a write of its own on the lent
  // connection, which holds no transaction, and answers the external-change
  // counter's new value.
  std::function<QwResult<std::int64_t>(base::sql::Connection&, std::int64_t seq)> revert;
  // Reloads the engine and the caches from the file (the watcher's refresh).
  std::function<QwResult<void>()> hard_refresh;
};

// The interface's answer to a render request the render server forwarded:
// the captured PNG as the page encoded it, or a failure code and message.
struct RenderAnswer {
  std::optional<std::string> png_base64;
  std::string code;
  std::string message;
  friend bool operator==(const RenderAnswer&, const RenderAnswer&) = default;
};
// Hands an answer to the request waiting under the id; an id nobody waits on
// (answered, timed out, cancelled by a close) is ignored. The render server's
// table of waiting requests implements it.
using ResolveRender = std::function<void(std::uint64_t request_id, RenderAnswer answer)>;

// Neither can fail: the answer travels on unchanged.
void mcp_render_complete(const ResolveRender& resolve, std::uint64_t request_id, std::string png_base64);
void mcp_render_failed(const ResolveRender& resolve, std::uint64_t request_id, std::string code,
                       std::string message);

// The feed's rows, newest first, at most `limit` (500 when absent). `Row` is
// the feed entry record of the MCP reads.
template <class Row>
[[nodiscard]] QwResult<std::vector<Row>> mcp_activity_feed_list(
    state::AppState& state, std::optional<std::uint32_t> limit,
    const std::function<QwResult<std::vector<Row>>(base::sql::Connection&, std::uint32_t)>& read_feed) {
  const std::uint32_t n = limit.value_or(kDefaultActivityFeedLimit);
  return state.with_db([&](base::sql::Connection& conn) { return read_feed(conn, n); });
}

// The newest connection row, or none; read apart from the feed so a busy
// agent cannot push it out of the feed's window.
template <class Row>
[[nodiscard]] QwResult<std::optional<Row>> mcp_connection_latest(
    state::AppState& state, const std::function<QwResult<std::optional<Row>>(base::sql::Connection&)>& read_latest) {
  return state.with_db([&](base::sql::Connection& conn) { return read_latest(conn); });
}

// The same over the project's own MCP logs.
[[nodiscard]] QwResult<std::vector<db::ActivityFeedRow>> mcp_activity_feed_list(state::AppState& state,
                                                                               std::optional<std::uint32_t> limit);
[[nodiscard]] QwResult<std::optional<db::ActivityFeedRow>> mcp_connection_latest(state::AppState& state);

// Reverts change set `seq`, then reconciles as the watcher does after an
// outside change: refresh, baseline, world and shape epochs, one
// "external-change-refresh". The baseline moves only after a successful
// refresh, so a failed one is retried by the watcher's next tick. Answers the
// counter's new value.
[[nodiscard]] QwResult<std::int64_t> mcp_changeset_revert(state::AppState& state, EventSink& events,
                                                         const RevertSteps& steps, std::int64_t seq);
// The command: the revert above as one task on the blocking pool, so the
// program keeps answering while a large change set is taken back.
[[nodiscard]] BlockingWork<std::int64_t> mcp_changeset_revert_work(state::AppState& state, EventSink& events,
                                                                   const RevertSteps& steps, std::int64_t seq);

// The MCP server program beside `executable` ("qw_mcp" alone when it has no
// folder part) and whether anything is there.
McpInstallInfo mcp_install_info_for(const std::filesystem::path& executable);
// The same for the running program; Io when its path cannot be read.
[[nodiscard]] QwResult<McpInstallInfo> mcp_install_info();

// Writes "backups/preferences-<label>.db" in the application data folder
// (label: the sanitised version) and answers its path.
[[nodiscard]] QwResult<std::string> updater_backup_preferences(state::AppState& state, AppHandle& app,
                                                               std::string_view target_version);

}  // namespace qw::app::commands
