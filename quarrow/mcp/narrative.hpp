// Task narratives: a free text the agent announces with `task.open`, carried
// by every change set while it is open, so the activity feed can group the
// agent's changes under its stated intent. Held in memory only.
//
// The grouping is soft: before every tool call the dispatch drops the open
// narrative when another writer has advanced the external-change counter, or
// when the agent has been idle strictly longer than the timeout. A timeout
// longer than the monotonic clock can count (about 292 years) never passes.
#pragma once

#include <cstddef>
#include <string>

#include "base/json/value.hpp"
#include "base/limits.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/open_project.hpp"

namespace qw::app::mcp {

inline constexpr std::size_t kMaxNarrativeBytes = base::limits::kMcpNarrativeBytes;

// Reads the counter on a fresh read connection of the project and applies
// the expiry rules to `server`. A failure leaves `server` unchanged.
[[nodiscard]] QwResult<void> refresh_narrative(McpServer& server);

// `task.open`: {"taskId": narrative}; the text as sent replaces any open one.
[[nodiscard]] QwResult<base::json::Value> task_open(McpServer& server, std::string narrative);
// `task.close`: {"closed": the narrative that was open, or null}. Never fails.
base::json::Value task_close(McpServer& server);

// After the server's own change set advanced the counter to `seq`: records it
// as seen (when it is at least 1) so the next call does not take it for a
// change from outside.
void note_own_external_change(McpServer& server, std::int64_t seq);

}  // namespace qw::app::mcp
