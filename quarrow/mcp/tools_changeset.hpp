// The `apply_changeset` tool as the agent sees it: its arguments are read and
// parsed before anything is opened, the change set runs on a write connection
// of its own, and the outcome becomes the tool's result object or an error
// naming the command to blame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/rpc.hpp"
#include "quarrow/mcp/tool_args.hpp"
#include "quarrow/mcp/tool_keys.hpp"

namespace qw::app::mcp {

inline constexpr std::string_view kWriteBusyTimeoutVar = "QW_MCP_WRITE_BUSY_TIMEOUT_MS";
inline constexpr std::uint32_t kDefaultWriteBusyTimeoutMs = 12000;

// The write connection's busy timeout from the variable's value: an optional
// "+" and ASCII digits that fit an unsigned 32-bit number, used as is (0
// included); anything else, or no value, gives the default.
std::uint32_t write_busy_timeout_from(std::optional<std::string_view> value);

// The connection of one change set: the existing file, read-write, the busy
// timeout read from the environment now, write-ahead logging, foreign keys on
// and memory-mapped reads. Any failure is Database with SQLite's text.
[[nodiscard]] QwResult<base::sql::Connection> open_write_connection(const std::string& path);

// How many entries each list of a change set's result (touched cells,
// touched markups, command results) holds at most: a change set of any size
// answers within what an agent's client takes in one message.
inline constexpr std::size_t kChangesetListCap = 10000;

// How many row ids the results of insertRows commands hold at most in one
// answer, all commands together. Each is the id the server made for one of
// the agent's row handles (a UUID of 36 characters, 39 bytes in the list):
// a change set of 100,000 rows answers with every one of them, and even at
// the cap, with the other lists full, the answer stays well within what an
// agent's client takes in one message (10 MiB).
inline constexpr std::size_t kChangesetRowIdCap = 150000;

// The result object of a committed change set; it takes the outcome's texts.
// Each insertRows command's result holds `rowIds`, the ids of the rows it made
// in the order of its handles, so the agent can address every one of them
// after the call.
// A list longer than `list_cap` keeps its first entries, and so do the row
// ids past `row_id_cap`; the object then also holds `truncated` true with the
// lists' totals (`touchedCellsTotal`, `touchedMarkupsTotal`,
// `commandResultsTotal`, `rowIdsTotal`).
base::json::Value changeset_result_json(ChangesetOutcome outcome, std::size_t list_cap = kChangesetListCap,
                                        std::size_t row_id_cap = kChangesetRowIdCap);

// The tool's text block: what the change set did in one sentence (its seq,
// the counter, how many commands, cells and markups, the affected sheets, and
// whether the lists were cut), so the result is not written out twice.
std::string changeset_summary_text(const base::json::Value& result);

// The arguments' readers: `externalSeq`, when present, an integer from 0 to
// 2^63 - 1 (checked, not used); `commands` an array, taken out of the
// arguments.
[[nodiscard]] QwResult<std::optional<std::int64_t>> external_seq_arg(const base::json::Value& args,
                                                                     std::string_view key);
[[nodiscard]] QwResult<base::json::Array> take_commands_arg(base::json::Value& args, std::string_view key);
// The schema of `commands`: objects whose `kind` is one of the change set's
// kinds.
base::json::Value changeset_commands_schema();

inline constexpr std::tuple kApplyChangesetKeys{
    ToolKey<std::optional<std::int64_t>>{"externalSeq", false, {},
                                         &reading<std::optional<std::int64_t>, &external_seq_arg>},
    ToolKey<std::optional<std::string>>{"description", false,
                                        R"({"type":"string","description":"Optional one-line label for the activity log."})",
                                        &reading<std::optional<std::string>, &string_or_absent>},
    ToolKey<base::json::Array>{"commands", true, {}, &take_commands_arg, &changeset_commands_schema},
};

// The whole tool, its arguments read by kApplyChangesetKeys. Argument
// failures are -32602 with the display text and no data; a failed change set
// is -32000 "#<index>: <CODE>: <message>" with data {"code": CODE}. Only a
// success with a counter of 1 or more moves the server's last seen external
// change. Unless the bulk write road is off, the commands are taken apart as
// they are read: a large change set's request is not held while it is
// applied.
[[nodiscard]] RpcResult<base::json::Value> apply_changeset_tool(McpServer& server,
                                                                std::optional<std::int64_t> external_seq,
                                                                std::optional<std::string> description,
                                                                base::json::Array commands);

}  // namespace qw::app::mcp
