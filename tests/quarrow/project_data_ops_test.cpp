// The runner operations of fields, property schemas, versions, settings,
// stamps, signatures and media, on a real project file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_project_data.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw {
namespace {

using app::ErrorKind;
using app::QwError;
using app::QwResult;
namespace state = app::state;
namespace db = app::db;

// Runs the state operations on fields, property schemas, versions, settings, stamps, signatures
// and media against a small project file, and checks their answers, their error kinds and when the
// schema epoch moves. The fixture seeds two documents with three versions and hands the connection
// to an AppState, through which the tests then make their calls. Operations return different value
// types, so drop_value strips a result down to success or error, which lets the closed-project
// test keep them all in one list.
QwResult<void> drop_value(auto r) {
  QW_TRY(r);
  return {};
}

class ProjectDataOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = test_support::make_project(dir_.path() / "p.qw");
    // d2 has no name and d1 has two versions, which gives the version tests both an unnamed
    // document to place and an order within one document to check.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO documents (id, display_name) VALUES ('d1', 'Plan'), ('d2', NULL);"
        "INSERT INTO versions (content_hash, document_id, position, created_at) VALUES "
        "('h1', 'd1', 1, '2026-01-01'), ('h2', 'd1', 2, '2026-01-02'), ('h3', 'd2', 1, '2026-01-03');"));
    // The state takes the connection over; from here on the tests reach the file only through the
    // operations.
    app.set_db(std::move(conn));
  }

  // Declared before app, so that app is destroyed first, while the directory object still exists.
  test_support::TempDir dir_;
  state::AppState app;
};

TEST_F(ProjectDataOps, EveryOperationNeedsAnOpenProject) {
  state::AppState closed;
  const std::vector<std::string> none;
  // Reads and writes are mixed, and the ids do not matter: with no project open each call must be
  // refused for that reason before its arguments are looked up.
  const std::vector<std::function<QwResult<void>()>> calls{
      [&] { return drop_value(state::field_defs_list(closed)); },
      [&] { return drop_value(state::fields_get(closed, "document", "d1")); },
      [&] { return state::property_schemas_add_option(closed, "s", "x"); },
      [&] { return state::property_schemas_reorder(closed, none); },
      [&] { return drop_value(state::versions_for_document(closed, "h1")); },
      [&] { return drop_value(state::resolve_document_id(closed, "h1")); },
      [&] { return drop_value(state::project_setting_get(closed, "k")); },
      [&] { return state::stamps_delete(closed, "x"); },
  };
  for (const auto& call : calls) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NoProjectOpen);
  }
  // The list holds schema writes too, and a refused one must not move the epoch.
  EXPECT_EQ(closed.schema_epoch().load(), 0u);
}

TEST_F(ProjectDataOps, FieldValuesComeBackAsCompactJsonInKeyOrder) {
  const std::vector<std::string> no_options;
  // b is created and set before a, so the later {"a":2,"b":"x"} shows key order and not the order
  // of creation or writing.
  ASSERT_TRUE(state::field_defs_create(app, "b", "B", "text", no_options, "document"));
  ASSERT_TRUE(state::field_defs_create(app, "a", "A", "number", no_options, "document"));
  // A field that is defined but has no value is left out of the object, not given as null.
  EXPECT_EQ(state::fields_get(app, "document", "d1").value(), "{}");
  ASSERT_TRUE(state::fields_set(app, "document", "d1", "b", base::json::Value(std::string("x"))));
  ASSERT_TRUE(state::fields_set(app, "document", "d1", "a", base::json::Value(2)));
  EXPECT_EQ(state::fields_get(app, "document", "d1").value(), R"({"a":2,"b":"x"})");
  // Setting null removes the value: the key disappears from the answer.
  ASSERT_TRUE(state::fields_set(app, "document", "d1", "b", base::json::Value(nullptr)));
  EXPECT_EQ(state::fields_get(app, "document", "d1").value(), R"({"a":2})");
  EXPECT_TRUE(state::field_defs_has_values(app, "a").value());
  // An unknown field is answered with false, not with an error.
  EXPECT_FALSE(state::field_defs_has_values(app, "nobody").value());

  struct Refusal {
    const char* scope;
    const char* target;
    ErrorKind kind;
  };
  // The scope is matched by exact case, so "Document" is an invalid argument even though d1
  // exists. With a valid scope, the error kind for an unknown target depends on that scope.
  for (const Refusal& c : {Refusal{"Document", "d1", ErrorKind::InvalidArgument},
                           Refusal{"document", "d9", ErrorKind::DocumentNotFound},
                           Refusal{"version", "h9", ErrorKind::VersionNotFound}}) {
    auto r = state::fields_get(app, c.scope, c.target);
    ASSERT_FALSE(r) << c.scope << " " << c.target;
    EXPECT_EQ(r.error().kind(), c.kind) << c.scope << " " << c.target;
  }
}

