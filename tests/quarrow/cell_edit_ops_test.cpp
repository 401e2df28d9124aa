// Cell edits and pastes behind an application state over a real project
// file: what each writes, the undo entry it leaves (with "no stored raw" for
// cells that had none), the epochs it moves, the key ledger of a promoted
// sheet, the layout filter, and the markup rows whose engine cells are either
// extrusion inputs or locked.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/duplicate_keys.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/cell_ops.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/persistence.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/solve_events.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app {
namespace {

using cascade::lang::CellKey;
using commands::RangeEdit;
using SetCellRaw = cascade::record_ops::inverse::SetCellRaw;

// Pins inverse_old_raw, which compares the new raw with the stored one and tells what undo must
// put back. Storing "5" where nothing was stored gives an inverse of "no stored raw". Storing ""
// counts as a change when a default formula stands behind the cell, because the empty raw then
// hides it, and as no change when there is no default.
TEST(CellInverse, PreviousRawTable) {
  struct Case {
    std::string new_raw;
    std::optional<std::string> stored;
    std::optional<std::string> default_formula;
    // Two levels of absence: an empty outer optional means the write changes nothing and needs no
    // undo, while a CellInverse holding nullopt means undo must remove the stored raw.
    std::optional<state::CellInverse> inverse;
  };
  const std::optional<std::string> none;
  const state::CellInverse no_stored_raw{std::nullopt};
  const std::vector<Case> cases = {
      {"5", none, none, no_stored_raw},
      {"5", none, "=1", no_stored_raw},
      {"5", "5", none, std::nullopt},
      {"5", "", none, state::CellInverse{""}},
      {"5", "4", none, state::CellInverse{"4"}},
      {"", none, "=[Qty]*2", no_stored_raw},
      {"", none, none, std::nullopt},
      {"", "", "=1", std::nullopt},
      {"", "4", "=1", state::CellInverse{"4"}},
      {"=A1", "=a1", none, state::CellInverse{"=a1"}},  // byte for byte
  };
  for (const auto& c : cases) {
    // The trace quotes a stored raw, so an empty stored string reads as '' and stays distinct from
    // "none".
    SCOPED_TRACE(c.new_raw + " over " + (c.stored ? "'" + *c.stored + "'" : "none"));
    EXPECT_EQ(spreadsheet::inverse_old_raw(c.new_raw, c.stored, c.default_formula), c.inverse);
  }
}

// Grouping keys the batch by sheet and row, then by column. Four cells over two rows give two
// groups, r1/a ends as "3" rather than "1", and the empty raw of r1/b stays in the batch as a
// write of its own.
TEST(CellInverse, GroupingKeepsTheLaterRawOfACell) {
  const std::vector<spreadsheet::AcceptedCell> cells = {
      {CellKey("s", "r1", "a"), "1"}, {CellKey("s", "r2", "a"), "2"}, {CellKey("s", "r1", "a"), "3"},
      {CellKey("s", "r1", "b"), ""}};
  auto batch = spreadsheet::group_range_edits_by_row(cells);
  ASSERT_EQ(batch.size(), 2u);
  const auto& r1 = batch.at({"s", "r1"});
  EXPECT_EQ(r1.at("a"), "3");
  EXPECT_EQ(r1.at("b"), "");
  EXPECT_EQ(batch.at({"s", "r2"}).at("a"), "2");
}

// Fixture for edits on one sheet with the columns Code, Qty and Def at positions 0, 1 and 2, and
// three rows of which only r1 holds values. The state under test has its own connection to the
// project file. The fixture's conn reads and changes the same file beside it, which lets a test
// check what was committed or alter the file without the engine noticing.
class CellEdits : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("s", "Doors");
    column("k", "s", "Code", R"({"kind":"user"})", 0);
    column("q", "s", "Qty", R"({"kind":"user"})", 1);
    column("d", "s", "Def", R"({"kind":"user"})", 2);
    // Def is the only column with a default formula, so it is the one where an empty raw and no
    // raw at all differ.
    exec("UPDATE worksheet_columns SET default_formula = '=[Qty]*2' WHERE id = 'd'");
    for (int i = 1; i <= 3; ++i) user_row("r" + std::to_string(i), "s", i - 1);
    cell("s", "r1", "k", "A");
    cell("s", "r1", "q", "5");
    // Comes after the inserts because the engine takes its layout from the file here. A row
    // inserted into the file afterwards is unknown to it until the sheet is hydrated again.
    open_state();
  }
  // Gives the app its connection and loads sheet s into its engine in one write transaction.
  // Without the hydrate step an edit of s would be refused as outside the engine layout.
  void open_state() {
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    app.set_project_path((dir_.path() / "p.qw").string());
    auto h = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "s");
    });
    ASSERT_TRUE(h) << h.error().message();
  }
  // Sets both flags straight in the file, without going through the command that
  // promote_by_command uses.
  void promote() {
    exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 's'");
    exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'k'");
  }
  // Through the command, as the user does: Code (the first column) or the
  // column already flagged becomes the key column.
  void promote_by_command() {
    auto r = commands::formula_set_lookup_table(app, "s", true);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Returns nullopt when the cell has no record and "" when it stores an empty raw. The tests rely
  // on that difference, since only the stored empty raw hides a default formula.
  std::optional<std::string> raw(std::string_view row, std::string_view col) {
    auto d = dump("SELECT raw FROM worksheet_cells WHERE row_id = '" + std::string(row) + "' AND col_id = '" +
                  std::string(col) + "'");
    if (d.empty()) return std::nullopt;
    // The dump ends each column with a bar, so a raw of 5 arrives as "5|" and an empty one as "|".
    // Dropping the last character restores the raw.
    return d[0].substr(0, d[0].size() - 1);
  }
  // Copies the undo stack into plain vectors, one per entry in stack order, so back() is the
  // newest entry.
  std::vector<std::vector<SetCellRaw>> undo_entries() {
    std::vector<std::vector<SetCellRaw>> out;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      for (const auto& e : ss.undo.undo_stack()) {
        out.emplace_back();
        for (const auto& op : e.ops) {
          // Ops of another kind are left out, but their entry still counts, so the number of
          // vectors stays the true depth of the stack.
          if (const auto* s = std::get_if<SetCellRaw>(&op)) out.back().push_back(*s);
        }
      }
      return {};
    });
    return out;
  }
  std::size_t redo_depth() {
    std::size_t n = 0;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      n = ss.undo.redo_stack().size();
      return {};
    });
    return n;
  }
  // Pushes an entry without ops that serves as a marker: a recorded edit must clear it and an edit
  // that changes nothing must leave it.
  void put_redo_entry() {
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.push_redo(cascade::UndoEntry{cascade::BracketDriver::user(), {}});
      return {};
    }));
  }
  // Reads the key ledger, which is the option list of the property schema named dbkey, sheet and
  // column. A missing schema yields a marker text, so it can't pass for a ledger that exists but
  // is empty.
  std::vector<std::string> options(std::string_view column = "k") {
    auto schema = db::get_property_schema(conn, "dbkey:s:" + std::string(column));
    return schema ? schema->options : std::vector<std::string>{"<no schema>"};
  }

  state::AppState app;
  test_support::EventRecorder events;
  // Declared after app and events, hence destroyed before them, so the objects that pool tasks
  // point to outlive the pool.
  base::TaskPool pool{4, base::kBigStackBytes, "qw-edit-test"};
};

