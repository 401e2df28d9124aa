// Row readers of the field-definition and property-schema stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrow/db/fields/field_rows.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Adds to the shared worksheet project fixture a helper for field definitions; documents and
// versions come from the base class.
class FieldRowsTest : public test_support::WorksheetProject {
 protected:
  // Fixes label, type and scope, so a test varies just the id, the key and the position. The id
  // comes before the key, and both are strings, so swapped arguments would still compile.
  void field(std::string_view id, std::string_view key, int position) {
    exec("INSERT INTO field_definitions (id, key, label, type, position, scope)"
         " VALUES (?1, ?2, 'L', 'text', ?3, 'document')",
         id, key, position);
  }
};

// A row without fields and a row that doesn't exist are different answers: d2 and h1 exist with
// nothing stored and give nullopt, while the unknown id zz gives an error. The scope decides which
// error: DocumentNotFound or VersionNotFound.
TEST_F(FieldRowsTest, TargetFieldsMapMissingRowsPerScope) {
  document("d1", "Doc");
  document("d2", "Doc 2");
  version("h1", "d1");
  exec("UPDATE documents SET fields = '{\"f\":1}' WHERE id = 'd1'");

  EXPECT_EQ(read_target_fields(conn, FieldScope::Document, "d1").value(), R"({"f":1})");
  EXPECT_EQ(read_target_fields(conn, FieldScope::Document, "d2").value(), std::nullopt);
  EXPECT_EQ(read_target_fields(conn, FieldScope::Version, "h1").value(), std::nullopt);
  EXPECT_EQ(read_target_fields(conn, FieldScope::Document, "zz").error(), QwError::DocumentNotFound("zz"));
  EXPECT_EQ(read_target_fields(conn, FieldScope::Version, "zz").error(), QwError::VersionNotFound("zz"));

  // TEXT affinity turns numbers into text; a blob keeps its class.
  exec("UPDATE documents SET fields = x'3132' WHERE id = 'd2'");
  // No WHERE is needed, since h1 is the one version stored here.
  exec("UPDATE versions SET fields = x'7b7d'");
  for (auto scope_and_id : {std::pair{FieldScope::Document, "d2"}, std::pair{FieldScope::Version, "h1"}}) {
    auto r = read_target_fields(conn, scope_and_id.first, scope_and_id.second);
    // Must stop the test on a value, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  }
}

TEST_F(FieldRowsTest, KeysIdsAndNextPositions) {
  // Empty tables start numbering at 0 instead of failing.
  EXPECT_EQ(next_field_position(conn).value(), 0);
  EXPECT_EQ(next_schema_position(conn).value(), 0);
  field("id-a", "a", 4);
  field("id-b", "b", 1);
  exec("INSERT INTO property_schemas (id, label, type, position) VALUES ('s', 'S', 'text', 2)");
  // The next position is the highest one plus 1, not the row count: positions 4 and 1 give 5,
  // where counting would give 2.
  EXPECT_EQ(next_field_position(conn).value(), 5);
  EXPECT_EQ(next_schema_position(conn).value(), 3);
  EXPECT_EQ(read_field_id_by_key(conn, "b").value(), "id-b");
  EXPECT_EQ(read_field_key_by_id(conn, "id-a").value(), "a");
  // These lookups pass the plain no-rows error on, so a caller can tell an absent key or id from
  // another failure.
  EXPECT_TRUE(read_field_id_by_key(conn, "c").error().is_no_rows());
  EXPECT_TRUE(read_field_key_by_id(conn, "id-c").error().is_no_rows());

  // 2147483647 is the largest 32-bit signed integer, so adding 1 leaves that range. The readers
  // must report an error here and not hand out a wrapped position.
  exec("UPDATE field_definitions SET position = 2147483647 WHERE id = 'id-a'");
  exec("UPDATE property_schemas SET position = 2147483647");
  EXPECT_FALSE(next_field_position(conn));
  EXPECT_FALSE(next_schema_position(conn));
}

// The id is searched as text together with its quotes, without regard to its place in the JSON.
// Looking for "F1" with both quotes is why F10 and xF1 don't match: one lacks the closing quote
// right after the 1, the other the opening quote right before the F.
TEST_F(FieldRowsTest, HoldTestsLookForTheQuotedIdAnywhere) {
  document("d1", "Doc");
  document("d2", "Doc");
  version("h1", "d1");
  struct Case {
    std::string documents_fields, versions_fields;
    bool in_documents, in_versions;
  };
  const std::vector<Case> cases = {
      {R"({"F1":1})", "", true, false},
      {R"({"x":"F1"})", "", true, false},  // as a value, too
      {"", R"({"F1":null})", false, true},
      {R"({"F10":1})", R"({"xF1":1})", false, false},
      {"F1", "F1", false, false},  // not between quotes
  };
  for (const Case& c : cases) {
    // NULLIF turns the empty string of a case into NULL, so an empty entry means no stored fields.
    // Both documents get the same text, as the update has no WHERE.
    exec("UPDATE documents SET fields = NULLIF(?1, '')", c.documents_fields);
    exec("UPDATE versions SET fields = NULLIF(?1, '')", c.versions_fields);
    EXPECT_EQ(documents_hold_field(conn, "F1").value(), c.in_documents) << c.documents_fields;
    EXPECT_EQ(versions_hold_field(conn, "F1").value(), c.in_versions) << c.versions_fields;
  }
}

TEST_F(FieldRowsTest, RowReadersOfStoredFields) {
  document("d1", "Doc");
  document("d2", "Doc");
  document("d3", "Doc");
  document("d4", "Doc");
  exec("UPDATE documents SET fields = '{\"a\":1}' WHERE id = 'd1'");
  // An empty text counts as no fields: d2 is left out of the document list below, just like d3 and
  // d4, whose fields were not set.
  exec("UPDATE documents SET fields = '' WHERE id = 'd2'");
  // d1: highest position wins; d2: tie on position, later created_at; d3: tie on both, larger hash.
  version("h1a", "d1", 1, "2026-01-01");
  // h1b is older than h1a but has the higher position, so it shows that position is compared
  // before created_at.
  version("h1b", "d1", 2, "2025-01-01");
  version("h2a", "d2", 1, "2026-01-02");
  version("h2b", "d2", 1, "2026-01-01");
  version("h3a", "d3", 0, "2026-01-01");
  version("h3b", "d3", 0, "2026-01-01");
  // Gives each version its own hash as its fields, so the lists below reveal which version a value
  // was read from.
  exec("UPDATE versions SET fields = '\"' || content_hash || '\"'");
  // The NULL version h1a drops out of the scope-wide list, yet stays in the list of its document
  // with nullopt.
  exec("UPDATE versions SET fields = NULL WHERE content_hash = 'h1a'");

  EXPECT_THAT(list_target_fields(conn, FieldScope::Document).value(), ElementsAre(Pair("d1", R"({"a":1})")));
  EXPECT_THAT(list_target_fields(conn, FieldScope::Version).value(),
              UnorderedElementsAre(Pair("h1b", "\"h1b\""), Pair("h2a", "\"h2a\""), Pair("h2b", "\"h2b\""),
                                   Pair("h3a", "\"h3a\""), Pair("h3b", "\"h3b\"")));
  // One entry per document: d4 has no version and is still listed, with nullopt.
  EXPECT_THAT(list_document_latest_version_fields(conn).value(),
              UnorderedElementsAre(Pair("d1", "\"h1b\""), Pair("d2", "\"h2a\""), Pair("d3", "\"h3b\""),
                                   Pair("d4", std::nullopt)));
  EXPECT_THAT(list_document_version_fields(conn, "d1").value(),
              UnorderedElementsAre(Pair("h1a", std::nullopt), Pair("h1b", "\"h1b\"")));

  // One blob makes the whole list fail; the row is not skipped. This stands last because later
  // reads of these rows would fail too.
  exec("UPDATE versions SET fields = x'00' WHERE content_hash = 'h3a'");
  EXPECT_FALSE(list_document_version_fields(conn, "d3"));
  EXPECT_FALSE(list_target_fields(conn, FieldScope::Version));
}

// Bad options fall back to an empty list and leave the schema readable, but a position that holds
// text is an error. The leniency covers the options column, not the whole row.
TEST_F(FieldRowsTest, PropertySchemaReadsOptionsLeniently) {
  exec("INSERT INTO property_schemas (id, label, type, options, position) VALUES"
       " ('s1', 'Finish', 'select', '[\"Oak\",\"Ash\"]', 3),"
       " ('s2', 'Note', 'text', '[1,2]', 0),"
       " ('s3', 'Odd', 'text', 'nope', 1)");
  EXPECT_EQ(get_property_schema(conn, "s1").value(), (PropertySchema{"s1", "Finish", "select", {"Oak", "Ash"}, 3}));
  EXPECT_TRUE(get_property_schema(conn, "s2").value().options.empty());
  EXPECT_TRUE(get_property_schema(conn, "s3").value().options.empty());
  EXPECT_EQ(get_property_schema(conn, "zz").error(), QwError::SchemaNotFound("zz"));
  exec("UPDATE property_schemas SET position = 'top' WHERE id = 's1'");
  EXPECT_EQ(get_property_schema(conn, "s1").error().code(), "DATABASE_ERROR");

  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Parsing is all or nothing: ["a",1] gives an empty list and not {"a"}, and text after a valid
  // array spoils the array as well.
  for (const Case& c : std::vector<Case>{{R"(["a","b"])", {"a", "b"}},
                                        {"[]", {}},
                                        {R"(["a",1])", {}},
                                        {R"({"a":1})", {}},
                                        {R"(["a"] x)", {}},
                                        {"", {}}}) {
    EXPECT_EQ(parse_options_lenient(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qw::app::db
