#include "quarrow/db/documents/versions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/declare.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::db {
namespace {

class DbVersions : public test_support::ProjectDbTest {
 protected:
  // "doc:position" of a version, "<null>" parts as stored.
  std::string place(std::string_view hash) {
    return text("SELECT document_id || ':' || IFNULL(position, 'null') FROM versions WHERE content_hash = ?1", hash);
  }
  std::string name(std::string_view doc) { return text("SELECT display_name FROM documents WHERE id = ?1", doc); }
  bool has_document(std::string_view doc) {
    return conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM documents WHERE id = ?1", doc).value() == 1;
  }
  // A snapshot of every row the operations may touch.
  std::string snapshot() {
    return text(
        "SELECT (SELECT group_concat(id || '=' || IFNULL(display_name, 'null'), ';') FROM "
        "(SELECT * FROM documents ORDER BY id)) || ' | ' || (SELECT group_concat(content_hash || '@' || document_id "
        "|| ':' || IFNULL(position, 'null'), ';') FROM (SELECT * FROM versions ORDER BY content_hash)) || ?1",
        "");
  }
};

TEST_F(DbVersions, LinkOnlyVersionIntoAnotherDocument) {
  add_document("A", "a-old");
  add_document("B", "B-name");
  add_version("a1", "A", 1, R"(["/j/Plan rev C.pdf"])");
  add_version("b1", "B", 1, R"(["/j/b1.pdf"])");
  add_version("b2", "B", 2, R"(["/j/b2.pdf"])");
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return link_version(tx, "a1", "b1"); }));
  EXPECT_EQ(place("a1"), "B:3");
  EXPECT_EQ(place("b1"), "B:1");
  EXPECT_EQ(name("B"), "Plan rev C");
  EXPECT_FALSE(has_document("A"));
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(DbVersions, LinkOneOfThreeRenumbersAndRenamesTheOldDocument) {
  add_document("A", "old");
  add_document("B", "B");
  add_version("a1", "A", 2, R"(["/j/first.pdf"])");
  add_version("a2", "A", 5, R"(["/j/second.pdf"])");
  add_version("a3", "A", 9, R"(["/j/third.pdf"])");
  add_version("b1", "B", 4, R"(["/j/b.pdf"])");
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return link_version(tx, "a3", "b1"); }));
  EXPECT_EQ(place("a3"), "B:5");
  EXPECT_EQ(place("a1"), "A:1");
  EXPECT_EQ(place("a2"), "A:2");
  EXPECT_EQ(name("A"), "second");
  EXPECT_EQ(name("B"), "third");
}

TEST_F(DbVersions, LinkWithoutPathNameKeepsTargetName) {
  add_document("A", "a");
  add_document("B", "Keep me");
  add_version("a1", "A", 1, "[]");
  add_version("a2", "A", 2, R"(["/j/a2.pdf"])");
  add_version("b1", "B", 1, R"(["/j/b.pdf"])");
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return link_version(tx, "a1", "b1"); }));
  EXPECT_EQ(name("B"), "Keep me");
  EXPECT_EQ(place("a1"), "B:2");
  EXPECT_EQ(place("a2"), "A:1");
}