// Runs the cases in order on one state and checks that the stored raw, undo entry, world epoch and
// redo stack move together. A real change adds one entry, moves the epoch by one and clears redo,
// while an edit without effect leaves all three alone.
TEST_F(CellEdits, EditWritesTheRawAndRecordsWhatUndoRestores) {
  struct Case {
    std::string name;
    std::string row, raw;
    std::uint32_t position;
    std::optional<std::string> stored_after;
    // For a cell that had no raw the entry holds an empty string with the flag set to true. The
    // flag, not the string, tells it from a cell that stored "".
    std::optional<SetCellRaw> entry;  // none: no undo entry, no epoch
  };
  const std::vector<Case> cases = {
      {"over a stored raw", "r1", "7", 1, "7", SetCellRaw{CellKey("s", "r1", "q"), "5", false}},
      {"into a cell without raw", "r2", "3", 1, "3", SetCellRaw{CellKey("s", "r2", "q"), "", true}},
      {"clearing an inheriting cell", "r3", "", 2, "", SetCellRaw{CellKey("s", "r3", "d"), "", true}},
      {"clearing an empty cell without default", "r3", "", 1, std::nullopt, std::nullopt},
      {"retyping the stored raw", "r1", "A", 0, "A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_redo_entry();
    // The epoch and the depth are taken anew for each case because earlier cases have already
    // moved them.
    const auto world = app.world_epoch();
    const auto entries = undo_entries().size();
    auto r = commands::single_edit(app, "s", c.row, c.position, c.raw);
    ASSERT_TRUE(r) << r.error().message();
    // The edited cell is named even when nothing changed. Only needs_solve tells the two outcomes
    // apart.
    ASSERT_EQ(r->cells.size(), 1u);
    EXPECT_EQ(r->needs_solve, c.entry.has_value());
    EXPECT_EQ(raw(c.row, r->cells[0].col), c.stored_after);
    if (c.entry) {
      ASSERT_EQ(undo_entries().size(), entries + 1);
      EXPECT_EQ(undo_entries().back(), std::vector<SetCellRaw>{*c.entry});
      EXPECT_EQ(app.world_epoch(), world + 1);
      EXPECT_EQ(redo_depth(), 0u);
    } else {
      EXPECT_EQ(undo_entries().size(), entries);
      EXPECT_EQ(app.world_epoch(), world);
      EXPECT_EQ(redo_depth(), 1u);  // kept
    }
    // Drops the marker that a case without effect left behind. Otherwise the next such case would
    // find two redo entries instead of one.
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear_redo();
      return {};
    }));
  }
}

// Follows an undo entry flagged no_stored_raw down to the file. The cell goes into the drain as a
// deletion, not as a write of "", because a written "" would go on hiding the default formula.
TEST_F(CellEdits, NoStoredRawDrainsAsADeletion) {
  ASSERT_TRUE(commands::single_edit(app, "s", "r3", 2, ""));
  EXPECT_EQ(raw("r3", "d"), std::optional<std::string>(""));  // the empty raw hides the default
  const auto top = undo_entries().back().front();
  ASSERT_TRUE(top.no_stored_raw);
  const auto generation = count("SELECT generation FROM worksheets WHERE id = 's'");
  const std::vector<CellKey> gone = {top.cell};
  // The first argument carries raws to write and is empty here, the second the cells to delete.
  // The drain runs inside the transaction that written() provides.
  auto drained = test_support::written(
      conn, [&](db::WriteTx& tx) { return spreadsheet::drain_pending_in_caller_tx({}, gone, tx); });
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_EQ(raw("r3", "d"), std::nullopt);
  // A drain that only deletes still counts as a change of the sheet and moves its generation by
  // one.
  EXPECT_EQ(count("SELECT generation FROM worksheets WHERE id = 's'"), generation + 1);
}

