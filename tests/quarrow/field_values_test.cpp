// Field definitions addressed by key, and the values stored in the fields
// objects of documents and versions: the stored form, scope flips, deletes,
// has-values, reorder atomicity and concurrent value writers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

namespace json = base::json;
using Strings = std::vector<std::string>;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

class FieldValuesTest : public test_support::WorksheetProject {
 protected:
  // Reports a failed create without stopping the test, since ASSERT cannot return from a function
  // with a result; the caller then gets an empty definition.
  FieldDefinition def(std::string_view key, std::string_view scope = "document") {
    auto r = test_support::written(
        conn, [&](app::db::WriteTx& tx) { return create_field_definition(tx, key, "Label", "text", {}, scope); });
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : FieldDefinition{};
  }
  // Committed also when refused: a refused write must leave nothing behind.
  QwResult<void> set_value(std::string_view scope, std::string_view target, std::string_view key,
                           const json::Value& value) {
    return test_support::written_even_if_failed(
        conn, [&](app::db::WriteTx& tx) { return set_field_value(tx, scope, target, key, value); });
  }
  // Writes the column directly, past set_field_value and its checks, so tests can plant malformed
  // text, ids without a definition or values in the wrong scope's table.
  void doc_fields(std::string_view id, std::optional<std::string> text) {
    exec("UPDATE documents SET fields = ?1 WHERE id = ?2", text, id);
  }
  void version_fields(std::string_view hash, std::optional<std::string> text) {
    exec("UPDATE versions SET fields = ?1 WHERE content_hash = ?2", text, hash);
  }
  // In a dumped row each column is followed by a bar and SQL NULL reads as NULL, hence
  // expectations such as "NULL|". The id is pasted into the SQL, so it must not contain a single
  // quote; at(0) throws if no row matches.
  std::string doc_text(std::string_view id) {
    return dump("SELECT fields FROM documents WHERE id = '" + std::string(id) + "'").at(0);
  }
  std::string version_text(std::string_view hash) {
    return dump("SELECT fields FROM versions WHERE content_hash = '" + std::string(hash) + "'").at(0);
  }
  // Snapshot for before-and-after comparisons: the fields text of both tables plus key, scope and
  // position of each definition. Every query is ordered, so equal contents give equal lists.
  // Labels, types and options are not covered.
  std::vector<std::string> all_fields() {
    auto d = dump("SELECT id, fields FROM documents ORDER BY id");
    auto v = dump("SELECT content_hash, fields FROM versions ORDER BY content_hash");
    d.insert(d.end(), v.begin(), v.end());
    auto f = dump("SELECT key, scope, position FROM field_definitions ORDER BY key");
    d.insert(d.end(), f.begin(), f.end());
    return d;
  }
};

