// The qwfile scheme: the web view loads drawings and stored media by content
// hash, as qwfile://localhost/<hash> or http://qwfile.localhost/<hash>.
//
// The handler answers refusals (a foreign origin, a malformed target) at once
// on the calling thread and queues every accepted request for a fixed pool of
// workers; a worker looks the hash up through the project (the file is read
// after the connection's lock is let go) and calls the request's responder.
// Every request gets exactly one response.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/limits.hpp"
#include "quarrow/state/ops_qwfile.hpp"
#include "shell/app_config.hpp"
#include "shell/scheme.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::shell {

// Compared byte for byte against the request's "Origin".
inline constexpr std::array<std::string_view, 3> kQwfileAllowedOrigins = {kAppOrigins[0], kAppOrigins[1],
                                                                          kDevServerOrigin};
inline constexpr std::size_t kQwfileWorkers = 4;
// A file larger than this is not served (500 "read failed"): a response is
// held whole in memory.
inline constexpr std::uint64_t kQwfileMaxReadBytes = base::limits::kServedFileBytes;
// Served with every SVG: an imported drawing may carry script.
inline constexpr std::string_view kQwfileSvgPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// The one path segment after "/" as written, or none when the URI is
// refused: a foreign host, user information or a port; a query (even a bare
// "?"); an empty segment, a further level, a trailing "/" or a "#"; a segment
// that is not 64 lower-case hexadecimal digits.
std::optional<std::string> parse_qwfile_target(std::string_view uri);

// The allow-list entry that the request's first "Origin" header equals, none
// when the header is absent or holds a byte other than tab or printable
// ASCII; `false` in `allowed` when the request is to be refused.
struct QwfileOrigin {
  bool allowed = true;
  std::optional<std::string> origin;
};
QwfileOrigin check_qwfile_origin(const SchemeRequest& request);

// Content-Type, Content-Length, X-Content-Type-Options: nosniff, then
// Access-Control-Allow-Origin when there is an allowed origin.
SchemeResponse qwfile_response(std::uint16_t status, std::string_view content_type,
                               const std::optional<std::string>& origin, SchemeBody body);
// 403 "forbidden" with Content-Type alone.
SchemeResponse qwfile_forbidden();

// How a worker finds a hash's content (the project's lookup, or a stand-in).
using QwfileLookup = std::function<app::QwResult<app::state::ResolvedMedia>(std::string_view content_hash)>;

struct QwfileJob {
  std::string target;
  SchemeResponder responder;
  std::optional<std::string> origin;
};

// Serves one accepted request: lookup failures 404 "not found", a file that
// cannot be read whole (or is too large) 500 "read failed", else 200.
void qwfile_worker(const QwfileLookup& lookup, QwfileJob job);

class QwfileScheme {
 public:
  // Looks hashes up in the project that `state` holds at the time.
  explicit QwfileScheme(app::state::AppState& state, std::size_t workers = kQwfileWorkers);
  explicit QwfileScheme(QwfileLookup lookup, std::size_t workers = kQwfileWorkers);
  // Serves what is queued, then stops the workers.
  ~QwfileScheme();
  QwfileScheme(const QwfileScheme&) = delete;
  QwfileScheme& operator=(const QwfileScheme&) = delete;

  // The scheme handler: reads only the "Origin" header and the URI.
  void handle(const SchemeRequest& request, SchemeResponder responder);

 private:
  void run_worker();

  QwfileLookup lookup_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QwfileJob> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qw::shell
