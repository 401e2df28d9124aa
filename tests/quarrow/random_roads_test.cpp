// Random walks over the write roads of both programs on one file: the desktop's
// commands (through the command dispatcher, as its socket reaches them) and
// the agent's change sets (on a connection of their own, as the agent server
// writes), interleaved, including an agent commit inside a desktop write's
// refresh window. After every step the file and the desktop are checked
// against what must always hold; a failing walk is shrunk to a short list of
// steps and printed with its seed and as a step list. The walk's
// parts are in random_roads/: the model, the step table, the checks and the
// shrinker.
//
// QW_ROADS_SEED=S runs that one seed; QW_ROADS_SECONDS=N runs fresh seeds for
// N seconds. With either, QW_ROADS_STEPS sets the walk length, QW_ROADS_KINDS
// (step kind names, comma-separated) the steps drawn from, QW_ROADS_WIDEN
// the widened walks' shapes (see Widen), and QW_ROADS_VERBOSE prints every
// walk's steps.
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "tests/quarrow/random_roads/shrink.hpp"

namespace qw::app::random_roads_test {
namespace {

// Seeds run by the test command: each walks all roads and breaks nothing today.
constexpr std::uint64_t kFixedSeeds[] = {2, 13};
// And a walk of the desktop alone: an agent's commit resets the desktop's
// undo history, so this one leaves a deep stack to replay after a reopen.
constexpr const char* kDesktopKinds =
    "edit,paste,rows_add,rows_delete,column_insert,column_delete,column_move,column_rename,sheet_rename,"
    "column_default,undo,redo,markup_move";

// Seeds that found a fault, each with the fault it shows; each turned green
// with its fix and stays as a fixed case.
constexpr const char* kDefaultShiftKinds =
    "wide_column_default,agent_wide_column_default,column_insert,column_delete,agent_add_column,agent_delete_column";
constexpr const char* kDefaultInsertKinds =
    "wide_column_default,agent_wide_column_default,column_insert,agent_add_column";
constexpr const char* kRenameRevertKinds = "edit,agent_rename_sheet,agent_rename_column,revert";
struct FoundSeed {
  std::uint64_t seed;
  std::size_t steps;
  const char* kinds;  // the step kinds drawn from ("" all)
  const char* fault;
  unsigned widen = kNarrow;
  friend void PrintTo(const FoundSeed& f, std::ostream* os) { *os << f.seed << ": " << f.fault; }
};
// Where a deleted row, column or sheet leaves a reference behind.
constexpr const char* kDeletedPlaceKinds =
    "edit,agent_set_cell,rows_delete,agent_delete_rows,column_delete,agent_delete_column";
constexpr FoundSeed kFoundSeeds[] = {
    {3, 24, "", "a formula showing #REF! becomes #NAME? when an edit over it is undone"},
    {6, 24, "", "a formula showing #REF! becomes #NAME? when a paste over it is undone"},
    {46, 24, "", "a formula showing #REF! becomes #NAME? in a copy of its sheet"},
    {148, 12, "agent_delete_rows,agent_set_cell,revert",
     "a formula showing #REF! becomes #NAME? when the agent's overwrite of it is reverted"},
    {7, 24, "", "SUMIF over a deleted column gives 0 instead of #REF!"},
    {52, 24, "", "SUMIF over a deleted column gives 0 instead of #REF!"},
    {21, 8, "agent_markup_update,markup_redraw,revert",
     "the revert of an agent's markup update puts back its geometry over the user's later redraw"},
    {5, 24, "", "a desktop row add with an agent commit in its refresh window stores a duplicate position"},
    {1, 6, "race_rows_add,race_edit,edit",
     "a desktop row add with an agent commit in its refresh window stores a duplicate position"},
    {14, 24, "", "the revert of an agent's extrusion change does not restore the markup's updated_at"},
    {11, 24, "",
     "after column deletes a formula is shown as =SUM(G1:G3) but computes #NAME? (its raw no longer parses)"},
    {23, 24, "", "undo of a sheet rename rewrites a column default's whole-column reference as [:PRICE]"},
    {1797525538483732305u, 24, "",
     "(the walk's own check) a copy of a sheet whose lookup names the sheet itself was held to the source's #CYCLE!"},
    {1797525538483732403u, 24, "",
     "(the walk's own check) the revert of a sheet rename was held to keep the text of a later default naming the "
     "sheet, which the revert rewrites to name the same cells"},
    // A column default naming a row or column that is then deleted is stored
    // with a "#REF!" form in its text ("=[A]+Data!#REF!"), which did not
    // tokenize: its cells computed #NAME? instead of #REF!, and so did every
    // formula over the column.
    // Undoing a rename put back the walk's print of every cell formula it
    // had rewritten (=SUM(Data!A:A) came back as =SUM(Data![:Qty])).
    {1, 8, "edit,sheet_rename,column_rename", "undo of a column rename gives back a keyed lookup reprinted"},
    {3, 8, "edit,sheet_rename,column_rename", "undo of a sheet rename gives back a cell formula reprinted"},
    {1797525538483732363u, 24, "",
     "a column default whose reference was deleted computes #NAME? (its text no longer parses), not #REF!"},
    {1797525538483732369u, 24, "", "the same, reached through a row delete and a column move"},
    {1797525538483732385u, 24, "", "the same, reached through SUM.project over the default's column"},
    {1797525538483732412u, 24, "", "the same, carried into a copy of the sheet"},
    {1797525538483732420u, 24, "", "the same, after an agent's column delete"},
    // Deleting a column whose own default names its cells rewrote that
    // default too and recorded the old text before the column's restore:
    // the revert then refused with COLUMN_ID_NOT_FOUND.
    {1797536430365349342u, 24, "", "the revert of a column delete refused: its own default was restored first"},
    {1797536430365349351u, 24, "", "the same, after a desktop default"},
    // The revert of an agent's markup move put the live sheet's rows back, and
    // a default the user typed since over two of them, =SUM('P-1'!C1:C2),
    // followed its rows to =SUM('P-1'!C2:C1): the same cells, the user's text
    // turned around. A range now prints top-left corner first.
    {1797538356868781647u, 24, "", "a later default's range reprinted with its ends swapped by a revert"},
    {1797546872540248991u, 24, "",
     "(the walk's own check) a this-row column of a copied sheet's formula, bound to no column id and found by its "
     "name when computed, was held to name no cell"},
    {1797546872540249017u, 24, "", "(the walk's own check) the same for a whole column, after an agent's rename"},
    // Calc's SUM.project([:Qty]) reads an imported sheet's Qty, one of whose
    // cells looks up Prices, whose key column sums that Qty: a cycle. A solve
    // of Calc gave #CYCLE!, while the workbook kept 38: a cell on a cycle kept
    // what it computed from the #CYCLE! it met, so the value depended on where
    // the solve entered the cycle. Every cell on a cycle is now #CYCLE!.
    {1797536430365349292u, 24, "", "a scoped aggregate over a cycle through a keyed lookup: #CYCLE! or 38"},
    // The same family without a keyed lookup, through MATCH: #CYCLE! or #N/A.
    {1797546872540248976u, 24, "", "a scoped aggregate over a cycle through MATCH: #CYCLE! or #N/A"},
    // A column total gathered beside a cycle lost its values when the cycle
    // closed and every gathered column was dropped.
    {1797547454483317920u, 24, "", "a column total gathered beside a closed cycle"},
    // (The walk's own check) a copied sheet's formula over a column bound by
    // its name only, after an agent's column rename.
    {1797548815841669488u, 24, "", "(the walk's own check) a name-bound column of a copied sheet after a rename"},
    // (The walk's own check) the agent renames Calc to RenamedC; the desktop
    // renames it NamedD and undoes that. Reverting the agent's rename gives
    // Calc back: the later rename, undone, left nothing to lose.
    {1797550593722469408u, 24, "", "(the walk's own check) a revert of a rename after a later rename was undone"},
    // (The walk's own check) the live sheet lists its rows in the markups'
    // order: after the desktop moved m3 to the first page, the reverted
    // deletion of m2 rightly puts m2's row after m3's.
    {1797550593722469430u, 24, "", "(the walk's own check) a reverted markup deletion's row at its markup's place"},
    // A markup's deletion left =SUM('P-1'!C1:C2) showing C1:C#REF!; the agent
    // wrote the same text again, which bound it to the rows standing now, but
    // its inverse held nothing (the text had not changed), so the revert kept
    // the new binding.
    {1797555237600680196u, 24, "", "the same text written again over a #REF! formula, then reverted"},
    // (The walk's own check) the agent moved m2's end; the desktop extruded m2
    // and undid that, which leaves the undo's time on the markup. Reverting
    // the agent's change set puts m2 back whole, its time included: the
    // undone extrusion left no work to lose.
    {1797565243666024517u, 24, "", "(the walk's own check) a revert over a markup whose later extrusion was undone"},
    // A copy of Calc stored =Data!A2+1 without its tree, its text parsing
    // back to the same. The agent then deleted Data's column A; the next
    // program to read the copy bound A to the column now there (its cell
    // computed a number, or #NAME? once Data had no columns, where Calc
    // showed #REF!). A copy now keeps its source's trees.
    {1797565243666024571u, 24, "", "a copy's formula bound by position after the agent deleted the column it named"},
    // A column default is text alone: an edit that moved or deleted a column
    // it named by letters or by name kept its text, which then read the
    // column standing at those letters, or a name no column has (#NAME?),
    // where a cell holding the same text computed what it had, or #REF!.
    {1, 8, kDefaultShiftKinds, "a default's [A] kept after the agent deleted A: #NAME? where a cell gives #REF!",
     kWholeColumnDefaults},
    {3, 8, kDefaultShiftKinds, "a default's bracket column of its own sheet kept after the desktop deleted it",
     kWholeColumnDefaults},
    {4, 8, kDefaultInsertKinds,
     "the agent's insert on Data left a default of Prices on Data's old letters (its engine held no Prices)",
     kWholeColumnDefaults},
    {5, 8, kDefaultInsertKinds,
     "a default's whole column of its own sheet by letters read the column the agent put there", kWholeColumnDefaults},
    // The revert of an agent's rename gave the user's formulas back in the
    // rename's print (=SUM(Data!A:A) as =SUM(Data![:Qty])).
    {1, 8, kRenameRevertKinds, "the revert of an agent's sheet rename gives back a whole column reprinted"},
    {4, 8, kRenameRevertKinds, "the same, reverted on a reopened copy after a column rename"},
    // A literal past the float range was stored in the tree as a null number,
    // which did not read back: every read computed the text by position.
    {1, 10, kDeletedPlaceKinds, "=IF(A3<1E999,A3*10,0): its stored tree did not read back", kPastFloatRange},
    // A single cell whose row was deleted counted as nothing:
    // =AGGREGATE(9,6,Data!C#REF!) gave 0, not #REF!.
    {2, 10, kDeletedPlaceKinds, "AGGREGATE over a single deleted cell gave 0", kSingleCellCounts},
    // The check itself: an extrusion the user undid counted as the user's
    // work once the revert of a newer agent update had moved the markup on.
    {178, 6, "agent_markup_update,extrude,undo",
     "the revert in turn of two agent updates of a markup 'discarded' an extrusion the user had undone",
     kWidenByDefault},
    // A copy of the live sheet keeps its scoped default =SUM.project([Quantity]*2)
    // bound to the copy's Quantity; once that column is deleted the text shows
    // [#REF!] but the call gathered Quantity by its label from the other
    // sheets of the scope: 0 here, where every other reference is #REF!.
    {65, 12, "sheet_copy,column_delete", "a scoped aggregate over a deleted column of its own sheet gave 0",
     kWidenByDefault},
};

TEST(RandomRoads, FixedSeeds) {
  for (std::uint64_t seed : kFixedSeeds) {
    const std::string report = run_seed(seed, walk_length(), {}, kNarrow);
    EXPECT_TRUE(report.empty()) << report;
  }
  const std::string report = run_seed(1, 12, kDesktopKinds, kNarrow);
  EXPECT_TRUE(report.empty()) << report;
}

// One test per seed, so that the test command's shards share them.
class FoundSeeds : public ::testing::TestWithParam<FoundSeed> {};

TEST_P(FoundSeeds, WalksWithoutBreakingAnything) {
  const FoundSeed& f = GetParam();
  const std::string report = run_seed(f.seed, f.steps, f.kinds, f.widen);
  EXPECT_TRUE(report.empty()) << f.fault << "\n" << report;
}

INSTANTIATE_TEST_SUITE_P(RandomRoads, FoundSeeds, ::testing::ValuesIn(kFoundSeeds),
                         [](const ::testing::TestParamInfo<FoundSeed>& info) {
                           return fmt::format("{}_seed_{}", info.index, info.param.seed);
                         });

// QW_ROADS_SEED=S walks that seed; QW_ROADS_SECONDS=N walks fresh seeds for N
// seconds and prints each failing one, shrunk.
TEST(RandomRoads, FreshSeeds) {
  const char* one = std::getenv("QW_ROADS_SEED");
  const char* seconds = std::getenv("QW_ROADS_SECONDS");
  if (one == nullptr && seconds == nullptr) GTEST_SKIP() << "set QW_ROADS_SEED or QW_ROADS_SECONDS";
  if (one != nullptr) {
    const std::string report = run_seed(std::strtoull(one, nullptr, 10), walk_length(), kinds_of_env(), widen_of_env());
    EXPECT_TRUE(report.empty()) << report;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  int walks = 0, failing = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++walks;
    const std::string report = run_seed(++seed, walk_length(), kinds_of_env(), widen_of_env());
    if (!report.empty()) {
      ++failing;
      ADD_FAILURE() << report;
    }
  }
  std::printf("random roads: %d walks of %zu steps, %d failing\n", walks, walk_length(), failing);
}

}  // namespace
}  // namespace qw::app::random_roads_test
