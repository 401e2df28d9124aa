#include "quarrow/commands/mcp_maintenance.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/state/lifecycle.hpp"

namespace qw::app::commands {

namespace log = base::log;
namespace fs = std::filesystem;

QwResult<std::int64_t> mcp_changeset_revert(state::AppState& state, EventSink& events, const RevertSteps& steps,
                                            std::int64_t seq) {
  // The bare connection, not a write: the revert checks the change set
  // before it takes the file's write lock, then makes a write of its own.
  auto n = state.with_db_mut([&](base::sql::Connection& conn) {
    // A revert of a large change set is long: at the end of the program it
    // stops, and its write rolls back, rather than hold up the close.
    auto interrupt = conn.interrupt_when(state.long_work_stop());
    return steps.revert(conn, seq);
  });
  QW_TRY(n);
  // The program is ending: the close drops the engine the refresh would fill.
  if (state.long_work_stop().load()) return n;
  QW_TRY(steps.hard_refresh());
  // The baseline moves before the event, so the watcher's next tick finds
  // nothing left to reconcile.
  state.last_external_change_seq().store(*n);
  const std::uint64_t world = state.bump_world_epoch(state::WorldReason::External);
  state.bump_shape_epoch(state::ShapeReason::McpChangesetRevert);
  if (auto r = emit_event(events, ExternalChangeRefresh{*n, world}); !r) {
    log::warn(kMcpActivityLogTarget, "mcp_changeset_revert: ExternalChangeRefresh emit failed: {}", r.error().message);
  }
  return n;
}

BlockingWork<std::int64_t> mcp_changeset_revert_work(state::AppState& state, EventSink& events,
                                                     const RevertSteps& steps, std::int64_t seq) {
  return {kChangesetRevertJoinText,
          [&state, &events, steps, seq] { return mcp_changeset_revert(state, events, steps, seq); }};
}

void mcp_render_complete(const ResolveRender& resolve, std::uint64_t request_id, std::string png_base64) {
  resolve(request_id, RenderAnswer{std::move(png_base64), {}, {}});
}

void mcp_render_failed(const ResolveRender& resolve, std::uint64_t request_id, std::string code,
                       std::string message) {
  resolve(request_id, RenderAnswer{std::nullopt, std::move(code), std::move(message)});
}

QwResult<std::vector<db::ActivityFeedRow>> mcp_activity_feed_list(state::AppState& state,
                                                                 std::optional<std::uint32_t> limit) {
  return mcp_activity_feed_list<db::ActivityFeedRow>(state, limit, db::read_activity_feed);
}

QwResult<std::optional<db::ActivityFeedRow>> mcp_connection_latest(state::AppState& state) {
  return mcp_connection_latest<db::ActivityFeedRow>(state, db::read_latest_connection);
}

McpInstallInfo mcp_install_info_for(const fs::path& executable) { return db::mcp_install_info_beside(executable); }

QwResult<McpInstallInfo> mcp_install_info() { return db::mcp_install_info(); }

QwResult<std::string> updater_backup_preferences(state::AppState& state, AppHandle& app,
                                                 std::string_view target_version) {
  QW_ASSIGN_OR_RETURN(auto data_dir, app.app_data_dir(), QwError::Io("app_data_dir unresolved: " + _));
  const fs::path folder = data_dir / "backups";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(QwError(ec));
  const fs::path target = folder / ("preferences-" + db::sanitize_backup_label(target_version) + ".db");
  QW_TRY(state::backup_preferences(state, target));
  return target.string();
}

}  // namespace qw::app::commands
