/*
 * Checks how create_field_definition validates its arguments, assigns ids and positions, and
 * stores a row in field_definitions. The fixture opens a database in its own temp directory and
 * writes the schema before the test body runs. Tests go through the create helper, which wraps the
 * call in a write transaction, and then compare the returned definition or error with what plain
 * SQL reads back over the same connection.
 */
#include "quarrow/db/fields/field_definitions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::db {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;

// 8-4-4-4-12 lower-case hex digits, version 4, RFC variant.
bool is_uuid_v4_text(const std::string& id) {
  // The length test comes first so that the fixed indexes 14 and 19 below are in range.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and carries the version digit. Index 19 opens the fourth, where
  // 8, 9, a and b are the four digits whose top two bits are 10, the RFC variant.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

class FieldDefsTest : public ::testing::Test {
 protected:
  FieldDefsTest() : conn_(test_support::open_connection(dir_.path() / "project.qw")) {}
  // The assertion sits here because ASSERT macros cannot be used in a constructor; a failure also
  // keeps the test body from running without tables.
  void SetUp() override { ASSERT_TRUE(test_support::write_schema(conn())); }

  // The defaults form a valid call, so a test passes only the arguments it cares about.
  QwResult<FieldDefinition> create(std::string_view key, std::string_view label = "Label",
                                   std::string_view type = "text", std::vector<std::string> options = {},
                                   std::string_view scope = "document") {
    return test_support::written(
        conn(), [&](app::db::WriteTx& tx) { return create_field_definition(tx, key, label, type, options, scope); });
  }

  Connection& conn() { return conn_; }

  // Must stay declared before conn_: the connection's initializer uses this path, and reverse
  // destruction ends the connection before the directory object.
  test_support::TempDir dir_;
  Connection conn_;
};

// Rows one, two, three and five break one check fewer each time, so the reported error reveals the
// order: key, label, type, scope. "Text" and "Version" show that names are matched
// case-sensitively.
TEST_F(FieldDefsTest, ChecksRunInOrder) {
  struct Case {
    const char *key, *label, *type, *scope, *error;
  } cases[] = {
      {"", "", "bool", "page", "key must not be empty"},
      {"k", "", "bool", "page", "label must not be empty"},
      {"k", "L", "bool", "page", "invalid field type: bool"},
      {"k", "L", "Text", "document", "invalid field type: Text"},
      {"k", "L", "select", "page", "invalid field scope: page"},
      {"k", "L", "number", "Version", "invalid field scope: Version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = create(c.key, c.label, c.type, {}, c.scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::InvalidArgument(c.error));
  }
  EXPECT_EQ(*conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM field_definitions"), 0);
}

TEST_F(FieldDefsTest, CreatesWithRandomIdAndNextPosition) {
  auto a = create("discipline", "Discipline", "select", {"Arch", "Struct"}, "document");
  ASSERT_TRUE(a) << a.error().debug();
  EXPECT_TRUE(is_uuid_v4_text(a->id)) << a->id;
  EXPECT_EQ(a->key, "discipline");
  EXPECT_EQ(a->label, "Discipline");
  EXPECT_EQ(a->type, "select");
  EXPECT_EQ(a->options, (std::vector<std::string>{"Arch", "Struct"}));
  EXPECT_EQ(a->position, 0);
  EXPECT_EQ(a->scope, "document");

  // A key of one blank is not empty.
  auto b = create(" ", "Blank", "date", {}, "version");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->position, 1);
  EXPECT_NE(b->id, a->id);

  // Separates "highest position plus one" from "number of rows": with positions 0 and 41 the next
  // is 42, while a count would give 2.
  ASSERT_TRUE(conn().execute("UPDATE field_definitions SET position = 41 WHERE key = ' '"));
  auto c = create("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->position, 42);

  // Reads the raw columns, so the row is checked independently of the returned struct, including
  // options as JSON text.
  EXPECT_EQ(*conn().query_scalar<std::string>(
                "SELECT id || '|' || label || '|' || type || '|' || options || '|' || position || '|' || scope "
                "FROM field_definitions WHERE key = 'discipline'"),
            a->id + R"(|Discipline|select|["Arch","Struct"]|0|document)");
}

TEST_F(FieldDefsTest, OptionsAreStoredAsCompactJson) {
  struct Case {
    std::vector<std::string> options;
    const char* stored;
  } cases[] = {
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"say \"hi\"", "back\\slash", "line\nbreak\ttab", std::string("\x01", 1), "caf\u00e9 \u2014"},
       "[\"say \\\"hi\\\"\",\"back\\\\slash\",\"line\\nbreak\\ttab\",\"\\u0001\",\"caf\u00e9 \u2014\"]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string key = "k" + std::to_string(n++);
    auto r = create(key, "L", "select", c.options);
    ASSERT_TRUE(r);
    EXPECT_EQ(*conn().query_scalar<std::string>("SELECT options FROM field_definitions WHERE key = ?1", key), c.stored);
    // SQLite's own reader sees the same strings.
    EXPECT_EQ(*conn().query_scalar<std::int64_t>("SELECT json_array_length(options) FROM field_definitions WHERE key = ?1",
                                                key),
              static_cast<std::int64_t>(c.options.size()));
    // The index is bound as ?2 and spliced into the path, so i = 1 extracts '$[1]'.
    for (std::size_t i = 0; i < c.options.size(); ++i) {
      EXPECT_EQ(*conn().query_scalar<std::string>(
                    "SELECT json_extract(options, '$[' || ?2 || ']') FROM field_definitions WHERE key = ?1", key,
                    static_cast<std::int64_t>(i)),
                c.options[i]);
    }
  }
}

TEST_F(FieldDefsTest, DuplicateKeyIsADatabaseError) {
  ASSERT_TRUE(create("discipline"));
  auto r = create("discipline", "Other", "number", {}, "version");
  ASSERT_FALSE(r);
  // The UNIQUE constraint catches the duplicate, and SQLite's message is passed on unchanged as
  // the error text.
  EXPECT_EQ(r.error(), QwError::Database("UNIQUE constraint failed: field_definitions.key"));
  EXPECT_EQ(*conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM field_definitions"), 1);
}

TEST_F(FieldDefsTest, MissingTableIsADatabaseError) {
  ASSERT_TRUE(conn().execute_batch("DROP TABLE field_definitions"));
  // The arguments are valid, so the call gets past the checks and fails in SQL.
  auto r = create("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("no such table: field_definitions"));
}

}  // namespace
}  // namespace qw::app::db