// NULL and empty text both count as no values. Valid JSON of another kind gets the fixed message,
// while text that does not parse is checked by error kind alone.
TEST_F(FieldValuesTest, FieldsObjectParsesAndWritesInItsStoredForm) {
  EXPECT_TRUE(parse_fields_object(std::nullopt)->empty());
  EXPECT_TRUE(parse_fields_object(std::string())->empty());
  EXPECT_EQ(parse_fields_object(std::string("[]")).error(),
            QwError::SerializeError("fields column is not a JSON object"));
  EXPECT_EQ(parse_fields_object(std::string("5")).error(),
            QwError::SerializeError("fields column is not a JSON object"));
  auto bad = parse_fields_object(std::string("{nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SerializeError);

  auto obj = parse_fields_object(std::string(R"( { "b" : [1, 2.5, "x y"], "B": null, "a": {"z":1,"y":true} } )"));
  ASSERT_TRUE(obj);
  // Members are sorted by byte value at each depth, so "B" precedes "a" and the inner "y" precedes
  // "z". Array elements keep their order.
  EXPECT_EQ(fields_object_text(*obj), R"({"B":null,"a":{"y":true,"z":1},"b":[1,2.5,"x y"]})");
  // An empty object has no text form, which is why a row that loses its last value ends up with
  // NULL and not "{}".
  EXPECT_EQ(fields_object_text(json::Object{}), std::nullopt);
}

TEST_F(FieldValuesTest, SetAndGetValuesByKey) {
  document("d", "Doc");
  version("h", "d");
  const FieldDefinition disc = def("discipline");
  const FieldDefinition rev = def("rev", "version");
  def("zeta");

  ASSERT_TRUE(set_value("document", "d", "zeta", json::Value("Z")));
  ASSERT_TRUE(set_value("document", "d", "discipline", parse(R"({"b":1,"a":[true]})")));
  // Stored compact, members ordered by id.
  auto stored = parse_fields_object(*conn.query_scalar<std::string>("SELECT fields FROM documents WHERE id = 'd'"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_EQ(*stored->find(disc.id), parse(R"({"a":[true],"b":1})"));
  // Parsing and writing again must reproduce the column byte for byte, which proves the setter
  // already stored the canonical form.
  EXPECT_EQ(fields_object_text(*stored), *conn.query_scalar<std::string>("SELECT fields FROM documents WHERE id = 'd'"));

  auto values = get_field_values(conn, "document", "d");
  ASSERT_TRUE(values);
  // The column is keyed by definition id, but the getter translates ids to keys and the result is
  // ordered by key, whichever value was set first.
  EXPECT_EQ(json::to_string(json::Value(*values)), R"({"discipline":{"a":[true],"b":1},"zeta":"Z"})");

  // A member of a deleted definition is left out; the other scope's table is not read.
  doc_fields("d", R"({"ghost-id":1,")" + disc.id + R"(":2})");
  EXPECT_EQ(json::to_string(json::Value(*get_field_values(conn, "document", "d"))), R"({"discipline":2})");
  EXPECT_TRUE(get_field_values(conn, "version", "h")->empty());

  // JSON null removes the member; the last one gone writes NULL.
  doc_fields("d", std::nullopt);
  ASSERT_TRUE(set_value("document", "d", "discipline", json::Value("x")));
  EXPECT_EQ(doc_text("d"), "{\"" + disc.id + "\":\"x\"}|");
  ASSERT_TRUE(set_value("document", "d", "discipline", json::Value()));
  EXPECT_EQ(doc_text("d"), "NULL|");

  ASSERT_TRUE(set_value("version", "h", "rev", json::Value(3)));
  EXPECT_EQ(version_text("h"), "{\"" + rev.id + "\":3}|");
}

TEST_F(FieldValuesTest, ValueErrorsWriteNothing) {
  document("d", "Doc");
  version("h", "d");
  version("arr", "d", 1);
  def("rev", "version");
  def("discipline");
  version_fields("arr", "[]");
  // Taken after "[]" is planted, so the malformed row belongs to the state that must survive.
  const auto before = all_fields();
  // The first row pairs a bad scope name with a field of another scope: the name is judged first,
  // or the mismatch message would appear. The two "missing" rows use a field that fits the scope,
  // so only the target can be at fault.
  struct Case {
    const char *scope, *target, *key;
    QwError error;
  } cases[] = {
      {"page", "d", "rev", QwError::InvalidArgument("invalid field scope: page")},
      {"document", "d", "nope", QwError::FieldDefNotFound("nope")},
      {"document", "d", "rev", QwError::InvalidArgument("field rev is scope version, not document")},
      {"version", "h", "discipline", QwError::InvalidArgument("field discipline is scope document, not version")},
      {"document", "missing", "discipline", QwError::DocumentNotFound("missing")},
      {"version", "missing", "rev", QwError::VersionNotFound("missing")},
      {"version", "arr", "rev", QwError::SerializeError("fields column is not a JSON object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    auto r = set_value(c.scope, c.target, c.key, json::Value(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // set_value commits even after an error, so equality here means the refused calls wrote nothing
  // at all, not that a rollback hid it.
  EXPECT_EQ(all_fields(), before);
  EXPECT_FALSE(conn.in_transaction());
  // Reading meets the same three problems: a malformed column, an unknown document and a bad scope
  // name are errors, not empty results.
  EXPECT_EQ(get_field_values(conn, "version", "arr").error(),
            QwError::SerializeError("fields column is not a JSON object"));
  EXPECT_EQ(get_field_values(conn, "document", "zz").error(), QwError::DocumentNotFound("zz"));
  EXPECT_EQ(get_field_values(conn, "nope", "d").error(), QwError::InvalidArgument("invalid field scope: nope"));
}

TEST_F(FieldValuesTest, GetListUpdateAndRenameByKey) {
  const FieldDefinition b = def("b");
  const FieldDefinition a = def("a");
  // Puts both definitions on one position so that only the key can decide the order. "b" was
  // created first, so insertion order would give the opposite list.
  exec("UPDATE field_definitions SET position = 0");
  auto list = list_field_definitions(conn);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].key, "a");  // equal positions list in key order
  EXPECT_EQ((*list)[1].key, "b");

  auto u = test_support::written(
      conn, [&](app::db::WriteTx& tx) { return update_field_definition(tx, "b", "Bee", "select", Strings{"x"}); });
  ASSERT_TRUE(u);
  // An update replaces label, type and options; id, key, position and scope stay as they were.
  EXPECT_EQ(*u, (FieldDefinition{b.id, "b", "Bee", "select", {"x"}, 0, "document"}));
  EXPECT_EQ(get_field_definition(conn, "b").value(), *u);
  // The key "zz" does not exist in any of these three calls, so the errors show the order of
  // checks: label, then type, then the lookup.
  EXPECT_EQ(test_support::written(
                conn, [&](app::db::WriteTx& tx) { return update_field_definition(tx, "zz", "", "text", {}); })
                .error(),
            QwError::InvalidArgument("label must not be empty"));
  EXPECT_EQ(test_support::written(
                conn, [&](app::db::WriteTx& tx) { return update_field_definition(tx, "zz", "L", "Text", {}); })
                .error(),
            QwError::InvalidArgument("invalid field type: Text"));
  EXPECT_EQ(test_support::written(
                conn, [&](app::db::WriteTx& tx) { return update_field_definition(tx, "zz", "L", "text", {}); })
                .error(),
            QwError::FieldDefNotFound("zz"));

  const auto rename = [&](std::string_view from, std::string_view to) {
    return test_support::written(conn, [&](app::db::WriteTx& tx) { return update_field_key(tx, from, to); });
  };
  EXPECT_EQ(rename("a", "").error(), QwError::InvalidArgument("new_key must not be empty"));
  EXPECT_EQ(rename("zz", "y").error(), QwError::FieldDefNotFound("zz"));
  EXPECT_EQ(rename("a", "b").error(), QwError::InvalidArgument("key b is already in use"));
  // Makes any UPDATE of the table abort. Renaming "a" to "a" still succeeds below, which proves
  // that it returns the stored definition without writing and is not refused as a key in use. The
  // trigger has to go before the real rename.
  exec("CREATE TEMP TRIGGER no_write BEFORE UPDATE ON field_definitions BEGIN SELECT RAISE(ABORT, 'written'); END");
  const FieldDefinition stored_a = get_field_definition(conn, "a").value();
  EXPECT_EQ(rename("a", "a").value(), stored_a);
  exec("DROP TRIGGER temp.no_write");
  auto renamed = rename("a", "alpha");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->key, "alpha");
  // Values are filed under the id, so keeping it lets them follow the field to its new key.
  EXPECT_EQ(renamed->id, a.id);
  EXPECT_EQ(get_field_definition(conn, "alpha")->id, a.id);
  EXPECT_EQ(get_field_definition(conn, "a").error(), QwError::FieldDefNotFound("a"));
}

TEST_F(FieldValuesTest, ReorderIsAllOrNothing) {
  def("a");
  def("b");
  def("c");
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return reorder_field_definitions(tx, Strings{"c", "a", "c"});
  }));
  // Each listed key takes its index, and a repeated key keeps the last one: c gets 0, a gets 1,
  // then c gets 2. The unlisted b keeps the 1 it was created with, so positions need not be
  // unique.
  EXPECT_EQ(dump("SELECT key, position FROM field_definitions ORDER BY key"), (Strings{"a|1|", "b|1|", "c|2|"}));
  const auto before = all_fields();
  // "b" would move from 1 to 0 before "nope" is reached, so an order applied halfway would show in
  // the snapshot.
  EXPECT_EQ(test_support::written(conn,
                                  [&](app::db::WriteTx& tx) {
                                    return reorder_field_definitions(tx, Strings{"b", "nope", "a"});
                                  })
                .error(),
            QwError::FieldDefNotFound("nope"));
  EXPECT_EQ(all_fields(), before);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(FieldValuesTest, DeleteStripsOnlyItsOwnScope) {
  document("d1", "One");
  document("d2", "Two");
  version("h1", "d1");
  const FieldDefinition f = def("discipline");
  const FieldDefinition keep = def("keep");
  doc_fields("d1", "{\"" + f.id + "\":\"A\",\"" + keep.id + "\":1}");
  doc_fields("d2", "{\"" + f.id + "\":\"B\"}");
  // Plants the id of a document field in a version, to show that the delete does not touch the
  // other scope's table.
  version_fields("h1", "{\"" + f.id + "\":\"V\"}");
  ASSERT_TRUE(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return delete_field_definition(tx, "discipline"); }));
  // Only the deleted field's member goes: d1 keeps its other value, while d2 has nothing left and
  // becomes NULL.
  EXPECT_EQ(doc_text("d1"), "{\"" + keep.id + "\":1}|");
  EXPECT_EQ(doc_text("d2"), "NULL|");
  EXPECT_EQ(version_text("h1"), "{\"" + f.id + "\":\"V\"}|");
  EXPECT_EQ(get_field_definition(conn, "discipline").error(), QwError::FieldDefNotFound("discipline"));
  EXPECT_EQ(test_support::written(conn, [&](app::db::WriteTx& tx) { return delete_field_definition(tx, "discipline"); })
                .error(),
            QwError::FieldDefNotFound("discipline"));
}

