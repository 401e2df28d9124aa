/*
 * Serves stored media to the web view by content hash. The calling thread checks the Origin
 * header, then the URI, and answers refusals itself; an accepted request becomes a job in a queue
 * guarded by one mutex. A worker takes the job, runs the lookup, reads the bytes if they are on
 * disk and responds. The accepted origin travels with the job, so errors found by a worker carry
 * the same Access-Control-Allow-Origin as a success. Shutdown sets a flag under the same mutex and
 * joins the workers, which drain the queue first.
 */
#include "shell/qwfile_scheme.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/ascii.hpp"
#include "quarrow/db/documents/media_kind.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::shell {
namespace {

constexpr std::string_view kQwfileTextPlain = "text/plain";

// The authority's port: the text after its last ":" (outside a bracketed
// host) when it reads as a decimal number 0..65535, one leading "+" allowed.
bool qwfile_has_port(std::string_view authority) {
  // A colon inside brackets belongs to the address: in "[::1]" the last colon lies before the "]",
  // so there is no port, while "[::1]:80" leaves "80" to be read.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return false;
  std::string_view port = authority.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!base::ascii_is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65535 * 10 + 9 here and cannot wrap,
    // however long the text is. "00080" passes, "65536" does not.
    if (value > 65535) return false;
  }
  return true;
}

