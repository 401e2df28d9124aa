// The two request readers that face other programs: the desktop socket's
// request line with the argument checks of every command, and the render
// server's request frame.
#include <string>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/mcp_render/protocol.hpp"

namespace qw::fuzz {

namespace json = base::json;
namespace dispatch = app::dispatch;

namespace {

// Every declared key of every command, checked against the request's
// arguments: a key that passes still passes with the arguments written and
// read again, and without it the check passes exactly when the key is
// optional.
Failure check_arguments(const json::Value& args) {
  const std::string written = json::to_string(args);
  auto reread = json::parse(written);
  if (!reread || !(*reread == args)) return "arguments do not read back: " + excerpt(written);
  for (const dispatch::CommandEntry& entry : dispatch::command_table()) {
    if (dispatch::find_command(entry.name) != &entry) return "a command is not found by its name";
    dispatch::CommandCall call{std::string(entry.name), args, nullptr};
    dispatch::CommandCall again{std::string(entry.name), *reread, nullptr};
    for (const dispatch::ArgKey& key : entry.keys) {
      const auto checked = dispatch::check_declared_arg(call, key);
      if (checked.has_value() != dispatch::check_declared_arg(again, key).has_value()) {
        return "the check of " + std::string(key.key) + " differs on the re-read arguments";
      }
      if (!checked) {
        if (checked.error().empty()) return "a refused argument without a text";
        continue;
      }
      if (!args.is_object() || args.find(key.key) == nullptr) continue;
      json::Value without = args;
      without.as_object().erase(key.key);
      dispatch::CommandCall missing{std::string(entry.name), std::move(without), nullptr};
      if (dispatch::check_declared_arg(missing, key).has_value() != key.optional) {
        return "a missing " + std::string(key.key) + " of " + std::string(entry.name) +
               (key.optional ? " is refused though optional" : " is accepted though required");
      }
    }
  }
  return std::nullopt;
}

Failure check_request_line(std::string_view line) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) return std::nullopt;
  const json::Value* cmd = request->find("cmd");
  if (cmd != nullptr && cmd->is_string()) (void)dispatch::find_command(cmd->as_string());
  const json::Value* args = request->find("args");
  return check_arguments(args != nullptr ? *args : json::Value(json::Object{}));
}

// A render request that reads writes to a text that reads to the same
// request and writes the same again.
Failure check_render_request(std::string_view bytes) {
  auto request = app::mcp_render::parse_wire_request(bytes);
  if (!request) {
    if (request.error().message().find("mcp render: bad request json: ") == std::string::npos) {
      return "a refused render request without its prefix: " + request.error().message();
    }
    return std::nullopt;
  }
  const std::string written = json::to_string(*request);
  auto again = app::mcp_render::parse_wire_request(written);
  if (!again) return "a written render request does not read: " + excerpt(written);
  if (json::to_string(*again) != written) return "a written render request reads differently: " + excerpt(written);
  return std::nullopt;
}

}  // namespace

Failure request_target(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (auto f = check_request_line(text)) return f;
  return check_render_request(text);
}

}  // namespace qw::fuzz