TEST_F(FieldValuesTest, DeleteWithAMalformedFieldsTextChangesNothing) {
  document("d1", "One");
  document("d2", "Two");
  const FieldDefinition f = def("discipline");
  doc_fields("d1", "{\"" + f.id + "\":\"A\"}");
  // This text does not mention the field's id, yet the delete still fails on it. Text that cannot
  // be parsed stops the whole operation, and d1 and the definition stay too.
  doc_fields("d2", "{broken");
  const auto before = all_fields();
  auto r = test_support::written(conn, [&](app::db::WriteTx& tx) { return delete_field_definition(tx, "discipline"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SerializeError);
  EXPECT_EQ(all_fields(), before);
}

TEST_F(FieldValuesTest, FlipVersionToDocumentTakesTheLatestVersionsValue) {
  document("d1", "One");
  document("d2", "Two");
  document("d3", "Three");
  version("d1v1", "d1", 1);
  version("d1v2", "d1", 2);
  version("d2v1", "d2", 1);
  version("d2v2", "d2", 2);
  const FieldDefinition f = def("rev", "version");
  const FieldDefinition other = def("other", "document");
  // The newer version is written before the older one, so "latest" cannot be mistaken for the last
  // row updated.
  version_fields("d1v2", "{\"" + f.id + "\":\"B\"}");
  version_fields("d1v1", "{\"" + f.id + "\":\"old\"}");
  version_fields("d2v1", "{\"" + f.id + "\":\"lost\"}");  // not the latest: gone after the flip
  doc_fields("d1", "{\"" + other.id + "\":1}");
  doc_fields("d3", "{\"" + f.id + "\":\"replaced?\"}");

  ASSERT_TRUE(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "rev", "document"); }));
  // Ids are random, so either may sort first. The expected text puts the smaller id in front and
  // gives each id its own value: "B" from d1v2 for the flipped field, 1 for the other.
  EXPECT_EQ(doc_text("d1"), "{\"" + std::min(f.id, other.id) + "\":" + (f.id < other.id ? "\"B\"" : "1") + ",\"" +
                                std::max(f.id, other.id) + "\":" + (f.id < other.id ? "1" : "\"B\"") + "}|");
  // The latest version, d2v2, has no value, and the flip does not fall back to the older d2v1.
  EXPECT_EQ(doc_text("d2"), "NULL|");
  EXPECT_EQ(doc_text("d3"), "{\"" + f.id + "\":\"replaced?\"}|");  // no versions: left as it was
  // The value leaves every version, including older ones whose value was not carried over.
  for (const char* v : {"d1v1", "d1v2", "d2v1", "d2v2"}) EXPECT_EQ(version_text(v), "NULL|") << v;
  EXPECT_EQ(get_field_definition(conn, "rev")->scope, "document");
}

