// Requests of the web view to a custom URI scheme and their answers: the
// request as the web view made it, a response with ordered headers, and the
// one-shot responder that carries the response back from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw::shell {

// Allocation of response bodies, which are often whole drawings of hundreds
// of megabytes: a large body is mapped on huge pages where the system allows
// (one page fault per 2 MiB instead of per 4 KiB), and growing a body does
// not zero-fill bytes that a read is about to overwrite.
void* scheme_body_allocate(std::size_t bytes);
void scheme_body_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct SchemeBodyAllocator {
  using value_type = T;
  SchemeBodyAllocator() = default;
  template <class U>
  SchemeBodyAllocator(const SchemeBodyAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(scheme_body_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { scheme_body_free(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialised: no zero fill
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const SchemeBodyAllocator&, const SchemeBodyAllocator&) { return true; }
};

using SchemeBody = std::vector<std::uint8_t, SchemeBodyAllocator<std::uint8_t>>;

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
  SchemeBody body;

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
SchemeBody scheme_body(std::string_view text);

}  // namespace qw::shell
