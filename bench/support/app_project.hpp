// Fixtures the application benchmarks share: a project file in its own
// temporary folder behind an application state, and incompressible files that
// pass for PDFs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "quarrow/db/connection.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/schema_written.hpp"

namespace qw::bench {

// The schema and the default column preset are in place; the folder goes
// away with the object.
struct AppBenchProject {
  std::filesystem::path dir;
  app::state::AppState app;

  AppBenchProject(std::string_view prefix, std::string_view tag) {
    dir = std::filesystem::temp_directory_path() /
          (std::string(prefix) + std::string(tag) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto conn = app::db::open_project_connection((dir / "p.qw").string(), app::db::ConnectionProfile::ProjectWriter);
    if (!conn) std::abort();
    if (!qw::test_support::write_schema_and_preset(*conn)) std::abort();
    app.set_db(std::move(*conn));
  }
  ~AppBenchProject() {
    app.set_db(std::nullopt);
    std::filesystem::remove_all(dir);
  }
  AppBenchProject(const AppBenchProject&) = delete;
  AppBenchProject& operator=(const AppBenchProject&) = delete;
};

// `bytes` of repeatable xorshift noise behind a PDF header: nothing for a
// cache or a compressor to gain.
inline void write_noise_pdf(const std::filesystem::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  block.replace(0, 9, "%PDF-1.7\n");
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
  }
}

}  // namespace qw::bench
