// Test support: a project file in a temporary folder holding the worksheet
// tables as the application creates them, and short inserts that fail the
// test loudly when refused.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "tests/cascade/support/worksheet_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::test_support {

class SheetFile {
 public:
  SheetFile() : conn_(open_worksheet_file(dir_.path() / "project.qw")) {}

  base::sql::Connection& conn() { return conn_; }
  std::string path() const { return (dir_.path() / "project.qw").string(); }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn_.execute(sql, args...);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  void sheet(const std::string& id, const std::string& name, bool lookup = false) {
    exec("INSERT INTO worksheets (id, name, kind, is_lookup_table, created_at, updated_at) "
         "VALUES (?1, ?2, 'custom', ?3, 'now', 'now')",
         id, name, lookup ? 1 : 0);
  }
  void column(const std::string& id, const std::string& sheet, std::optional<std::string> label, int position,
              std::optional<std::string> default_formula = {}, std::string source = R"({"kind":"user"})",
              bool is_key = false) {
    exec("INSERT INTO worksheet_columns (id, worksheet_id, label, position, default_formula, source, is_key) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
         id, sheet, label, position, default_formula, source, is_key ? 1 : 0);
  }
  void row(const std::string& id, const std::string& sheet, int position) {
    exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, ?2, ?3)", id, sheet, position);
  }
  void cell(const std::string& sheet, const std::string& row, const std::string& col, const std::string& raw,
            std::optional<base::sql::Blob> blob = {}) {
    exec("INSERT OR REPLACE INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) "
         "VALUES (?1, ?2, ?3, ?4, ?5)",
         sheet, row, col, raw, blob);
  }

 private:
  TempDir dir_;
  base::sql::Connection conn_;
};

}  // namespace qw::test_support