TEST_F(CellEdits, EditRefusalsAndSilentNoOps) {
  // A row the engine does not know (added behind its back).
  user_row("r9", "s", 9);
  const auto before = snapshot();
  // The message ends in s/r9/q although the edit gave only position 1: the position is resolved to
  // a column id before the row is looked up in the engine layout.
  auto stale = commands::single_edit(app, "s", "r9", 1, "1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(),
            QwError::InvalidArgument(
                "cell not in engine layout (stale UI edit racing a structural change): s/r9/q"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(undo_entries().empty());

  // A position without a column writes nothing and names no cell.
  auto nowhere = commands::single_edit(app, "s", "r1", 7, "1");
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(nowhere->cells.empty());
  EXPECT_FALSE(nowhere->needs_solve);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CellEdits, KeyEditSyncsTheLedgerAndMovesTheSchemaEpochOnce) {
  ASSERT_TRUE(commands::single_edit(app, "s", "r2", 1, "4"));  // the sheet's column facts are known now
  promote_by_command();
  EXPECT_EQ(options(), (std::vector<std::string>{"A"}));
  // Taken after the promotion, so that only the epoch moved by the edits is counted.
  const auto schema_epoch = app.schema_epoch().load();
  // The spaces around B belong to the key: the ledger stores the raw as typed and does not trim
  // it.
  ASSERT_TRUE(commands::single_edit(app, "s", "r2", 0, " B "));
  EXPECT_EQ(options(), (std::vector<std::string>{"A", " B "}));
  EXPECT_EQ(app.schema_epoch().load(), schema_epoch + 1);
  // The same option again: nothing appended, no epoch.
  ASSERT_TRUE(commands::single_edit(app, "s", "r3", 0, " B "));
  EXPECT_EQ(app.schema_epoch().load(), schema_epoch + 1);
  // Another column of the promoted sheet never touches the ledger.
  ASSERT_TRUE(commands::single_edit(app, "s", "r3", 1, "9"));
  EXPECT_EQ(options(), (std::vector<std::string>{"A", " B "}));
}

// Edits made after a key-column change or a demote follow the sheet as it
// is now, not as it was when its column facts were first read.
TEST_F(CellEdits, KeyEditsFollowAKeyColumnChangeAndADemote) {
  // The ledger starts with "A" alone because r1 is the only row that holds a Code.
  promote_by_command();
  ASSERT_TRUE(commands::single_edit(app, "s", "r2", 0, "K1"));
  EXPECT_EQ(options(), (std::vector<std::string>{"A", "K1"}));

  // Each key column has a ledger of its own. Moving the key to Qty fills that column's ledger from
  // the stored "5" of r1, and the ledger of Code keeps the options it had.
  auto moved = commands::formula_set_key_column(app, "s", "q");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(options("q"), (std::vector<std::string>{"5"}));
  ASSERT_TRUE(commands::single_edit(app, "s", "r2", 1, "K2"));
  EXPECT_EQ(options("q"), (std::vector<std::string>{"5", "K2"}));
  ASSERT_TRUE(commands::single_edit(app, "s", "r3", 0, "K3"));  // no longer the key column
  EXPECT_EQ(options(), (std::vector<std::string>{"A", "K1"}));

  auto demoted = commands::formula_set_lookup_table(app, "s", false);
  ASSERT_TRUE(demoted) << demoted.error().message();
  // After the demote Qty is an ordinary column again, so K4 is stored as a cell value and its old
  // ledger stays at 5 and K2.
  ASSERT_TRUE(commands::single_edit(app, "s", "r3", 1, "K4"));
  EXPECT_EQ(options("q"), (std::vector<std::string>{"5", "K2"}));
}

// Fixes the names and the order of the trace marks. An edit marks its column snapshot as a step of
// its own, while a paste goes from its start to the preflight mark. In both, the note comes after
// the drain and before the end mark.
TEST_F(CellEdits, TraceMarksOfAnEditAndAPaste) {
  auto trace = std::make_shared<TraceLog>();
  app.trace_log().install(trace);
  ASSERT_TRUE(commands::single_edit(app, "s", "r2", 1, "4"));
  ASSERT_TRUE(commands::paste(app, "s", {{"r2", 1, "6"}}));
  std::vector<std::string> names;
  for (const auto& e : trace->entries()) {
    // Marks and notes share one log. Both go into one list, notes with a prefix, so their order
    // relative to each other is checked too.
    if (const auto* m = std::get_if<TraceLog::Mark>(&e)) names.push_back(m->name);
    if (const auto* n = std::get_if<TraceLog::Note>(&e)) names.push_back("note " + n->text);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"single_edit.start", "single_edit.column_snapshot_done",
                                             "single_edit.preflight_done", "single_edit.drain_done", "note cell_edit",
                                             "single_edit.end", "paste.start", "paste.preflight_done",
                                             "paste.drain_done", "note range", "paste.end"}));
}

// Follows six requested cells through one paste. The one at position 5 names no column and is
// dropped, leaving five in the receipt, with r1/q listed twice. Clearing r3/q changes nothing, as
// it has neither a raw nor a default, so the undo entry holds four inverses.
TEST_F(CellEdits, PasteWritesOneGroupInRequestOrder) {
  put_redo_entry();
  const auto world = app.world_epoch();
  auto r = commands::paste(app, "s",
                           {{"r1", 1, "8"}, {"r2", 1, "1"}, {"r1", 1, "9"}, {"r2", 5, "x"}, {"r3", 2, ""},
                            {"r3", 1, ""}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->needs_solve);
  EXPECT_EQ(r->cells, (std::vector<CellKey>{CellKey("s", "r1", "q"), CellKey("s", "r2", "q"),
                                            CellKey("s", "r1", "q"), CellKey("s", "r3", "d"),
                                            CellKey("s", "r3", "q")}));
  // Both inverses of r1/q must hold "5". If the second held the "8" from earlier in the same
  // paste, undo could end on a value the file never stored.
  EXPECT_EQ(raw("r1", "q"), std::optional<std::string>("9"));  // the later raw wins
  ASSERT_EQ(undo_entries().size(), 1u);
  // Each inverse against the raw stored before the paste.
  EXPECT_EQ(undo_entries()[0], (std::vector<SetCellRaw>{{CellKey("s", "r1", "q"), "5", false},
                                                         {CellKey("s", "r2", "q"), "", true},
                                                         {CellKey("s", "r1", "q"), "5", false},
                                                         {CellKey("s", "r3", "d"), "", true}}));
  EXPECT_EQ(app.world_epoch(), world + 1);
  EXPECT_EQ(redo_depth(), 0u);

  // The same values again: written, no entry, redo kept, no epoch; the
  // cells are still solved.
  put_redo_entry();
  // Unlike a single edit that retypes the stored raw, a paste of equal values still asks for a
  // solve.
  auto same = commands::paste(app, "s", {{"r1", 1, "9"}, {"r2", 1, "1"}});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->needs_solve);
  EXPECT_EQ(same->cells.size(), 2u);
  EXPECT_EQ(undo_entries().size(), 1u);
  EXPECT_EQ(redo_depth(), 1u);
  EXPECT_EQ(app.world_epoch(), world + 1);
}