// The host is what follows the last "@", cut at the first ":"; a bracketed address keeps its
// brackets and inner colons. "u@localhost:80" gives "localhost". An unclosed bracket returns the
// rest as written, which matches no accepted host.
std::string_view qwfile_host(std::string_view authority) {
  const auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool is_qwfile_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!base::ascii_is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool qwfile_origin_printable(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Whole file from its start, or none when it cannot be read or is larger
// than the cap. Sized by the file's length; a file that grew since is read on.
std::optional<SchemeBody> qwfile_read_whole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Tested before the buffer is sized, so an oversized file costs no allocation.
  if (static_cast<std::uint64_t>(st.st_size) > kQwfileMaxReadBytes) return std::nullopt;
  SchemeBody out;
  out.resize(static_cast<std::size_t>(st.st_size));
  // Both the count of bytes read and the next file offset. pread ignores the descriptor's own
  // position, so the read starts at byte 0 wherever that stands.
  std::size_t done = 0;
  for (;;) {
    // The buffer is full, or the file was empty: probe for the end with a small stack buffer
    // instead of growing the body. An unchanged file returns 0 here and is done; one that grew is
    // appended in pieces of up to 4096 bytes, each tested against the cap first.
    if (done == out.size()) {
      std::uint8_t more[4096];
      const ssize_t n = ::pread(fd, more, sizeof more, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) return out;
      if (done + static_cast<std::size_t>(n) > kQwfileMaxReadBytes) return std::nullopt;
      out.insert(out.end(), more, more + n);
      done += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // shrank since the stat
    done += static_cast<std::size_t>(n);
  }
  // Drops the tail that the first resize left uninitialised and no read has filled.
  out.resize(done);
  return out;
}

SchemeResponse qwfile_content(app::db::MediaKind kind, const std::optional<std::string>& origin,
                              SchemeBody bytes) {
  SchemeResponse r = qwfile_response(200, app::db::mime_type(kind), origin, std::move(bytes));
  if (kind == app::db::MediaKind::Svg) r.headers.emplace_back("Content-Security-Policy", kQwfileSvgPolicy);
  return r;
}

}  // namespace

std::optional<std::string> parse_qwfile_target(std::string_view uri) {
  std::string_view rest = uri;
  // A scheme is letters, digits, "+", "-", "." before the first ":".
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    bool is_scheme = base::ascii_is_alpha(scheme[0]);
    for (char c : scheme) {
      is_scheme = is_scheme && (base::ascii_is_alpha(c) || base::ascii_is_digit(c) || c == '+' || c == '-' || c == '.');
    }
    if (is_scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Cut at the first "/", "?" or "#", which stays in the rest: "//localhost?x" leaves "?x" and
    // is refused by the query test below.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const std::string_view host = qwfile_host(authority);
    if (!host.empty() && host != "qwfile.localhost" && host != "localhost") return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (qwfile_has_port(authority)) return std::nullopt;
  }
  if (rest.find('?') != std::string_view::npos) return std::nullopt;
  std::string_view segment = rest.empty() ? std::string_view("/") : rest;
  if (segment.starts_with('/')) segment.remove_prefix(1);
  if (segment.empty() || segment.find_first_of("/#") != std::string_view::npos) return std::nullopt;
  // Only a content hash can be found: anything else is refused unlooked.
  if (!is_qwfile_hash(segment)) return std::nullopt;
  return std::string(segment);
}

QwfileOrigin check_qwfile_origin(const SchemeRequest& request) {
  const std::string* value = find_scheme_header(request.headers, "Origin");
  // No usable origin is let through, but the answer then has no Access-Control-Allow-Origin. Only
  // a printable value outside the list is refused.
  if (!value || !qwfile_origin_printable(*value)) return {true, std::nullopt};
  for (std::string_view allowed : kQwfileAllowedOrigins) {
    if (*value == allowed) return {true, std::string(allowed)};
  }
  return {false, std::nullopt};
}

SchemeResponse qwfile_response(std::uint16_t status, std::string_view content_type,
                               const std::optional<std::string>& origin, SchemeBody body) {
  SchemeResponse r;
  r.status = status;
  r.headers.reserve(4);
  r.headers.emplace_back("Content-Type", content_type);
  // Taken before the body is moved away below.
  r.headers.emplace_back("Content-Length", std::to_string(body.size()));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (origin) r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  r.body = std::move(body);
  return r;
}

SchemeResponse qwfile_forbidden() {
  SchemeResponse r;
  r.status = 403;
  r.headers.emplace_back("Content-Type", kQwfileTextPlain);
  r.body = scheme_body("forbidden");
  return r;
}

void qwfile_worker(const QwfileLookup& lookup, QwfileJob job) {
  auto found = lookup(job.target);
  if (!found) {
    job.responder.respond(qwfile_response(404, kQwfileTextPlain, job.origin, scheme_body("not found")));
    return;
  }
  if (auto* blob = std::get_if<app::state::MediaInMemory>(&*found)) {
    job.responder.respond(qwfile_content(blob->kind, job.origin, SchemeBody(blob->bytes.begin(), blob->bytes.end())));
    return;
  }
  auto& file = std::get<app::state::MediaOnDisk>(*found);
  auto bytes = qwfile_read_whole(file.file.fd());
  // Copied out first: replacing the content of `found` destroys the object that `file` refers to.
  const app::db::MediaKind kind = file.kind;
  *found = app::state::MediaInMemory{};  // closes the file before answering
  if (!bytes) {
    job.responder.respond(qwfile_response(500, kQwfileTextPlain, job.origin, scheme_body("read failed")));
    return;
  }
  job.responder.respond(qwfile_content(kind, job.origin, std::move(*bytes)));
}

// The lookup keeps a reference to `state`, which must outlive this object and its workers.
QwfileScheme::QwfileScheme(app::state::AppState& state, std::size_t workers)
    : QwfileScheme([&state](std::string_view hash) { return app::state::resolve_qwfile_hash(state, hash); },
                   workers) {}

// Workers call the lookup without holding the mutex, so it must bear several calls at once. At
// least one worker is needed, as queued requests are answered by the pool alone.
QwfileScheme::QwfileScheme(QwfileLookup lookup, std::size_t workers) : lookup_(std::move(lookup)) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Threads start inside the constructor; `workers_` is declared last, so the mutex, the
    // condition and the queue already exist when they run.
    workers_.emplace_back([this] { run_worker(); });
    pthread_setname_np(workers_.back().native_handle(), "qw-qwfile");
  }
}

QwfileScheme::~QwfileScheme() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker cannot miss it between testing its condition and falling
    // asleep.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void QwfileScheme::handle(const SchemeRequest& request, SchemeResponder responder) {
  QwfileOrigin origin = check_qwfile_origin(request);
  if (!origin.allowed) {
    responder.respond(qwfile_forbidden());
    return;
  }
  auto target = parse_qwfile_target(request.uri);
  if (!target) {
    responder.respond(qwfile_response(404, kQwfileTextPlain, origin.origin, scheme_body("not found")));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(QwfileJob{std::move(*target), std::move(responder), std::move(origin.origin)});
  }
  wake_.notify_one();
}

void QwfileScheme::run_worker() {
  for (;;) {
    std::unique_lock lock(mutex_);
    // Once stopping, this returns at once even with jobs left, so the queue is emptied before a
    // worker leaves.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left to serve
    QwfileJob job = std::move(queue_.front());
    queue_.pop_front();
    // Released before the lookup and the file read, so other workers and handle() can use the
    // queue meanwhile.
    lock.unlock();
    qwfile_worker(lookup_, std::move(job));
  }
}

}  // namespace qw::shell
