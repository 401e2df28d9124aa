// The two request readers that face other programs: the desktop socket's
// request line (the bridge's reading and routing, the hand-over socket's
// narrower routing and the second launch's reading of a refusal, then every
// command's argument checks and typed decoders), and the render server's
// request frame.
#include <string>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/mcp_render/protocol.hpp"
#include "shell/bridge.hpp"
#include "shell/single_instance.hpp"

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
    // The body's own decoders, records and record lists included: they agree
    // on the re-read arguments, and refuse whatever the key checks refuse.
    std::optional<bool> decoded;
    if (entry.decode_args != nullptr) {
      const auto d = entry.decode_args(call);
      if (d.has_value() != entry.decode_args(again).has_value()) {
        return "the decoding of " + std::string(entry.name) + " differs on the re-read arguments";
      }
      if (!d && d.error().empty()) return "a refused decoding without a text";
      decoded = d.has_value();
    }
    bool all_checked = true;
    for (const dispatch::ArgKey& key : entry.keys) {
      const auto checked = dispatch::check_declared_arg(call, key);
      if (checked.has_value() != dispatch::check_declared_arg(again, key).has_value()) {
        return "the check of " + std::string(key.key) + " differs on the re-read arguments";
      }
      if (!checked) {
        if (checked.error().empty()) return "a refused argument without a text";
        all_checked = false;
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
    if (decoded == true && !all_checked) return "a call of " + std::string(entry.name) + " decodes but fails its checks";
  }
  return std::nullopt;
}

// The bridge's routing: a rejection is one JSON answer line, a request's id
// reads back, and the route follows the keys it names.
Failure check_bridge_line(std::string_view line, shell::BridgeLine& read) {
  const auto id = shell::bridge_leading_id(line);
  if (auto v = json::parse(id); !v || !(v->is_null() || v->is_string() || v->is_number())) {
    return "a leading id that is no id: " + excerpt(id);
  }
  read = shell::read_bridge_line(line);
  if (read.route == shell::BridgeLine::Route::Rejected) {
    auto answer = json::parse(read.rejection);
    if (!answer || !answer->is_object() || answer->find("rejected") == nullptr) {
      return "a rejection that is no answer line: " + excerpt(read.rejection);
    }
    return std::nullopt;
  }
  if (!json::parse(read.request.id_json)) return "a request id that does not read: " + excerpt(read.request.id_json);
  const json::Value& m = read.request.message;
  const auto expected = m.find("handover") != nullptr ? shell::BridgeLine::Route::Handover
                        : m.find("fetch") != nullptr  ? shell::BridgeLine::Route::Fetch
                                                      : shell::BridgeLine::Route::Command;
  if (read.route != expected) return "a line routed past the key it names: " + excerpt(line);
  return std::nullopt;
}

// The hand-over socket's routing: a hand-over goes through as it was read;
// anything else is one rejection line under the request's own id.
Failure check_handover_line(std::string_view line, const shell::BridgeLine& read) {
  shell::BridgeLine kept = shell::read_bridge_line(line);
  shell::keep_handover_only(kept);
  if (read.route == shell::BridgeLine::Route::Handover || read.route == shell::BridgeLine::Route::Rejected) {
    if (kept.route != read.route || kept.rejection != read.rejection)
      return "a hand-over socket changed " + excerpt(line);
    return std::nullopt;
  }
  if (kept.route != shell::BridgeLine::Route::Rejected) return "a hand-over socket took " + excerpt(line);
  auto answer = json::parse(kept.rejection);
  const json::Value* id = answer ? answer->find("id") : nullptr;
  if (id == nullptr || json::to_string(*id) != json::to_string(json::parse(read.request.id_json).value())) {
    return "a hand-over socket's rejection lost its id: " + excerpt(kept.rejection);
  }
  return std::nullopt;
}

// What a second launch reads back: any answer bytes pass without harm, and
// a refusal's reason comes back exactly as the bridge wrote it, after an
// answer line that is no rejection.
Failure check_handover_refusal(std::string_view text) {
  (void)shell::handover_refusal(text);
  const std::string refusal = shell::bridge_refusal_line(text);
  auto written = json::parse(refusal);
  const json::Value* said = written && written->is_object() ? written->find("rejected") : nullptr;
  if (said == nullptr || !said->is_string()) return "a refusal that is no answer line: " + excerpt(refusal);
  const auto reason = shell::handover_refusal(std::string(R"({"handover":"ack"})") + "\n" + refusal + "\n");
  if (reason != said->as_string()) return "a refusal's reason reads back changed: " + excerpt(refusal);
  return std::nullopt;
}

Failure check_request_line(std::string_view line) {
  shell::BridgeLine read;
  if (auto f = check_bridge_line(line, read)) return f;
  if (auto f = check_handover_line(line, read)) return f;
  if (auto f = check_handover_refusal(line)) return f;
  // Any object's arguments, routed or not: the checks see more shapes.
  const json::Value& request = read.request.message;
  if (!request.is_object()) return std::nullopt;
  const json::Value* cmd = request.find("cmd");
  if (cmd != nullptr && cmd->is_string()) (void)dispatch::find_command(cmd->as_string());
  const json::Value* args = request.find("args");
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
