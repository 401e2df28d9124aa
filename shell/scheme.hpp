// Requests of the web view to a custom URI scheme and their answers: the
// request as the web view made it, a response with ordered headers, and the
// one-shot responder that carries the response back from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw::shell {

using SchemeHeader = std::pair<std::string, std::string>;

// The first header of that name (names compare ignoring ASCII case), or null.
const std::string* find_scheme_header(const std::vector<SchemeHeader>& headers, std::string_view name);

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;
  std::vector<SchemeHeader> headers;
  std::vector<std::uint8_t> body;
};

struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<SchemeHeader> headers;  // in the order they are sent
  std::vector<std::uint8_t> body;

  const std::string* header(std::string_view name) const { return find_scheme_header(headers, name); }
  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// Takes exactly one response: respond() consumes the responder, and a moved-
// from or already used responder does nothing.
class SchemeResponder {
 public:
  using Callback = std::move_only_function<void(SchemeResponse)>;
  explicit SchemeResponder(Callback callback) : callback_(std::move(callback)) {}
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&&) noexcept = default;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;

  void respond(SchemeResponse response) {
    if (!callback_) return;
    Callback once = std::move(callback_);
    callback_ = nullptr;
    once(std::move(response));
  }
  bool pending() const { return static_cast<bool>(callback_); }

 private:
  Callback callback_;
};

// "text" as a body.
std::vector<std::uint8_t> scheme_body(std::string_view text);

}  // namespace qw::shell