TEST_F(CellEdits, PasteDropsCellsOutsideTheLayoutAndSyncsKeysInPasteOrder) {
  ASSERT_TRUE(commands::paste(app, "s", {{"r2", 1, "4"}}));  // the sheet's column facts are known now
  promote_by_command();
  user_row("r9", "s", 9);  // not in the engine
  // Four key cells, one outside the engine layout and one row named twice. Y gives way to the
  // later W and never reaches the ledger, Z is dropped with its row, and W precedes X because r2
  // was named first. "A" stays listed although r1 no longer holds it.
  auto r = commands::paste(app, "s", {{"r2", 0, "Y"}, {"r9", 0, "Z"}, {"r1", 0, "X"}, {"r2", 0, "W"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cells, (std::vector<CellKey>{CellKey("s", "r2", "k"), CellKey("s", "r1", "k"),
                                            CellKey("s", "r2", "k")}));
  EXPECT_EQ(raw("r9", "k"), std::nullopt);
  // "A" from the promotion; then rows r2, r1, r2 as pasted, r2 holding its later raw.
  EXPECT_EQ(options(), (std::vector<std::string>{"A", "W", "X"}));
}

// Another client deletes a column while a paste is under way: the paste's
// positions name the columns as they stood when it was taken, so none of its
// values may land in the column that slid into a deleted one's place.
struct DeleteUnderPaste {
  const char* name;
  bool warm;                                // the sheet's column facts read before the paste
  std::optional<commands::PasteStep> step;  // where the delete lands; none: no delete
  // Column id to delete. It is empty in the row without a delete, where the hook returns before
  // using it.
  const char* deleted;
  bool refused;
};
// Lets the test framework print a case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const DeleteUnderPaste& c) { return os << c.name; }

class PasteUnderDelete : public CellEdits, public ::testing::WithParamInterface<DeleteUnderPaste> {};

// Runs a column delete from inside a paste through the step hook. A paste that meets the delete
// must be refused as a whole, and the table must then equal its earlier content minus the deleted
// column.
TEST_P(PasteUnderDelete, NoValueLandsInAColumnTheUserDidNotPasteInto) {
  const DeleteUnderPaste& c = GetParam();
  // Has to run before the snapshot below, because this paste stores a raw in r3/q that belongs to
  // the expected content.
  if (c.warm) {
    ASSERT_TRUE(commands::paste(app, "s", {{"r3", 1, "1"}}));
  }
  const auto stored_before = dump("SELECT row_id, col_id, raw FROM worksheet_cells ORDER BY 1, 2");
  bool deleted = false;
  commands::set_paste_step_hook_for_test([&](commands::PasteStep at) {
    // The flag lets the delete run once, however often the paste reports that step.
    if (!c.step || at != *c.step || deleted) return;
    deleted = true;
    auto r = commands::worksheet_columns_delete(app, c.deleted);
    // An assertion inside the hook leaves only the lambda. The paste goes on, and the checks after
    // it still run.
    ASSERT_TRUE(r) << r.error().message();
  });
  // Qty (position 1) and Def (position 2), as the user saw them.
  auto r = commands::paste(app, "s", {{"r2", 1, "7"}, {"r2", 2, "8"}});
  // The hook refers to locals of this test, so it must be cleared before they go out of scope and
  // before a later test pastes.
  commands::set_paste_step_hook_for_test({});
  // Shows that the paste really reached the wanted step. Without it a hook that never fired would
  // go unnoticed.
  EXPECT_EQ(deleted, c.step.has_value());
  if (!c.refused) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(raw("r2", "q"), std::optional<std::string>("7"));
    EXPECT_EQ(raw("r2", "d"), std::optional<std::string>("8"));
    return;
  }
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
    EXPECT_NE(r.error().message().find("nothing was pasted"), std::string::npos) << r.error().message();
  }
  // Only the deleted column's cells went; nothing was pasted anywhere.
  std::vector<std::string> expected;
  for (const std::string& line : stored_before) {
    // Each line reads row|column|raw|, so searching for the column id between two bars picks out
    // the cells of the deleted column.
    if (line.find("|" + std::string(c.deleted) + "|") == std::string::npos) expected.push_back(line);
  }
  EXPECT_EQ(dump("SELECT row_id, col_id, raw FROM worksheet_cells ORDER BY 1, 2"), expected);
}

// Deleting Code before the columns are fixed moves Def to position 1, where the "7" meant for Qty
// would land. Deleting Qty after they are fixed leaves one target missing, and the "8" for Def is
// withheld as well. The warm row repeats the first delete with column facts already read, which
// must not be trusted once they are stale.
const DeleteUnderPaste kDeletesUnderPastes[] = {
    {"no delete: the paste writes", false, std::nullopt, "", false},
    {"before the paste fixes its columns", false, commands::PasteStep::Taken, "k", true},
    {"before the paste fixes its columns, their facts read earlier", true, commands::PasteStep::Taken, "k", true},
    {"after it fixed them, one of its columns", false, commands::PasteStep::Resolved, "q", true},
};
INSTANTIATE_TEST_SUITE_P(Deletes, PasteUnderDelete, ::testing::ValuesIn(kDeletesUnderPastes));

TEST_F(CellEdits, ASheetTheEngineNeverLoadedTakesNoEditAndNoPaste) {
  sheet("t", "Windows");
  column("w", "t", "Width", R"({"kind":"user"})", 0);
  user_row("t1", "t", 0);
  const auto before = snapshot();
  // The same unknown cell gets two answers: a single edit reports an error, while a paste drops
  // the cell and succeeds with an empty receipt.
  auto edit = commands::single_edit(app, "t", "t1", 0, "3");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error(), QwError::InvalidArgument(
                              "cell not in engine layout (stale UI edit racing a structural change): t/t1/w"));
  auto pasted = commands::paste(app, "t", {{"t1", 0, "3"}});
  ASSERT_TRUE(pasted) << pasted.error().message();
  EXPECT_TRUE(pasted->cells.empty());
  EXPECT_FALSE(pasted->needs_solve);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(undo_entries().empty());
}

// The cells of a range commit before its extrusion step runs. When that step fails the caller gets
// the error, yet the raw, its undo entry and the moved epoch stay, so an error here does not mean
// that nothing was written.
TEST_F(CellEdits, AFailingExtrusionStepKeepsTheCommittedCellsAndMovesTheEpoch) {
  const auto world = app.world_epoch();
  int extrusion_calls = 0;
  auto r = spreadsheet::formula_apply_range_locked(
      app, "s", {{CellKey("s", "r2", "q"), "4"}}, std::nullopt,
      [&](state::Spreadsheet&, db::WriteTx&) -> QwResult<bool> {
        ++extrusion_calls;
        return std::unexpected(QwError::Database("extrusion broke"));
      },
      nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("extrusion broke"));
  EXPECT_EQ(extrusion_calls, 1);
  EXPECT_EQ(raw("r2", "q"), std::optional<std::string>("4"));
  EXPECT_EQ(undo_entries().size(), 1u);
  EXPECT_EQ(app.world_epoch(), world + 1);

  // Nothing of the cells changed: the failure moves no epoch.
  r = spreadsheet::formula_apply_range_locked(
      app, "s", {{CellKey("s", "r2", "q"), "4"}}, std::nullopt,
      [](state::Spreadsheet&, db::WriteTx&) -> QwResult<bool> { return std::unexpected(QwError::Database("again")); },
      nullptr);
  ASSERT_FALSE(r);
  // The second call stores the same "4", so no cell changed and the epoch has no reason to move
  // although the call failed again.
  EXPECT_EQ(app.world_epoch(), world + 1);
}

