/*
 * Joins the bridge's connections to the program's state. Commands and hand-overs become tasks that
 * the main loop runs one at a time; fetches bypass the loop and are answered at once or by the
 * qwfile workers. Pending work holds its connection weakly, so a client that has left gets no
 * answer and is not kept alive. setup() mounts the events and starts the bridge, and the tasks it
 * posts wait for run(). A normal end closes the project in a loop task, quits the loop and then
 * stops the bridge.
 */
#include "shell/shell_app.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/core.h>

#include "base/json/declare.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/memory_purge.hpp"
#include "base/try.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "shell/app_config.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/watch/external_change.hpp"
#include "quarrow/watch/watcher.hpp"
#include "shell/access.hpp"
#include "shell/app_config.hpp"
#include "shell/log_file.hpp"
#include "shell/web_assets.hpp"

namespace qw::shell {

namespace log = base::log;
namespace json = base::json;
using app::dispatch::CommandCall;

// ------------------------------------------------------------- services

std::expected<std::filesystem::path, std::string> ShellAppHandle::log_dir() {
  QW_ASSIGN_OR_RETURN(auto dir, data_dir_());
  return dir / "logs";
}

app::state::WatchHandle ShellServices::spawn_watch_loop(app::state::AppState& state) {
  // Holds `this` without owning it, so the services must outlive the watch that runs the check.
  app::watch::ExternalCheck check = [this](app::state::AppState& s) {
    return app::watch::check_external_change(s, *this);
  };
  return app::watch::spawn_watch_loop(state, events_, {}, std::move(check));
}

std::function<app::QwResult<void>(app::state::AppState&)> ShellServices::external_catch_up() {
  return [this](app::state::AppState& s) { return app::watch::catch_up_external_change(s, *this, *events_); };
}

app::QwResult<std::unique_ptr<app::state::RenderServer>> ShellServices::start_render_server(
    std::shared_ptr<app::state::PendingRenders> pending, const std::string& token) {
  // The table arrives as its base type; a null pointer or a table of another kind ends in the
  // error below.
  auto table = std::dynamic_pointer_cast<app::mcp_render::PendingRenderTable>(pending);
  if (!table) return std::unexpected(app::QwError::Io("mcp render server: no render request table"));
  app::mcp_render::RenderServerOptions options;
  // Held weakly, so this callback does not keep the hub alive. With the hub gone, or nobody
  // listening for render requests, no viewer counts as open.
  options.viewer_open = [hub = std::weak_ptr<EventHub>(events_)] {
    auto h = hub.lock();
    return h && h->has_listener(app::mcp_render::kRenderRequestEvent);
  };
  QW_ASSIGN_OR_RETURN(auto server,
                      app::mcp_render::start_render_server(events_, std::move(table), token, std::move(options)));
  return std::unique_ptr<app::state::RenderServer>(std::move(server));
}

app::commands::AppIdentity ShellAppHandle::identity() { return app_identity(); }

// ------------------------------------------------------------- answers

namespace {

// Writes a call's answer back on its connection, if that is still there,
// and gives the request's share of the budget back.
class BridgeResponder final : public app::dispatch::Responder {
 public:
  BridgeResponder(std::weak_ptr<BridgeConnection> conn, std::string id_json, std::shared_ptr<BridgeHold> hold)
      : conn_(std::move(conn)), id_json_(std::move(id_json)), hold_(std::move(hold)) {}
  void resolve(std::string json) override {
    if (auto c = conn_.lock()) c->send(resolved_line(id_json_, json));
    // Dropped here and not with the responder, which other owners may keep longer. This happens
    // even when the connection is gone and nothing was sent.
    hold_.reset();
  }
  void reject(std::string json) override {
    if (auto c = conn_.lock()) c->send(rejected_line(id_json_, json));
    hold_.reset();
  }

 private:
  std::weak_ptr<BridgeConnection> conn_;
  std::string id_json_;
  std::shared_ptr<BridgeHold> hold_;
};

// For the calls the shell makes itself: only a failure is worth a line.
class LoggingResponder final : public app::dispatch::Responder {
 public:
  explicit LoggingResponder(std::string what) : what_(std::move(what)) {}
  void resolve(std::string) override {}
  void reject(std::string json) override { log::warn(kShellLogTarget, "{} failed: {}", what_, json); }

