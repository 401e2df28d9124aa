/*
 * Answers one line of JSON-RPC text with at most one response. A line goes through a cost
 * estimate, the parser and the envelope checks in respond_to_line, then through dispatch_method to
 * the method it names; tools_call runs a tool and tool_call_result wraps its value. Failures come
 * back up as RpcError values, and only respond_to_line joins them to the request's id. Large
 * pieces are moved down this path, so the order of moves and reads matters in several places.
 */
#include "quarrow/mcp/envelope.hpp"

#include <fmt/core.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/json/member_text.hpp"
#include "base/json/parse_cost.hpp"
#include "base/limits.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/mcp/narrative.hpp"
#include "quarrow/mcp/tool_catalogue.hpp"
#include "quarrow/mcp/tools_changeset.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

constexpr std::string_view kNotificationPrefix = "notifications/";

constexpr std::string_view kInstructions =
    "**Quarrow**: construction PDF takeoff. A rich surface \u2014 near-parity with the human on the project's data: "
    "read/write worksheet + markup data, manage drawings/versions/fields/page scales, build databases (promoted "
    "lookup sheets), and **see** drawings as rendered images (`documents.renderRegion`, when the app is open). "
    "Reach for any of it freely.\n\n"
    "Rules: raw cells are truth; write raw with `apply_changeset`, then read computed values with "
    "`worksheets.solve`. Cells are addressed only as `{sheetId,rowId,colId}`; get ids from `worksheets.read`, "
    "`worksheets.search`, or write results. Formulas start with `=`; `[col]` is this row and `[:col]` is the whole "
    "column. Live sheets are drawing-bound; Custom sheets are free grids; Promoted sheets are callable lookups.\n\n"
    "Use `help <topic>` for syntax and caveats: `spreadsheet`, `formulas`, `markups`, `images`, `fields`, `write`, "
    "`workflow`, or `all`.";

// A parsed value costs far more than its text: a line whose tree would cost
// more than a small multiple of its length is refused before it is parsed, so
// a long line of "1,1,1,..." cannot take tens of times its size.
constexpr std::size_t kParseMemoryFactor = base::limits::kMcpParseMemoryFactor;
// A flat allowance on top of the multiple: a line of n bytes is refused only above factor times n
// plus this, so a very short request is not refused for the fixed cost of its few values.
constexpr std::size_t kParseMemoryFloor = base::limits::kMcpParseMemoryFloor;

RpcError invalid_params(std::string message) { return RpcError{kInvalidParams, std::move(message), std::nullopt}; }

// The checks run from the outside in, because each as_string needs the type test before it. Other
// members of a block are ignored, and the MIME type only has to be a string.
bool is_content_block(const json::Value& block) {
  if (!block.is_object()) return false;
  const json::Value* type = block.find("type");
  if (!type || !type->is_string()) return false;
  if (type->as_string() == "text") {
    const json::Value* text = block.find("text");
    return text && text->is_string();
  }
  if (type->as_string() == "image") {
    const json::Value* data = block.find("data");
    const json::Value* mime = block.find("mimeType");
    return data && data->is_string() && base::is_strict_base64(data->as_string()) && mime && mime->is_string();
  }
  return false;
}

// The blocks of a tool value that carries its own content, or none.
const json::Array* prepared_content(const json::Value& value) {
  // One bad block rejects the whole array, and the value then takes the ordinary text road. An
  // empty array passes the loop and gives a result with no blocks. The pointer returned looks into
  // `value`, so it must not be used once that value is moved or gone.
  const json::Value* content = value.find("__mcp_content");
  if (!content || !content->is_array()) return nullptr;
  for (const json::Value& block : content->as_array()) {
    if (!is_content_block(block)) return nullptr;
  }
  return &content->as_array();
}

}  // namespace

json::Value tool_call_result(json::Value value, std::optional<std::string> summary) {
  json::Object result;
  result.insert_or_assign("isError", false);
  if (const json::Array* blocks = prepared_content(value)) {
    // The blocks are copied, since they still belong to `value`. On this road `summary` goes
    // unused and no `structuredContent` is written.
    result.insert_or_assign("content", *blocks);
    return result;
  }
  // The text must be made before `value` is moved into `structuredContent` below; the other way
  // round it would print a moved-from value.
  json::Object text_block{{"type", json::Value("text")},
                          {"text", json::Value(summary ? std::move(*summary) : json::to_string(value))}};
  result.insert_or_assign("content", json::Array{json::Value(std::move(text_block))});
  result.insert_or_assign("structuredContent", std::move(value));
  return result;
}