// Here the failure lies in the write itself. The engine still lists r3, so the cell passes the
// layout check and fails only against the file. The valid write to r1 in the same paste must be
// undone with it.
TEST_F(CellEdits, AFailingDrainLeavesNothing) {
  exec("DELETE FROM worksheet_rows WHERE id = 'r3'");  // the engine still shows it
  const auto before = snapshot();
  const auto world = app.world_epoch();
  auto r = commands::paste(app, "s", {{"r1", 1, "1"}, {"r3", 1, "2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(undo_entries().empty());
  EXPECT_EQ(app.world_epoch(), world);
  // Asks the app's own connection whether a transaction is still open, since one left behind would
  // block later writes.
  EXPECT_FALSE(app.with_db([](base::sql::Connection& c) -> QwResult<bool> { return c.in_transaction(); }).value());
}

// What one road of a paste leaves behind, step after step.
struct PasteRoadTrace {
  std::vector<std::string> steps;  // per paste: error, or the receipt's cells and epochs
  std::vector<std::string> stored;  // the worksheet tables and the key ledger at the end
  std::vector<std::vector<SetCellRaw>> undo;
};

// Both roads of a paste (grouped old-raw reads and row checks with the undo
// entry built in place; one read per cell and one probe per row) from copies
// of one file: the same receipts, errors, stored cells, undo entries, epochs
// and key options. Enough rows for two grouped reads, enough columns to read
// whole rows, repeats, clears over and without a default, a formula, and a
// row deleted under the engine.
TEST_F(CellEdits, PasteRoadsAgree) {
  // These changes reach the file after the fixture's engine was loaded. That does no harm, because
  // each road below builds its own state from a copy of the file.
  promote();
  constexpr int kRows = 620;
  constexpr int kExtraColumns = 70;
  for (int i = 4; i <= kRows; ++i) user_row("r" + std::to_string(i), "s", i - 1);
  // Only every third row from r4 on gets a stored Qty, so the grouped reads meet a mix of cells
  // with and without a raw.
  for (int i = 4; i <= kRows; i += 3) cell("s", "r" + std::to_string(i), "q", std::to_string(i));
  for (int i = 0; i < kExtraColumns; ++i) {
    column("x" + std::to_string(i), "s", "X" + std::to_string(i), R"({"kind":"user"})", 3 + i);
  }
  // r2/d stores an explicit empty raw while r3/d stores none. The first paste clears both, which
  // changes nothing for r2 but gives r3 an inverse.
  cell("s", "r2", "d", "");
  cell("s", "r5", "x3", "old");
  std::vector<std::vector<RangeEdit>> steps;
  {
    std::vector<RangeEdit> wide;
    // The remainder makes some writes equal to what is stored: r4 holds "4" and gets 4 % 7 = 4, so
    // it adds no inverse, while r7 goes from "7" to "0".
    for (int i = 1; i <= kRows; ++i) wide.push_back({"r" + std::to_string(i), 1, std::to_string(i % 7)});
    for (int i = 1; i <= kRows; i += 5) wide.push_back({"r" + std::to_string(i), 0, "K" + std::to_string(i % 4)});
    wide.push_back({"r1", 1, "8"});
    wide.push_back({"r2", 2, ""});
    wide.push_back({"r3", 2, ""});
    wide.push_back({"r4", 2, "=[Qty]+1"});
    // r7 and r9 were given a value by the loop above and are cleared again within the same paste.
    // r7 had a raw in the file beforehand and r9 had none.
    wide.push_back({"r7", 1, ""});
    wide.push_back({"r9", 1, ""});
    steps.push_back(std::move(wide));
    std::vector<RangeEdit> columns;
    for (int c = 0; c < kExtraColumns; ++c) {
      // Column x0 sits at position 3, after Code, Qty and Def. Odd ones are cleared, among them
      // x3, which holds "old" in r5. Even ones get their number as text.
      columns.push_back({"r5", static_cast<std::uint32_t>(3 + c), c % 2 ? "" : "v" + std::to_string(c)});
      columns.push_back({"r6", static_cast<std::uint32_t>(3 + c), "w"});
    }
    columns.push_back({"r5", 1, "3"});
    steps.push_back(std::move(columns));
    steps.push_back({{"r1", 1, "8"}, {"r5", 1, "3"}});  // nothing changes
    steps.push_back({{"r8", 1, "1"}, {"r11", 1, "2"}});  // r11 is gone from the file
  }
  for (const char* copy : {"off.qw", "on.qw"}) {
    // VACUUM INTO writes a complete copy of the database to a new file, so both roads start from
    // the same content and neither sees what the other wrote.
    exec("VACUUM INTO ?1", (dir_.path() / copy).string());
  }
  // Plays all pastes on one copy and records everything that can be seen from outside. The flag
  // picks the road; the rest of the procedure is the same for both, so a difference in the traces
  // comes from the road.
  auto run_road = [&](bool off) {
    PasteRoadTrace trace;
    // The scope object needs a name: a temporary would end with this statement, and the pastes
    // below would run without the setting.
    cascade::record_ops::BulkWriteOffScope road(off);
    const auto path = dir_.path() / (off ? "off.qw" : "on.qw");
    // A second connection to the same copy. It deletes a row without the engine's knowledge and
    // later reads back what was committed.
    base::sql::Connection reader = test_support::open_connection(path);
    state::AppState state;
    state.set_db(test_support::open_connection(path));
    auto h = state.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "s");
    });
    EXPECT_TRUE(h) << h.error().message();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Delays the delete until just before the last paste, so the first three still find r11 in
      // the file.
      if (i + 1 == steps.size()) {
        EXPECT_TRUE(reader.execute("DELETE FROM worksheet_rows WHERE id = 'r11'"));
      }
      auto r = commands::paste(state, "s", steps[i]);
      std::string line = r ? "ok" : "error " + r.error().message();
      if (r) {
        for (const auto& c : r->cells) line += " " + c.row_id + "/" + c.col;
        line += r->needs_solve ? " solve" : " no-solve";
      }
      // Appended to failed pastes as well, so the two roads must also agree on which epochs an
      // error leaves behind.
      line += fmt::format(" world {} schema {}", state.world_epoch(), state.schema_epoch().load());
      trace.steps.push_back(std::move(line));
    }
    // Row ids too: new cells land in the same order on both roads.
    for (std::string_view q : {"SELECT * FROM worksheets ORDER BY id",
                               "SELECT rowid, * FROM worksheet_cells ORDER BY rowid"}) {
      auto rows = reader.query_all<std::string>(
          q, [](const base::sql::Statement& st) -> base::sql::Result<std::string> {
            std::string line;
            for (int c = 0; c < st.column_count(); ++c) {
              // Writes NULL out as a word, so that a road storing an empty text where the other
              // stores NULL shows up as a difference.
              line += (st.is_null(c) ? std::string("NULL") : std::string(st.text_at(c))) + "|";
            }
            return line;
          });
      EXPECT_TRUE(rows);
      if (rows) trace.stored.insert(trace.stored.end(), rows->begin(), rows->end());
    }
    auto schema = db::get_property_schema(reader, "dbkey:s:k");
    for (const auto& o : schema ? schema->options : std::vector<std::string>{"<no schema>"}) {
      trace.stored.push_back("option " + o);
    }
    (void)state.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      for (const auto& e : ss.undo.undo_stack()) {
        EXPECT_EQ(e.origin, cascade::BracketDriver::user());
        trace.undo.emplace_back();
        // Unlike undo_entries, this throws on an op of another kind instead of skipping it, since
        // a paste into plain cells should record nothing else.
        for (const auto& op : e.ops) trace.undo.back().push_back(std::get<SetCellRaw>(op));
      }
      return {};
    });
    return trace;
  };
  const PasteRoadTrace off = run_road(true);
  const PasteRoadTrace on = run_road(false);
  // Guards the access to the fourth step below and confirms that each paste left one line.
  ASSERT_EQ(off.steps.size(), 4u);
  EXPECT_TRUE(off.steps[3].starts_with("error ")) << off.steps[3];
  EXPECT_EQ(on.steps, off.steps);
  EXPECT_EQ(on.stored, off.stored);
  ASSERT_EQ(off.undo.size(), 2u);  // the unchanged paste and the failed one push nothing
  EXPECT_EQ(on.undo, off.undo);
}