TEST_F(FieldValuesTest, FlipDocumentToVersionCopiesToEveryVersion) {
  document("d1", "One");
  document("d2", "Two");
  version("a", "d1", 1);
  version("b", "d1", 2);
  const FieldDefinition f = def("discipline");
  const FieldDefinition rev = def("rev", "version");
  doc_fields("d1", "{\"" + f.id + "\":[1,\"x\"]}");
  doc_fields("d2", "{\"" + f.id + "\":\"orphan\"}");  // no versions: the value is lost
  // A version that already holds a value under this id has it overwritten by the document's.
  version_fields("a", "{\"" + f.id + "\":\"own\"}");
  version_fields("b", "{\"" + rev.id + "\":2}");

  ASSERT_TRUE(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "discipline", "version"); }));
  EXPECT_EQ(version_text("a"), "{\"" + f.id + "\":[1,\"x\"]}|");
  // This object has two members in an order that depends on random ids, so it is parsed and
  // checked by id. Version "a" has one member and can be compared as text.
  auto b = parse_fields_object(*conn.query_scalar<std::string>("SELECT fields FROM versions WHERE content_hash='b'"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->find(f.id), parse(R"([1,"x"])"));
  EXPECT_EQ(*b->find(rev.id), json::Value(2));
  EXPECT_EQ(doc_text("d1"), "NULL|");
  EXPECT_EQ(doc_text("d2"), "NULL|");
  EXPECT_EQ(get_field_definition(conn, "discipline")->scope, "version");
}

