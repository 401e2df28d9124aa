// Test support: a project file with the full schema in a fresh temporary
// folder, opened as the project connection, and small writers for
// the rows the drawing tests arrange (sources, documents, versions, paths).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::test_support {

class ProjectDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(open_connection(dir_.path() / "project.qw"));
    ASSERT_TRUE(write_schema(conn()));
  }

  base::sql::Connection& conn() { return *conn_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void add_source(std::string_view id, std::string_view path, std::optional<std::string> label = std::nullopt,
                  std::string_view kind = "folder", std::string_view added_at = "2024-01-01 00:00:00") {
    ASSERT_TRUE(conn().execute("INSERT INTO sources (id, kind, path, label, added_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                               id, kind, path, label, added_at));
  }
  void add_document(std::string_view id, std::optional<std::string> name) {
    ASSERT_TRUE(conn().execute("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", id, name));
  }
  // A version with its file_paths row (`paths` is the stored JSON text).
  void add_version(std::string_view hash, std::string_view doc, std::optional<int> position,
                   std::string_view paths = "[]", std::string_view status = "present",
                   std::string_view created_at = "2024-01-01 00:00:00") {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO versions (content_hash, document_id, position, created_at) VALUES (?1, ?2, ?3, ?4)", hash, doc,
        position, created_at));
    ASSERT_TRUE(conn().execute("INSERT INTO file_paths (content_hash, paths, status) VALUES (?1, ?2, ?3)", hash,
                               paths, status));
  }

  std::string text(std::string_view sql, std::string_view arg) {
    auto r = conn().query_scalar<std::optional<std::string>>(sql, arg);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r ? **r : std::string("<null>");
  }
  std::int64_t count(std::string_view sql) {
    auto r = conn().query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : -1;
  }

  // Writes `bytes` to a file in the test folder and returns its path.
  std::filesystem::path write_file(const std::string& name, std::string_view bytes) {
    const auto p = dir() / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  TempDir dir_;
  std::optional<base::sql::Connection> conn_;
};

}  // namespace qw::test_support
