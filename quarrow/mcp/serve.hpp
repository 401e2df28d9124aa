// The standard-input loop of the MCP server: one JSON-RPC message per line
// in, at most one compact response line out, each written and flushed before
// the next line is read. Lines may be of any length.
//
// A line that is not valid UTF-8 ends the loop with "stream did not contain
// valid UTF-8"; white space (the Unicode White_Space property) around a line
// is trimmed and blank lines are skipped. Standard output only ever carries
// valid UTF-8 JSON: a response that cannot be written so is replaced by the
// fixed -32603 line.
//
// Once a call found the project file malformed, every later call's
// connections refuse to write into it (quarrow/db/damaged_file.hpp), and
// standard error says so once.
#pragma once

#include <expected>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/mcp/open_project.hpp"

namespace qw::app::mcp {

// What ended the loop other than the end of input.
struct ServeIoError {
  std::string message;
};

// The line that stands in for a response that cannot be written.
inline constexpr std::string_view kResponseSerializeFailedLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response serialize failed"}})";

// Serves until the end of `in` (success) or the first read, write or flush
// failure, or the first line that is not UTF-8.
[[nodiscard]] std::expected<void, ServeIoError> serve_stdio(McpServer& server, std::istream& in, std::ostream& out);

// The response as one line, line feed included; a non-empty `id_text` is
// written as its id in place of the parsed one.
std::string response_line(const base::json::Value& response, std::string_view id_text = {});

}  // namespace qw::app::mcp
