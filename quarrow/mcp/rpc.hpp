// The JSON-RPC 2.0 response shapes of the MCP server and the error outcome of
// a method. Responses are generic JSON values, so every object is written
// with its keys in ascending byte order:
//   success  {"id":…,"jsonrpc":"2.0","result":…}
//   error    {"error":{"code":…,"data":…,"message":…},"id":…,"jsonrpc":"2.0"}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kApplicationError = -32000;

// The error side of a method's outcome.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<base::json::Value> data;
};

template <typename T>
using RpcResult = std::expected<T, RpcError>;

base::json::Value success_response(base::json::Value id, base::json::Value result);
base::json::Value error_response(base::json::Value id, std::int64_t code, std::string message);
base::json::Value error_response_with_data(base::json::Value id, std::int64_t code, std::string message,
                                           std::optional<base::json::Value> data);

// An application error on the wire: code -32000, message "{CODE}: {display
// text}", data {"code":"{CODE}"}.
RpcError tool_error_result(QwError error);

}  // namespace qw::app::mcp