TEST_F(DbVersions, LinkRefusals) {
  add_document("A", "a");
  add_version("a1", "A", 1, R"(["/j/x.pdf"])");
  add_version("a2", "A", 2, R"(["/j/y.pdf"])");
  const std::string before = snapshot();
  struct Case {
    const char *source, *target;
    QwError error;
  } cases[] = {
      {"a1", "a1", QwError::VersionsLinkSameDocument("a1 and a1 already share document A")},
      {"a1", "a2", QwError::VersionsLinkSameDocument("a1 and a2 already share document A")},
      {"nope", "gone", QwError::VersionNotFound("gone")},
      {"nope", "a1", QwError::VersionNotFound("nope")},
      {"a1", "gone", QwError::VersionNotFound("gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    auto r = test_support::written(conn(), [&](app::db::WriteTx& tx) { return link_version(tx, c.source, c.target); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(snapshot(), before);
}

// Each statement of a link failing in turn leaves everything as it was, also
// in a write that commits what its failed operation left standing.
TEST_F(DbVersions, FailedLinkRollsBack) {
  add_document("A", "a");
  add_document("B", "b");
  add_version("a1", "A", 1, R"(["/j/one.pdf"])");
  add_version("a2", "A", 2, R"(["/j/two.pdf"])");
  add_version("a3", "A", 3, R"(["/j/three.pdf"])");
  add_version("b1", "B", 1, R"(["/j/bee.pdf"])");
  const char* triggers[] = {
      "CREATE TRIGGER fail BEFORE UPDATE OF document_id ON versions BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail BEFORE UPDATE ON documents WHEN NEW.id = 'B' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail BEFORE UPDATE OF position ON versions WHEN OLD.document_id = 'A' AND "
      "NEW.document_id = 'A' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail BEFORE UPDATE ON documents WHEN NEW.id = 'A' BEGIN SELECT RAISE(ABORT, 'no'); END",
  };
  const std::string before = snapshot();
  for (const char* t : triggers) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(conn().execute_batch(t));
    auto r = test_support::written_even_if_failed(conn(),
                                                  [&](app::db::WriteTx& tx) { return link_version(tx, "a2", "b1"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::Database("no"));
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(snapshot(), before);
    ASSERT_TRUE(conn().execute_batch("DROP TRIGGER fail"));
  }
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return link_version(tx, "a2", "b1"); }));
  EXPECT_EQ(place("a3"), "A:2");
  EXPECT_EQ(name("A"), "three");
}

TEST_F(DbVersions, LinkInsideCallersWrite) {
  add_document("A", "a");
  add_document("B", "b");
  add_version("a1", "A", 1, R"(["/j/a.pdf"])");
  add_version("b1", "B", 1, R"(["/j/b.pdf"])");
  {
    auto tx = WriteTx::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(link_version(**tx, "a1", "b1"));
    EXPECT_TRUE(conn().in_transaction());
  }  // the caller rolls back
  EXPECT_EQ(place("a1"), "A:1");
  EXPECT_TRUE(has_document("A"));
}

TEST_F(DbVersions, UnlinkGivesVersionItsOwnDocument) {
  add_document("A", "Old name");
  add_version("a1", "A", 1, R"(["/j/Sheet-1.pdf"])");
  add_version("a2", "A", 2, R"(["/j/Sheet-2.pdf"])");
  add_version("a3", "A", 3, "[]");
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "a1"); }));
  const std::string new_doc = text("SELECT document_id FROM versions WHERE content_hash = ?1", "a1");
  EXPECT_NE(new_doc, "A");
  EXPECT_EQ(new_doc.size(), 36u);
  EXPECT_EQ(place("a1"), new_doc + ":1");
  EXPECT_EQ(name(new_doc), "Sheet-1");
  EXPECT_EQ(place("a2"), "A:1");
  EXPECT_EQ(place("a3"), "A:2");
  // The newest left (a3) has no name of its own, so the stored one stays.
  EXPECT_EQ(name("A"), "Old name");

  // Without a stem the new document takes the old one's name.
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "a3"); }));
  const std::string third = text("SELECT document_id FROM versions WHERE content_hash = ?1", "a3");
  EXPECT_EQ(name(third), "Old name");
  EXPECT_EQ(place("a2"), "A:1");
  EXPECT_EQ(name("A"), "Sheet-2");
}

TEST_F(DbVersions, UnlinkWithoutAnyNameGivesEmptyName) {
  add_document("A", std::nullopt);
  add_version("a1", "A", 1, "not json");
  add_version("a2", "A", 2, "[]");
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "a2"); }));
  EXPECT_EQ(name(text("SELECT document_id FROM versions WHERE content_hash = ?1", "a2")), "");
}

