// The desktop handle a benchmark drives the dispatch with: events go to the
// sink it holds (dropped by default), opening a file does nothing, and the
// data and log folders are the temporary folder; and the answer a command
// sent through it is waited for with.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/events.hpp"

namespace qw::bench {

class DropEvents final : public app::EventSink {
 public:
  std::expected<void, app::EmitError> emit(std::string_view, std::string_view) override { return {}; }
};

class NoOpener final : public app::commands::SystemOpener {
 public:
  std::expected<void, std::string> open(std::string_view) override { return {}; }
};

template <typename Sink = DropEvents>
class BenchHandle final : public app::commands::AppHandle {
 public:
  app::EventSink& events() override { return sink_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    return std::filesystem::temp_directory_path();
  }
  std::expected<std::filesystem::path, std::string> log_dir() override {
    return std::filesystem::temp_directory_path();
  }
  app::commands::SystemOpener& opener() override { return opener_; }
  app::commands::AppIdentity identity() override { return {}; }
  app::commands::AppRuntime& runtime() override { return runtime_; }
  Sink& sink() { return sink_; }

 private:
  Sink sink_;
  NoOpener opener_;
  app::commands::AppRuntime runtime_;
};

// A command's answer, waited for on the benchmark's thread: resolved or not,
// and its JSON text. Each wait takes one answer.
class WaitedAnswer final : public app::dispatch::Responder {
 public:
  void resolve(std::string json) override { put(true, std::move(json)); }
  void reject(std::string json) override { put(false, std::move(json)); }
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_; });
    answered_ = false;
    return {ok_, std::move(json_)};
  }

 private:
  void put(bool ok, std::string json) {
    std::lock_guard lock(mu_);
    ok_ = ok;
    json_ = std::move(json);
    answered_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  bool ok_ = false;
  std::string json_;
};

}  // namespace qw::bench
