// Test support: a fresh project file with the current schema in a temporary
// folder, and short inserts for the rows the stores read. Every insert fails
// the test loudly when the database refuses it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::test_support {

// Opens a database in its own temporary folder and adds rows to it, for tests that hold it as a
// plain object instead of deriving from a fixture. The constructor puts the schema in place, so
// rows can go in at once. The row helpers bind their arguments and pass through exec, which checks
// the result, and conn() lends that same connection to the code under test.
class ProjectFile {
 public:
  ProjectFile() : conn_(open_connection(dir_.path() / "project.qw")) {
    // Throws because gtest's ASSERT macros return from the enclosing function, which a constructor
    // does not allow.
    if (auto r = write_schema(conn_); !r) throw std::runtime_error(r.error().message());
  }

  base::sql::Connection& conn() { return conn_; }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn_.execute(sql, args...);
    // A failed assertion leaves only exec, so the test body that called a helper runs on with the
    // failure recorded.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  void document(const std::string& id, std::optional<std::string> fields) {
    exec("INSERT INTO documents (id, display_name, fields) VALUES (?1, ?1, ?2)", id, fields);
  }
  void version(const std::string& hash, const std::string& document, std::optional<std::string> fields) {
    // The time is the literal text 'now', not a call to a date function, so it cannot be compared
    // with real time stamps.
    exec("INSERT INTO versions (content_hash, document_id, created_at, fields) VALUES (?1, ?2, 'now', ?3)", hash,
         document, fields);
  }
  void worksheet(const std::string& id, std::string_view kind, std::optional<std::string> content_hash = {}) {
    // The name is built from the id: "a" is stored as "Sheet a".
    exec("INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
         "VALUES (?1, 'Sheet ' || ?1, ?2, ?3, 'now', 'now')",
         id, kind, content_hash);
  }
  void column(const std::string& id, const std::string& sheet, std::optional<std::string> label, int position,
              std::optional<std::string> default_formula = {}) {
    exec("INSERT INTO worksheet_columns (id, worksheet_id, label, position, default_formula) "
         "VALUES (?1, ?2, ?3, ?4, ?5)",
         id, sheet, label, position, default_formula);
  }
  void row(const std::string& id, const std::string& sheet, int position) {
    exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, ?2, ?3)", id, sheet, position);
  }
  // A field definition with a chosen id.
  void field(const std::string& id, const std::string& key, std::string_view type, std::string_view scope) {
    exec("INSERT INTO field_definitions (id, key, label, type, scope) VALUES (?1, ?2, ?2, ?3, ?4)", id, key, type,
         scope);
  }

 private:
  // Must stay declared before conn_, which opens a file inside this folder while it is being
  // constructed and is destroyed first.
  TempDir dir_;
  base::sql::Connection conn_;
};

}  // namespace qw::test_support