// The command returns once the raw is stored, with a call id for the solve that runs on the pool.
// The value arrives later as events: one with the solved cell, then the terminal one.
TEST_F(CellEdits, TheCommandAnswersAfterTheWriteAndTheValueFollows) {
  spreadsheet::SolveApp handle{&app, &events, &pool};
  auto accepted = commands::formula_apply_edit(handle, "s", "r1", 1, "21");
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(raw("r1", "q"), std::optional<std::string>("21"));
  EXPECT_EQ(accepted->world_epoch, 1u);
  // Waiting for the terminal event comes first, because before it the list of events for this call
  // may still be growing.
  ASSERT_TRUE(test_support::wait_for_terminal(events, accepted->call_id));
  auto got = test_support::call_events(events, accepted->call_id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cells, (std::vector<std::string>{"s!r1/q=21"}));
  EXPECT_EQ(got[1].status, "ok");

  auto unchanged = commands::formula_apply_edit(handle, "s", "r1", 1, "21");
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(test_support::wait_for_terminal(events, unchanged->call_id));
  EXPECT_EQ(test_support::call_events(events, unchanged->call_id).size(), 1u);  // terminal ok only
  // Lets the pool finish before the test ends, as its tasks work on the fixture's app and events.
  pool.wait_idle();
}

// Runs twenty edits on one thread against twenty viewport solves on another, all on the same
// state. Each accepted call must end in exactly one terminal event, even if newer work overtakes
// it.
TEST_F(CellEdits, EditsBesideViewportSolvesNeitherDeadlockNorLoseTerminals) {
  spreadsheet::SolveApp handle{&app, &events, &pool};
  std::vector<std::uint32_t> ids;
  std::mutex ids_mu;
  // A flag rather than an assertion, because a fatal assertion would only leave the lambda on the
  // editor thread. The main thread checks it after the join.
  std::atomic<bool> failed{false};
  std::thread editor([&] {
    for (int i = 0; i < 20; ++i) {
      auto r = commands::formula_apply_edit(handle, "s", "r" + std::to_string(1 + i % 3), 1, std::to_string(i));
      if (!r) {
        failed = true;
        continue;
      }
      // Taken only after the command has returned, so the lock is never held while the app does
      // its work.
      std::lock_guard lock(ids_mu);
      ids.push_back(r->call_id);
    }
  });
  const spreadsheet::SolveViewportRequest req{{{"s", "r1", "q"}, {"s", "r2", "d"}}, 0};
  for (int i = 0; i < 20; ++i) {
    const auto r = commands::solve_viewport_stream(handle, req);
    std::lock_guard lock(ids_mu);
    ids.push_back(r.call_id);
  }
  // After the join no other thread touches ids, which is why the loop below reads it without the
  // lock.
  editor.join();
  EXPECT_FALSE(failed);
  // Terminals are counted only once the pool is idle. Earlier, a missing one might simply not have
  // been sent yet.
  pool.wait_idle();
  for (auto id : ids) {
    int terminals = 0;
    for (const auto& e : test_support::call_events(events, id)) terminals += e.kind == "terminal";
    EXPECT_EQ(terminals, 1) << id;
  }
}

// ------------------------------------------------------------- markup rows

constexpr const char* kCellEditSquare =
    R"({"type":"polygon","points":[{"x":0,"y":0},{"x":72,"y":0},{"x":72,"y":72},{"x":0,"y":72}]})";

