// Test support for the worksheet stores: a fresh project file (schema, the
// built-in "default" preset, foreign keys on) and short writers that put rows
// into its tables with plain SQL, so the code under test is the only store
// code that runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::test_support {

class WorksheetProject : public ::testing::Test {
 protected:
  WorksheetProject() : conn(open_connection(dir_.path() / "p.qw")) {}

  void SetUp() override { ASSERT_TRUE(write_schema_and_preset(conn)); }

  // Fails the test on a database error.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn.execute(sql, args...);
    ASSERT_TRUE(r) << r.error().message << " in: " << sql;
  }

  void sheet(std::string_view id, std::string_view name, std::string_view kind = "custom",
             std::optional<std::string> hash = std::nullopt) {
    exec("INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at)"
         " VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'))",
         id, name, kind, hash);
  }

  void column(std::string_view id, std::string_view sheet_id, std::optional<std::string> label,
              std::string_view source, int position) {
    exec("INSERT INTO worksheet_columns (id, worksheet_id, label, source, position) VALUES (?1, ?2, ?3, ?4, ?5)", id,
         sheet_id, label, source, position);
  }

  void user_row(std::string_view id, std::string_view sheet_id, int position) {
    exec("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, ?2, 'user', ?3)", id, sheet_id,
         position);
  }

  void cell(std::string_view sheet_id, std::string_view row_id, std::string_view col_id, std::string_view raw) {
    exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)", sheet_id, row_id,
         col_id, raw);
  }

  void document(std::string_view id, std::optional<std::string> display_name) {
    exec("INSERT INTO documents (id, display_name) VALUES (?1, ?2)", id, display_name);
  }

  void version(std::string_view hash, std::string_view document_id, int position = 0,
               std::string_view created_at = "2026-01-01 00:00:00") {
    exec("INSERT INTO versions (content_hash, document_id, position, created_at) VALUES (?1, ?2, ?3, ?4)", hash,
         document_id, position, created_at);
  }

  void markup(std::string_view id, std::string_view hash, int page, std::string_view type, std::string_view data,
              std::string_view created_at = "2026-01-01 00:00:00") {
    exec("INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
         id, hash, page, type, data, created_at);
  }

  std::int64_t count(std::string_view sql) {
    auto n = conn.query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(n) << (n ? "" : n.error().message);
    return n ? *n : -1;
  }

  // Every row of a table (or query) as text, for before/after comparisons.
  std::vector<std::string> dump(std::string_view select) {
    auto rows = conn.query_all<std::string>(select, [](const base::sql::Statement& s) -> base::sql::Result<std::string> {
      std::string line;
      for (int i = 0; i < s.column_count(); ++i) {
        line += s.is_null(i) ? std::string("NULL") : std::string(s.text_at(i));
        line += '|';
      }
      return line;
    });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    return rows ? *rows : std::vector<std::string>{};
  }

  // The worksheet tables in full, for "nothing was written" checks.
  std::vector<std::string> snapshot() {
    std::vector<std::string> all;
    for (std::string_view q :
         {"SELECT * FROM worksheets ORDER BY id", "SELECT * FROM worksheet_columns ORDER BY id",
          "SELECT * FROM worksheet_rows ORDER BY id", "SELECT * FROM worksheet_cells ORDER BY row_id, col_id"}) {
      auto part = dump(q);
      all.insert(all.end(), part.begin(), part.end());
      all.emplace_back("--");
    }
    return all;
  }

  // Fault injection for the fault loops: once installed, the k-th write that
  // fires one of `events` ("BEFORE INSERT ON worksheets" ...) after
  // `fail_write(k)` aborts with "injected fault"; k = 0 fails none.
  void install_write_faults(std::initializer_list<std::string_view> events) {
    ASSERT_TRUE(conn.execute_batch("CREATE TEMP TABLE IF NOT EXISTS fault (n INTEGER, k INTEGER);"
                                   "DELETE FROM fault; INSERT INTO fault VALUES (0, 0);"));
    for (std::string_view when : events) {
      const std::string name = "fault " + std::string(when);
      ASSERT_TRUE(conn.execute_batch("CREATE TEMP TRIGGER \"" + name + "\" " + std::string(when) +
                                     " BEGIN UPDATE fault SET n = n + 1;"
                                     " SELECT RAISE(ABORT, 'injected fault') WHERE (SELECT n = k FROM fault); END;"));
    }
  }
  void fail_write(int k) { exec("UPDATE fault SET n = 0, k = ?1", k); }

  TempDir dir_;
  base::sql::Connection conn;
};

}  // namespace qw::test_support
