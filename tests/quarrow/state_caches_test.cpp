// The application state's caches and their invalidation.
#include "quarrow/state/caches.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace qw::app::state {
namespace {

using cascade::lang::CellKey;

// Each test builds its own StateCaches and checks it purely through its calls, so no case depends
// on another. Ignore sets, meta keys and unsupported-file stamps are written, read back and
// removed directly. Three further caches share one protocol, driven through a table of function
// pointers: read the generation, compute the value, then store it with that number; a clear or an
// invalidation in between moves the number, and the store answers false. The value built here, one
// key with two row ids, is filler for the dup-key cases. The last test fills the caches together
// and closes them in one call.
std::shared_ptr<const DupKeyGroups> groups(const std::string& key) {
  return std::make_shared<const DupKeyGroups>(DupKeyGroups{{key, {"r1", "r2"}}});
}

TEST(StateCaches, IgnoreSetsFollowInsertAndRemove) {
  StateCaches c;
  // A source without an entry reads as nullopt, which is a different answer from an entry whose
  // two sets are empty.
  EXPECT_EQ(c.ignore_sets_for_source("s1"), std::nullopt);
  c.insert_ignore("s1", "a/b.pdf", "file");
  c.insert_ignore("s1", "a/c", "folder");
  c.insert_ignore("s2", "x.pdf", "file");
  // Files come first in IgnoreSets and folders second; the path of s2 must not show up here.
  EXPECT_EQ(c.ignore_sets_for_source("s1"), (IgnoreSets{{"a/b.pdf"}, {"a/c"}}));

  c.remove_ignore("s1", "a/b.pdf", "folder");  // wrong kind: nothing removed
  EXPECT_EQ(c.ignore_sets_for_source("s1"), (IgnoreSets{{"a/b.pdf"}, {"a/c"}}));
  c.remove_ignore("s1", "a/b.pdf", "file");
  EXPECT_EQ(c.ignore_sets_for_source("s1"), (IgnoreSets{{}, {"a/c"}}));
  c.remove_ignore("s1", "a/c", "folder");  // the last path takes the entry with it
  EXPECT_EQ(c.ignore_sets_for_source("s1"), std::nullopt);

  c.clear_ignores_for_source("s2");
  EXPECT_EQ(c.ignore_sets_for_source("s2"), std::nullopt);
}

TEST(StateCaches, UnknownIgnoreKindIsLoggedAndLeavesAnEmptyEntry) {
  base::log::ScopedTestSink logs;
  StateCaches c;
  c.insert_ignore("s1", "p", "glob");
  // The path is dropped but the source still gains an entry, so the answer is a pair of empty sets
  // and not nullopt.
  EXPECT_EQ(c.ignore_sets_for_source("s1"), IgnoreSets{});
  c.remove_ignore("s1", "p", "glob");
  EXPECT_EQ(c.ignore_sets_for_source("s1"), std::nullopt);  // both sets empty: the entry goes
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "ERROR quarrow_lib::state: insert_ignore called with unknown kind 'glob' for source s1 path p",
                "ERROR quarrow_lib::state: remove_ignore called with unknown kind 'glob' for source s1 path p"}));
}

TEST(StateCaches, MetaKeysTakeTheLatestStampAndTheUnionOfKeys) {
  StateCaches c;
  c.extend_known_meta_keys("h1", 3, {"a", "b"});
  // The calls overlap in b: {a, b} joined with {b, c} gives {a, b, c}, and stamp 4 takes the place
  // of 3.
  c.extend_known_meta_keys("h1", 4, {"b", "c"});
  EXPECT_EQ(c.known_meta_keys_for("h1"), (KnownMetaKeys{4, {"a", "b", "c"}}));
  EXPECT_EQ(c.known_meta_keys_for("h2"), std::nullopt);
  c.clear_known_meta_keys();
  EXPECT_EQ(c.known_meta_keys_for("h1"), std::nullopt);
}

