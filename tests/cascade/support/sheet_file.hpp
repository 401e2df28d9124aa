// Test support: a project file in a temporary folder holding the four
// worksheet tables the solver reads (with the project schema's columns and
// keys), and short inserts that fail the test loudly when refused.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::test_support {

inline constexpr std::string_view kWorksheetTablesDdl = R"sql(
CREATE TABLE worksheets (
    id TEXT PRIMARY KEY, name TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('live', 'custom')), content_hash TEXT,
    is_lookup_table INTEGER NOT NULL DEFAULT 0, tree_order INTEGER,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE worksheet_columns (
    id TEXT PRIMARY KEY, worksheet_id TEXT NOT NULL REFERENCES worksheets(id) ON DELETE CASCADE,
    label TEXT, source TEXT NOT NULL DEFAULT '{"kind":"user"}', default_formula TEXT,
    is_key INTEGER NOT NULL DEFAULT 0, format TEXT, decimals INTEGER, position INTEGER NOT NULL);
CREATE TABLE worksheet_rows (
    id TEXT PRIMARY KEY, worksheet_id TEXT NOT NULL REFERENCES worksheets(id) ON DELETE CASCADE,
    source TEXT NOT NULL DEFAULT 'user', position INTEGER NOT NULL);
CREATE TABLE worksheet_cells (
    worksheet_id TEXT NOT NULL REFERENCES worksheets(id) ON DELETE CASCADE,
    row_id TEXT NOT NULL REFERENCES worksheet_rows(id) ON DELETE CASCADE,
    col_id TEXT NOT NULL REFERENCES worksheet_columns(id) ON DELETE CASCADE,
    raw TEXT NOT NULL, ast_blob BLOB, PRIMARY KEY (worksheet_id, row_id, col_id));
CREATE INDEX idx_cells_by_col_row ON worksheet_cells(worksheet_id, col_id, row_id);
)sql";

class SheetFile {
 public:
  SheetFile() : conn_(open_connection(dir_.path() / "project.qw")) {
    auto r = conn_.execute_batch(kWorksheetTablesDdl);
    if (!r) throw std::runtime_error(r.error().message);
  }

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