namespace {

// Takes `params` by mutable reference so that the arguments can be moved out of it. `name` points
// into the same object and stays usable, because only the `arguments` member is emptied.
RpcResult<json::Value> tools_call(McpServer& server, json::Value& params) {
  const json::Value* name = params.find("name");
  if (!name || !name->is_string()) return std::unexpected(invalid_params("tools/call missing `name`"));
  // Trimming serves this test alone: call_tool gets the name as it was sent, surrounding blanks
  // included.
  if (base::unicode::trim(name->as_string()).empty()) {
    return std::unexpected(invalid_params("tools/call `name` must be non-empty"));
  }
  // Absent arguments become an empty object, while an explicit null is refused because it is not
  // an object.
  json::Value arguments = json::Object{};
  if (json::Value* given = params.as_object().find("arguments")) {
    if (!given->is_object()) return std::unexpected(invalid_params("tools/call `arguments` must be an object"));
    arguments = std::move(*given);  // moved, not copied: it may be most of a long line
  }
  // Runs before the tool, so a failed refresh ends the call with the tool not started.
  QW_TRY(refresh_narrative(server), tool_error_result(std::move(_)));
  QW_ASSIGN_OR_RETURN(auto value, call_tool(server, name->as_string(), std::move(arguments)));
  // Reached only when call_tool gave a value; an error has already returned and leaves the time as
  // it was.
  server.last_activity = std::chrono::steady_clock::now();
  // A change set's result can be large: its text says what it did instead of
  // repeating it.
  std::optional<std::string> summary;
  if (name->as_string() == "apply_changeset") summary = changeset_summary_text(value);
  return tool_call_result(std::move(value), std::move(summary));
}

}  // namespace

// A version on the list is echoed, and anything else gets the default: asking for "2024-11-05"
// returns it, asking for "2023-01-01" returns "2025-06-18".
json::Value initialize_result(const json::Value& params) {
  std::string_view version = "2025-06-18";
  if (const json::Value* asked = params.find("protocolVersion"); asked && asked->is_string()) {
    const std::string& text = asked->as_string();
    if (text == "2025-06-18" || text == "2025-03-26" || text == "2024-11-05") version = text;
  }
  return json::Object{
      {"capabilities", json::Object{{"tools", json::Object{}}}},
      {"instructions", json::Value(kInstructions)},
      {"protocolVersion", json::Value(version)},
      {"serverInfo", json::Object{{"name", json::Value("qw-mcp")}, {"version", json::Value("0.1.13")}}},
  };
}

RpcResult<json::Value> dispatch_method(McpServer& server, std::string_view method, json::Value params) {
  if (method == "initialize") return initialize_result(params);
  // Clients probe a live connection with ping; answering -32601 breaks them.
  if (method == "ping" || method == "notifications/initialized") return json::Object{};
  if (method == "tools/list") return tools_list();
  if (method == "tools/call") return tools_call(server, params);
  return std::unexpected(RpcError{kMethodNotFound, "method not found: " + std::string(method), std::nullopt});
}

std::optional<json::Value> handle_request_line(McpServer& server, std::string_view line) {
  auto response = respond_to_line(server, line);
  if (!response) return std::nullopt;
  return std::move(response->value);
}

std::optional<McpResponse> respond_to_line(McpServer& server, std::string_view line) {
  // Measured on the raw text, before a tree exists. The id has not been read at this point, so the
  // refusal answers with a null id.
  if (json::parse_cost_bound(line) > kParseMemoryFactor * line.size() + kParseMemoryFloor) {
    return McpResponse{error_response(nullptr, kInvalidRequest,
                                      fmt::format("request holds too many values to read: {} bytes", line.size())),
                       {}};
  }
  auto parsed = json::parse(line);
  if (!parsed) return McpResponse{error_response(nullptr, kParseError, "parse error: " + parsed.error().message), {}};
  if (!parsed->is_object()) {
    return McpResponse{error_response(nullptr, kInvalidRequest, "request must be a JSON-RPC object"), {}};
  }
  const json::Value& request = *parsed;

  const json::Value* id = request.find("id");
  // An absent id passes here, but an explicit null is refused: it is present and is neither string
  // nor number.
  if (id && !id->is_string() && !id->is_number()) {
    return McpResponse{error_response(nullptr, kInvalidRequest, "`id` must be a string or number"), {}};
  }
  // Every response that carries the id writes it back as the request wrote it.
  const std::string_view id_text = id ? json::member_text(line, "id").value_or(std::string_view()) : std::string_view();
  const json::Value* method = request.find("method");
  // Worked out before the version check, so that a notification with a wrong `jsonrpc` stays
  // unanswered too. The same method sent with an id is a request and gets its response.
  const bool notification = !id && method && method->is_string() && method->as_string().starts_with(kNotificationPrefix);
  json::Value response_id = id ? *id : json::Value();

  const json::Value* version = request.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") {
    if (notification) return std::nullopt;
    return McpResponse{error_response(std::move(response_id), kInvalidRequest, "`jsonrpc` must be \"2.0\""), id_text};
  }
  if (!method || !method->is_string()) {
    return McpResponse{error_response(std::move(response_id), kInvalidRequest, "missing `method`"), id_text};
  }
  // Stands before the dispatch, so a `tools/call` without an id is refused with no tool run.
  if (!id && !notification) {
    return McpResponse{error_response(nullptr, kInvalidRequest, "a request expecting a result must carry an `id`"),
                       {}};
  }
  // Moved, not copied: the parameters may be most of a long line.
  json::Value* given = parsed->as_object().find("params");
  // A notification is dispatched as well; only its outcome, error or not, is dropped on the next
  // line. `method` remains valid because the move empties a different member of the request.
  auto outcome = dispatch_method(server, method->as_string(), given ? std::move(*given) : json::Value());
  if (notification) return std::nullopt;
  if (!outcome) {
    return McpResponse{error_response_with_data(std::move(response_id), outcome.error().code,
                                                std::move(outcome.error().message), std::move(outcome.error().data)),
                       id_text};
  }
  return McpResponse{success_response(std::move(response_id), std::move(*outcome)), id_text};
}

}  // namespace qw::app::mcp
