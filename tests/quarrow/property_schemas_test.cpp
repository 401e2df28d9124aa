// Property schemas: validation, positions, option merges, reorder atomicity,
// the meta keys of a version's markups, and concurrent option writers.
#include "quarrow/db/fields/property_schemas.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarrow/db/documents/markups.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

using Strings = std::vector<std::string>;

// Runs the property schema store against a project database and reads the results back through the
// store's own readers and through raw SQL. Most store writes have a fixture wrapper that opens a
// separate write and commits it even when the store refuses, so a later count or snapshot would
// show anything a refused call had left behind. Option adds and reorders have no wrapper and go
// through the plain written helper. The last test leaves the shared connection aside for its
// writes and lets three threads compete through connections of their own.
class PropertySchemasTest : public test_support::WorksheetProject {
 protected:
  // A failed create marks the test as failed but does not stop it; callers then get a default
  // schema, so they can use the result without a check. The error text is evaluated only when the
  // expectation fails, which is why r.error() is fine here.
  PropertySchema make(std::string_view label, std::string_view type = "text", Strings options = {}) {
    auto r = test_support::written(
        conn, [&](app::db::WriteTx& tx) { return create_property_schema(tx, label, type, options); });
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : PropertySchema{};
  }
  // The store's writes, each in a write of its own that commits also when the
  // store refuses: a refusal must leave nothing behind.
  template <class F>
  auto write(F&& body) {
    return test_support::written_even_if_failed(conn, std::forward<F>(body));
  }
  QwResult<PropertySchema> insert_property_schema(std::string_view id, std::string_view label, std::string_view type,
                                                  std::span<const std::string> options) {
    // The db:: prefix is needed: inside the class the bare name finds this wrapper and hides the
    // free function. Test bodies are members of a derived class, so their bare calls reach the
    // wrapper.
    return write([&](WriteTx& tx) { return db::insert_property_schema(tx, id, label, type, options); });
  }
  QwResult<PropertySchema> update_property_schema(std::string_view id, std::string_view label, std::string_view type,
                                                  std::span<const std::string> options) {
    return write([&](WriteTx& tx) { return db::update_property_schema(tx, id, label, type, options); });
  }
  QwResult<void> upsert_property_schema(std::string_view id, std::string_view label, std::string_view type,
                                        std::span<const std::string> options, std::int32_t position) {
    return write([&](WriteTx& tx) { return db::upsert_property_schema(tx, id, label, type, options, position); });
  }
  QwResult<bool> merge_property_schema_options(std::string_view id, std::span<const std::string> options) {
    return write([&](WriteTx& tx) { return db::merge_property_schema_options(tx, id, options); });
  }
  QwResult<void> delete_property_schema(std::string_view id) {
    return write([&](WriteTx& tx) { return db::delete_property_schema(tx, id); });
  }
  std::string stored_options(std::string_view id) {
    // Returns the raw column text, so a test can check the exact JSON and its escapes, which the
    // parsed list would hide. The row must exist, because the result is dereferenced unchecked.
    return *conn.query_scalar<std::string>("SELECT options FROM property_schemas WHERE id = ?1", id);
  }
  // Each row becomes one string with a bar after each column, so label A at position 1 reads
  // "A|1|". Sorting by label keeps the expected lists in one order while the positions change.
  std::vector<std::string> positions() { return dump("SELECT label, position FROM property_schemas ORDER BY label"); }
};

TEST_F(PropertySchemasTest, InsertRefusesInOrderAndStoresUntrimmed) {
  // The first row breaks all three rules and the second breaks two, so the error that comes back
  // shows the order of the checks: id, then label, then type. Type names are matched with case, so
  // "Select" is refused.
  struct Case {
    const char *id, *label, *type, *error;
  } cases[] = {
      {" \t", "", "bad", "id must not be empty"},
      {"p", "   ", "bad", "label must not be empty"},
      {"p", "\u3000", "text", "label must not be empty"},  // ideographic space is white space too
      {"p", "L", "Select", "invalid property schema type: Select"},
      {"p", "L", "", "invalid property schema type: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = insert_property_schema(c.id, c.label, c.type, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::InvalidArgument(c.error));
  }
  // The refused writes were committed, so an empty table shows that the checks come before the
  // insert.
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_schemas"), 0);

  auto ok = insert_property_schema("dbkey:1", "  Phase ", "select", Strings{"a", "b\"c"});
  ASSERT_TRUE(ok) << ok.error().debug();
  // The spaces around the label survive: white space matters only for deciding whether a label is
  // empty. The first schema in an empty table gets position 0.
  EXPECT_EQ(*ok, (PropertySchema{"dbkey:1", "  Phase ", "select", {"a", "b\"c"}, 0}));
  EXPECT_EQ(get_property_schema(conn, "dbkey:1").value(), *ok);
  EXPECT_EQ(stored_options("dbkey:1"), R"(["a","b\"c"])");

  // A taken id is not one of the argument checks; it comes back as a database error instead of an
  // invalid argument.
  auto dup = insert_property_schema("dbkey:1", "Other", "text", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::Database);
}