// Fixture with one polygon markup on a live sheet. Its engine columns are of two kinds, extrusion
// inputs such as Height and locked ones, and setup looks up a position of each in the sheet's
// column facts instead of assuming a fixed layout.
class MarkupRowEdits : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("H1", "d1");
    exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')");
    auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    ASSERT_TRUE(live) << live.error().message();
    S = live->id;
    markup("p", "H1", 0, "polygon", kCellEditSquare);
    {
      // The sheet is built with an engine that is thrown away after this block. The app's engine
      // gets it only from the file, through the hydrate call below.
      cascade::engine::Engine scratch;
      auto built = test_support::written(
          conn, [&](db::WriteTx& tx) { return spreadsheet::refresh_live_for_hash(tx, scratch, "H1"); });
      ASSERT_TRUE(built) << built.error().message();
    }
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    auto h = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), S);
    });
    ASSERT_TRUE(h) << h.error().message();
    auto snap = spreadsheet::load_preflight_column(conn, S);
    ASSERT_TRUE(snap);
    for (auto [pos, field] : (*snap)->extrusion_fields_by_position) {
      if (field == state::ExtrusionField::Height) height = pos;
    }
    // Keeps the last engine column that is not an extrusion input. Which one it is does not
    // matter, only that it is locked.
    for (auto pos : (*snap)->engine_column_positions) {
      if (!(*snap)->extrusion_fields_by_position.contains(pos)) locked = pos;
    }
    // The tests dereference both positions without a check, so setup stops here if either is
    // missing.
    ASSERT_TRUE(height && locked) << "the live sheet lacks a Height or a locked engine column";
    row = db::live_row_id(S, db::LiveRowOwner::markup("p"));
  }
  // Returns the dumped column with its closing bar, which is why the tests compare with "2.5|" and
  // "4.0|".
  std::string height_of_p() {
    auto d = dump("SELECT markup_height FROM markups WHERE id = 'p'");
    return d.empty() ? "<none>" : d[0];
  }

  std::string S, row;
  std::optional<std::uint32_t> height, locked;
  state::AppState app;
};

TEST_F(MarkupRowEdits, HeightCellsSetTheExtrusionOtherEngineCellsAreLocked) {
  // The comma is read as a decimal separator. The value goes to the markup's height and not into a
  // worksheet cell, so the receipt names no cell and asks for no solve.
  auto edited = commands::single_edit(app, S, row, *height, "2,5");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_TRUE(edited->cells.empty());
  EXPECT_FALSE(edited->needs_solve);
  EXPECT_EQ(height_of_p(), "2.5|");

  // A single edit of a locked cell is refused with an error, whereas a paste leaves such cells out
  // and carries on with the others.
  auto refused = commands::single_edit(app, S, row, *locked, "1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), QwError::ColumnImmutable(S + " row " + row + " col " + std::to_string(*locked)));

  const auto world = app.world_epoch();
  auto pasted = commands::paste(app, S, {{row, *locked, "1"}, {row, *height, "4"}});
  ASSERT_TRUE(pasted) << pasted.error().message();
  EXPECT_TRUE(pasted->cells.empty());
  EXPECT_EQ(height_of_p(), "4.0|");
  // One step for the whole paste: the dropped locked cell adds none, and the changed height alone
  // is enough to move the epoch.
  EXPECT_EQ(app.world_epoch(), world + 1);

  // Only locked cells: nothing written, nothing moved.
  const auto before = snapshot();
  auto dropped = commands::paste(app, S, {{row, *locked, "1"}});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->cells.empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(app.world_epoch(), world + 1);
}

// A height typed or pasted into the grid, or its undo, changes live cells a
// key may compute from: each drops every duplicate-key listing; a typed
// value equal to the stored one keeps them.
TEST_F(MarkupRowEdits, ExtrusionEditsDropEveryDuplicateKeyListing) {
  test_support::EventRecorder events;
  base::TaskPool pool{2, base::kBigStackBytes, "qw-ext-test"};
  const spreadsheet::SolveApp handle{&app, &events, &pool};
  struct Case {
    const char* name;
    std::function<void()> write;
    bool cleared;
  };
  // The order matters, as each case builds on the height left before it: 2.5, then 2.5 again, then
  // 4, and the undo takes the 4 back to 2.5.
  const std::vector<Case> cases = {
      {"typed", [&] { ASSERT_TRUE(commands::single_edit(app, S, row, *height, "2,5")); }, true},
      {"typed unchanged", [&] { ASSERT_TRUE(commands::single_edit(app, S, row, *height, "2.5")); }, false},
      {"pasted", [&] { ASSERT_TRUE(commands::paste(app, S, {{row, *height, "4"}})); }, true},
      {"undone", [&] { ASSERT_TRUE(commands::formula_undo(handle, S)); }, true},
  };
  auto& caches = app.caches();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a listing for an unrelated sheet in the cache before each case, under the generation
    // valid at that moment. Its loss shows that the write dropped every listing and not just those
    // of its own sheet.
    ASSERT_TRUE(caches.store_dup_key_cache("other", "x", std::make_shared<state::DupKeyGroups>(),
                                           caches.dup_key_generation()));
    c.write();
    pool.wait_idle();
    EXPECT_EQ(caches.dup_key_cache_for("other", "x") == nullptr, c.cleared);
  }
  EXPECT_EQ(height_of_p(), "2.5|");
}

// ------------------------------------------------------- duplicate keys

// A key column computed from another one: Def (the key) is [Qty]*2 by its
// default formula, so r1 and r2 (Qty 5) share the key 10. Every write that
// can change a computed key leaves no stale listing behind.
class DupKeys : public CellEdits {
 public:
  void SetUp() override {
    CellEdits::SetUp();
    // With r1 and r2 at Qty 5 and r3 at 7, the computed keys are 10, 10 and 14, which gives one
    // duplicate group to begin with.
    cell("s", "r2", "q", "5");
    cell("s", "r3", "q", "7");
    // Flagged before the promotion so that the command keeps Def as the key. With no flagged
    // column it would take Code, the first one.
    exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'd'");
    promote_by_command();
  }
  // Several tests start solves and return without waiting for them. This waits before the members
  // those solves point to are destroyed.
  void TearDown() override { pool.wait_idle(); }
  // Turns each duplicate group into a line such as "10: r1 r2". A key held by a single row does
  // not appear.
  std::vector<std::string> listing() {
    auto groups = commands::worksheets_get_duplicate_keys(app, "s");
    EXPECT_TRUE(groups) << groups.error().message();
    std::vector<std::string> out;
    for (const auto& g : groups.value_or(std::vector<state::DuplicateKeyGroup>{})) {
      std::string line = g.key + ":";
      for (const auto& r : g.row_ids) line += " " + r;
      out.push_back(std::move(line));
    }
    return out;
  }
  // Hands out the stored record, so a test can change one field and upsert the rest as it was.
  db::WorksheetColumn column_record(std::string_view id) {
    auto cols = db::list_worksheet_columns(conn, "s");
    EXPECT_TRUE(cols);
    for (const auto& c : cols.value_or(std::vector<db::WorksheetColumn>{}))
      if (c.id == id) return c;
    ADD_FAILURE() << "no column " << id;
    return {};
  }
  db::WorksheetColumn def_column() { return column_record("d"); }
  using CellEdits::app;
  spreadsheet::SolveApp handle{&app, &events, &pool};
};

