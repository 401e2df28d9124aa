// The desktop handle a benchmark drives the dispatch with: events go to the
// sink it holds (dropped by default), opening a file does nothing, and the
// data and log folders are the temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarrow/commands/app_handle.hpp"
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

}  // namespace qw::bench
