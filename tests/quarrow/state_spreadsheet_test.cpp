// The Spreadsheet value and its undo-stack operations.
#include "quarrow/state/spreadsheet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qw::app::state {
namespace {

using cascade::BracketDriver;
using cascade::UndoLifo;
using cascade::lang::CellKey;
namespace inverse = cascade::record_ops::inverse;

// Keeps test cells on sheet "s1" and, unless told otherwise, in column "c1", so most keys in these
// tests differ only by row.
CellKey key(const std::string& row, const std::string& col = "c1") { return CellKey("s1", row, col); }

// The old raws of the SetCellRaw records of an entry, in order.
std::vector<std::string> old_raws(const cascade::UndoEntry& e) {
  std::vector<std::string> out;
  // std::get throws on a record of another kind, so this helper is only for entries made up
  // entirely of SetCellRaw records.
  for (const auto& op : e.ops) out.push_back(std::get<inverse::SetCellRaw>(op).old_raw);
  return out;
}

// A stack with one redo entry pending, as after an undo.
UndoLifo lifo_with_pending_redo() {
  UndoLifo lifo;
  push_single_undo_entry(lifo, key("r0"), "before");
  // The entry has to move to redo after the push, since push_single_undo_entry clears the redo
  // stack. The result is an empty undo stack and one redo entry, so a test can count its own
  // pushes from zero.
  lifo.push_redo(*lifo.pop_undo());
  return lifo;
}

// The two grouped pushes of the cell edits, each handed the same batch.
struct GroupedPush {
  const char* name;
  // The batch is taken by value, so each wrapper may move the cells and inverses out of it.
  std::function<void(UndoLifo&, CellInverseBatch)> push;
};
// Both paths run through the same expectations, which holds them to the same entry for the same
// batch.
const std::vector<GroupedPush> kGroupedPushes = {
    {"cell inverses", [](UndoLifo& lifo, CellInverseBatch batch) { push_grouped_cell_inverses(lifo, std::move(batch)); }},
    {"inverse ops",
     [](UndoLifo& lifo, CellInverseBatch batch) {
       std::vector<cascade::record_ops::InverseOp> ops;
       for (auto& [cell, inv] : batch) ops.push_back(cell_inverse_op(std::move(cell), std::move(inv)));
       push_grouped_inverse_ops(lifo, std::move(ops));
     }},
};

TEST(StateSpreadsheet, GroupedEntryHoldsEveryPairInBatchOrderAndClearsRedo) {
  for (const GroupedPush& g : kGroupedPushes) {
    SCOPED_TRACE(g.name);
    UndoLifo lifo = lifo_with_pending_redo();
    // The rows come as r2, r1, r3, so an entry sorted by key would fail the order check. The
    // nullopt stands for a cell with no old raw.
    g.push(lifo, {{key("r2"), {"b"}}, {key("r1"), {"a"}}, {key("r3", "c2"), {std::nullopt}}});
    // An ASSERT, because back() below needs an entry. Three pairs must give one entry, not three.
    ASSERT_EQ(lifo.undo_stack().size(), 1u);
    EXPECT_TRUE(lifo.redo_stack().empty());
    const auto& e = lifo.undo_stack().back();
    EXPECT_EQ(e.origin, BracketDriver::user());
    EXPECT_EQ(old_raws(e), (std::vector<std::string>{"b", "a", ""}));
    EXPECT_EQ(std::get<inverse::SetCellRaw>(e.ops[0]), (inverse::SetCellRaw{key("r2"), "b", false}));
    // The missing raw is stored as "" and the last field is true, whereas the "b" record has false
    // there; that flag tells a missing raw from an empty one.
    EXPECT_EQ(std::get<inverse::SetCellRaw>(e.ops[2]), (inverse::SetCellRaw{key("r3", "c2"), "", true}));
  }
}

TEST(StateSpreadsheet, EmptyGroupPushesNothingAndKeepsRedo) {
  for (const GroupedPush& g : kGroupedPushes) {
    SCOPED_TRACE(g.name);
    UndoLifo lifo = lifo_with_pending_redo();
    g.push(lifo, {});
    EXPECT_TRUE(lifo.undo_stack().empty());
    EXPECT_EQ(lifo.redo_stack().size(), 1u);
  }
}

TEST(StateSpreadsheet, SingleAndExtrusionEntriesHoldOneRecordAndClearRedo) {
  UndoLifo lifo = lifo_with_pending_redo();
  push_single_undo_entry(lifo, key("r1"), "=A1");
  EXPECT_TRUE(lifo.redo_stack().empty());
  ASSERT_EQ(lifo.undo_stack().size(), 1u);
  EXPECT_EQ(lifo.undo_stack().back().origin, BracketDriver::user());
  ASSERT_EQ(lifo.undo_stack().back().ops.size(), 1u);
  EXPECT_EQ(std::get<inverse::SetCellRaw>(lifo.undo_stack().back().ops[0]), (inverse::SetCellRaw{key("r1"), "=A1"}));

  // Puts the cell entry on redo and leaves undo empty, so the extrusion push below is also tested
  // against a pending redo and a count of one.
  lifo.push_redo(*lifo.pop_undo());
  push_markup_extrusion_undo(lifo, "m7", 2.5, std::nullopt);
  EXPECT_TRUE(lifo.redo_stack().empty());
  ASSERT_EQ(lifo.undo_stack().size(), 1u);
  const auto& e = lifo.undo_stack().back();
  EXPECT_EQ(e.origin, BracketDriver::user());
  ASSERT_EQ(e.ops.size(), 1u);
  EXPECT_EQ(std::get<inverse::SetMarkupExtrusion>(e.ops[0]), (inverse::SetMarkupExtrusion{"m7", 2.5, std::nullopt}));
}

TEST(StateSpreadsheet, TwoHundredAndOnePushesKeepTheNewestTwoHundred) {
  UndoLifo lifo;
  // Pushes raws "0" to "200". With 200 entries kept, only "0" falls off the old end, leaving "1"
  // at the front and "200" at the back.
  for (int i = 0; i < 201; ++i) push_single_undo_entry(lifo, key("r" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(lifo.undo_stack().size(), 200u);
  EXPECT_EQ(old_raws(lifo.undo_stack().front()), std::vector<std::string>{"1"});
  EXPECT_EQ(old_raws(lifo.undo_stack().back()), std::vector<std::string>{"200"});
}

TEST(StateSpreadsheet, TruncateDropsNewestEntriesDownToTheDepthAndLeavesRedo) {
  // With three entries pushed, depth 2 drops "2", depth 3 drops nothing, and depth 9, beyond the
  // stack's size, also drops nothing.
  struct Case {
    std::size_t depth;
    std::vector<std::string> left;  // old raws of the entries left, oldest first
  } cases[] = {
      {0, {}},
      {2, {"0", "1"}},
      {3, {"0", "1", "2"}},
      {9, {"0", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    UndoLifo lifo = lifo_with_pending_redo();
    // Uses push_undo directly because, unlike the push helpers, it leaves the pending redo entry
    // in place for the last check.
    lifo.push_undo({BracketDriver::user(), {inverse::SetCellRaw{key("r"), "0"}}});
    lifo.push_undo({BracketDriver::user(), {inverse::SetCellRaw{key("r"), "1"}}});
    lifo.push_undo({BracketDriver::user(), {inverse::SetCellRaw{key("r"), "2"}}});
    truncate_undo_lifo(lifo, c.depth);
    std::vector<std::string> left;
    for (const auto& e : lifo.undo_stack()) left.push_back(old_raws(e)[0]);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(lifo.redo_stack().size(), 1u);
  }
}

TEST(StateSpreadsheet, ResetEmptiesBothStacksAndForgetsEverySheet) {
  Spreadsheet s;
  // Gives the engine a named sheet with rows, so the engine checks after reset() have something to
  // catch if it were left behind.
  s.engine.register_sheet("Sheet1", "s1");
  s.engine.set_rows("s1", {"r1", "r2"});
  push_single_undo_entry(s.undo, key("r1"), "x");
  s.undo.push_redo(*s.undo.pop_undo());
  push_single_undo_entry(s.undo, key("r2"), "y");

  s.reset();
  EXPECT_TRUE(s.undo.undo_stack().empty());
  EXPECT_TRUE(s.undo.redo_stack().empty());
  EXPECT_TRUE(s.engine.layouts().empty());
  EXPECT_TRUE(s.engine.sheet_names_by_id().empty());
}

}  // namespace
}  // namespace qw::app::state