TEST_F(ProjectDataOps, SchemaWritesCountInTheEpochOnlyWhenTheyHold) {
  const std::vector<std::string> options{"one"};
  auto created = state::property_schemas_create(app, "Finish", "select", options);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(app.schema_epoch().load(), 1u);
  // Already there: nothing written, still counted.
  ASSERT_TRUE(state::property_schemas_add_option(app, created->id, "one"));
  EXPECT_EQ(app.schema_epoch().load(), 2u);
  // A name of blanks only is refused, although the schema id is right.
  EXPECT_FALSE(state::property_schemas_update(app, created->id, "  ", "select", options));
  EXPECT_FALSE(state::property_schemas_delete(app, "missing"));
  const std::vector<std::string> unknown{"missing"};
  EXPECT_FALSE(state::property_schemas_reorder(app, unknown));
  // The three refused writes above leave the count at 2, where the create and the repeated option
  // had brought it.
  EXPECT_EQ(app.schema_epoch().load(), 2u);
  ASSERT_TRUE(state::property_schemas_list(app));
  ASSERT_TRUE(state::property_schemas_meta_keys(app, "h1"));
  // Reads do not count as schema writes.
  EXPECT_EQ(app.schema_epoch().load(), 2u);
  const std::vector<std::string> order{created->id};
  ASSERT_TRUE(state::property_schemas_reorder(app, order));
  ASSERT_TRUE(state::property_schemas_delete(app, created->id));
  // The reorder and the delete add one each: 2 + 2 = 4.
  EXPECT_EQ(app.schema_epoch().load(), 4u);
}

TEST_F(ProjectDataOps, VersionReadsAndTheirNotFoundMappings) {
  auto all = state::versions_list_all(app);
  ASSERT_TRUE(all);
  std::vector<std::string> hashes;
  for (const auto& v : *all) hashes.push_back(v.content_hash);
  // The unnamed document first; the newest version of a document first.
  EXPECT_EQ(hashes, (std::vector<std::string>{"h3", "h2", "h1"}));
  // The argument is the hash of a version, not a document id: h1 leads to d1, whose versions come
  // back as h2 and h1.
  auto of_doc = state::versions_for_document(app, "h1");
  ASSERT_TRUE(of_doc);
  ASSERT_EQ(of_doc->size(), 2u);
  EXPECT_EQ((*of_doc)[0].content_hash, "h2");
  EXPECT_EQ(state::resolve_document_id(app, "h3").value(), "d2");

  auto missing_versions = state::versions_for_document(app, "nope");
  ASSERT_FALSE(missing_versions);
  // The same unknown hash gives a different error kind in each operation: a missing version here,
  // a missing document from resolve_document_id below.
  EXPECT_EQ(missing_versions.error().kind(), ErrorKind::VersionNotFound);
  auto missing_doc = state::resolve_document_id(app, "nope");
  ASSERT_FALSE(missing_doc);
  EXPECT_EQ(missing_doc.error().kind(), ErrorKind::DocumentNotFound);
  EXPECT_EQ(missing_doc.error().message(), QwError::DocumentNotFound("nope").message());
}