// The three generation-guarded caches behave alike; each row drives one.
struct GuardedCache {
  const char* name;
  std::uint64_t (*generation)(const StateCaches&);
  // Answers whether the value was kept. `gen` has to be the number read before the value was
  // computed, or a change during the computation goes unnoticed.
  bool (*store)(StateCaches&, const std::string& key, std::uint64_t gen);
  bool (*present)(const StateCaches&, const std::string& key);
  void (*invalidate_one)(StateCaches&, const std::string& key);  // null: the cache has none
  void (*clear)(StateCaches&);
};

// Lambdas without captures convert to plain function pointers, so a row holds no state and the
// cache is passed in. The initialisers are positional and must follow the field order. A row added
// here is picked up by the loops below.
const GuardedCache kGuardedCaches[] = {
    {"preflight_column", [](const StateCaches& c) { return c.preflight_column_generation(); },
     [](StateCaches& c, const std::string& k, std::uint64_t g) {
       // An empty snapshot will do, but the pointer must not be null: `present` takes a null
       // lookup result to mean absent.
       return c.store_preflight_column(k, std::make_shared<const PreflightColumnSnapshot>(), g);
     },
     [](const StateCaches& c, const std::string& k) { return c.preflight_column_for(k) != nullptr; },
     [](StateCaches& c, const std::string& k) { c.invalidate_preflight_column(k); },
     [](StateCaches& c) { c.clear_preflight_column_cache(); }},
    {"preflight_markup_rows", [](const StateCaches& c) { return c.preflight_markup_rows_generation(); },
     [](StateCaches& c, const std::string& k, std::uint64_t g) {
       return c.store_preflight_markup_rows(k, std::make_shared<const PreflightMarkupRows>(), g);
     },
     [](const StateCaches& c, const std::string& k) { return c.preflight_markup_rows_for(k) != nullptr; }, nullptr,
     [](StateCaches& c) { c.clear_preflight_markup_rows_cache(); }},
    {"dup_key", [](const StateCaches& c) { return c.dup_key_generation(); },
     [](StateCaches& c, const std::string& k, std::uint64_t g) {
       // Entries here are keyed by sheet and column. Store, lookup and invalidation in this row
       // fix the column to "col", so the table's single key names one entry.
       return c.store_dup_key_cache(k, "col", groups(k), g);
     },
     [](const StateCaches& c, const std::string& k) { return c.dup_key_cache_for(k, "col") != nullptr; },
     [](StateCaches& c, const std::string& k) { c.invalidate_dup_key_cache(k, "col"); },
     [](StateCaches& c) { c.clear_dup_key_cache(); }},
};

TEST(StateCaches, AStoreWithTheCurrentGenerationIsKept) {
  for (const GuardedCache& g : kGuardedCaches) {
    // The same expectations run for each row, so the trace is what tells which cache a failure
    // belongs to.
    SCOPED_TRACE(g.name);
    StateCaches c;
    EXPECT_FALSE(g.present(c, "s1"));
    EXPECT_TRUE(g.store(c, "s1", g.generation(c)));
    EXPECT_TRUE(g.present(c, "s1"));
    EXPECT_FALSE(g.present(c, "s2"));
  }
}

TEST(StateCaches, AStaleGenerationStoreIsRefusedAfterAClear) {
  for (const GuardedCache& g : kGuardedCaches) {
    SCOPED_TRACE(g.name);
    StateCaches c;
    ASSERT_TRUE(g.store(c, "s1", g.generation(c)));
    std::uint64_t seen = g.generation(c);  // a fill starts here ...
    g.clear(c);                            // ... the data changes under it ...
    EXPECT_FALSE(g.present(c, "s1"));
    EXPECT_FALSE(g.store(c, "s2", seen));  // ... and its value is refused
    EXPECT_FALSE(g.present(c, "s2"));
    // The refusal is tied to the old number, not to the key: s2 is accepted once the fill starts
    // over with the current generation.
    EXPECT_TRUE(g.store(c, "s2", g.generation(c)));
  }
}