 private:
  std::string what_;
};

// Follows "open-path-requested" for the shell when it opens paths itself.
class OpenPathListener final : public EventListener {
 public:
  explicit OpenPathListener(std::function<void(std::string)> open) : open_(std::move(open)) {}
  // The line is an event as JSON text with the path at payload.path. A line of another shape is
  // passed over, and the result is true in that case too.
  bool deliver(const std::shared_ptr<const std::string>& line) override {
    auto v = json::parse(*line);
    if (!v || !v->is_object()) return true;
    const json::Value* payload = v->as_object().find("payload");
    if (payload == nullptr || !payload->is_object()) return true;
    const json::Value* path = payload->as_object().find("path");
    if (path != nullptr && path->is_string()) open_(path->as_string());
    return true;
  }

 private:
  std::function<void(std::string)> open_;
};

std::string shell_json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Null both for a value that is not an object and for a missing key, so callers need a single
// test.
const json::Value* json_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

std::optional<std::string> json_string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json_member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

constexpr char kFetchBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 with padding: three bytes make four characters, and a rest of one or two bytes is filled
// up with "=". The single byte 0x4D gives n = 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string fetch_body_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact final length, so the string does not grow on the way: 4 bytes give (4 + 2) / 3 * 4 =
  // 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for a body of 0 or 1 bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kFetchBase64Alphabet[(n >> 18) & 63];
    out += kFetchBase64Alphabet[(n >> 12) & 63];
    out += kFetchBase64Alphabet[(n >> 6) & 63];
    out += kFetchBase64Alphabet[n & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    out += kFetchBase64Alphabet[(n >> 18) & 63];
    out += kFetchBase64Alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kFetchBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The body goes as Base64 because JSON text cannot hold arbitrary bytes. Headers are [name, value]
// pairs and not an object, which keeps their order and repeated names. `id_json` is JSON already
// and goes in without quoting.
std::string fetch_line(std::string_view id_json, const SchemeResponse& response) {
  std::string line = fmt::format("{{\"id\":{},\"fetch\":{{\"status\":{},\"headers\":[", id_json, response.status);
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) line += ',';
    first = false;
    line += '[';
    json::write_string(line, name);
    line += ',';
    json::write_string(line, value);
    line += ']';
  }
  line += "],\"body\":\"";
  line += fetch_body_base64(response.body);
  line += "\"}}";
  return line;
}

// Takes the first that is usable: an absolute XDG_DOWNLOAD_DIR, "Downloads" under a non-empty
// HOME, then /tmp. Whether the folder exists is not checked.
std::filesystem::path download_folder() {
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d != nullptr && *d == '/') return d;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / "Downloads";
  }
  return "/tmp";
}

}  // namespace

// ------------------------------------------------------------------ app

namespace {

// Runs while `options_` is being initialised, so the context is set before a request handler
// dereferences it.
ShellOptions with_context(ShellOptions options) {
  if (!options.context) options.context = std::make_shared<const AppContext>(generate_context(embedded_web_assets()));
  return options;
}

}  // namespace

// Members are built in the order the class declares them, not the order written here. The
// declarations must therefore keep `pending_` before `state_`, `hub_` before `handle_` and
// `services_`, and `state_` before `qwfile_`.
ShellApp::ShellApp(ShellOptions options)
    : options_(with_context(std::move(options))),
      hub_(std::make_shared<EventHub>()),
      pending_(std::make_shared<app::mcp_render::PendingRenderTable>()),
      state_(std::make_unique<app::state::AppState>(pending_)),
      handle_(*hub_, options_.data_dir),
      services_(hub_),
      qwfile_(std::make_unique<QwfileScheme>(*state_)),
      departure_purge_([this](std::function<void()> task) { return loop_.post(std::move(task)); },
                       [] { base::purge_memory(); }),
      bridge_(*this, BridgeOptions{.peer_uid = options_.peer_uid}) {}

ShellApp::~ShellApp() {
  // First, so that connections do not add new work to the pools waited for below.
  bridge_.stop();
  // Asynchronous commands reach the services and the hub: let them finish
  // first (workers and long commands before the blocking pool they hand work
  // to).
  handle_.runtime().workers().wait_idle();
  handle_.runtime().long_commands().wait_idle();
  handle_.runtime().blocking().wait_idle();
  handle_.runtime().picked_file_checks().wait_idle();
  hub_->close();
  // From here on the loop drops posts, so a late callback cannot queue a task that refers to this
  // object.
  loop_.quit(0);
}

// The context borrows members of this object by pointer and must not outlive it.
app::dispatch::DispatchContext ShellApp::dispatch_context() {
  return app::dispatch::DispatchContext{&handle_, state_.get(), &services_, nullptr, true};
}

