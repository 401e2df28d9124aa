// The desktop program's loopback render server. The MCP server cannot draw
// pages; the web user interface can. Each request read from a connection
// becomes the event "mcp://render-request"; the connection waits until the
// interface answers through `mcp_render_complete` or `mcp_render_failed`,
// and writes that answer back as the reply. With no viewer to draw (nothing
// listens for the event) a request fails at once.
//
// One accepting thread polls a non-blocking listener on 127.0.0.1 every
// 50 ms; each connection gets a thread that serves its one request and is
// not joined. Any local user can connect, so nothing is spent on a
// connection before its token is checked: its frame must arrive whole
// within one deadline, and when too many frames are being read at once the
// one read longest is cut off. Only requests that carry the token take one
// of the 8 slots that wait for the interface; past them a request is closed
// without a byte. Out of descriptors, accepting backs off; warnings that a
// peer can cause at will are rate-limited. The table of waiting requests
// outlives every server: request ids come from its one counter and keep
// rising across projects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/back_off.hpp"
#include "base/limits.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp_render/socket.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/services.hpp"

namespace qw::app::state {
class AppState;
}

namespace qw::app::mcp_render {

inline constexpr std::string_view kRenderRequestEvent = "mcp://render-request";
// Requests with the token waiting for the interface at once, and
// connections whose request is still being read (their reasons:
// base/limits.hpp).
inline constexpr std::size_t kMaxRenderConnections = base::limits::kRenderWaitingRequests;
inline constexpr std::size_t kMaxUncheckedRenderConnections = base::limits::kRenderUnreadConnections;

// What a waiting request receives: the PNG's Base64 text as the interface
// sent it, or a failure code and message.
struct RenderOutcome {
  std::optional<std::string> png_base64;
  std::string code;
  std::string message;

  static RenderOutcome success(std::string png_base64) { return {std::move(png_base64), {}, {}}; }
  static RenderOutcome failure(std::string code, std::string message) {
    return {std::nullopt, std::move(code), std::move(message)};
  }
};

// The requests waiting for the user interface.
class PendingRenderTable final : public state::PendingRenders {
 public:
  // The next request id (each id is handed out once).
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1); }
  // The id the next request will get.
  std::uint64_t peek_request_id() const { return next_request_id_.load(); }

  // Registers the waiter of `id`; its answer, whenever it comes, is kept for
  // the returned future.
  std::future<RenderOutcome> add_waiter(std::uint64_t id);
  // Hands `outcome` to the waiter of `id`; an id without a waiter is ignored.
  void resolve_pending_render(std::uint64_t id, RenderOutcome outcome);
  void remove_pending_render(std::uint64_t id);
  // Fails every waiter with APP_NOT_RUNNING at once.
  void cancel_pending_renders() override;
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::promise<RenderOutcome>> waiters_;
  std::atomic<std::uint64_t> next_request_id_{0};
};

inline constexpr std::string_view kNoViewerMessage = "no viewer is open";

struct RenderServerOptions {
  // How long a request waits for the interface's answer.
  std::chrono::milliseconds answer_wait{25000};
  // Whether anything would receive the render request now; when nothing
  // would, the request fails at once with RENDER_FAILED "no viewer is open"
  // instead of waiting out `answer_wait`. Unset: a viewer is assumed.
  std::function<bool()> viewer_open;
  // How long a connection's request frame may take to arrive, all of it.
  std::chrono::milliseconds frame_deadline{base::limits::kRenderFrameDeadline};
  // The waits of accepting after the process ran out of descriptors or
  // memory.
  base::BackOffBounds accept_back_off{std::chrono::milliseconds(50), std::chrono::milliseconds(1000)};
  // The listener's, unless a test puts a failure in its way.
  std::function<SocketResult<TcpStream>(TcpListener&)> accept;
  // Called with each wait of that back-off (a test's record).
  std::function<void(std::chrono::milliseconds)> on_back_off;
};

class LoopbackRenderServer final : public state::RenderServer {
 public:
  LoopbackRenderServer(std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop, std::thread accept_thread)
      : port_(port), stop_(std::move(stop)), accept_thread_(std::move(accept_thread)) {}
  ~LoopbackRenderServer() override { shutdown(); }

  std::uint16_t port() const override { return port_; }
  // Stops accepting and waits for the accepting thread; connections already
  // accepted run to their end.
  void shutdown() override;

 private:
  std::uint16_t port_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread accept_thread_;
};

// Binds 127.0.0.1 on a port the system chooses and starts accepting requests
// that carry `token`: Io "mcp render server bind: …" (or set_nonblocking,
// local_addr, thread spawn) when it cannot start.
[[nodiscard]] QwResult<std::unique_ptr<LoopbackRenderServer>> start_render_server(
    std::shared_ptr<EventSink> sink, std::shared_ptr<PendingRenderTable> pending, std::string token,
    RenderServerOptions options = {});

// The interface's answers (commands; their result is always null). An id
// that no longer waits (answered, timed out, cancelled) drops the answer.
void mcp_render_complete(state::AppState& state, std::uint64_t request_id, std::string png_base64);
void mcp_render_failed(state::AppState& state, std::uint64_t request_id, std::string code, std::string message);

}  // namespace qw::app::mcp_render