// An upsert drops the listing of its own column even when, as here, only the decimals change. The
// entry of the other sheet stays, unlike after an extrusion edit, which drops all of them.
TEST_F(DupKeys, AnUpsertDropsTheEntryOfItsColumn) {
  ASSERT_EQ(listing(), (std::vector<std::string>{"10: r1 r2"}));
  auto& caches = app.caches();
  ASSERT_TRUE(caches.store_dup_key_cache("other", "x", std::make_shared<state::DupKeyGroups>(),
                                         caches.dup_key_generation()));
  db::WorksheetColumn d = def_column();
  d.decimals = 2;  // changes no value
  auto r = commands::worksheet_columns_upsert(app, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(caches.dup_key_cache_for("s", "d"), nullptr);
  EXPECT_NE(caches.dup_key_cache_for("other", "x"), nullptr);
}

// One write and the listing expected after it. The write gets the running fixture as an argument
// because the table is built before any fixture exists.
struct DupKeyWrite {
  // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::function<void(DupKeys&)> write;
  std::vector<std::string> after;
  friend void PrintTo(const DupKeyWrite& c, std::ostream* os) { *os << c.name; }
};

class DupKeyWrites : public DupKeys, public ::testing::WithParamInterface<DupKeyWrite> {};

// The first call fills the cache, so a write that failed to drop the entry would make the second
// call return the old "10: r1 r2".
TEST_P(DupKeyWrites, DropTheListingOfKeysComputedFromWhatTheyChange) {
  ASSERT_EQ(listing(), (std::vector<std::string>{"10: r1 r2"}));  // cached now
  GetParam().write(*this);
  EXPECT_EQ(listing(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, DupKeyWrites,
    ::testing::Values(
        DupKeyWrite{"EditOfTheColumnTheKeysRead",
                    [](DupKeys& t) { ASSERT_TRUE(commands::formula_apply_edit(t.handle, "s", "r2", 1, "7")); },
                    {"14: r2 r3"}},
        DupKeyWrite{"PasteIntoTheColumnTheKeysRead",
                    [](DupKeys& t) {
                      // Both rows change in one paste: Qty 1 gives key 2 for r2 and r3, and r1
                      // stays alone at 10.
                      ASSERT_TRUE(commands::formula_apply_range(t.handle, "s", {{"r3", 1, "1"}, {"r2", 1, "1"}}));
                    },
                    {"2: r2 r3"}},
        DupKeyWrite{"DefaultFormulaOfTheKeyColumn",
                    [](DupKeys& t) {
                      // Only the formula behind the key changes and no cell is written. Every row
                      // then computes 0, so all three fall into one group.
                      auto r = commands::worksheets_set_column_default_formula(t.handle, "s", "d",
                                                                              std::string("=[Qty]*0"));
                      ASSERT_TRUE(r) << r.error().message();
                    },
                    {"0: r1 r2 r3"}},
        DupKeyWrite{"UpsertOfTheKeyColumnsDefaultFormula",
                    [](DupKeys& t) {
                      db::WorksheetColumn d = t.def_column();
                      d.default_formula = "=[Qty]*0";
                      auto r = commands::worksheet_columns_upsert(t.app, d);
                      ASSERT_TRUE(r) << r.error().message();
                    },
                    {"0: r1 r2 r3"}},
        // The replay restores Qty; Def computes from it.
        DupKeyWrite{"UndoOfAnEditOfTheColumnTheKeysRead",
                    [](DupKeys& t) {
                      ASSERT_TRUE(commands::formula_apply_edit(t.handle, "s", "r2", 1, "7"));
                      // Listing between the edit and the undo caches the state with r2 at 14.
                      // Without this call the undo would have no stale entry to drop.
                      ASSERT_EQ(t.listing(), (std::vector<std::string>{"14: r2 r3"}));
                      ASSERT_TRUE(commands::formula_undo(t.handle, "s"));
                    },
                    {"10: r1 r2"}},
        DupKeyWrite{"RedoOfAnEditOfTheColumnTheKeysRead",
                    [](DupKeys& t) {
                      ASSERT_TRUE(commands::formula_apply_edit(t.handle, "s", "r2", 1, "7"));
                      ASSERT_TRUE(commands::formula_undo(t.handle, "s"));
                      ASSERT_EQ(t.listing(), (std::vector<std::string>{"10: r1 r2"}));
                      ASSERT_TRUE(commands::formula_redo(t.handle, "s"));
                    },
                    {"14: r2 r3"}},
        // Qty's default fills r3's emptied cell: Def reads it.
        DupKeyWrite{"UpsertOfTheDefaultFormulaOfTheColumnTheKeysRead",
                    [](DupKeys& t) {
                      ASSERT_TRUE(commands::formula_apply_edit(t.handle, "s", "r3", 1, ""));
                      // Clearing r3 moves it away from 14 but not to 10, so the listing looks
                      // unchanged. The call still caches it, which the upsert must then drop.
                      ASSERT_EQ(t.listing(), (std::vector<std::string>{"10: r1 r2"}));
                      db::WorksheetColumn q = t.column_record("q");
                      // r3 has no Qty of its own, so it takes the 5 from this default and its key
                      // becomes 10, joining r1 and r2.
                      q.default_formula = "=5";
                      auto r = commands::worksheet_columns_upsert(t.app, q);
                      ASSERT_TRUE(r) << r.error().message();
                    },
                    {"10: r1 r2 r3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qw::app