TEST_F(FieldValuesTest, FlipRefusalsAndFailuresChangeNothing) {
  document("d1", "One");
  version("a", "d1", 1);
  const FieldDefinition f = def("discipline");
  doc_fields("d1", "{\"" + f.id + "\":1}");
  // The field is created in document scope, so flipping it there again is an error and not a
  // silent success.
  EXPECT_EQ(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "discipline", "document"); })
          .error(),
      QwError::InvalidArgument("field discipline is already in scope document"));
  EXPECT_EQ(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "discipline", "page"); })
          .error(),
      QwError::InvalidArgument("invalid field scope: page"));
  EXPECT_EQ(test_support::written(conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "nope", "version"); })
                .error(),
            QwError::FieldDefNotFound("nope"));

  // A valid JSON string, but not an object, so the value cannot be merged into it. The flip has to
  // fail without removing the value from d1 or changing the scope.
  version_fields("a", "\"text\"");  // malformed target of the copy
  const auto before = all_fields();
  auto r =
      test_support::written(conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "discipline", "version"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::SerializeError("fields column is not a JSON object"));
  EXPECT_EQ(all_fields(), before);
  EXPECT_FALSE(conn.in_transaction());
}

// Every write of a flip or a delete can fail; each failure leaves the project as it was.
TEST_F(FieldValuesTest, FlipAndDeleteFaultLoops) {
  document("d1", "One");
  document("d2", "Two");
  version("a", "d1", 1);
  version("b", "d1", 2);
  version("c", "d2", 1);
  const FieldDefinition f = def("discipline");
  doc_fields("d1", "{\"" + f.id + "\":\"x\"}");
  doc_fields("d2", "{\"" + f.id + "\":\"y\"}");
  // Covers the updates of all three tables and the delete of the definition, the statements the
  // steps below are expected to run.
  install_write_faults({"BEFORE UPDATE ON documents", "BEFORE UPDATE ON versions",
                        "BEFORE UPDATE ON field_definitions", "BEFORE DELETE ON field_definitions"});
  // The steps build on each other: each starts from the state the previous one committed, so their
  // order matters. The writes member is the number of row writes in a successful run.
  struct Step {
    const char* name;
    std::function<QwResult<void>()> run;
    int writes;
  } steps[] = {
      // three versions get the value, two documents lose it, the scope changes
      {"to version",
       [&] {
         return test_support::written(
             conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "discipline", "version"); });
       },
       6},
      // d1 and d2 take their latest version's value, three versions lose it, the scope changes
      {"to document",
       [&] {
         return test_support::written(
             conn, [&](app::db::WriteTx& tx) { return flip_field_scope(tx, "discipline", "document"); });
       },
       6},
      // two documents lose the value, the definition goes
      {"delete",
       [&] {
         return test_support::written(conn,
                                      [&](app::db::WriteTx& tx) { return delete_field_definition(tx, "discipline"); });
       },
       3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Taken anew for each step, because the step before it has changed the data.
    const auto before = all_fields();
    int k = 1;
    // Makes the first write fail, then the second, and so on until a run succeeds because it has
    // fewer than k writes. With six writes, k = 1 to 6 fail and k = 7 passes, hence writes + 1
    // below.
    for (;; ++k) {
      SCOPED_TRACE(k);
      fail_write(k);
      auto r = step.run();
      if (r) break;
      EXPECT_EQ(r.error(), QwError::Database("injected fault"));
      EXPECT_EQ(all_fields(), before);
      EXPECT_FALSE(conn.in_transaction());
      // Bounds the loop in case a step keeps failing for some other reason.
      ASSERT_LT(k, 20);
    }
    EXPECT_EQ(k, step.writes + 1);
  }
  // Five rows and no definition line: the definition is gone and no document or version keeps a
  // value.
  EXPECT_EQ(all_fields(), (Strings{"d1|NULL|", "d2|NULL|", "a|NULL|", "b|NULL|", "c|NULL|"}));
}

