// Test support for driving the desktop's commands next to an agent on one
// file: project services whose catch-up before each desktop write is the
// watcher's external-change step (without its pause), and a responder that
// waits for the answer of an asynchronous command.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"

namespace qw::test_support {

// The real metadata load, an idle watcher, and the watcher's external-change
// step as the catch-up of every desktop write (without its pause).
class CatchingUpServices final : public app::spreadsheet::LoadingServices {
 public:
  [[nodiscard]] app::QwResult<void> preload_metadata(cascade::engine::Engine& engine,
                                                     base::sql::Connection& conn) override {
    if (fail_preload) return std::unexpected(app::QwError::Database("preload broke"));
    return app::spreadsheet::preload_metadata(engine, conn);
  }
  [[nodiscard]] app::QwResult<bool> reload_sheets(cascade::engine::Engine& engine, base::sql::Connection& conn,
                                                  std::span<const std::string> moved,
                                                  std::span<const std::string> gone) override {
    if (fail_preload) return std::unexpected(app::QwError::Database("preload broke"));
    ++sheets_reloaded;
    sheets_reloaded_last = moved.size() + gone.size();
    QW_TRY(app::spreadsheet::reload_sheets(engine, conn, moved, gone));
    return true;
  }
  app::state::WatchHandle spawn_watch_loop(app::state::AppState& state) override {
    app::state::StopFlag stop = state.watch_stop();
    stop->store(false);
    std::thread task([stop] {
      while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    return app::state::WatchHandle(stop, std::move(task));
  }
  [[nodiscard]] app::QwResult<std::unique_ptr<app::state::RenderServer>> start_render_server(
      std::shared_ptr<app::state::PendingRenders>, const std::string&) override {
    return std::make_unique<FakeRenderServer>(40901, shutdowns_);
  }
  std::function<app::QwResult<void>(app::state::AppState&)> external_catch_up() override {
    return [this](app::state::AppState& s) {
      return app::watch::catch_up_external_change(s, *this, events, std::chrono::milliseconds(0));
    };
  }

  EventRecorder events;
  std::atomic<bool> fail_preload{false};
  // Partial reloads, and how many sheets the last one moved or dropped.
  std::atomic<int> sheets_reloaded{0};
  std::atomic<std::size_t> sheets_reloaded_last{0};

 private:
  std::shared_ptr<std::atomic<int>> shutdowns_ = std::make_shared<std::atomic<int>>(0);
};

// The answer of one command, waited for.
class WaitedAnswer final : public app::dispatch::Responder {
 public:
  void resolve(std::string json) override { put({true, std::move(json)}); }
  void reject(std::string json) override { put({false, std::move(json)}); }
  DispatchAnswer wait() {
    std::unique_lock lock(mu_);
    // Generous: a sanitizer build on a loaded machine; only a hang reaches it.
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return answer_.has_value(); })) {
      return {false, "\"no answer within 120 s\""};
    }
    return *answer_;
  }

 private:
  void put(DispatchAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<DispatchAnswer> answer_;
};

// One command through the dispatcher, as the desktop's socket reaches it,
// its answer waited for. Bad JSON or an unknown command answers rejected.
inline DispatchAnswer waited_call(app::commands::AppHandle& handle, app::state::AppState& state,
                                  app::state::ProjectServices& services, std::string_view name,
                                  std::string_view args) {
  auto v = base::json::parse(args);
  if (!v) return {false, "\"bad JSON\""};
  auto responder = std::make_shared<WaitedAnswer>();
  const app::dispatch::DispatchContext ctx{&handle, &state, &services, nullptr};
  if (!app::dispatch::invoke_handler(ctx, app::dispatch::CommandCall{std::string(name), std::move(*v), responder})) {
    return {false, "\"unknown command\""};
  }
  return responder->wait();
}

// A new project at `path` holding one custom sheet "W1", made through the
// dispatcher as the desktop makes them: the sheet's id, or what failed.
inline std::expected<std::string, std::string> create_project_with_sheet(app::commands::AppHandle& handle,
                                                                         app::state::AppState& state,
                                                                         app::state::ProjectServices& services,
                                                                         const std::filesystem::path& path) {
  if (auto r = app::commands::project_create(state, services, path.string(), "P"); !r)
    return std::unexpected(r.error().message());
  const DispatchAnswer created =
      waited_call(handle, state, services, "worksheets_create", R"({"name":"W1","kind":"custom"})");
  if (!created.resolved) return std::unexpected(created.json);
  auto v = base::json::parse(created.json);
  if (!v || v->find("id") == nullptr) return std::unexpected(created.json);
  return v->find("id")->as_string();
}

// Another program on the file that never waits for its lock.
class ImpatientWriter {
 public:
  explicit ImpatientWriter(const std::filesystem::path& file) {
    auto c = base::sql::Connection::open(
        file.string(), base::sql::OpenOptions{.mode = base::sql::OpenMode::ReadWrite, .busy_timeout_ms = 0});
    if (!c) throw std::runtime_error(c.error().message);
    conn_.emplace(std::move(*c));
  }
  // Commits the counter's bump, as the agent does after a change set, when
  // it gets the lock at once.
  bool commit_now() {
    auto tx = app::db::WriteTx::begin(*conn_);
    if (!tx) return false;
    return app::db::bump_external_change_seq(**tx).has_value() && (*tx)->commit().has_value();
  }

 private:
  std::optional<base::sql::Connection> conn_;
};

// Every statement the desktop's connection starts, seen before it runs.
class StatementWatch {
 public:
  StatementWatch(app::state::AppState& state, std::function<void(sqlite3_stmt*)> seen)
      : state_(state), seen_(std::move(seen)) {
    install(true);
  }
  ~StatementWatch() { install(false); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

 private:
  static int on_trace(unsigned, void* self, void* stmt, void*) {
    static_cast<StatementWatch*>(self)->seen_(static_cast<sqlite3_stmt*>(stmt));
    return 0;
  }
  void install(bool on) {
    auto r = state_.with_db([&](base::sql::Connection& c) -> app::QwResult<void> {
      ::sqlite3_trace_v2(c.handle(), on ? SQLITE_TRACE_STMT : 0, on ? &on_trace : nullptr, on ? this : nullptr);
      return {};
    });
    EXPECT_TRUE(r);
  }
  app::state::AppState& state_;
  std::function<void(sqlite3_stmt*)> seen_;
};

}  // namespace qw::test_support