TEST_F(PropertySchemasTest, CreatePositionsFollowTheLargestAndReuseAfterDelete) {
  const PropertySchema a = make("A");
  const PropertySchema b = make("B");
  const PropertySchema c = make("C");
  EXPECT_EQ(a.position, 0);
  EXPECT_EQ(b.position, 1);
  EXPECT_EQ(c.position, 2);
  EXPECT_NE(a.id, b.id);
  // The id has the text form of a version 4 UUID: 36 characters in groups of 8, 4, 4, 4 and 12.
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_EQ(stored_options(a.id), "[]");

  // With C gone the largest position is 1, so the next schema gets 2 again.
  ASSERT_TRUE(delete_property_schema(c.id));
  EXPECT_EQ(make("D").position, 2);
  // The new position is the largest plus one, not the first gap: with A at 9 and B at 1 the next
  // is 10, although 0 is free.
  exec("UPDATE property_schemas SET position = 9 WHERE id = ?1", a.id);
  EXPECT_EQ(make("E").position, 10);
}

TEST_F(PropertySchemasTest, ListIsByPositionAndReadsBadOptionsAsEmpty) {
  // Raw SQL gets past the store's checks and plants an object, plain text and an array with a
  // number in it. The rows are inserted out of position order, so the listing must sort them as y,
  // z, x, w.
  exec("INSERT INTO property_schemas (id, label, type, options, position) VALUES"
       " ('x', 'X', 'text', '{\"a\":1}', 2), ('y', 'Y', 'select', 'not json', 0), ('z', 'Z', 'select', '[\"a\",1]', 1),"
       " ('w', 'W', 'select', '[\"q\"]', 3)");
  auto list = list_property_schemas(conn);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "y");
  EXPECT_EQ((*list)[1].id, "z");
  EXPECT_EQ((*list)[2].id, "x");
  EXPECT_EQ((*list)[3].options, Strings{"q"});
  // One element that is not a string empties the whole list: '["a",1]' reads as no options, not as
  // "a" alone.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*list)[i].options.empty());

  // The next options write replaces the unreadable text.
  ASSERT_TRUE(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return add_property_schema_option(tx, "x", "only"); }));
  EXPECT_EQ(stored_options("x"), R"(["only"])");

  // Unreadable options are tolerated, but a position that is not a number fails the whole listing,
  // not just its own row.
  exec("UPDATE property_schemas SET position = 'high' WHERE id = 'w'");
  auto bad = list_property_schemas(conn);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

TEST_F(PropertySchemasTest, UpdateReplacesExactlyAndChecksInOrder) {
  const PropertySchema a = make("A", "select", {"x", "y"});
  make("B");
  // Update replaces the option list as given, repeated values included, and leaves the position
  // alone. Merge, in contrast, drops repeats.
  auto r = update_property_schema(a.id, "Renamed", "number", Strings{"y", "y"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PropertySchema{a.id, "Renamed", "number", {"y", "y"}, 0}));
  EXPECT_EQ(get_property_schema(conn, a.id).value(), *r);

  // The id is unknown in each call below, yet the label and type errors win: the arguments are
  // checked before the row is looked up.
  const auto before = snapshot();
  EXPECT_EQ(update_property_schema("nope", " ", "bad", {}).error(),
            QwError::InvalidArgument("label must not be empty"));
  EXPECT_EQ(update_property_schema("nope", "L", "bad", {}).error(),
            QwError::InvalidArgument("invalid property schema type: bad"));
  EXPECT_EQ(update_property_schema("nope", "L", "text", {}).error(), QwError::SchemaNotFound("nope"));
  EXPECT_EQ(delete_property_schema("nope").error(), QwError::SchemaNotFound("nope"));
  EXPECT_EQ(get_property_schema(conn, "nope").error(), QwError::SchemaNotFound("nope"));
  EXPECT_EQ(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return add_property_schema_option(tx, "nope", "a"); })
          .error(),
      QwError::SchemaNotFound("nope"));
  EXPECT_EQ(merge_property_schema_options("nope", Strings{"a"}).error(), QwError::SchemaNotFound("nope"));
  EXPECT_EQ(before, snapshot());
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_schemas"), 2);
}

