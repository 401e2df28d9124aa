// Test support for driving command bodies through the invoke handler: a
// responder that records answers, an application handle with a scripted
// opener, a spawner that queues asynchronous tasks until the test runs them,
// and a harness that owns a state and opens a real project in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::test_support {

struct DispatchAnswer {
  bool resolved = false;
  std::string json;  // the result, or the rejection (a {code, message} object or a string)
};

class RecordingResponder final : public app::dispatch::Responder {
 public:
  void resolve(std::string json) override { answers.push_back({true, std::move(json)}); }
  void reject(std::string json) override { answers.push_back({false, std::move(json)}); }
  std::vector<DispatchAnswer> answers;
};

// Records what it was asked to open; fails with `failure` when one is set.
class ScriptedOpener final : public app::commands::SystemOpener {
 public:
  std::expected<void, std::string> open(std::string_view target) override {
    if (failure) return std::unexpected(*failure);
    opened.emplace_back(target);
    return {};
  }
  std::optional<std::string> failure;
  std::vector<std::string> opened;
};

class HarnessAppHandle final : public app::commands::AppHandle {
 public:
  app::EventSink& events() override { return events_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return dir; }
  std::expected<std::filesystem::path, std::string> log_dir() override { return dir; }
  app::commands::SystemOpener& opener() override { return opener_; }
  app::commands::AppIdentity identity() override { return {}; }
  app::commands::AppRuntime& runtime() override { return runtime_; }

  std::filesystem::path dir;
  ScriptedOpener opener_;
  EventRecorder events_;
  // Last: its threads stop before the members they use go.
  app::commands::AppRuntime runtime_{1, 1};
};

// Holds spawned tasks until the test runs them.
class QueuedSpawner final : public app::dispatch::TaskSpawner {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void run_all() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  std::deque<std::function<void()>> tasks;
};

class DispatchHarness {
 public:
  DispatchHarness() { handle.dir = dir.path(); }
  ~DispatchHarness() { (void)app::commands::project_close(state); }
  DispatchHarness(const DispatchHarness&) = delete;
  DispatchHarness& operator=(const DispatchHarness&) = delete;

  app::dispatch::DispatchContext context() { return {&handle, &state, &services, &spawner}; }

  // Starts the call without running queued tasks; the responder collects the
  // answer once they run.
  std::shared_ptr<RecordingResponder> start(std::string_view name, std::string_view args) {
    auto parsed = base::json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto responder = std::make_shared<RecordingResponder>();
    const bool handled = app::dispatch::invoke_handler(
        context(),
        app::dispatch::CommandCall{std::string(name), parsed ? std::move(*parsed) : base::json::Value(), responder});
    EXPECT_TRUE(handled) << name;
    return responder;
  }

  // Runs the queued futures, then waits for the long commands and the tasks
  // handed to the blocking pool and the picked-file checks.
  void run_tasks() {
    spawner.run_all();
    handle.runtime_.long_commands().wait_idle();
    handle.runtime_.blocking().wait_idle();
    handle.runtime_.picked_file_checks().wait_idle();
  }

  // One call, its queued tasks run, and its one answer.
  DispatchAnswer call(std::string_view name, std::string_view args) {
    auto responder = start(name, args);
    run_tasks();
    EXPECT_EQ(responder->answers.size(), 1u) << name << " " << args;
    if (responder->answers.size() != 1) return {false, "<not answered exactly once>"};
    return responder->answers.front();
  }

  bool open_project() {
    auto r = app::commands::project_create(state, services, (dir.path() / "p.qw").string(), "P");
    EXPECT_TRUE(r) << r.error().message();
    return r.has_value();
  }

  TempDir dir;
  app::state::AppState state;
  FakeServices services;
  HarnessAppHandle handle;
  QueuedSpawner spawner;
};

// Replaces every `{token}` of `text` by its value: the ids a table's
// arguments name before they exist.
inline std::string expand_tokens(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [token, value] : values) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// The rejection object of a failed command, as the handler writes it.
inline std::string command_error_json(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  out += app::dispatch::json_string(code);
  out += ",\"message\":";
  out += app::dispatch::json_string(message);
  out += "}";
  return out;
}

}  // namespace qw::test_support
