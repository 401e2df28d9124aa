// The answer to `tools/list`: the 23 tools the server offers, each with its
// name, its description for the agent and the JSON Schema of its arguments.
//
// The value is built anew on every call from fixed data; it reads no state
// and cannot fail. The schemas only tell the agent what to send: each tool
// checks its own arguments when called. `required` and `enum` arrays keep the
// order given here; object keys come out sorted like every generic value.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/value.hpp"

namespace qw::app::mcp {

inline constexpr std::size_t kToolCount = 23;

// The tool names in catalogue order; the dispatch routes by the same list.
inline constexpr std::array<std::string_view, kToolCount> kToolNames = {
    "help",
    "apply_changeset",
    "task.open",
    "task.close",
    "project.read",
    "project.summarize",
    "documents.read",
    "documents.get",
    "documents.summarize",
    "documents.pageSize",
    "versions.read",
    "markups.read",
    "markups.summarize",
    "worksheets.list",
    "worksheets.read",
    "worksheets.query",
    "worksheets.search",
    "worksheets.solve",
    "fields.listDefs",
    "fields.get",
    "pageScales.get",
    "documents.pdfPath",
    "documents.renderRegion",
};

// {"tools":[…]} with no cursor: the whole catalogue is one page.
base::json::Value tools_list();

// {"additionalProperties":false,"properties":{},"type":"object"}
base::json::Value empty_input_schema();
// One required string argument named `name`, with no description.
base::json::Value single_string_input_schema(std::string_view name);

}  // namespace qw::app::mcp