std::expected<void, std::string> ShellApp::setup() {
  // Nothing may be emitted before the typed events are mounted.
  app::bindings::mount_typed_events(*state_, app::bindings::build_catalogue());
  // Stashed before the bridge starts, so a client can find the path as soon as it connects.
  if (auto path = project_path_from_args(options_.args)) route_open_path(std::move(*path));
  user_settings_init(*state_, *hub_, options_.data_dir);
  QW_ASSIGN_OR_RETURN(auto logs, handle_.log_dir(), "Failed to setup app: " + _);
  QW_TRY(install_file_log(logs), "Failed to setup app: " + _);
  // Clients may send requests from here on, so the events, the settings and the log file are set
  // up before it.
  QW_TRY(bridge_.start(options_.runtime_folder));
  if (options_.open_paths) {
    // The front end's part of the hand-over: listen, then take once.
    path_listener_ = std::make_shared<OpenPathListener>([this](std::string path) {
      // Posted so that closing and opening take their turn on the loop instead of running inside
      // the emit.
      loop_.post([this, path = std::move(path)] { open_project_here(path, true); });
    });
    (void)hub_->listen(path_listener_, app::event_name(json::tag<app::OpenPathRequested>));
    // A path from the arguments was stashed before the listener existed, so no event announces it
    // and it has to be fetched here.
    loop_.post([this] {
      if (auto path = state_->take_open_path()) open_project_here(*path, false);
    });
  }
  return {};
}

void ShellApp::open_project_here(const std::string& path, bool close_first) {
  auto ctx = dispatch_context();
  if (close_first) {
    // A path that cannot be opened must not cost the user the project open now.
    if (auto usable = app::state::check_project_file(path); !usable) {
      log::warn(kShellLogTarget, "open-path-requested: keeping the open project; {} cannot be opened: {}", path,
                usable.error().message());
      return;
    }
    // Both commands take the ordinary dispatch path. No client waits for their answers, so a
    // failure shows up only in the log.
    app::dispatch::invoke_handler(
        ctx, CommandCall{"project_close", json::Value(json::Object{}), std::make_shared<LoggingResponder>("project_close")});
  }
  app::dispatch::invoke_handler(ctx, CommandCall{"project_open", json::Value(json::Object{{"filePath", path}}),
                                                 std::make_shared<LoggingResponder>("project_open " + path)});
}

int ShellApp::run() {
  int code = loop_.run();
  // Only after the loop has ended, so that its last task can still send an answer.
  bridge_.stop();
  return code;
}

void ShellApp::request_close() {
  // At once, not when the loop reaches the close: a long command running on
  // the loop itself would otherwise keep the close queued until its end.
  state_->stop_long_work();
  // The close waits behind the tasks already queued. The loop then quits with code 0 even if
  // closing the project failed, which is only logged.
  loop_.post([this] {
    on_close_requested();
    loop_.quit(0);
  });
}

// Called from loop tasks: the queued close, and the exit and restart commands. It returns normally
// on failure, so the caller goes on to end the program.
void ShellApp::on_close_requested() {
  // The process is ending: running solves are cancelled and the project is
  // closed, so the file goes back to a rollback journal with nothing of it
  // left in a -wal companion.
  if (auto r = app::state::close_project_at_exit(*state_); !r) {
    log::warn(kShellLogTarget, "journal_mode=DELETE on window close failed: {}", r.error().message());
  }
}

void ShellApp::route_open_path(std::string path) {
  // An empty result means the state kept the path for a later take_open_path(). A path handed back
  // is announced as an event instead.
  auto back = state_->stash_open_path(std::move(path));
  if (!back) return;
  if (auto r = app::emit_event(*hub_, app::OpenPathRequested{std::move(*back)}); !r) {
    log::warn(kShellLogTarget, "OpenPathRequested emit failed: {}", r.error().message);
  }
}

void ShellApp::on_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  // Done before looking for a path: a second launch without one still brings the window forward.
  window_.minimized = false;
  window_.focused = true;
  auto path = project_path_from_args(args);
  if (!path) return;
  std::filesystem::path p(*path);
  // A relative path belongs to the folder of the second launch, not of this process: "b/../a" from
  // "/home/u" ends as "/home/u/a". lexically_normal() works on the text alone, so symbolic links
  // are not resolved.
  if (p.is_relative() && !cwd.empty()) p = std::filesystem::path(cwd) / p;
  route_open_path(p.lexically_normal().string());
}

