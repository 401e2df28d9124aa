// The argument readers every tool body shares, with their fixed texts. Each
// takes the call's `arguments` object and a key and gives the value or an
// InvalidArgument error. Members a tool does not read are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

// A JSON string, unchanged (it may be empty): "missing string argument `<key>`".
[[nodiscard]] QwResult<std::string> required_string_arg(const base::json::Value& args, std::string_view key);
// As above and not blank after trimming; the untrimmed text is returned:
// "`<key>` must be a non-empty string".
[[nodiscard]] QwResult<std::string> nonempty_string_arg(const base::json::Value& args, std::string_view key);
// As above and with no white space anywhere: "`<key>` must not contain
// whitespace".
[[nodiscard]] QwResult<std::string> sheet_id_arg(const base::json::Value& args, std::string_view key = "sheetId");
// A JSON string; anything else, or nothing, is none. Never fails.
[[nodiscard]] QwResult<std::optional<std::string>> string_or_absent(const base::json::Value& args,
                                                                    std::string_view key);
// Member `key` (x, y, w or h) of a rect object as a finite number:
// "rect must contain finite numeric x/y/w/h".
[[nodiscard]] QwResult<double> rect_coordinate(const base::json::Value& rect, std::string_view key);
// A JSON integer that fits i64: "missing integer argument `<key>`".
[[nodiscard]] QwResult<std::int64_t> required_integer_arg(const base::json::Value& args, std::string_view key);
// Absent or null gives none; otherwise as above:
// "`<key>` must be an integer when present".
[[nodiscard]] QwResult<std::optional<std::int64_t>> optional_integer_arg(const base::json::Value& args,
                                                                         std::string_view key);

// A failure to read a stored JSON text or to turn a record into JSON:
// InvalidArgument "serialize read payload: <text>".
QwError read_payload_error(const base::json::Error& error);

}  // namespace qw::app::mcp