TEST_F(PropertySchemasTest, UpsertInsertsOrOverwritesEverythingWithoutEmptinessChecks) {
  const PropertySchema a = make("A", "select", {"x"});
  // On an existing id, upsert also overwrites the position, here from 0 to 7, which update never
  // takes as an argument.
  ASSERT_TRUE(upsert_property_schema(a.id, "Back", "date", Strings{"z"}, 7));
  EXPECT_EQ(get_property_schema(conn, a.id).value(), (PropertySchema{a.id, "Back", "date", {"z"}, 7}));
  // Blank id, blank label and a negative position all pass here, although insert refuses the first
  // two. The type is still checked, as the last call shows.
  ASSERT_TRUE(upsert_property_schema("", "", "text", {}, -1));
  EXPECT_EQ(get_property_schema(conn, "").value(), (PropertySchema{"", "", "text", {}, -1}));
  EXPECT_EQ(upsert_property_schema("q", "Q", "TEXT", {}, 0).error(),
            QwError::InvalidArgument("invalid property schema type: TEXT"));
}

TEST_F(PropertySchemasTest, AddOptionAppendsOnlyWhatIsNew) {
  // A number schema takes options as well, so adding them does not depend on the select type.
  const PropertySchema a = make("A", "number", {"a"});
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return add_property_schema_option(tx, a.id, "A");
  }));  // case differs: appended
  ASSERT_TRUE(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return add_property_schema_option(tx, a.id, " a"); }));
  // Options are compared exactly, without folding case or trimming, so "a", "A" and " a" are three
  // different options, kept in the order they were added.
  EXPECT_EQ(stored_options(a.id), R"(["a","A"," a"])");

  // Present already: no write at all (the trigger would record one).
  exec("CREATE TEMP TRIGGER count_writes AFTER UPDATE ON property_schemas BEGIN SELECT RAISE(ABORT, 'written'); END");
  // The trigger aborts on any update of the table, so a needless rewrite of the same list would
  // come back as an error and fail this expectation.
  EXPECT_TRUE(
      test_support::written(conn, [&](app::db::WriteTx& tx) { return add_property_schema_option(tx, a.id, "A"); }));
}

TEST_F(PropertySchemasTest, MergeAppendsNewOptionsOnceAndReportsChange) {
  // In the first row "b" is appended, "a" is skipped as stored already, and the second "b" is
  // skipped because the first has just been added, which gives a, b. Stored options keep their
  // order and new ones follow in the order given.
  struct Case {
    Strings stored, given, after;
    bool changed;
  } cases[] = {
      {{"a"}, {"b", "a", "b"}, {"a", "b"}, true},
      {{"a", "b"}, {"a"}, {"a", "b"}, false},
      {{"c", "a"}, {}, {"c", "a"}, false},
      {{}, {"z", "y", "z", "x"}, {"z", "y", "x"}, true},
      {{"b", "a"}, {"a", "B", "c"}, {"b", "a", "B", "c"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = "s" + std::to_string(n++);
    ASSERT_TRUE(insert_property_schema(id, "L", "select", c.stored));
    // Where no change is expected the trigger turns any update into an error, so a false result
    // must also mean that nothing was written.
    if (!c.changed) {
      exec("CREATE TEMP TRIGGER no_write AFTER UPDATE ON property_schemas BEGIN SELECT RAISE(ABORT, 'written'); END");
    }
    auto r = merge_property_schema_options(id, c.given);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(get_property_schema(conn, id)->options, c.after);
    // The trigger must go before the next case: it would abort a merge that does change the row,
    // and creating it again under the same name would fail.
    if (!c.changed) exec("DROP TRIGGER temp.no_write");
  }
}

TEST_F(PropertySchemasTest, ReorderNumbersListedSchemasAndRollsBackOnUnknownId) {
  const PropertySchema a = make("A");
  const PropertySchema b = make("B");
  const PropertySchema c = make("C");
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return reorder_property_schemas(tx, Strings{c.id, a.id});
  }));
  // C and A take their index in the list, 0 and 1. B was not listed and keeps its 1, so two
  // schemas may share a position after a partial reorder.
  EXPECT_EQ(positions(), (Strings{"A|1|", "B|1|", "C|0|"}));

  // A listed-twice id ends with the later index.
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return reorder_property_schemas(tx, Strings{b.id, a.id, b.id});
  }));
  // B is numbered 0 and then 2, A gets 1, and the unlisted C keeps its 0 from the reorder before.
  EXPECT_EQ(positions(), (Strings{"A|1|", "B|2|", "C|0|"}));

  const auto before = positions();
  auto bad = test_support::written(conn, [&](app::db::WriteTx& tx) {
    return reorder_property_schemas(tx, Strings{c.id, "ghost", a.id});
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), QwError::SchemaNotFound("ghost"));
  EXPECT_EQ(positions(), before);
  // The failed write must also close its transaction, or the next write on this connection could
  // not begin.
  EXPECT_FALSE(conn.in_transaction());

  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) { return reorder_property_schemas(tx, {}); }));

  // A write cannot begin inside a caller's transaction.
  exec("BEGIN");
  auto nested =
      test_support::written(conn, [&](app::db::WriteTx& tx) { return reorder_property_schemas(tx, Strings{a.id}); });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), ErrorKind::Database);
  // The outer transaction was opened by the test itself, so the test has to end it.
  exec("ROLLBACK");
}

