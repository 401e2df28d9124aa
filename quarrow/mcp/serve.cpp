#include "quarrow/mcp/serve.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/damaged_file.hpp"
#include "quarrow/mcp/envelope.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

// The JSON writer repairs ill-formed text as U+FFFD; a response must not be
// silently altered, so such text (a raw another program wrote) is refused.
bool all_text_is_utf8(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::String: return base::unicode::is_valid_utf8(v.as_string());
    case json::Value::Type::Array:
      for (const json::Value& item : v.as_array()) {
        if (!all_text_is_utf8(item)) return false;
      }
      return true;
    case json::Value::Type::Object:
      for (const auto& [key, item] : v.as_object()) {
        if (!base::unicode::is_valid_utf8(key) || !all_text_is_utf8(item)) return false;
      }
      return true;
    default: return true;
  }
}

ServeIoError stream_error(std::string_view what) {
  const int err = errno;
  return ServeIoError{err != 0 ? std::string(std::strerror(err)) : std::string(what)};
}

}  // namespace

std::string response_line(const json::Value& response, std::string_view id_text) {
  std::string line;
  line.reserve(128);
  if (!all_text_is_utf8(response)) {
    line.assign(kResponseSerializeFailedLine);
  } else if (id_text.empty() || !response.is_object()) {
    json::write_value(line, response);
  } else {
    // Member by member, the id's own text in its place (the request line was
    // checked as UTF-8 and parsed, so the text is a valid JSON value).
    line.push_back('{');
    for (const auto& [key, item] : response.as_object()) {
      if (line.size() > 1) line.push_back(',');
      json::write_key(line, key);
      if (key == "id") {
        line.append(id_text);
      } else {
        json::write_value(line, item);
      }
    }
    line.push_back('}');
  }
  line.push_back('\n');
  return line;
}

std::expected<void, ServeIoError> serve_stdio(McpServer& server, std::istream& in, std::ostream& out) {
  db::DamageWatch damage(server.project_path);
  std::string line;
  for (;;) {
    line.clear();
    errno = 0;
    if (!std::getline(in, line)) {
      if (in.bad()) return std::unexpected(stream_error("read failed"));
      return {};  // end of input
    }
    if (!base::unicode::is_valid_utf8(line)) {
      return std::unexpected(ServeIoError{"stream did not contain valid UTF-8"});
    }
    std::string_view request = base::unicode::trim(line);
    if (request.empty()) continue;
    auto response = respond_to_line(server, request);
    // Once a call found the file malformed, later calls' connections write
    // nothing into it; the host's log hears why once.
    if (damage.note_found_damage()) {
      fmt::print(stderr, "qw-mcp: the project file is damaged ({}): {}; nothing more is written to it\n",
                 db::kMalformedFileText, server.project_path);
    }
    if (!response) continue;
    const std::string text = response_line(response->value, response->id_text);
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return std::unexpected(stream_error("write failed"));
  }
}

}  // namespace qw::app::mcp