TEST_F(DbVersions, UnlinkRefusals) {
  add_document("A", "a");
  add_version("a1", "A", 1, R"(["/j/a.pdf"])");
  const std::string before = snapshot();
  EXPECT_EQ(test_support::written(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "a1"); }).error(),
            QwError::VersionsUnlinkOnlyVersion("a1"));
  EXPECT_EQ(test_support::written(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "zz"); }).error(),
            QwError::VersionNotFound("zz"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DbVersions, ReorderSetsPositionsAndName) {
  add_document("D", "d");
  add_version("A", "D", 1, R"(["/j/first.pdf"])");
  add_version("B", "D", 2, R"(["/j/second.pdf"])");
  const std::vector<std::string> order{"B", "A"};
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "D", order); }));
  EXPECT_EQ(place("B"), "D:1");
  EXPECT_EQ(place("A"), "D:2");
  EXPECT_EQ(name("D"), "first");
  // An empty document with an empty list changes nothing.
  EXPECT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "none", {}); }));
}

TEST_F(DbVersions, ReorderRefusesAnotherSet) {
  add_document("D", "d");
  add_document("E", "e");
  add_version("A", "D", 1);
  add_version("B", "D", 2);
  add_version("C", "E", 1);
  const std::string before = snapshot();
  struct Case {
    std::vector<std::string> list;
    const char* text;
  } cases[] = {
      {{}, "document D has 2 versions, reorder list has 0"},
      {{"A", "B", "A"}, "document D has 2 versions, reorder list has 3"},
      {{"A", "A"}, "reorder list does not match the version set for document D"},
      {{"A", "C"}, "reorder list does not match the version set for document D"},
      {{"B", "X"}, "reorder list does not match the version set for document D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "D", c.list); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::VersionsReorderInvalidSet(c.text));
  }
  EXPECT_EQ(snapshot(), before);
}

// Each write of an unlink or a reorder failing in turn leaves everything as
// it was, also in a write that commits what its failed operation left standing.
TEST_F(DbVersions, FailedUnlinkAndReorderRollBack) {
  add_document("A", "a");
  add_version("a1", "A", 1, R"(["/j/one.pdf"])");
  add_version("a2", "A", 2, R"(["/j/two.pdf"])");
  add_version("a3", "A", 3, R"(["/j/three.pdf"])");
  const char* triggers[] = {
      "CREATE TRIGGER fail BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail BEFORE UPDATE OF document_id ON versions BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail BEFORE UPDATE OF position ON versions WHEN NEW.document_id = 'A' AND "
      "OLD.document_id = 'A' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'no'); END",
  };
  const std::string before = snapshot();
  const std::vector<std::string> order{"a3", "a1", "a2"};
  for (const char* t : triggers) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(conn().execute_batch(t));
    EXPECT_EQ(
        test_support::written_even_if_failed(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "a2"); })
            .error(),
        QwError::Database("no"));
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(snapshot(), before);
    const bool reorder_writes_it = std::string_view(t).find("INSERT") == std::string_view::npos &&
                                   std::string_view(t).find("document_id ON") == std::string_view::npos;
    if (reorder_writes_it) {
      EXPECT_EQ(test_support::written_even_if_failed(
                    conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "A", order); })
                    .error(),
                QwError::Database("no"));
      EXPECT_FALSE(conn().in_transaction());
      EXPECT_EQ(snapshot(), before);
    }
    ASSERT_TRUE(conn().execute_batch("DROP TRIGGER fail"));
  }
}

TEST_F(DbVersions, AnUnlinkRenumbersByPositionThenTimeThenHash) {
  add_document("D", "d");
  add_version("h-c", "D", 7, "[]", "present", "2024-01-02");
  add_version("h-b", "D", 7, "[]", "present", "2024-01-01");
  add_version("h-z", "D", 3, "[]", "present", "2024-01-09");
  add_version("h-a", "D", 7, "[]", "present", "2024-01-01");
  add_version("h-n", "D", std::nullopt, "[]", "present", "2024-01-05");
  add_version("h-u", "D", 4, "[]", "present", "2024-01-01");
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return unlink_version(tx, "h-u"); }));
  EXPECT_EQ(place("h-n"), "D:1");
  EXPECT_EQ(place("h-z"), "D:2");
  EXPECT_EQ(place("h-a"), "D:3");
  EXPECT_EQ(place("h-b"), "D:4");
  EXPECT_EQ(place("h-c"), "D:5");
}