// The helper checks the scope itself and words the error differently from the public calls. The
// match is case-sensitive, so "Document" is refused.
TEST_F(FieldValuesTest, StripRefusesAnUnknownScope) {
  EXPECT_EQ(
      test_support::written(conn, [](app::db::WriteTx& tx) { return strip_field_values(tx, "Document", "x"); }).error(),
      QwError::InvalidArgument("bad scope: Document"));
}

TEST_F(FieldValuesTest, HasValuesLooksForTheQuotedIdInEitherTable) {
  document("d1", "One");
  version("a", "d1", 1);
  const FieldDefinition f = def("discipline");
  const FieldDefinition g = def("rev", "version");
  // An unknown key yields false, not the not-found error that get_field_definition returns.
  EXPECT_FALSE(field_has_values(conn, "nope").value());
  EXPECT_FALSE(field_has_values(conn, "discipline").value());
  // The id is followed by an "x" before the closing quote, so a search for the id with a quote on
  // both sides finds nothing. A bare substring search would report a value.
  doc_fields("d1", "{\"x\":\"" + f.id + "x\"}");  // not between quotes
  EXPECT_FALSE(field_has_values(conn, "discipline").value());
  version_fields("a", "{\"" + f.id + "\":1}");  // the other scope's table counts too
  EXPECT_TRUE(field_has_values(conn, "discipline").value());
  // The version now holds a value, but under the other field's id.
  EXPECT_FALSE(field_has_values(conn, "rev").value());
  // A member set to null still counts, since the quoted id is in the text, and a version field is
  // found in the documents table as well.
  doc_fields("d1", "{\"" + g.id + "\":null}");
  EXPECT_TRUE(field_has_values(conn, "rev").value());
}

// Three threads update different members of one fields object, and each write has to read the
// object, change it and store it whole. If two writers started from the same text, the later one
// would erase the other's member.
TEST_F(FieldValuesTest, ConcurrentValueWritersKeepEveryValue) {
  document("d", "Doc");
  constexpr int kFields = 3;
  constexpr int kRounds = 15;
  for (int i = 0; i < kFields; ++i) def("f" + std::to_string(i));
  // Connections are opened before any writer starts: opening is not what is under test.
  std::vector<base::sql::Connection> conns;
  for (int i = 0; i < kFields; ++i) {
    conns.push_back(test_support::open_connection(dir_.path() / "p.qw"));
    // Lets a writer wait up to ten seconds for the database lock, where it could otherwise fail at
    // once with a busy error.
    ASSERT_TRUE(conns.back().execute_batch("PRAGMA busy_timeout = 10000"));
  }
  // Each thread uses only its own connection. The vector is full before the threads start, so the
  // reference stays valid.
  auto writer = [&](int field) {
    base::sql::Connection& c = conns[static_cast<std::size_t>(field)];
    for (int round = 0; round < kRounds; ++round) {
      auto r = test_support::written(c, [&](app::db::WriteTx& tx) {
        return set_field_value(tx, "document", "d", "f" + std::to_string(field), json::Value(round));
      });
      ASSERT_TRUE(r) << r.error().debug();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kFields; ++i) threads.emplace_back(writer, i);
  // All writers must finish before the result is read and before the connections they use are
  // destroyed.
  for (auto& t : threads) t.join();
  auto values = get_field_values(conn, "document", "d");
  ASSERT_TRUE(values);
  // Rounds run from 0 to 14, so each field must end at 14. A missing member or a lower number
  // would mean a lost update.
  EXPECT_EQ(json::to_string(json::Value(*values)), R"({"f0":14,"f1":14,"f2":14})");
}

}  // namespace
}  // namespace qw::app::db
