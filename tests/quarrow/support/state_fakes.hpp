// Test support for the application state: a project file made with the
// project creation routine, and simple stand-ins for the watcher, the render
// server, the render-request table and the metadata preload.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/services.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::test_support {

// Creates a project file at `file` and returns an open connection to it.
inline base::sql::Connection make_project(const std::filesystem::path& file) {
  base::sql::Connection conn = open_connection(file);
  if (auto r = write_new_project(conn, "test"); !r) throw std::runtime_error(r.error().message());
  return conn;
}

class FakeRenderServer final : public app::state::RenderServer {
 public:
  FakeRenderServer(std::uint16_t port, std::shared_ptr<std::atomic<int>> shutdowns)
      : port_(port), shutdowns_(std::move(shutdowns)) {}
  std::uint16_t port() const override { return port_; }
  void shutdown() override { ++*shutdowns_; }

 private:
  std::uint16_t port_;
  std::shared_ptr<std::atomic<int>> shutdowns_;
};

class FakePendingRenders final : public app::state::PendingRenders {
 public:
  void cancel_pending_renders() override { ++cancels; }
  std::atomic<int> cancels{0};
};

// Watcher: a thread that waits for its stop flag. Render server: a fake that
// counts its shutdowns. Preload: registers one sheet, or fails when told to;
// a catch-up reloads it whole, as no single sheet of the fake is read.
class FakeServices final : public app::spreadsheet::LoadingServices {
 public:
  [[nodiscard]] app::QwResult<void> preload_metadata(cascade::engine::Engine& engine,
                                                     base::sql::Connection& conn) override {
    ++preloads;
    if (fail_preload) return std::unexpected(app::QwError::Database("preload broke"));
    if (throw_in_preload) throw std::logic_error("preload fault");
    // Touch the connection, as a real preload does, to prove it is lent.
    QW_TRY(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets"));
    engine.register_sheet("Preloaded", "preloaded");
    return {};
  }
  [[nodiscard]] app::QwResult<bool> reload_sheets(cascade::engine::Engine&, base::sql::Connection&,
                                                  std::span<const std::string>, std::span<const std::string>) override {
    return false;
  }

  app::state::WatchHandle spawn_watch_loop(app::state::AppState& state) override {
    app::state::StopFlag stop = state.watch_stop();
    stop->store(false);
    ++watchers_started;
    auto running = watchers_running;
    ++*running;
    std::thread task([stop, running] {
      while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --*running;
    });
    return app::state::WatchHandle(stop, std::move(task));
  }

  [[nodiscard]] app::QwResult<std::unique_ptr<app::state::RenderServer>> start_render_server(
      std::shared_ptr<app::state::PendingRenders> pending, const std::string& token) override {
    if (fail_render_server) return std::unexpected(app::QwError::Io("no port"));
    tokens.push_back(token);
    last_pending = std::move(pending);
    return std::make_unique<FakeRenderServer>(next_port++, render_shutdowns);
  }

  bool fail_preload = false;
  bool throw_in_preload = false;
  bool fail_render_server = false;
  int preloads = 0;
  int watchers_started = 0;
  std::shared_ptr<std::atomic<int>> watchers_running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> render_shutdowns = std::make_shared<std::atomic<int>>(0);
  std::uint16_t next_port = 40100;
  std::vector<std::string> tokens;
  std::shared_ptr<app::state::PendingRenders> last_pending;
};

}  // namespace qw::test_support
