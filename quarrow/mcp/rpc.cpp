/*
 * Builds the JSON-RPC answers as generic JSON objects, each with either a result or an error. Both
 * error builders end in error_response_with_data, while tool_error_result only prepares an
 * RpcError whose three fields match that builder's code, message and data parameters.
 */
#include "quarrow/mcp/rpc.hpp"

#include <utility>

namespace qw::app::mcp {

namespace json = base::json;

json::Value success_response(json::Value id, json::Value result) {
  json::Object response;
  response.insert_or_assign("jsonrpc", "2.0");
  response.insert_or_assign("id", std::move(id));
  response.insert_or_assign("result", std::move(result));
  return response;
}

json::Value error_response(json::Value id, std::int64_t code, std::string message) {
  return error_response_with_data(std::move(id), code, std::move(message), std::nullopt);
}

json::Value error_response_with_data(json::Value id, std::int64_t code, std::string message,
                                     std::optional<json::Value> data) {
  json::Object error;
  error.insert_or_assign("code", code);
  error.insert_or_assign("message", std::move(message));
  // Without data the key is left out altogether, not written as null.
  if (data) error.insert_or_assign("data", std::move(*data));
  json::Object response;
  response.insert_or_assign("jsonrpc", "2.0");
  response.insert_or_assign("id", std::move(id));
  response.insert_or_assign("error", std::move(error));
  return response;
}

RpcError tool_error_result(QwError error) {
  // The code is used twice, in the data object and ahead of the message text.
  std::string code(error.code());
  json::Object data;
  data.insert_or_assign("code", code);
  return RpcError{kApplicationError, code + ": " + error.message(), json::Value(std::move(data))};
}

}  // namespace qw::app::mcp
