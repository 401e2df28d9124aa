/*
 * Turns members of a tool call's arguments into C++ values, or into an InvalidArgument error with
 * a fixed text. The string readers build on each other: sheet_id_arg calls nonempty_string_arg,
 * which calls required_string_arg, so the first rule broken decides the message. Both integer
 * readers share as_i64 and differ in how they treat an absent or null member. No state is kept
 * between calls.
 */
#include "quarrow/mcp/tool_args.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/try.hpp"
#include "base/unicode.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

// The member as a signed 64-bit integer, or none for anything else (null,
// another type, a float, an unsigned value beyond the signed range).
std::optional<std::int64_t> as_i64(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const json::Number& n = v.as_number();
  switch (n.kind) {
    case json::Number::Kind::I64: return n.i;
    case json::Number::Kind::U64:
      // 9223372036854775807 still fits; 9223372036854775808 gives none, where the cast below would
      // have wrapped to a negative number.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(n.u);
    case json::Number::Kind::F64: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

QwResult<std::string> required_string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v || !v->is_string()) return std::unexpected(QwError::InvalidArgument("missing string argument " + backticked(key)));
  return v->as_string();
}

QwResult<std::string> nonempty_string_arg(const json::Value& args, std::string_view key) {
  auto text = required_string_arg(args, key);
  // The trim is just a test: " a " passes and comes back with its spaces. An error from
  // required_string_arg skips the test and is returned as it came.
  if (text && base::unicode::trim(*text).empty()) {
    return std::unexpected(QwError::InvalidArgument(backticked(key) + " must be a non-empty string"));
  }
  return text;
}

QwResult<std::string> sheet_id_arg(const json::Value& args, std::string_view key) {
  auto id = nonempty_string_arg(args, key);
  QW_TRY(id);
  for (std::size_t pos = 0; pos < id->size();) {
    // next_code_point moves pos on, so the loop has no step of its own. Outer spaces count too: "
    // a " fails here although nonempty_string_arg let it through.
    if (base::unicode::is_white_space(base::unicode::next_code_point(*id, pos))) {
      return std::unexpected(QwError::InvalidArgument(backticked(key) + " must not contain whitespace"));
    }
  }
  return id;
}

QwResult<std::optional<std::string>> string_or_absent(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(v->as_string());
}

QwResult<double> rect_coordinate(const json::Value& rect, std::string_view key) {
  const json::Value* v = rect.find(key);
  // One text serves all four coordinates, so the error does not say which member failed.
  if (!v || !v->is_number() || !std::isfinite(v->as_f64())) {
    return std::unexpected(QwError::InvalidArgument("rect must contain finite numeric x/y/w/h"));
  }
  return v->as_f64();
}

QwResult<std::int64_t> required_integer_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  // An absent member, null, a string and a float all end as none here, so they share one error
  // text.
  std::optional<std::int64_t> n = v ? as_i64(*v) : std::nullopt;
  if (!n) return std::unexpected(QwError::InvalidArgument("missing integer argument " + backticked(key)));
  return *n;
}

QwResult<std::optional<std::int64_t>> optional_integer_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  std::optional<std::int64_t> n = as_i64(*v);
  if (!n) return std::unexpected(QwError::InvalidArgument(backticked(key) + " must be an integer when present"));
  return n;
}

QwError read_payload_error(const json::Error& error) {
  return QwError::InvalidArgument("serialize read payload: " + QwError(error).message());
}

}  // namespace qw::app::mcp