// --------------------------------------------------------------- bridge

void ShellApp::on_command(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) {
  const json::Value& msg = request.message;
  auto name = json_string_member(msg, "cmd");
  if (!name) {
    // Refusals up to the post are sent by the calling thread and do not wait for the loop.
    conn->send(rejected_line(request.id_json, shell_json_text("cmd is not a string")));
    return;
  }
  const json::Value* origin_value = json_member(msg, "origin");
  std::optional<std::string> origin;
  if (origin_value != nullptr && !origin_value->is_null()) {
    // An origin that is not a string is kept as its JSON text, so the check sees a value and not
    // an absent origin: the number 5 becomes "5". Only a missing or null origin counts as none.
    origin = origin_value->is_string() ? origin_value->as_string() : json::to_string(*origin_value);
  }
  std::string window = json_string_member(msg, "window").value_or(std::string(kMainWindowLabel));
  // Checked before anything is queued, so a refused command never takes a turn on the loop.
  if (auto refusal = options_.context->authority.check(*name, origin, window)) {
    conn->send(rejected_line(request.id_json, shell_json_text(*refusal)));
    return;
  }
  // Moved, not copied: the arguments may be most of a long line.
  json::Value* given = request.message.as_object().find("args");
  json::Value args = given != nullptr ? std::move(*given) : json::Value(json::Object{});
  std::weak_ptr<BridgeConnection> weak = conn;
  // The id and the name are copied, as the id is needed again below if the post fails. The hold
  // moves into the task, so the request's share of the budget stays taken while the command waits.
  // The lambda is mutable because its body moves the arguments and the hold out, which is fine for
  // a task that runs once.
  bool posted = loop_.post([this, weak, id = request.id_json, name = *name, args = std::move(args),
                            hold = std::move(request.hold)]() mutable {
    auto c = weak.lock();
    // The client left while the task was queued, so the command is not run at all.
    if (!c) return;
    if (name.starts_with("plugin:")) {
      run_plugin_command(c, id, name, args);
      return;
    }
    // Kept here as well as in the call: if no handler takes the name, the client is still owed an
    // answer, and the same responder gives the rejection.
    auto responder = std::make_shared<BridgeResponder>(weak, id, std::move(hold));
    if (!app::dispatch::invoke_handler(dispatch_context(), CommandCall{name, std::move(args), responder})) {
      responder->reject(app::dispatch::json_string(app::dispatch::not_found_text(name)));
    }
  });
  // The ended loop has dropped the task and the responder it would have made, so the rejection is
  // sent from here.
  if (!posted) conn->send(rejected_line(request.id_json, shell_json_text("the program is closing")));
}

void ShellApp::on_fetch(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) {
  const json::Value* fetch = json_member(request.message, "fetch");
  // Has a value only if `fetch` is not null, which is what allows the dereferences of `fetch`
  // below.
  auto uri = fetch != nullptr ? json_string_member(*fetch, "uri") : std::nullopt;
  if (!uri) {
    conn->send(rejected_line(request.id_json, shell_json_text("fetch needs a uri")));
    return;
  }
  SchemeRequest scheme_request;
  scheme_request.uri = *uri;
  scheme_request.method = json_string_member(*fetch, "method").value_or("GET");
  if (const json::Value* headers = json_member(*fetch, "headers"); headers != nullptr && headers->is_array()) {
    for (const json::Value& h : headers->as_array()) {
      // An entry that is not a pair of two strings is skipped, and the fetch goes on without it.
      if (h.is_array() && h.as_array().size() == 2 && h.as_array()[0].is_string() && h.as_array()[1].is_string()) {
        scheme_request.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      }
    }
  }
  std::weak_ptr<BridgeConnection> weak = conn;
  // One responder serves all the ways out below. A qwfile worker may call it after this function
  // has returned, so it owns its copy of the id and holds the connection weakly.
  SchemeResponder responder([weak, id = request.id_json, hold = request.hold](SchemeResponse response) {
    (void)hold;  // given back once the answer is queued
    if (auto c = weak.lock()) c->send(fetch_line(id, response));
  });
  if (uri->starts_with("qwfile://") || uri->starts_with("http://qwfile.localhost")) {
    qwfile_->handle(scheme_request, std::move(responder));
    return;
  }
  for (std::string_view origin : kAppOrigins) {
    if (uri->starts_with(origin)) {
      std::string_view path = std::string_view(*uri).substr(origin.size());
      responder.respond(serve_web_asset(*options_.context->assets, path.empty() ? "/" : path,
                                        options_.context->config.content_security_policy));
      return;
    }
  }
  // Nothing is fetched for another URI, but it still gets a response, so the client is not left
  // waiting.
  SchemeResponse not_found;
  not_found.status = 404;
  not_found.headers.emplace_back("Content-Type", "text/plain");
  not_found.body = scheme_body("not found");
  responder.respond(std::move(not_found));
}

