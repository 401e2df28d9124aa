#include "quarrow/mcp_render/server/render_server.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_throttle.hpp"
#include "base/try.hpp"
#include "quarrow/mcp_render/protocol.hpp"
#include "quarrow/mcp_render/socket.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::mcp_render {

namespace json = base::json;
namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "quarrow_lib::mcp_render";
constexpr auto kAcceptPoll = 50ms;
constexpr auto kWriteTimeout = 30s;
// Any local user can make these warnings at will, by connecting in a loop.
constexpr auto kPeerWarnInterval = 10s;

// Linux keeps at most 15 bytes of a thread's name.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The connections whose request is still being read, oldest first. A
// connection stays here until its frame is read, and its descriptor stays
// open until it has left, so cutting one off never reaches another socket.
class UncheckedConnections {
 public:
  // Enters `fd`, first cutting off the one read longest when full; the
  // ticket to leave with.
  std::uint64_t enter(int fd) {
    std::lock_guard lock(mu_);
    if (reading_.size() >= kMaxUncheckedRenderConnections) {
      // Its blocked read ends at once, as at the end of the stream.
      ::shutdown(reading_.front().second, SHUT_RDWR);
      reading_.pop_front();
    }
    reading_.emplace_back(next_ticket_, fd);
    return next_ticket_++;
  }
  void leave(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    std::erase_if(reading_, [&](const auto& entry) { return entry.first == ticket; });
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<std::uint64_t, int>> reading_;
  std::uint64_t next_ticket_ = 0;
};

// What the accepting thread and every connection of one server share.
struct ServerShared {
  std::atomic<std::uint32_t> live{0};  // requests with the token being served
  UncheckedConnections unchecked;
  base::log::LogThrottle ended_log{kPeerWarnInterval};
  base::log::LogThrottle cap_log{kPeerWarnInterval};
  base::log::LogThrottle spawn_log{kPeerWarnInterval};
};

struct ConnectionContext {
  std::string token;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<PendingRenderTable> pending;
  std::shared_ptr<ServerShared> shared;
  RenderServerOptions options;
};

json::Value render_request_payload(std::uint64_t id, const WireRequest& request) {
  json::Value rect;
  if (request.rect) {
    rect = json::Object{{"x", json::Value(request.rect->x)},
                        {"y", json::Value(request.rect->y)},
                        {"w", json::Value(request.rect->w)},
                        {"h", json::Value(request.rect->h)}};
  }
  return json::Object{{"requestId", json::Value(id)},
                      {"contentHash", json::Value(request.content_hash)},
                      {"page", json::Value(request.page)},
                      {"rect", std::move(rect)},
                      {"scale", json::Value(request.scale)},
                      {"withMarkups", json::Value(request.with_markups)}};
}

QwResult<void> reply_failure(TcpStream& stream, std::string_view code, std::string_view message) {
  return write_render_reply(stream, kReplyFailed, render_error_body(code, message));
}

// A request with the token: handed to the interface, and its answer written.
QwResult<void> serve_render_request(TcpStream& stream, const WireRequest& request, const ConnectionContext& ctx) {
  if (ctx.options.viewer_open && !ctx.options.viewer_open()) {
    return reply_failure(stream, "RENDER_FAILED", kNoViewerMessage);
  }

  const std::uint64_t id = ctx.pending->take_request_id();
  // The waiter goes in before the event goes out, so an answer that comes
  // before the wait begins is kept for it.
  std::future<RenderOutcome> answer = ctx.pending->add_waiter(id);
  if (auto sent = ctx.sink->emit(kRenderRequestEvent, json::to_string(render_request_payload(id, request))); !sent) {
    ctx.pending->remove_pending_render(id);
    return reply_failure(stream, "RENDER_FAILED", "could not reach the app window: " + sent.error().message);
  }
  std::optional<RenderOutcome> outcome;
  if (answer.wait_for(ctx.options.answer_wait) == std::future_status::ready) {
    try {
      outcome = answer.get();
    } catch (const std::future_error&) {
      // The waiter was dropped without an answer: as if none came in time.
    }
  }
  ctx.pending->remove_pending_render(id);
  if (!outcome) return reply_failure(stream, "RENDER_FAILED", "the app did not return a render in time");
  if (outcome->png_base64) return write_render_reply(stream, kReplyOk, *outcome->png_base64);
  return reply_failure(stream, outcome->code, outcome->message);
}

QwResult<void> handle_render_connection(TcpStream& stream, std::uint64_t ticket, const ConnectionContext& ctx) {
  // Best effort: a socket that refuses these is still served.
  (void)stream.set_blocking(true);
  (void)stream.set_read_timeout(ctx.options.frame_deadline);
  (void)stream.set_write_timeout(kWriteTimeout);

  auto frame =
      read_render_frame(stream, kRequestFrameCap, std::chrono::steady_clock::now() + ctx.options.frame_deadline);
  ctx.shared->unchecked.leave(ticket);
  QW_TRY(frame);
  QW_ASSIGN_OR_RETURN(auto request, parse_wire_request(*frame));
  if (!tokens_equal(request.token, ctx.token)) return reply_failure(stream, "UNAUTHORIZED", "render token mismatch");

  if (ctx.shared->live.fetch_add(1) >= kMaxRenderConnections) {
    ctx.shared->live.fetch_sub(1);
    log::warn_throttled(ctx.shared->cap_log, kLogTarget, "mcp render: at connection cap ({}); refusing",
                        kMaxRenderConnections);
    return {};
  }
  auto served = serve_render_request(stream, request, ctx);
  ctx.shared->live.fetch_sub(1);
  return served;
}

void run_render_connection(TcpStream stream, std::uint64_t ticket, ConnectionContext ctx) {
  name_this_thread("mcp-render-conn");
  if (auto r = handle_render_connection(stream, ticket, ctx); !r) {
    log::warn_throttled(ctx.shared->ended_log, kLogTarget, "mcp render: connection handler ended: {}",
                        r.error().message());
  }
  stream.close();
}

// Sleeps `wait` in slices, so that a stop is seen within one.
void sleep_unless_stopped(std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  for (auto until = std::chrono::steady_clock::now() + wait; !stop.load();) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kAcceptPoll));
  }
}