TEST_F(ProjectDataOps, SettingsAndRename) {
  // A key that was never set is a successful answer holding no value, not an error.
  EXPECT_EQ(state::project_setting_get(app, "show_ignored").value(), std::nullopt);
  ASSERT_TRUE(state::project_setting_set(app, "show_ignored", "true"));
  EXPECT_EQ(state::project_setting_get(app, "show_ignored").value(), "true");
  ASSERT_TRUE(state::project_setting_set(app, "show_ignored", "false"));
  EXPECT_EQ(state::project_setting_get(app, "show_ignored").value(), "false");
  // Seeded keys are overwritten without a check.
  ASSERT_TRUE(state::project_setting_set(app, "unit_system", "imperial"));
  EXPECT_EQ(state::project_setting_get(app, "unit_system").value(), "imperial");

  const auto before = state::project_setting_get(app, "created_at").value();
  auto meta = state::project_rename(app, "Tower B", "/projects/tower.qw");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->name, "Tower B");
  // The path in the answer is the one passed in: the open file is p.qw in the temporary directory.
  EXPECT_EQ(meta->file_path, "/projects/tower.qw");
  // The creation time must survive the rename. Wrapping it in an optional also makes the check
  // fail if the setting had been missing before.
  EXPECT_EQ(std::optional(meta->created_at), before);
}

TEST_F(ProjectDataOps, StampsNeedTheirBlobAndSaveByIdAndSignaturesLikewise) {
  // Names the image "img" before it has been imported, so the first save has nothing to refer to
  // and comes back as a database error.
  const db::SavedStamp stamp{"s1", "img", "Approved", "{}", "2026-01-01T00:00:00Z"};
  auto orphan = state::stamps_save(app, stamp);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);

  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  // Kind, width and height are given by the caller; these four bytes alone could not supply a
  // size.
  ASSERT_TRUE(state::media_import_bytes(app, "img", db::MediaKind::Png, png, 4, 3));
  ASSERT_TRUE(state::media_import_bytes(app, "img", db::MediaKind::Jpeg, png, 9, 9));  // first import wins
  ASSERT_TRUE(state::stamps_save(app, stamp));
  // Same id with a new label: saving it replaces the stored stamp, which is why the list later
  // holds two entries and not three.
  db::SavedStamp relabelled = stamp;
  relabelled.label = "Rejected";
  ASSERT_TRUE(state::stamps_save(app, relabelled));
  // Text order, not time order: "2026-01-01 …" sorts before "2026-01-01T…".
  ASSERT_TRUE(state::stamps_save(app, db::SavedStamp{"s2", "img", "Other", "{}", "2026-01-01 00:00:00"}));
  auto stamps = state::stamps_list(app);
  ASSERT_TRUE(stamps);
  ASSERT_EQ(stamps->size(), 2u);
  // The list runs in descending text order of the creation time. Both times share their first ten
  // characters, then 'T' ranks above a space, so s1 comes before s2.
  EXPECT_EQ((*stamps)[0], relabelled);
  EXPECT_EQ((*stamps)[1].id, "s2");
  ASSERT_TRUE(state::stamps_delete(app, "s1"));
  // Deleting an id that does not exist succeeds, so a caller may repeat a delete; signatures
  // behave the same way below.
  ASSERT_TRUE(state::stamps_delete(app, "never"));
  EXPECT_EQ(state::stamps_list(app)->size(), 1u);

  const db::SavedSignature sig{"g1", "img", "Me", "2026-01-02"};
  ASSERT_TRUE(state::signatures_save(app, sig));
  EXPECT_EQ(state::signatures_list(app).value(), std::vector<db::SavedSignature>{sig});
  ASSERT_TRUE(state::signatures_delete(app, "g1"));
  ASSERT_TRUE(state::signatures_delete(app, "g1"));
  EXPECT_TRUE(state::signatures_list(app)->empty());
}

}  // namespace
}  // namespace qw
