/*
 * Tests the state an Engine keeps for its sheets: names, layouts, row provenance, row counts and
 * column labels. Sheet names are stored in upper case in two maps, name to id and id to name,
 * which must stay each other's inverse through every registration. Layouts and the label cache are
 * given out as shared handles, so a change must leave a handle taken earlier as it was. Reads of
 * an unknown sheet give empty results and add no layout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cascade/engine/engine.hpp"

namespace qw::cascade::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EngineRegistryTest, LastRegistrationOfANameWins) {
  Engine e;
  e.set_rows("A", {"r1"});
  e.register_sheet("Sheet1", "A");
  // Both spellings become SHEET1, so B takes the name and A is left without one.
  e.register_sheet("sheet1", "B");
  EXPECT_EQ(e.sheets_by_name().at("SHEET1"), "B");
  EXPECT_FALSE(e.sheet_names_by_id().contains("A"));
  EXPECT_EQ(e.sheet_names_by_id().at("B"), "SHEET1");
  EXPECT_EQ(e.count_rows("A"), 1u);  // A keeps its layout
}

TEST(EngineRegistryTest, RenameMovesTheBinding) {
  Engine e;
  e.register_sheet("Alpha", "A");
  // A sheet holds one name at a time, so the new one must free ALPHA as well as add BETA.
  e.register_sheet("Beta", "A");
  EXPECT_FALSE(e.sheets_by_name().contains("ALPHA"));
  EXPECT_EQ(e.sheets_by_name().at("BETA"), "A");
  EXPECT_EQ(e.sheet_names_by_id().at("A"), "BETA");
  EXPECT_EQ(e.sheets_by_name().size(), 1u);
}

// A sheet whose name another took holds no name; registering it again under
// a new one, or the old one, leaves every other sheet's binding alone.
TEST(EngineRegistryTest, ASheetThatLostItsNameTakesNoOtherBindingWhenRegisteredAgain) {
  Engine e;
  e.register_sheet("Alpha", "A");
  e.register_sheet("alpha", "B");
  e.register_sheet("Gamma", "C");
  // A's old name now belongs to B. Dropping ALPHA here as A's previous name would cut B's binding.
  e.register_sheet("Beta", "A");
  EXPECT_EQ(e.sheets_by_name().at("ALPHA"), "B");
  EXPECT_EQ(e.sheets_by_name().at("BETA"), "A");
  EXPECT_EQ(e.sheets_by_name().at("GAMMA"), "C");
  EXPECT_EQ(e.sheets_by_name().size(), 3u);
  e.register_sheet("Delta", "A");
  // Registering the binding A already has must not drop DELTA as an old name.
  e.register_sheet("Delta", "A");
  EXPECT_EQ(e.sheets_by_name().at("ALPHA"), "B");
  EXPECT_EQ(e.sheets_by_name().at("DELTA"), "A");
  EXPECT_FALSE(e.sheets_by_name().contains("BETA"));
  EXPECT_EQ(e.sheets_by_name().size(), 3u);
  EXPECT_EQ(e.sheet_names_by_id().at("A"), "DELTA");
  EXPECT_EQ(e.sheet_names_by_id().at("B"), "ALPHA");
  EXPECT_EQ(e.sheet_names_by_id().size(), 3u);
}

TEST(EngineRegistryTest, NamesUseFullUnicodeUpperCase) {
  Engine e;
  e.register_sheet("Maße", "A");
  // The full mapping turns ß into SS, so the stored name has one letter more than the given one; a
  // mapping letter by letter could not produce it.
  EXPECT_EQ(e.sheets_by_name().at("MASSE"), "A");
  e.unregister_sheet_name("MASSE");
  EXPECT_TRUE(e.sheets_by_name().empty());
  EXPECT_TRUE(e.sheet_names_by_id().empty());
}

TEST(EngineRegistryTest, UnregisterUnheldNameRemovesOnlyPromotedEntry) {
  Engine e;
  e.register_sheet("Held", "A");
  e.set_promoted_sheet("GHOST", PromotedSheet{"X", "k", {}});
  // The name is given in lower case but must still reach the entry stored as GHOST.
  e.unregister_sheet_name("ghost");
  EXPECT_EQ(e.promoted_sheet("GHOST"), nullptr);
  EXPECT_EQ(e.sheets_by_name().at("HELD"), "A");
}

TEST(EngineRegistryTest, UnknownSheetsReadEmptyAndRegisterNothing) {
  Engine e;
  EXPECT_EQ(e.count_rows("S"), 0u);
  EXPECT_THAT(e.row_ids("S"), IsEmpty());
  EXPECT_EQ(e.layout_of("S").row_count(), 0u);
  EXPECT_FALSE(e.row_position("S", "r"));
  EXPECT_FALSE(e.cell_in_layout("S", "r", "c"));
  // None of the reads above may create a layout for S as a side effect.
  EXPECT_TRUE(e.layouts().empty());
  EXPECT_EQ(e.row_counts("S"), (RowCounts{0, 0}));
}

TEST(EngineRegistryTest, LayoutHandleTakenBeforeAChangeStaysUnchanged) {
  Engine e;
  e.set_rows("S", {"r1", "r2"});
  e.set_columns("S", {"c1"});
  LayoutHandle before = e.layout_handle("S");
  e.set_rows("S", {"r3"});
  EXPECT_THAT(before->rows(), ElementsAre("r1", "r2"));
  // The set_rows call gave the engine a new layout, so a second handle is needed to test
  // layout_mut on a shared one.
  LayoutHandle before_mut = e.layout_handle("S");
  e.layout_mut("S").insert_row_at(0, "r0");
  EXPECT_THAT(before_mut->rows(), ElementsAre("r3"));
  EXPECT_THAT(e.row_ids("S"), ElementsAre("r0", "r3"));
  EXPECT_THAT(e.column_ids("S"), ElementsAre("c1"));
  EXPECT_TRUE(e.cell_in_layout("S", "r0", "c1"));
  // An unshared layout is edited in place.
  const SheetLayout* in_place = e.find_layout("S");
  // The two older handles point to earlier layouts, so the engine is the only holder of the
  // present one and its address must not change.
  e.layout_mut("S").insert_row_at(2, "r9");
  EXPECT_EQ(e.find_layout("S"), in_place);
}

TEST(EngineRegistryTest, CopyOfEngineIsIndependent) {
  Engine e;
  e.set_rows("S", {"r1"});
  e.set_markup_rows("L", {"m1", "m2"}, {{"m1", RowProvenance::markup("mk1")}, {"m2", RowProvenance::session("s")}});
  Engine saved = e;
  // The three edits touch the layout, the provenance and the counts of e in turn; saved must show
  // none of them.
  e.layout_mut("S").insert_row_at(1, "r2");
  e.remove_row_provenance("L", "m1");
  e.increment_row_counts("S", false);
  EXPECT_THAT(saved.row_ids("S"), ElementsAre("r1"));
  EXPECT_EQ(saved.row_provenance("L", "m1"), RowProvenance::markup("mk1"));
  EXPECT_EQ(saved.row_counts("S"), (RowCounts{0, 0}));
  EXPECT_FALSE(e.row_provenance("L", "m1"));
}

TEST(EngineRegistryTest, ProvenancePruning) {
  Engine e;
  ProvenanceMap prov = {{"r1", RowProvenance::markup("m1")},
                        {"r2", RowProvenance::markup("m2")},
                        {"r3", RowProvenance::session("s3")}};
  e.set_markup_rows("L", {"r1", "r2", "r3"}, prov);
  // Provenance lasts only for rows still in the new list: r3 keeps its entry, r1 and r2 lose
  // theirs, and u1 gets none.
  e.set_rows("L", {"r3", "u1"});
  EXPECT_FALSE(e.row_provenance("L", "r1"));
  EXPECT_FALSE(e.row_provenance("L", "r2"));
  EXPECT_EQ(e.row_provenance("L", "r3"), RowProvenance::session("s3"));
  e.set_rows("L", {});
  EXPECT_FALSE(e.has_provenance("L"));

  e.set_markup_rows("M", {"a"}, {});
  EXPECT_FALSE(e.has_provenance("M"));
  e.set_markup_rows("M", {"a"}, {{"a", RowProvenance::markup("x")}});
  e.remove_row_provenance("M", "a");
  EXPECT_FALSE(e.has_provenance("M"));  // no empty inner map is kept
}

TEST(EngineRegistryTest, SaturatingCounts) {
  Engine e;
  e.decrement_row_counts("S", true);  // no pair: nothing
  EXPECT_EQ(e.row_counts("S"), (RowCounts{0, 0}));
  e.increment_row_counts("S", false);
  EXPECT_EQ(e.row_counts("S"), (RowCounts{1, 0}));
  // A markup row counts in both numbers, so (1, 0) becomes (2, 1).
  e.increment_markup_row_counts("S");
  EXPECT_EQ(e.row_counts("S"), (RowCounts{2, 1}));
  e.set_row_counts("S", 3, 2);
  e.decrement_row_counts("S", false);  // a user row leaves the markup count alone
  EXPECT_EQ(e.row_counts("S"), (RowCounts{2, 2}));
  // With true the row is a markup row and both numbers drop, from (2, 2) to (1, 1).
  e.decrement_row_counts("S", true);
  EXPECT_EQ(e.row_counts("S"), (RowCounts{1, 1}));
  e.set_row_counts("S", 0, 0);
  // Both counts stop at 0 and do not wrap to the largest value.
  e.decrement_row_counts("S", true);
  EXPECT_EQ(e.row_counts("S"), (RowCounts{0, 0}));
  e.set_row_counts("S", 4294967295u, 4294967295u);
  // 4294967295 is the largest 32-bit value, so adding one more row must leave it there.
  e.increment_row_counts("S", true);
  EXPECT_EQ(e.row_counts("S"), (RowCounts{4294967295u, 4294967295u}));
  e.forget_row_state("S");
  EXPECT_EQ(e.row_counts("S"), (RowCounts{0, 0}));
}

TEST(EngineRegistryTest, LabelCacheFollowsDisplayChanges) {
  Engine e;
  e.set_column_displays("S", {{"WIDTH", "c1"}});
  auto first = e.all_col_displays();
  // Displays are set as label to column id, but the combined map is read the other way, by sheet
  // id and then column id.
  EXPECT_EQ(first->at("S").at("c1"), "WIDTH");
  e.set_column_displays("S", {{"WIDTH", "c1"}});  // equal: cache kept
  // This compares the handles and not the contents, so a map rebuilt with equal labels would fail.
  EXPECT_EQ(e.all_col_displays(), first);
  e.set_column_displays("S", {{"HEIGHT", "c1"}});
  auto second = e.all_col_displays();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->at("S").at("c1"), "HEIGHT");
  EXPECT_EQ(first->at("S").at("c1"), "WIDTH");  // an earlier handle is unchanged
  e.remove_column_displays("S");
  // With no labels left the result is still a handle to an empty map, so callers can read through
  // it.
  EXPECT_TRUE(e.all_col_displays()->empty());
}

TEST(EngineRegistryTest, MovedFromEngineStaysUsable) {
  Engine a;
  a.register_sheet("Costs", "S");
  a.set_column_displays("S", {{"WIDTH", "c1"}});
  auto cached = a.all_col_displays();
  Engine b(std::move(a));
  EXPECT_EQ(b.all_col_displays(), cached);  // the cache moved with the maps
  // The moved-from engine takes label changes, reads and a new value.
  a.set_column_displays("T", {{"HEIGHT", "c2"}});
  EXPECT_EQ(a.all_col_displays()->at("T").at("c2"), "HEIGHT");
  Engine c;
  c = std::move(b);
  // b was emptied by the move into c; removing labels from it must still work and lead to an empty
  // map.
  b.remove_column_displays("S");
  EXPECT_TRUE(b.all_col_displays()->empty());
  // This is a copy and not a move, so c must keep its own registry, as the last check shows.
  b = c;
  EXPECT_EQ(b.all_col_displays()->at("S").at("c1"), "WIDTH");
  EXPECT_EQ(c.sheets_by_name().at("COSTS"), "S");
}

}  // namespace
}  // namespace qw::cascade::engine

namespace qw::cascade::engine {
namespace {

TEST(EngineRegistryTest, ShiftRefs) {
  Engine e;
  e.set_rows("S", {"r0", "r1", "r2"});
  e.set_columns("S", {"c0", "c1"});
  e.register_sheet("Sheet", "S");
  // The numbers in each item are the row shift and then the column shift: 1, 0 turns A1 into A2,
  // and 0, 1 turns A1 into B1.
  const std::vector<lang::ShiftRefItem> items = {
      {"plain", 1, 0}, {"", 1, 1}, {"=(", 1, 0}, {"=A1+B2", 1, 0}, {"=A1", 0, 1},
  };
  auto out = e.shift_refs("S", items);
  ASSERT_EQ(out.size(), items.size());
  EXPECT_EQ(out[0], "plain");
  EXPECT_EQ(out[1], "");
  // An unfinished formula cannot be parsed, so its text comes back as it went in and the items
  // after it are still shifted.
  EXPECT_EQ(out[2], "=(");
  EXPECT_EQ(out[3], "=A2+B3");
  EXPECT_EQ(out[4], "=B1");
  EXPECT_TRUE(e.layouts().size() == 1);  // read-only
}

}  // namespace
}  // namespace qw::cascade::engine
