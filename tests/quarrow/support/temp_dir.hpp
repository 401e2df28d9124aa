// Test support: a fresh temporary folder per test, removed with its contents at
// the end of the scope, and a connection opener that fails the test loudly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/sqlite.hpp"

namespace qw::test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "qw_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline base::sql::Connection open_connection(const std::filesystem::path& file) {
  auto c = base::sql::Connection::open(file.string());
  if (!c) throw std::runtime_error(c.error().message);
  // Durability is not under test; skipping fsync keeps the many small files fast.
  if (auto r = c->execute_batch("PRAGMA synchronous=OFF"); !r) throw std::runtime_error(r.error().message);
  return std::move(*c);
}

}  // namespace qw::test_support