TEST(StateCaches, InvalidatingOneEntryAdvancesTheGenerationForAllFills) {
  for (const GuardedCache& g : kGuardedCaches) {
    // The markup rows have no call for a single entry; going on would call through a null pointer.
    if (g.invalidate_one == nullptr) continue;
    SCOPED_TRACE(g.name);
    StateCaches c;
    ASSERT_TRUE(g.store(c, "s1", g.generation(c)));
    ASSERT_TRUE(g.store(c, "s2", g.generation(c)));
    // The counter belongs to the cache, not to a key. Dropping one key therefore costs unrelated
    // fills under way a recomputation, while values already stored, such as s2, stay.
    std::uint64_t seen = g.generation(c);
    g.invalidate_one(c, "nothing-cached");  // no entry, yet the in-flight fill of s3 loses
    EXPECT_FALSE(g.store(c, "s3", seen));
    g.invalidate_one(c, "s1");
    EXPECT_FALSE(g.present(c, "s1"));
    EXPECT_TRUE(g.present(c, "s2"));
  }
}

TEST(StateCaches, LookupsHandOutSharesThatOutliveTheEntry) {
  StateCaches c;
  auto snapshot = std::make_shared<const PreflightColumnSnapshot>(PreflightColumnSnapshot{7, {}, {}, {}, {}});
  ASSERT_TRUE(c.store_preflight_column("s1", snapshot, c.preflight_column_generation()));
  auto held = c.preflight_column_for("s1");
  EXPECT_EQ(held, snapshot);  // the same object, not a copy
  c.clear_preflight_column_cache();
  // The held share keeps the object alive after its entry is gone. A lookup that handed out a bare
  // pointer or reference would dangle at this point.
  EXPECT_EQ(held->key_column_position, 7u);
}

TEST(StateCaches, DupKeyInvalidationBySheetCellsAndColumns) {
  StateCaches c;
  auto fill = [&c](const char* sheet, const char* col) {
    // ASSERT returns from the lambda, not from the test, and needs the lambda to return void.
    ASSERT_TRUE(c.store_dup_key_cache(sheet, col, groups(col), c.dup_key_generation()));
  };
  fill("s1", "a");
  fill("s1", "b");
  fill("s10", "a");
  fill("s2", "a");

  c.invalidate_dup_key_cache_sheet("s1");
  EXPECT_EQ(c.dup_key_cache_for("s1", "a"), nullptr);
  EXPECT_EQ(c.dup_key_cache_for("s1", "b"), nullptr);
  EXPECT_NE(c.dup_key_cache_for("s10", "a"), nullptr);  // a sheet id that merely starts alike stays
  EXPECT_NE(c.dup_key_cache_for("s2", "a"), nullptr);

  // Three cells of one column invalidate it once; another column of the list too.
  fill("s1", "a");
  fill("s1", "b");
  std::uint64_t before = c.dup_key_generation();
  // Four cells name two distinct sheet and column pairs, s1/a and s2/a. The generation moves once
  // per pair, hence the 2 below.
  std::vector<CellKey> cells = {CellKey("s1", "r1", "a"), CellKey("s1", "r2", "a"), CellKey("s1", "r3", "a"),
                                CellKey("s2", "r1", "a")};
  c.invalidate_dup_keys_for_cells(cells);
  EXPECT_EQ(c.dup_key_generation(), before + 2);
  EXPECT_EQ(c.dup_key_cache_for("s1", "a"), nullptr);
  EXPECT_EQ(c.dup_key_cache_for("s2", "a"), nullptr);
  EXPECT_NE(c.dup_key_cache_for("s1", "b"), nullptr);

  before = c.dup_key_generation();
  // The repeated s1/b counts once, so together with s10/a the generation again moves by 2.
  std::vector<SheetColumnRef> columns = {{"s1", "b"}, {"s1", "b"}, {"s10", "a"}};
  c.invalidate_dup_keys_for_columns(columns);
  EXPECT_EQ(c.dup_key_generation(), before + 2);
  EXPECT_EQ(c.dup_key_cache_for("s1", "b"), nullptr);
  EXPECT_EQ(c.dup_key_cache_for("s10", "a"), nullptr);
}

