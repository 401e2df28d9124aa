// Each MCP tool's reading of its arguments on its own, past the envelope: the
// first byte picks the tool, the rest is the call's `arguments` object, run
// against a project that holds one small worksheet.
#include <algorithm>
#include <string>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/try.hpp"
#include "fuzz/scratch_project.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/mcp/tool_catalogue.hpp"

namespace qw::fuzz {

namespace json = base::json;
namespace mcp = app::mcp;

namespace {

std::string seed_worksheet(mcp::McpServer& server) {
  auto commands = json::parse(R"([
    {"kind":"worksheets.create","sheetId":"w1","name":"W1"},
    {"kind":"worksheets.addColumn","sheetId":"w1","position":1,"colId":"a","label":"Qty"},
    {"kind":"worksheets.addColumn","sheetId":"w1","position":2,"colId":"b","label":"Note"},
    {"kind":"worksheets.insertRows","sheetId":"w1","position":1,"rowHandles":["r1","r2"]},
    {"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[
      {"rowHandle":"r1","colId":"a","raw":"3"},{"rowHandle":"r2","colId":"a","raw":"=[Qty]*2"},
      {"rowHandle":"r1","colId":"b","raw":"wall"}]}])");
  if (!commands) return "the seed commands do not parse";
  const json::Value args(json::Object{{"description", json::Value("seed")}, {"commands", std::move(*commands)}});
  auto applied = mcp::call_tool(server, "apply_changeset", args);
  return applied ? std::string() : "the seed change set failed: " + applied.error().message;
}

const ScratchProject& project() { return scratch_project("mcp_tool", seed_worksheet); }

// Tools whose answers hold what the call itself made (sequence numbers): two
// calls agree on their outcome, not on every byte.
bool writes(std::string_view tool) { return tool == "apply_changeset"; }

// Codes that blame the machine, not the request: arguments never reach them.
bool machine_fault(std::string_view code) {
  return code == "DATABASE_ERROR" || code == "DATABASE_BUSY" || code == "IO_ERROR" || code == "LOCK_POISONED";
}

std::string code_of(const mcp::RpcError& e) {
  if (e.data && e.data->is_object()) {
    if (const json::Value* code = e.data->find("code"); code != nullptr && code->is_string()) return code->as_string();
  }
  return std::to_string(e.code);
}

// One call on a fresh server (a writing tool also on a fresh copy of the
// project), as a comparable text.
std::expected<std::string, std::string> call(std::string_view tool, const json::Value& args) {
  QW_ASSIGN_OR_RETURN(auto server, open_fresh_copy(project(), writes(tool) ? "write.qw" : "read.qw"));
  auto answer = mcp::call_tool(server, tool, args);
  if (answer) return writes(tool) ? std::string("ok") : json::to_string(*answer);
  const mcp::RpcError& e = answer.error();
  if (e.message.empty()) return std::unexpected("a refusal without a message");
  if (e.code == mcp::kApplicationError && !(e.data && e.data->is_object() && e.data->find("code") != nullptr)) {
    return std::unexpected("an application error without its code: " + excerpt(e.message));
  }
  const std::string code = code_of(e);
  if (machine_fault(code)) return std::unexpected("arguments led to " + code + ": " + excerpt(e.message));
  return "error " + code + (writes(tool) ? std::string() : ": " + e.message);
}

}  // namespace

Failure mcp_tool_target(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  const std::string_view tool = mcp::tool_rows()[input[0] % mcp::tool_rows().size()].name;
  const std::string_view text(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
  auto args = json::parse(text);
  if (!args || !args->is_object()) return std::nullopt;  // the envelope refuses these before any tool
  const std::string written = json::to_string(*args);
  auto reread = json::parse(written);
  if (!reread || !(*reread == *args)) return "arguments do not read back: " + excerpt(written);

  auto first = call(tool, *args);
  if (!first) return std::string(tool) + ": " + first.error();
  auto again = call(tool, *reread);
  if (!again) return std::string(tool) + ": " + again.error();
  if (*first != *again) {
    return std::string(tool) + " answers the re-read arguments differently: " + excerpt(*first) + " / " +
           excerpt(*again);
  }
  return std::nullopt;
}

}  // namespace qw::fuzz
