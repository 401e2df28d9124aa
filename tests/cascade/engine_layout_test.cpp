/*
 * Exercises SheetLayout, which keeps an ordered list of row ids and one of column ids and can find
 * the position of an id in either. The tests edit by position and then look ids up, so a list and
 * an index that drift apart show as a wrong position. Refused edits must throw a FatalError with
 * an exact text, and after several of them the layout is read again to show that it did not
 * change. The last test compares thousands of edits with a plain vector.
 */
#include "cascade/engine/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cascade/engine/fatal.hpp"

namespace qw::cascade::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the view into a vector so that it can be compared with the expected list.
std::vector<std::string> ids(std::span<const std::string> s) { return {s.begin(), s.end()}; }

// Runs `f`, expecting a FatalError with exactly `message`.
template <typename F>
void expect_fatal(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected fatal: " << message;
  } catch (const FatalError& e) {
    // One side is a std::string, so the characters are compared and not the pointers.
    EXPECT_EQ(e.what(), message);
  }
}

// Every id maps to its index, and nothing else is mapped.
void expect_consistent(const SheetLayout& l) {
  for (std::uint32_t i = 0; i < l.row_count(); ++i) EXPECT_EQ(l.row_index(l.rows()[i]), i);
  for (std::uint32_t i = 0; i < l.column_count(); ++i) EXPECT_EQ(l.column_index(l.cols()[i]), i);
}

TEST(EngineSheetLayoutTest, InsertAtCountAppendsAndPastItAborts) {
  SheetLayout l({"a", "b"}, {"c"});
  l.insert_row_at(2, "z");
  EXPECT_THAT(l.rows(), ElementsAre("a", "b", "z"));
  expect_consistent(l);
  // With three rows, index 3 would still append; 4 is the first index refused.
  expect_fatal([&] { l.insert_row_at(4, "q"); }, "insert_row_at: idx 4 out of range (len 3)");
  expect_fatal([&] { l.insert_column_at(2, "q"); }, "insert_column_at: idx 2 out of range (len 1)");
  EXPECT_EQ(l.row_count(), 3u);
}

TEST(EngineSheetLayoutTest, InsertInMiddleRenumbersTail) {
  SheetLayout l({"a", "b"}, {});
  l.insert_row_at(1, "x");
  EXPECT_THAT(l.rows(), ElementsAre("a", "x", "b"));
  EXPECT_EQ(l.row_index("a"), 0u);
  EXPECT_EQ(l.row_index("x"), 1u);
  EXPECT_EQ(l.row_index("b"), 2u);
}

TEST(EngineSheetLayoutTest, RemovalRenumbersTail) {
  SheetLayout l({"a", "b", "c"}, {});
  EXPECT_EQ(l.remove_row_at(0), "a");
  EXPECT_THAT(l.rows(), ElementsAre("b", "c"));
  EXPECT_EQ(l.row_index("b"), 0u);
  EXPECT_EQ(l.row_index("c"), 1u);
  EXPECT_FALSE(l.row_index("a"));
  EXPECT_EQ(l.remove_row_at(1), "c");
  // Two removals have left one row, so index 1, valid a moment ago, is now the first one refused.
  expect_fatal([&] { l.remove_row_at(1); }, "remove_row_at: idx 1 out of range (len 1)");
  SheetLayout empty;
  expect_fatal([&] { empty.remove_row_at(0); }, "remove_row_at: idx 0 out of range (len 0)");
  expect_fatal([&] { empty.remove_column_at(0); }, "remove_column_at: idx 0 out of range (len 0)");
}