TEST_F(DbVersions, AReorderNamesTheDocumentAfterItsNewestVersion) {
  add_document("D", "stored");
  add_version("h1", "D", 1, R"(["/j/one.pdf"])", "present", "2024-01-01");
  add_version("h2", "D", 1, R"(["/j/two.pdf","/j/other.pdf"])", "present", "2024-01-02");
  const std::vector<std::string> h2_newest{"h1", "h2"};
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) {
    return reorder_versions(tx, "D", std::vector<std::string>{"h2", "h1"});
  }));
  EXPECT_EQ(name("D"), "one");
  ASSERT_TRUE(
      test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "D", h2_newest); }));
  EXPECT_EQ(name("D"), "two");
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = '[\"/j/.pdf\"]' WHERE content_hash = 'h2'"));
  ASSERT_TRUE(
      test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "D", h2_newest); }));
  EXPECT_EQ(name("D"), ".pdf");  // a leading dot stays part of the stem
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = '[\"/j/\"]' WHERE content_hash = 'h2'"));
  ASSERT_TRUE(conn().execute("UPDATE documents SET display_name = 'kept' WHERE id = 'D'"));
  ASSERT_TRUE(
      test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "D", h2_newest); }));
  EXPECT_EQ(name("D"), "j");
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = '[]' WHERE content_hash = 'h2'"));
  ASSERT_TRUE(conn().execute("UPDATE documents SET display_name = 'kept' WHERE id = 'D'"));
  ASSERT_TRUE(
      test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "D", h2_newest); }));
  EXPECT_EQ(name("D"), "kept");
  EXPECT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return reorder_versions(tx, "empty", {}); }));
}

TEST_F(DbVersions, Listings) {
  add_document("D", "Zed");
  add_document("E", "Alpha");
  add_document("N", std::nullopt);
  add_version("d1", "D", 1, "[]", "present", "2024-01-01");
  add_version("d2", "D", 2, "[]", "present", "2024-01-02");
  add_version("dn1", "D", std::nullopt, "[]", "present", "2024-01-03");
  add_version("dn2", "D", std::nullopt, "[]", "present", "2024-01-04");
  add_version("e1", "E", 1, "[]", "present", "2024-02-01");
  add_version("n1", "N", 1, "[]", "present", "2024-03-01");
  ASSERT_TRUE(conn().execute("UPDATE versions SET page_count = 12 WHERE content_hash = 'd2'"));

  auto for_doc = versions_for_document(conn(), "dn1");
  ASSERT_TRUE(for_doc);
  std::vector<std::string> hashes;
  for (const auto& v : *for_doc) hashes.push_back(v.content_hash);
  EXPECT_EQ(hashes, (std::vector<std::string>{"d2", "d1", "dn2", "dn1"}));
  EXPECT_EQ((*for_doc)[0], (VersionInfo{"d2", "D", 2, 12, "2024-01-02", "Zed"}));
  EXPECT_EQ(versions_for_document(conn(), "zz").error(), QwError::VersionNotFound("zz"));

  auto all = versions_list_all(conn());
  ASSERT_TRUE(all);
  hashes.clear();
  for (const auto& v : *all) hashes.push_back(v.content_hash);
  // No name first, then by name, then position from highest; the two NULL
  // positions of one document have no defined order between them.
  ASSERT_EQ(hashes.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.begin() + 4),
            (std::vector<std::string>{"n1", "e1", "d2", "d1"}));
  EXPECT_EQ((std::set<std::string>{hashes[4], hashes[5]}), (std::set<std::string>{"dn1", "dn2"}));
  EXPECT_EQ((*all)[0].display_name, std::nullopt);

  EXPECT_EQ(base::json::to_string((*for_doc)[0]),
            R"({"contentHash":"d2","documentId":"D","position":2,"pageCount":12,"createdAt":"2024-01-02",)"
            R"("displayName":"Zed"})");
}

}  // namespace
}  // namespace qw::app::db