void render_accept_loop(TcpListener listener, std::shared_ptr<std::atomic<bool>> stop, ConnectionContext shared) {
  name_this_thread("mcp-render-acpt");
  shared.shared = std::make_shared<ServerShared>();
  // Out of descriptors, the waiting connection keeps the listener ready and
  // each try fails again at once: one warning for the whole run of them.
  base::BackOff back_off(shared.options.accept_back_off);
  while (!stop->load()) {
    auto conn = shared.options.accept ? shared.options.accept(listener) : listener.accept();
    if (!conn && conn.error().would_block) {
      back_off.succeeded();  // accepting works again: nobody is waiting
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    if (!conn) {
      if (!back_off.failing()) log::warn(kLogTarget, "mcp render: accept error: {}", conn.error().text);
      const auto wait = back_off.failed();
      if (shared.options.on_back_off) shared.options.on_back_off(wait);
      sleep_unless_stopped(wait, *stop);
      continue;
    }
    back_off.succeeded();
    const std::uint64_t ticket = shared.shared->unchecked.enter(conn->fd());
    try {
      std::thread(run_render_connection, std::move(*conn), ticket, shared).detach();
    } catch (const std::system_error&) {
      log::warn_throttled(shared.shared->spawn_log, kLogTarget, "mcp render: failed to spawn connection handler");
      shared.shared->unchecked.leave(ticket);
    }
  }
  listener.close();
}

}  // namespace

std::future<RenderOutcome> PendingRenderTable::add_waiter(std::uint64_t id) {
  std::promise<RenderOutcome> promise;
  std::future<RenderOutcome> future = promise.get_future();
  std::lock_guard lock(mu_);
  waiters_.insert_or_assign(id, std::move(promise));
  return future;
}

void PendingRenderTable::resolve_pending_render(std::uint64_t id, RenderOutcome outcome) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  it->second.set_value(std::move(outcome));
  waiters_.erase(it);
}

void PendingRenderTable::remove_pending_render(std::uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

void PendingRenderTable::cancel_pending_renders() {
  std::map<std::uint64_t, std::promise<RenderOutcome>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiters_);
  }
  for (auto& [id, promise] : taken) {
    promise.set_value(RenderOutcome::failure("APP_NOT_RUNNING", "render cancelled: the project was closed"));
  }
}

std::size_t PendingRenderTable::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void LoopbackRenderServer::shutdown() {
  stop_->store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
}

QwResult<std::unique_ptr<LoopbackRenderServer>> start_render_server(std::shared_ptr<EventSink> sink,
                                                                    std::shared_ptr<PendingRenderTable> pending,
                                                                    std::string token, RenderServerOptions options) {
  QW_ASSIGN_OR_RETURN(auto listener, TcpListener::bind_loopback(), QwError::Io("mcp render server bind: " + _.text));
  QW_TRY(listener.set_nonblocking(), QwError::Io("mcp render server set_nonblocking: " + _.text));
  QW_ASSIGN_OR_RETURN(auto port, listener.local_port(), QwError::Io("mcp render server local_addr: " + _.text));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ConnectionContext ctx{std::move(token), std::move(sink), std::move(pending), nullptr, options};
  std::thread accept_thread;
  try {
    accept_thread = std::thread(render_accept_loop, std::move(listener), stop, std::move(ctx));
  } catch (const std::system_error& e) {
    return std::unexpected(QwError::Io(std::string("mcp render server thread spawn: ") + e.what()));
  }
  log::info(kLogTarget, "mcp render server listening on 127.0.0.1:{}", port);
  return std::make_unique<LoopbackRenderServer>(port, std::move(stop), std::move(accept_thread));
}

namespace {

PendingRenderTable* render_table_of(state::AppState& state) {
  return dynamic_cast<PendingRenderTable*>(state.pending_renders().get());
}

}  // namespace

void mcp_render_complete(state::AppState& state, std::uint64_t request_id, std::string png_base64) {
  if (PendingRenderTable* table = render_table_of(state)) {
    table->resolve_pending_render(request_id, RenderOutcome::success(std::move(png_base64)));
  }
}

void mcp_render_failed(state::AppState& state, std::uint64_t request_id, std::string code, std::string message) {
  if (PendingRenderTable* table = render_table_of(state)) {
    table->resolve_pending_render(request_id, RenderOutcome::failure(std::move(code), std::move(message)));
  }
}

}  // namespace qw::app::mcp_render