void ShellApp::on_handover(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) {
  const json::Value* handover = json_member(request.message, "handover");
  std::vector<std::string> args;
  std::string cwd;
  if (handover != nullptr) {
    if (const json::Value* a = json_member(*handover, "args"); a != nullptr && a->is_array()) {
      // An argument that is not a string becomes an empty one and is not left out, so the others
      // keep their positions.
      for (const json::Value& v : a->as_array()) args.push_back(v.is_string() ? v.as_string() : std::string());
    }
    cwd = json_string_member(*handover, "cwd").value_or("");
  }
  std::weak_ptr<BridgeConnection> weak = conn;
  loop_.post([this, weak, args = std::move(args), cwd = std::move(cwd), hold = std::move(request.hold)] {
    (void)hold;  // given back once the answer is queued
    // The launch that sent it waits for the ack; one that stopped waiting (it
    // was interrupted, or gave up) has told its user it failed, so its
    // hand-over is withdrawn rather than carried out late.
    auto c = weak.lock();
    // The weak pointer can still be locked after the connection closed, as long as someone else
    // owns it, hence the second test.
    if (!c || c->closed()) {
      log::info(kShellLogTarget, "a second launch ended before its hand-over was handled; its arguments are dropped");
      return;
    }
    on_second_instance(args, cwd);
    // Sent last, so the ack means that the arguments were acted on and not merely received.
    c->send(R"({"handover":"ack"})");
  });
}

void ShellApp::on_closed(const BridgeConnection& conn) {
  // Ends the subscriptions that event|listen made with this connection as their listener.
  hub_->remove_listener(&conn);
  // What the connection held (its queue, its read buffer) is freed by now.
  departure_purge_.client_left();
}

// -------------------------------------------------------- departure purge

void DeparturePurge::client_left() {
  // The purge already asked for covers this departure.
  if (!asked_.exchange(true)) {
    // Only the caller that turned the flag from false to true gets here. If three clients leave
    // before the task runs, the first posts it and the other two just add to the departures.
    const bool posted = post_([this] {
      // Cleared first: a client that leaves during the purge asks for another.
      asked_.store(false);
      purge_();
      // Counted after the purge has returned, so a reader who sees the number rise knows that one
      // is complete.
      purges_.fetch_add(1);
    });
    // No task will run to clear the flag, so it is taken back here; left set, it would make later
    // departures count on a purge that never comes.
    if (!posted) asked_.store(false);
  }
  // Heard only once its purge is posted, so that whoever waits for the
  // departure finds the purge ahead of anything it posts next.
  {
    std::lock_guard lock(mu_);
    ++departures_;
  }
  heard_.notify_all();
}

std::uint64_t DeparturePurge::departures() const {
  std::lock_guard lock(mu_);
  return departures_;
}

std::uint64_t DeparturePurge::purges() const { return purges_.load(); }

bool DeparturePurge::wait_departures(std::uint64_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  // The count only grows, so a number already reached returns at once, and a departure before the
  // call is not missed. False means the time ran out first.
  return heard_.wait_for(lock, within, [&] { return departures_ >= n; });
}

// -------------------------------------------------------- plugin commands

