// The `help` tool: the agent's manual on demand. A menu, seven topic texts and
// `all`, so the agent's context is not filled with the whole manual at start.
// Every text is fixed except `write`, which joins the change-set contract
// with worked examples written out as JSON at each call (and `all`, which
// holds it). Reads nothing of the project.
#pragma once

#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

// {"text":…,"topic":label} for the `topic` argument (none when it is not a
// string): the menu ("menu") when it is none or blank; otherwise the topic
// its trimmed, ASCII-lower-cased form names, labelled as the agent wrote it
// (trimmed), "all" for all. InvalidArgument for a name that is no topic.
[[nodiscard]] QwResult<base::json::Value> help(std::optional<std::string> topic);

// The `write` topic: the contract, then one compact JSON line per example.
std::string help_write_topic();
// Every topic, `write` first, joined by "\n\n---\n\n".
std::string help_all_topics();
// The worked examples, each {"commands":[one command],"description":…}.
base::json::Array changeset_kind_reference();

}  // namespace qw::app::mcp