TEST(StateCaches, UnsupportedFilesByEntryAndBySource) {
  StateCaches c;
  c.mark_unsupported("s1", "a.pdf", 10);
  c.mark_unsupported("s1", "a.pdf", 11);  // replaces
  c.mark_unsupported("s1", "b.pdf", 12);
  c.mark_unsupported("s10", "a.pdf", 13);
  EXPECT_EQ(c.unsupported_mtime_for("s1", "a.pdf"), 11u);
  EXPECT_EQ(c.unsupported_mtime_for("s2", "a.pdf"), std::nullopt);
  c.clear_unsupported_entry("s1", "b.pdf");
  EXPECT_EQ(c.unsupported_mtime_for("s1", "b.pdf"), std::nullopt);
  // Matching is on the whole source id: s10 begins with s1 and still keeps its stamp of 13.
  c.clear_unsupported_for_source("s1");
  EXPECT_EQ(c.unsupported_mtime_for("s1", "a.pdf"), std::nullopt);
  EXPECT_EQ(c.unsupported_mtime_for("s10", "a.pdf"), 13u);
  c.clear_known_unsupported();
  EXPECT_EQ(c.unsupported_mtime_for("s10", "a.pdf"), std::nullopt);
}

TEST(StateCaches, ClearForCloseEmptiesAllSevenAndRetiresInFlightFills) {
  StateCaches c;
  c.insert_ignore("s", "p", "file");
  c.extend_known_meta_keys("h", 1, {"k"});
  // The guard that write() returns is a temporary, gone at the end of this statement, so the later
  // read() does not meet it.
  c.sheet_shape_cache().write()->emplace("s", SheetShapeEntry{1, nullptr});
  // A new object starts at generation 0. The literal is used again after the close, where it plays
  // a fill that began before it.
  ASSERT_TRUE(c.store_preflight_column("s", std::make_shared<const PreflightColumnSnapshot>(), 0));
  ASSERT_TRUE(c.store_preflight_markup_rows("s", std::make_shared<const PreflightMarkupRows>(), 0));
  ASSERT_TRUE(c.store_dup_key_cache("s", "c", groups("k"), 0));
  c.mark_unsupported("s", "p", 1);

  c.clear_all_for_close();
  EXPECT_EQ(c.ignore_sets_for_source("s"), std::nullopt);
  EXPECT_EQ(c.known_meta_keys_for("h"), std::nullopt);
  EXPECT_TRUE(c.sheet_shape_cache().read()->empty());
  EXPECT_EQ(c.preflight_column_for("s"), nullptr);
  EXPECT_EQ(c.preflight_markup_rows_for("s"), nullptr);
  EXPECT_EQ(c.dup_key_cache_for("s", "c"), nullptr);
  EXPECT_EQ(c.unsupported_mtime_for("s", "p"), std::nullopt);
  // These are the same calls with the same 0 that succeeded above. Their refusal shows that
  // closing moves the three counters on; setting them back to 0 would let an old project's fill
  // into the next one.
  EXPECT_FALSE(c.store_preflight_column("s", std::make_shared<const PreflightColumnSnapshot>(), 0));
  EXPECT_FALSE(c.store_preflight_markup_rows("s", std::make_shared<const PreflightMarkupRows>(), 0));
  EXPECT_FALSE(c.store_dup_key_cache("s", "c", groups("k"), 0));
}

}  // namespace
}  // namespace qw::app::state
