/*
 * Checks how a Binder turns sheet, row and column names into CellIds and back. Sheets take
 * consecutive runs of column slots in the order they are added, and a framed id holds the slot in
 * its high 32 bits and the row position in the low ones. A key outside the frozen layouts gets an
 * exotic id from cell_id, numbered in order of first request. The fixture gives the tests the same
 * start: slots 0 to 2 for S1, 3 and 4 for S2.
 */
#include <gtest/gtest.h>

#include "cascade/engine/fatal.hpp"
#include "cascade/engine/identity.hpp"

namespace qw::cascade::engine {
namespace {

LayoutHandle layout(std::vector<std::string> rows, std::vector<std::string> cols) {
  return std::make_shared<SheetLayout>(std::move(rows), std::move(cols));
}

class EngineBinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(b.add_sheet("S1", layout({"a0", "a1"}, {"x", "y", "z"})), 0u);
    EXPECT_EQ(b.add_sheet("S2", layout({"b0", "b1", "b2", "b3", "b4", "b5"}, {"p", "q"})), 1u);
  }
  Binder b;
};

TEST_F(EngineBinderTest, SlotAndRowFraming) {
  EXPECT_EQ(b.base_slot("S1"), 0u);
  EXPECT_EQ(b.base_slot("S2"), 3u);
  EXPECT_EQ(b.slot_count(), 5u);
  // S2 starts at slot 3 and p is its first column, so the high half is 3 and the low half is row
  // 5.
  EXPECT_EQ(b.cell_id("S2", "b5", "p").value, (std::uint64_t{3} << 32) + 5);
  EXPECT_EQ(b.cell_id("S1", "a1", "z").value, (std::uint64_t{2} << 32) + 1);
  // Successive rows of one column are consecutive ids.
  EXPECT_EQ(b.cell_id("S2", "b3", "q").value + 1, b.cell_id("S2", "b4", "q").value);
  auto [sheet, col] = b.column_at_slot(4);
  EXPECT_EQ(sheet, 1u);
  EXPECT_EQ(col, "q");
  EXPECT_EQ(b.column_slot("S2", "q"), 4u);
  EXPECT_FALSE(b.column_slot("S2", "x"));
  EXPECT_EQ(b.row_count("S2"), 6u);
  EXPECT_FALSE(b.row_count("S9"));
  EXPECT_EQ(b.sheet_id(1), "S2");
  EXPECT_FALSE(b.sheet_id(2));
  EXPECT_EQ(CellId{42}.to_string(), "CellId(42)");
}

TEST_F(EngineBinderTest, FramedIdsRoundTripWithoutCopies) {
  CellId id = b.cell_id("S1", "a1", "y");
  auto ref = b.cell_key_ref(id);
  EXPECT_TRUE(ref.is_borrowed());
  EXPECT_EQ(b.cell_key(id), lang::CellKey("S1", "a1", "y"));
}

TEST_F(EngineBinderTest, AddingASheetTwiceKeepsTheFirstLayout) {
  EXPECT_EQ(b.add_sheet("S1", layout({"other"}, {"w"})), 0u);
  EXPECT_EQ(b.slot_count(), 5u);
  // The second layout was ignored, so this key lies in no frozen layout.
  EXPECT_TRUE(b.cell_id("S1", "other", "w").is_exotic());
}

TEST_F(EngineBinderTest, SheetWithoutColumnsTakesNoSlots) {
  EXPECT_EQ(b.add_sheet("E", layout({"r"}, {})), 2u);
  EXPECT_EQ(b.add_sheet("F", layout({"r"}, {"c"})), 3u);
  // E takes no slot, so F starts at 5 as well; a base slot alone does not identify a sheet.
  EXPECT_EQ(b.base_slot("E"), 5u);
  EXPECT_EQ(b.base_slot("F"), 5u);
}

TEST_F(EngineBinderTest, ExoticIdsAreStableAndLookupDoesNotIntern) {
  EXPECT_FALSE(b.lookup("S1", "new-row", "x"));
  EXPECT_EQ(b.exotic_count(), 0u);
  CellId first = b.cell_id("S1", "new-row", "x");
  EXPECT_EQ(first.value, CellId::kExoticBase);
  EXPECT_EQ(b.cell_id("S1", "new-row", "x"), first);
  CellId second = b.cell_id("Nope", "r", "c");
  EXPECT_EQ(second.value, CellId::kExoticBase + 1);
  EXPECT_EQ(b.lookup("S1", "new-row", "x"), first);
  EXPECT_EQ(b.cell_key(second), lang::CellKey("Nope", "r", "c"));
  EXPECT_FALSE(b.cell_key_ref(second).is_borrowed());
  EXPECT_EQ(b.lookup("S2", "b0", "p"), b.cell_id("S2", "b0", "p"));
}

TEST_F(EngineBinderTest, FrozenLayoutOutlivesEngineChanges) {
  Engine e;
  e.set_rows("L", {"r0", "r1"});
  e.set_columns("L", {"c"});
  b.add_sheet("L", e.layout_handle("L"));
  CellId id = b.cell_id("L", "r1", "c");
  // In the engine r1 moves from row 1 to row 2, but the binder's layout still has it at row 1.
  e.layout_mut("L").insert_row_at(0, "inserted");
  EXPECT_EQ(b.cell_key(id), lang::CellKey("L", "r1", "c"));
  EXPECT_TRUE(b.cell_id("L", "inserted", "c").is_exotic());
}

TEST_F(EngineBinderTest, IdsNotIssuedAreFatal) {
  // Slots 0 to 4 are in use, so slot 5 belongs to no sheet.
  EXPECT_THROW(b.cell_key(CellId::framed(5, 0)), FatalError);
  EXPECT_THROW(b.cell_key(CellId::exotic(0)), FatalError);
  try {
    // Slot 3 is S2's p, whose rows run from 0 to 5, so row 6 is the first one past the end.
    b.cell_key(CellId::framed(3, 6));
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "mapped CellId row position past its frozen layout");
  }
}

}  // namespace
}  // namespace qw::cascade::engine
