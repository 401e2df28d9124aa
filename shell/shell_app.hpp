// The running program: the application state with its services, the event
// hub, the main loop with its headless window, and the command bridge. Every
// synchronous command, the second-launch callback and the close request run
// on the thread that calls `run`, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/mcp_render/server/render_server.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/state/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/event_hub.hpp"
#include "shell/main_loop.hpp"
#include "shell/qwfile_scheme.hpp"
#include "shell/startup.hpp"

namespace qw::shell {

// What the command bodies reach of the shell.
class ShellAppHandle final : public app::commands::AppHandle {
 public:
  ShellAppHandle(app::EventSink& events, DataDirResolver data_dir) : events_(events), data_dir_(std::move(data_dir)) {}
  app::EventSink& events() override { return events_; }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_dir_(); }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> log_dir() override;
  app::commands::SystemOpener& opener() override { return opener_; }
  app::commands::AppIdentity identity() override;
  app::commands::AppRuntime& runtime() override { return runtime_; }

 private:
  app::EventSink& events_;
  DataDirResolver data_dir_;
  app::commands::XdgOpener opener_;
  app::commands::AppRuntime runtime_;
};

// The real watcher, render server and sheet loading. A render request
// fails at once while no client of the hub listens for it (no viewer).
class ShellServices final : public app::spreadsheet::LoadingServices {
 public:
  explicit ShellServices(std::shared_ptr<EventHub> events) : events_(std::move(events)) {}
  app::state::WatchHandle spawn_watch_loop(app::state::AppState& state) override;
  [[nodiscard]] app::QwResult<std::unique_ptr<app::state::RenderServer>> start_render_server(
      std::shared_ptr<app::state::PendingRenders> pending, const std::string& token) override;
  std::function<app::QwResult<void>(app::state::AppState&)> external_catch_up() override;

 private:
  std::shared_ptr<EventHub> events_;
};

struct ShellOptions {
  std::vector<std::string> args;  // the program's arguments, its own path first
  std::filesystem::path runtime_folder;
  DataDirResolver data_dir;
  // Open routed project paths here (take the start-up path, and close then
  // open on "open-path-requested"); off leaves that to a client.
  bool open_paths = true;
  PeerUid peer_uid = socket_peer_uid;
  // Made on the context thread by the program; built here when absent.
  std::shared_ptr<const AppContext> context;
};

// Gives back to the system what departed clients held: each departure asks
// for a purge, and departures while one is asked for and not yet run join
// it, so clients leaving together cost the main loop one pass over every
// thread. `post` puts the purge where it must run: the main thread frees
// its own heap only there.
class DeparturePurge {
 public:
  using Post = std::function<bool(std::function<void()>)>;
  DeparturePurge(Post post, std::function<void()> purge) : post_(std::move(post)), purge_(std::move(purge)) {}
  DeparturePurge(const DeparturePurge&) = delete;
  DeparturePurge& operator=(const DeparturePurge&) = delete;

  // A client has gone.
  void client_left();

  // What has happened so far, for whoever watches: departures heard, and
  // purges run.
  std::uint64_t departures() const;
  std::uint64_t purges() const;
  // Waits until `n` departures were heard or `within` passed; whether they were.
  bool wait_departures(std::uint64_t n, std::chrono::milliseconds within) const;

 private:
  Post post_;
  std::function<void()> purge_;
  std::atomic<bool> asked_{false};  // a purge is posted and has not started
  mutable std::mutex mu_;
  mutable std::condition_variable heard_;
  std::uint64_t departures_ = 0;  // under mu_
  std::atomic<std::uint64_t> purges_{0};
};

class ShellApp final : public BridgeHandler {
 public:
  explicit ShellApp(ShellOptions options);
  ~ShellApp() override;

  // Routes a start-up path, opens the preferences, installs the log file and
  // starts the bridge. The error is the reason start-up cannot go on.
  [[nodiscard]] std::expected<void, std::string> setup();
  // Serves until a close request or an exit; the process's exit code.
  int run();
  // Tells long work to stop (the state's long_work_stop), then posts the close
  // request (safe from any thread, signal waiter included).
  void request_close();

  // Hands a path to the user interface: stored until it takes it, else emitted.
  void route_open_path(std::string path);
  // A second launch: the window comes forward, then its path (made absolute
  // against `cwd`) is routed.
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  // The close hook (close request, signal, exit, restart): cancels running
  // solves and closes the open project, which puts its file back in
  // rollback-journal mode.
  void on_close_requested();

  app::state::AppState& state() { return *state_; }
  EventHub& hub() { return *hub_; }
  HeadlessWindow& window() { return window_; }
  MainLoop& loop() { return loop_; }
  const Bridge& bridge() const { return bridge_; }
  const DeparturePurge& departure_purge() const { return departure_purge_; }
  app::dispatch::DispatchContext dispatch_context();

  // BridgeHandler
  void on_command(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) override;
  void on_fetch(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) override;
  void on_handover(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) override;
  void on_closed(const BridgeConnection& conn) override;

 private:
  void run_plugin_command(const std::shared_ptr<BridgeConnection>& conn, const std::string& id_json,
                          const std::string& name, const base::json::Value& args);
  void open_project_here(const std::string& path, bool close_first);

  ShellOptions options_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<app::mcp_render::PendingRenderTable> pending_;
  std::unique_ptr<app::state::AppState> state_;
  ShellAppHandle handle_;
  ShellServices services_;
  MainLoop loop_;
  HeadlessWindow window_;
  std::unique_ptr<QwfileScheme> qwfile_;
  std::shared_ptr<EventListener> path_listener_;
  DeparturePurge departure_purge_;  // before the bridge: its threads report to it
  Bridge bridge_;
  std::vector<std::string> restart_args_;
};

}  // namespace qw::shell