TEST_F(PropertySchemasTest, MetaKeysAreNonNullKeysInByteOrder) {
  document("d", "Doc");
  version("h", "d");
  version("other", "d", 1);
  // Only a JSON null leaves a key out; 0, false, an empty string, an empty array and an empty
  // object all count as values. The key "nul2" is null in m2 but 1 in m3, and one value that is
  // not null is enough.
  markup("m1", "h", 0, "polygon", R"({"meta":{"b":"x","B":0,"nul":null,"empty":"","f":false}})");
  markup("m2", "h", 0, "polygon", R"({"meta":{"a":[],"o":{},"nul2":null}})");
  markup("m3", "h", 1, "polygon", R"({"meta":{"nul2":1}})");
  // Text that is not JSON, a meta that is an array and a missing meta add no keys, and they do not
  // fail the call either.
  markup("m4", "h", 1, "polygon", "not json");
  markup("m5", "h", 1, "polygon", R"({"meta":["x"]})");
  markup("m6", "h", 1, "polygon", R"({"points":[]})");
  markup("m7", "other", 0, "polygon", R"({"meta":{"elsewhere":1}})");
  auto keys = collect_markup_meta_keys(conn, "h");
  ASSERT_TRUE(keys);
  // In byte order the capital "B" (66) comes before "a" (97). The key "elsewhere" is absent
  // because its markup belongs to another version.
  EXPECT_EQ(Strings(keys->begin(), keys->end()), (Strings{"B", "a", "b", "empty", "f", "nul2", "o"}));
  EXPECT_TRUE(collect_markup_meta_keys(conn, "none")->empty());
}

// Two processes adding options to one schema at once: each read-modify-write
// holds the write lock from its read to its write, so no option is lost.
TEST_F(PropertySchemasTest, ConcurrentOptionWritersKeepEveryOption) {
  const PropertySchema s = make("Shared", "select");
  constexpr int kPerWriter = 40;
  // Connections are opened before any writer starts: opening is not what is under test.
  std::vector<base::sql::Connection> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(test_support::open_connection(dir_.path() / "p.qw"));
    // A writer that finds the database locked waits up to ten seconds; without the timeout it
    // would fail at once with a busy error.
    ASSERT_TRUE(conns.back().execute_batch("PRAGMA busy_timeout = 10000"));
  }
  auto writer = [&](char tag, bool merge) {
    // Tags 'a', 'b' and 'c' select connections 0, 1 and 2, so no two threads share one. The vector
    // is complete before the threads start, so this reference stays valid.
    base::sql::Connection& c = conns[static_cast<std::size_t>(tag - 'a')];
    for (int i = 0; i < kPerWriter; ++i) {
      // The tag makes each option unique, "a0" to "a39" and so on, so none is dropped as a repeat
      // and the final count is exact.
      const std::string option = std::string(1, tag) + std::to_string(i);
      if (merge) {
        auto r = test_support::written(
            c, [&](app::db::WriteTx& tx) { return db::merge_property_schema_options(tx, s.id, Strings{option}); });
        // A failed assertion returns from this lambda only: it ends one writer's loop, while the
        // others and the test body go on.
        ASSERT_TRUE(r) << r.error().debug();
      } else {
        auto r = test_support::written(
            c, [&](app::db::WriteTx& tx) { return add_property_schema_option(tx, s.id, option); });
        ASSERT_TRUE(r) << r.error().debug();
      }
    }
  };
  std::thread t1(writer, 'a', false);
  std::thread t2(writer, 'b', true);
  std::thread t3(writer, 'c', false);
  t1.join();
  t2.join();
  t3.join();
  auto options = get_property_schema(conn, s.id)->options;
  // Three writers with 40 options each make 120. A writer that saved a list read before another's
  // commit would erase that option and lower the count.
  EXPECT_EQ(options.size(), 3u * kPerWriter);
}

}  // namespace
}  // namespace qw::app::db