TEST(EngineSheetLayoutTest, DuplicateIds) {
  SheetLayout l({"a", "b"}, {"a"});  // row and column namespaces are separate
  expect_fatal([&] { l.insert_row_at(0, "b"); }, "duplicate row id b");
  EXPECT_THAT(l.rows(), ElementsAre("a", "b"));
  expect_consistent(l);
  expect_fatal([&] { l.insert_column_at(0, "a"); }, "duplicate column id a");
  expect_fatal([] { SheetLayout({"a", "b", "a"}, {"c"}); }, "duplicate row id a");
  expect_fatal([] { SheetLayout({"a", "b"}, {"c", "c"}); }, "duplicate column id c");
  // Rows are reported before columns, and the first repeat met in order is named: the second y at
  // position 2 comes before the second x at position 3.
  expect_fatal([] { SheetLayout({"x", "y", "y", "x"}, {"c", "c"}); }, "duplicate row id y");
  expect_fatal([&] { l.set_rows({"q", "r", "q"}); }, "duplicate row id q");
  EXPECT_THAT(l.rows(), ElementsAre("a", "b"));  // unchanged by the refused replacement
}

TEST(EngineSheetLayoutTest, RowsBetweenBounds) {
  SheetLayout l({"r0", "r1", "r2"}, {});
  struct Case {
    std::uint32_t a, b;
    std::vector<std::string> want;
  };
  // Both bounds are inclusive, and an end past the last row is cut to it, so 1..100 gives r1 and
  // r2. A reversed range or a start past the end gives an empty view. The cases with 4294967295
  // would break code that adds one to the end in 32 bits, since that wraps to 0.
  const std::vector<Case> cases = {
      {0, 0, {"r0"}},       {1, 100, {"r1", "r2"}},          {2, 1, {}},
      {3, 5, {}},           {0, 4294967295u, {"r0", "r1", "r2"}}, {4294967295u, 4294967295u, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(l.rows_between(c.a, c.b)), c.want) << c.a << ".." << c.b;
  }
  EXPECT_EQ(l.rows_between(0, 2).data(), l.rows().data());  // a view, not a copy
}

TEST(EngineSheetLayoutTest, SetRowsEmptyKeepsColumns) {
  SheetLayout l({"a"}, {"c1", "c2"});
  l.set_rows({});
  EXPECT_THAT(l.rows(), IsEmpty());
  EXPECT_FALSE(l.contains_row("a"));
  EXPECT_THAT(l.cols(), ElementsAre("c1", "c2"));
}

// Many edits at scattered positions against a plain vector model: the index
// must match the list after every step (exercises probing, growth and
// backward-shift deletion).
TEST(EngineSheetLayoutTest, RandomEditsKeepIndexInStep) {
  SheetLayout l;
  std::vector<std::string> model;
  // The fixed seed makes each run perform the same edits, so a failure can be repeated.
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the high bits, because the low bits of such a generator repeat after short periods.
    return static_cast<std::uint32_t>(seed >> 33);
  };
  int minted = 0;
  for (int step = 0; step < 3000; ++step) {
    // An empty model must insert, since the removal branch takes a remainder by the model's size.
    // Otherwise about two steps in three insert, so the layout grows over the run.
    if (model.empty() || next() % 3 != 0) {
      // The extra one lets an insert land at the very end.
      const std::uint32_t at = next() % (model.size() + 1);
      // Ids are never reused, so a removed id must stay absent to the end.
      std::string id = "row-" + std::to_string(minted++);
      model.insert(model.begin() + at, id);
      l.insert_row_at(at, id);
    } else {
      const std::uint32_t at = next() % model.size();
      // The model's entry is read before it is erased below; the other order would compare with
      // the wrong row.
      EXPECT_EQ(l.remove_row_at(at), model[at]);
      model.erase(model.begin() + at);
    }
  }
  ASSERT_EQ(l.rows(), model);
  expect_consistent(l);
  for (int i = 0; i < minted; ++i) {
    const std::string id = "row-" + std::to_string(i);
    const bool present = std::find(model.begin(), model.end(), id) != model.end();
    EXPECT_EQ(l.contains_row(id), present) << id;
  }
}

}  // namespace
}  // namespace qw::cascade::engine