void ShellApp::run_plugin_command(const std::shared_ptr<BridgeConnection>& conn, const std::string& id,
                                  const std::string& name, const json::Value& args) {
  // Each branch below sends one answer and leaves. Both lambdas return void, which is why "return
  // resolve(...)" works in a void function.
  auto resolve = [&](std::string value_json) { conn->send(resolved_line(id, value_json)); };
  auto reject = [&](std::string_view text) { conn->send(rejected_line(id, shell_json_text(text))); };
  std::string_view key = name;
  // The caller has tested for the prefix, so this cannot run past the end. "plugin:event|listen"
  // leaves "event|listen".
  key.remove_prefix(std::string_view("plugin:").size());

  if (key == "event|listen") {
    auto event = json_string_member(args, "event");
    if (!event) return reject("event|listen needs an event name");
    // The connection itself is the listener, so events go to the client that subscribed. The
    // number sent back is what event|unlisten expects as its eventId.
    auto sub = hub_->listen(conn, *event);
    if (!sub) return reject(sub.error());
    return resolve(std::to_string(*sub));
  }
  if (key == "event|unlisten") {
    const json::Value* event_id = json_member(args, "eventId");
    if (event_id == nullptr || !event_id->is_number()) return reject("event|unlisten needs an eventId");
    // Read as the integer it must be: a cast of an out-of-range number is undefined.
    auto sub = json::from_value<std::uint64_t>(*event_id);
    if (!sub) return reject(app::dispatch::invalid_args_text(name, "eventId", sub.error().message));
    hub_->unlisten(*sub);
    return resolve("null");
  }
  if (key == "dialog|open" || key == "dialog|save" || key == "updater|check" || key == "resources|close") {
    return resolve("null");  // no dialog to show and no update server to ask
  }
  // Must stay below the test that answers updater|check with null; the other way round, a check
  // for updates would fail instead of finding none.
  if (key.starts_with("updater|")) return reject("updates are not available in this shell");
  if (key == "app|version") return resolve(shell_json_text(kAppVersion));
  if (key == "path|resolve_directory") {
    std::filesystem::path dir = download_folder();
    if (auto sub = json_string_member(args, "path"); sub && !sub->empty()) dir /= *sub;
    return resolve(shell_json_text(dir.string()));
  }
  if (key == "webview|set_webview_zoom") {
    const json::Value* value = json_member(args, "value");
    if (value == nullptr || !value->is_number()) return reject("set_webview_zoom needs a value");
    window_.zoom = value->as_f64();
    return resolve("null");
  }
  if (key == "process|exit") {
    const json::Value* code = json_member(args, "code");
    std::int32_t exit_code = 0;
    if (code != nullptr && !code->is_null()) {
      auto given = json::from_value<std::int32_t>(*code);
      // Rejected before anything is closed, so a code that does not fit 32 bits leaves the program
      // running. A missing or null code means 0.
      if (!given) return reject(app::dispatch::invalid_args_text(name, "code", given.error().message));
      exit_code = *given;
    }
    // Answered before the loop quits, since run() then stops the bridge.
    resolve("null");
    on_close_requested();
    loop_.quit(exit_code);
    return;
  }
  if (key == "process|restart") {
    resolve("null");
    on_close_requested();
    // Stopped by hand, because a successful execv replaces the process and neither run() nor a
    // destructor gets to do it.
    bridge_.stop();
    std::vector<char*> argv;
    // These pointers lead into the strings of `options_.args`, which must stay unchanged until the
    // exec. The list has to end with a null pointer.
    for (auto& a : options_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv failed. The project is closed and the bridge stopped by now, so the
    // program ends with code 1.
    log::error(kShellLogTarget, "process restart failed: {}", std::strerror(errno));
    loop_.quit(1);
    return;
  }
  if (key.starts_with("window|")) {
    std::string_view q = key.substr(std::string_view("window|").size());
    auto flag = [&](bool v) { resolve(v ? "true" : "false"); };
    if (q == "is_maximized") return flag(window_.maximized);
    if (q == "is_minimized") return flag(window_.minimized);
    if (q == "is_focused") return flag(window_.focused);
    // With no real window to ask, these properties have fixed answers; only the state in `window_`
    // changes.
    if (q == "is_visible" || q == "is_decorated" || q == "is_resizable" || q == "is_maximizable" ||
        q == "is_minimizable" || q == "is_closable" || q == "is_enabled") {
      return flag(true);
    }
    if (q == "is_fullscreen" || q == "is_always_on_top") return flag(false);
    if (q == "title") return resolve(shell_json_text(kMainWindow.title));
    if (q == "scale_factor") return resolve("1.0");
    // The label is spelled out here and must agree with kMainWindowLabel.
    if (q == "get_all_windows") return resolve(R"(["main"])");
    if (q == "maximize") {
      window_.maximized = true;
      return resolve("null");
    }
    if (q == "internal_toggle_maximize") {
      // The read and the write are two separate atomic steps. Window commands and second launches
      // run one at a time on the loop, so neither comes between them.
      window_.maximized = !window_.maximized;
      return resolve("null");
    }
  }
  // Also reached by window commands that none of the tests above matched.
  reject(fmt::format("{} is unsupported in this shell", name));
}

}  // namespace qw::shell
