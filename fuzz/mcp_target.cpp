/*
 * Feeds the input to the MCP server as its whole standard input, then checks the output against
 * what the input asked for. The input is walked a second time here, line by line, to count the
 * lines and collect the ids that are owed an answer; change-set commands met on the way are
 * checked against their parser. The output is then read as one JSON response per line, and its
 * shape, number and ids are tested. Each run opens its own fresh copy of the project.
 */
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "fuzz/scratch_project.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/mcp/changeset_commands.hpp"
#include "quarrow/mcp/serve.hpp"

namespace qw::fuzz {

namespace json = base::json;

namespace {

bool is_integer(const json::Value& v) {
  return v.is_number() && v.as_number().kind != json::Number::Kind::F64;
}

// An id of whatever type, even null, makes the message a request, whatever its method is called.
bool is_notification(const json::Value& request) {
  if (!request.is_object() || request.find("id") != nullptr) return false;
  const json::Value* method = request.find("method");
  return method != nullptr && method->is_string() && method->as_string().starts_with("notifications/");
}

// Each element of an array of change-set commands: what parses names its
// kind as written.
Failure check_changeset_commands(const json::Value& commands) {
  if (!commands.is_array()) return std::nullopt;
  const auto& elements = commands.as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto command = app::mcp::parse_changeset_command(elements[i], i);
    // A refused command is no failure; only one that parses has to agree with its text.
    if (!command) continue;
    const json::Value* kind = elements[i].find("kind");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != app::mcp::command_kind(*command)) {
      return "a parsed command's kind differs from the written kind";
    }
  }
  return std::nullopt;
}

}  // namespace

Failure mcp_target(std::span<const std::uint8_t> input) {
  auto server = open_fresh_copy(scratch_project("mcp"), "work.qw");
  if (!server) return server.error();

  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::istringstream in{std::string(text)};
  std::ostringstream out;
  (void)app::mcp::serve_stdio(*server, in, out);

  // The requests the server must have answered: every line it read (up to
  // the first that is not UTF-8) that is an object with an id.
  std::size_t lines = 0;
  // A multiset, because an input may use one id for several requests and each of them is owed an
  // answer.
  std::multiset<std::string> asked;
  // The bound includes text.size(), so the piece after a final newline is visited as an empty
  // line. The last piece sets start to size + 1, which ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!base::unicode::is_valid_utf8(line)) break;
    const std::string_view trimmed = base::unicode::trim(line);
    if (trimmed.empty()) continue;
    // Counted before parsing, because a line that is not JSON may be answered with an error too.
    ++lines;
    auto request = json::parse(trimmed);
    if (!request) continue;
    if (request->is_object()) {
      if (const json::Value* id = request->find("id"); id != nullptr && (id->is_string() || is_integer(*id))) {
        if (!is_notification(*request)) asked.insert(json::to_string(*id));
      }
      if (const json::Value* params = request->find("params"); params != nullptr && params->is_object()) {
        if (const json::Value* args = params->find("arguments"); args != nullptr && args->is_object()) {
          // Looked for under params.arguments whatever the method or tool, so commands are checked
          // even in a call that would not use them.
          if (const json::Value* commands = args->find("commands")) {
            if (auto f = check_changeset_commands(*commands)) return f;
          }
        }
      }
    } else if (auto f = check_changeset_commands(*request)) {
      return f;
    }
  }

  std::size_t answers = 0;
  std::multiset<std::string> answered;
  std::istringstream responses(out.str());
  for (std::string line; std::getline(responses, line);) {
    ++answers;
    auto response = json::parse(line);
    if (!response || !response->is_object()) return "a response is not a JSON object: " + excerpt(line);
    const json::Value* version = response->find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
      return "a response without jsonrpc 2.0: " + excerpt(line);
    }
    const bool has_result = response->find("result") != nullptr;
    const json::Value* error = response->find("error");
    // The two flags are equal when both members are present or both are missing, and either case
    // is wrong.
    if (has_result == (error != nullptr)) return "a response needs exactly one of result and error: " + excerpt(line);
    if (error != nullptr) {
      const json::Value* code = error->find("code");
      const json::Value* message = error->find("message");
      if (code == nullptr || !is_integer(*code) || message == nullptr || !message->is_string()) {
        return "an error without an integer code and a message: " + excerpt(line);
      }
    }
    if (const json::Value* id = response->find("id")) answered.insert(json::to_string(*id));
  }
  if (answers > lines) return "more responses than request lines";
  for (const std::string& id : asked) {
    // Ids are compared as written JSON, so the number 1 and the string "1" stay apart. An id asked
    // twice needs two answers; surplus answers are held back only by the total above.
    if (answered.count(id) < asked.count(id)) return "a request was not answered: id " + excerpt(id);
  }
  return std::nullopt;
}

}  // namespace qw::fuzz
