// Reverting an agent's change set: only the newest standing one, all or
// nothing in one transaction, the cell inverses replayed on a scratch engine
// loaded inside that transaction, side inverses for markups, field values
// and schemas, the counter bumped after the commit; never over a cell edited
// since the change set, and also when the change set deleted the sheet it
// edited; and the command's catching-up afterwards (refresh, baseline,
// epochs, event), also when the bump fails. Plus the change-set row read and
// the verb-error mapping.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/cell_ops.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace ro = cascade::record_ops;
namespace inv = cascade::record_ops::inverse;
using cascade::lang::CellKey;
using cascade::lang::ColumnSource;
using cascade::lang::RowSource;
using RevertGroup = std::vector<ro::InverseOp>;

constexpr const char* kRevertLine = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})";

// Sheet s "Costs" with columns a ("A") and b ("B") and rows r1, r2.
class ChangesetRevertTest : public test_support::WsApp {
 protected:
  // The engine here is a throwaway that the record operations need; the sheet itself goes to the
  // file through conn. The app's own engine is therefore not loaded with s, which the replay test
  // relies on when it checks that engine_rows("s") is still empty after a revert.
  void SetUp() override {
    WsApp::SetUp();
    cascade::engine::Engine e;
    ASSERT_TRUE(ro::register_sheet(conn, e, "s", "Costs", "custom", {}, false));
    ASSERT_TRUE(ro::record_column_with_id(conn, e, "s", 1, "a", ColumnSource::user()));
    ASSERT_TRUE(ro::record_column_with_id(conn, e, "s", 2, "b", ColumnSource::user()));
    ASSERT_TRUE(ro::update_column_name(conn, e, "s", "a", "A"));
    ASSERT_TRUE(ro::update_column_name(conn, e, "s", "b", "B"));
    ASSERT_TRUE(ro::record_row_with_id(conn, e, "s", 1, "r1", RowSource::User, {}, {}));
    ASSERT_TRUE(ro::record_row_with_id(conn, e, "s", 2, "r2", RowSource::User, {}, {}));
    // This is the one stored cell of the sheet. The other three crossings have no cell row at all,
    // so a revert that has to undo a first write there must remove the row again, not store some
    // value in it.
    cell("s", "r1", "a", "agent");
  }

  // Writes the log row directly, without going through apply_changeset, so a test can choose any
  // seq, inverse text and flag. A nullopt becomes NULL in inverse_json. The flag is an int so that
  // a test can store a value other than 0 or 1.
  void log_row(std::int64_t seq, std::optional<std::string> inverse_json, int reverted = 0) {
    exec("INSERT INTO mcp_changeset_log (seq, description, inverse_json, reverted, created_at)"
         " VALUES (?1, 'did things', ?2, ?3, '2026-01-01 00:00:00')",
         seq, inverse_json, reverted);
  }
  // The records pass through the real serializer, so a revert of them also covers reading back
  // what changeset_inverses_to_json writes.
  void log_inverses(std::int64_t seq, const std::vector<OpInverse>& records) {
    log_row(seq, changeset_inverses_to_json(records));
  }
  std::string raw_of(std::string_view row, std::string_view col) {
    auto r = conn.query_optional<std::string>(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = 's' AND row_id = ?1 AND col_id = ?2",
        [](const base::sql::Statement& st) { return st.get<std::string>(0); }, row, col);
    return r && *r ? **r : std::string("<none>");
  }
  // Reads the external change counter. A revert that succeeds moves it on by one and returns the
  // new value; a refused one must leave it where it was.
  std::int64_t counter() { return count("SELECT seq FROM mcp_external_change_seq WHERE id = 0"); }
  // One entry per logged change set, in the dump's form of values each followed by a bar: a
  // reverted change set 1 reads "1|1|", a standing one "1|0|".
  std::vector<std::string> flags() { return dump("SELECT seq, reverted FROM mcp_changeset_log ORDER BY seq"); }
  // Applies a change set as the agent server does; answers its seq.
  std::int64_t agent(std::string_view commands) {
    // A failure here is recorded but does not stop the calling test, and the answer is then 0. No
    // change set has that seq, so a later revert of it is refused and the test cannot pass by
    // accident.
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    EXPECT_TRUE(out) << (out ? std::string() : out.error().display());
    return out ? out->changeset_seq : 0;
  }
  // What a user sees of the sheets: names, columns, rows and raws.
  std::vector<std::string> sheet_view() {
    // Generation, creation time and the parsed form of formulas are left out on purpose: a revert
    // moves the generation on, so a view that held it could not be equal before and after. Tests
    // that care about those columns read them on their own.
    std::vector<std::string> all;
    for (std::string_view q :
         {"SELECT id, name, kind, is_lookup_table FROM worksheets ORDER BY id",
          "SELECT id, worksheet_id, label, position, source, default_formula FROM worksheet_columns ORDER BY id",
          "SELECT id, worksheet_id, position, source FROM worksheet_rows ORDER BY id",
          "SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells ORDER BY row_id, col_id"}) {
      auto part = dump(q);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }
  // The widest comparison, used where a revert must change nothing: the fixture's snapshot plus
  // markups, document fields, property schemas and the reverted flags. Callers compare counter()
  // next to it.
  std::vector<std::string> everything() {
    auto all = snapshot();
    for (std::string_view q : {"SELECT * FROM markups ORDER BY id", "SELECT id, fields FROM documents ORDER BY id",
                               "SELECT * FROM property_schemas ORDER BY id"}) {
      auto part = dump(q);
      all.insert(all.end(), part.begin(), part.end());
    }
    auto f = flags();
    all.insert(all.end(), f.begin(), f.end());
    return all;
  }
  // A refused revert names what blocks it and leaves the file, the counter
  // and the connection as they were.
  void expect_revert_refused(std::int64_t seq, const std::string& error) {
    // The ASSERT below leaves this helper and not the test that called it, so a case loop goes on
    // after a failure. The kind is fixed to RevertBlocked; refusals of another kind, such as
    // unreadable inverses or a missing sheet, have to be checked in the test itself.
    const auto before = everything();
    const auto was = counter();
    auto r = revert_changeset(conn, seq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QwError::Kind::RevertBlocked);
    EXPECT_EQ(r.error().message(), error);
    // The transaction must be closed on the refusal path too. One left open would make the
    // following statements of the test run inside it and hide what was really committed.
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(counter(), was);
  }
};

// A record carries cell groups, a side inverse or both. This one has groups alone; within one
// record they are stored newest first and replayed in that stored order.
OpInverse revert_cells_record(std::vector<RevertGroup> groups) { return OpInverse{std::move(groups), std::nullopt}; }
// The counterpart for things outside the cells: no groups, just one side inverse for a markup, a
// field value or a property schema.
OpInverse revert_side_record(SideInverse s) { return OpInverse{{}, std::move(s)}; }

// Decides by the flags in the log, not by the distance between seqs. The logged inverses are "[]",
// so a revert that goes through has nothing to replay and its effect is just the flag and the
// counter.
TEST_F(ChangesetRevertTest, OnlyTheNewestStandingChangeSetCanBeReverted) {
  const std::string tail = " Reverting out-of-order isn't supported yet \u2014 revert the most recent change first.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, int>> log;  // seq, reverted
    std::int64_t seq;
    std::string error;  // empty: reverts
  };
  // Only standing change sets above the wanted one are counted. With 1, 2, 3 and 4 standing,
  // reverting 1 meets 2, 3 and 4 and reports "3 later changes"; with 2 already reverted and 3
  // standing it reports "1 later change", in the singular.
  const std::vector<Case> cases = {
      {"one later", {{1, 0}, {2, 0}}, 1, "Can't revert: 1 later change since this one." + tail},
      {"three later", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 1, "Can't revert: 3 later changes since this one." + tail},
      {"a reverted one does not count", {{1, 0}, {2, 1}, {3, 0}}, 1,
       "Can't revert: 1 later change since this one." + tail},
      {"a reverted one never blocks", {{1, 0}, {2, 1}}, 1, ""},
      {"the newest", {{1, 0}, {2, 0}}, 2, ""},
      {"already reverted", {{1, 0}, {2, 1}}, 2, "Can't revert: changeset 2 has already been reverted."},
      {"seq 0", {{1, 0}}, 0, "Invalid argument: no changeset with seq 0 to revert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log starts afresh for every case, but the counter runs on from case to case. That is why
    // the checks below compare it with the value read just before the revert instead of a fixed
    // number.
    exec("DELETE FROM mcp_changeset_log");
    for (auto [seq, reverted] : c.log) log_row(seq, "[]", reverted);
    const auto before = everything();
    const auto was = counter();
    auto r = revert_changeset(conn, c.seq);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The answer is the new value of the external change counter, not the seq of the change set
      // that was reverted.
      EXPECT_EQ(*r, was + 1);
      EXPECT_EQ(counter(), was + 1);
      EXPECT_EQ(dump("SELECT reverted FROM mcp_changeset_log WHERE seq = " + std::to_string(c.seq)),
                std::vector<std::string>{"1|"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A seq that is not in the log is a wrong argument, while a change set that exists but may
      // not be reverted now is blocked. Callers can tell the two apart by kind.
      EXPECT_EQ(r.error().kind(), c.seq == 0 ? QwError::Kind::InvalidArgument : QwError::Kind::RevertBlocked);
      EXPECT_EQ(everything(), before);
      EXPECT_EQ(counter(), was);
    }
  }
}

// Three ways for the inverses to be of no use: text that does not parse, JSON that parses but
// names an operation the reader does not know, and no text at all. Each must stop the revert
// before it has written the flag or the counter.
TEST_F(ChangesetRevertTest, UnreadableInversesWriteNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> inverse_json;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{", "Invalid argument: deserialize inverses: "},
      {"an unknown variant", R"([{"cell_inverse":[[{"Nope":{}}]],"side_inverse":null}])",
       "Invalid argument: deserialize inverses: "},
      {"no inverse", std::nullopt, "Invalid argument: changeset 1 has no inverse_json to revert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM mcp_changeset_log");
    log_row(1, c.inverse_json);
    const auto before = everything();
    const auto was = counter();
    auto r = revert_changeset(conn, 1);
    ASSERT_FALSE(r);
    // The start of the message is compared and not the whole, because what follows the colon is
    // the parser's own wording.
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(counter(), was);
  }
}

TEST_F(ChangesetRevertTest, CellInversesAreReplayedNewestRecordFirst) {
  // Brings the file into the state the hand-made records claim to have left: column a carries the
  // agent's label and r2.b holds a value.
  exec("UPDATE worksheet_columns SET label = 'Agent' WHERE id = 'a'");
  cell("s", "r2", "b", "x2");
  // Record 1 wrote r1.a in two brackets (stored newest first, so the last
  // group holds the value before the record); record 2 renamed column a and
  // wrote r2.b. Record 2 is taken back first.
  log_inverses(1, {revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("s", "r1", "a"), "orig"}},
                                 RevertGroup{inv::SetCellRaw{CellKey("s", "r1", "a"), "mid"}}}),
                   revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("s", "r2", "b"), ""},
                                       inv::RenameColumn{"s", "a", "A"}}})});
  auto r = revert_changeset(conn, 1);
  ASSERT_TRUE(r) << r.error().message();
  // Record 2 runs first and sets r2.b to an empty text, which takes the cell row away instead of
  // storing "". Record 1 then writes "orig" and after it "mid" to r1.a, so "mid" stays. Replaying
  // the groups the other way round would end at "orig".
  EXPECT_EQ(dump("SELECT row_id, col_id, raw FROM worksheet_cells ORDER BY row_id, col_id"),
            std::vector<std::string>{"r1|a|mid|"});
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns WHERE id = 'a'"), std::vector<std::string>{"A|"});
  EXPECT_EQ(flags(), std::vector<std::string>{"1|1|"});
  // The user's engine was never touched.
  EXPECT_TRUE(engine_rows("s").empty());
}

TEST_F(ChangesetRevertTest, ACellWrittenTwiceInOneChangeSetGoesBackToItsFirstValue) {
  // x -> y -> z: the records restore x and then y; taken back oldest first,
  // the cell would end at y.
  exec("UPDATE worksheet_cells SET raw = 'x' WHERE row_id = 'r1' AND col_id = 'a'");
  const auto seq = agent(R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"y"},
                             {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"z"}])");
  // Makes sure both writes really landed. Without it a change set that did nothing would leave x
  // in the cell and the final check would pass for the wrong reason.
  ASSERT_EQ(raw_of("r1", "a"), "z");
  auto r = revert_changeset(conn, seq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(raw_of("r1", "a"), "x");
}

// The cells a change set made in rows that stay go again, taken out one by
// one or many at once: the sheet ends as before, its generation moves on, and
// both roads store the same.
TEST_F(ChangesetRevertTest, CellsTheChangeSetMadeGoAgainOnBothRoads) {
  // The first change set makes three new cells. The second mixes a new cell with one that
  // overwrites r1.a, so removal and restoring meet in one revert. The third puts cells into rows
  // it inserted itself, which go with their rows, next to r2.a in a row that stays.
  const std::vector<std::string> changesets = {
      R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"b","raw":"=[A]&1"},
          {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"a","raw":"2"},
          {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"b","raw":"3"}])",
      R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"b","raw":"3"},
          {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"changed"}])",
      R"([{"kind":"worksheets.insertRows","sheetId":"s","position":2,"rowHandles":["n1","n2"]},
          {"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[
            {"rowHandle":"n1","colId":"a","raw":"1"},{"rowHandle":"n2","colId":"b","raw":"=[A]*2"}]},
          {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"a","raw":"4"}])",
  };
  const auto generation = [&] { return count("SELECT generation FROM worksheets WHERE id = 's'"); };
  // The parsed form is a blob; quote() turns it into text so that the dump can show and compare it
  // together with the raw.
  const std::string cells_q = "SELECT row_id, col_id, raw, quote(ast_blob) FROM worksheet_cells ORDER BY 1, 2";
  for (const std::string& commands : changesets) {
    SCOPED_TRACE(commands);
    // Indexed by the off flag: stored[0] is the file after the revert that writes many cells at
    // once, stored[1] the file after the one that goes cell by cell.
    std::vector<std::string> stored[2];
    // Both passes can use the same sheet because the first revert has to bring it back to its
    // start, which the check inside the loop confirms before the second pass applies the same
    // commands again.
    for (const bool off : {false, true}) {
      SCOPED_TRACE(off ? "one by one" : "many at once");
      const auto before = sheet_view();
      const auto seq = agent(commands);
      ASSERT_NE(sheet_view(), before);
      // Taken after the change set and before the revert. The contents return to an earlier state
      // but the generation must not: it has to be higher than this value, so that the reverted
      // sheet is not mistaken for an unchanged one.
      const auto left = generation();
      {
        // The inner block limits the switch to the revert. The change set is applied outside it on
        // both passes, so a difference between the stored results can come from the revert alone.
        const ro::BulkWriteOffScope road(off);
        auto r = revert_changeset(conn, seq);
        ASSERT_TRUE(r) << r.error().message();
      }
      EXPECT_EQ(sheet_view(), before);
      EXPECT_GT(generation(), left);
      stored[off] = dump(cells_q);
    }
    // sheet_view has shown that the raws agree; this also compares the parsed blobs, which a slip
    // on one of the two roads could leave different under the same text.
    EXPECT_EQ(stored[0], stored[1]);
  }
}

TEST_F(ChangesetRevertTest, ACellEditedSinceTheChangeSetRefusesTheRevertAndChangesNothing) {
  const std::string edited = " was edited after this change. Reverting would overwrite that edit.";
  struct Case {
    const char* name;
    // May hold several statements separated by semicolons, which is why it is run with
    // execute_batch below.
    const char* edit;  // what the user did after the change set
    std::string error;
  };
  // Each case's change set writes both cells again, so an earlier case's
  // edit is written over; the cases build on each other's labels and rows.
  const std::vector<Case> cases = {
      {"a value typed over the change set's", "UPDATE worksheet_cells SET raw = 'mine' WHERE row_id = 'r2'",
       "Can't revert: sheet \"Costs\", column \"B\", row 2" + edited},
      {"a cell cleared", "DELETE FROM worksheet_cells WHERE row_id = 'r1'",
       "Can't revert: sheet \"Costs\", column \"A\", row 1" + edited},
      {"a column whose label is blank",
       "UPDATE worksheet_columns SET label = '  ' WHERE id = 'b';"
       "UPDATE worksheet_cells SET raw = '=1' WHERE row_id = 'r2'",
       "Can't revert: sheet \"Costs\", column 2, row 2" + edited},
      {"the row deleted", "DELETE FROM worksheet_cells WHERE row_id = 'r2'; DELETE FROM worksheet_rows WHERE id = 'r2'",
       "Can't revert: a cell of sheet \"Costs\" that this change wrote has lost its row or column since."},
  };
  // Numbers the cases so that the agent writes fresh values every time: "a1" and "b1" in the
  // first, "a2" and "b2" in the second. What an earlier case's user edit left in a cell can then
  // not equal what the current change set wrote.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto seq = agent(fmt::format(
        R"([{{"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"a{0}"}},
            {{"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"b","raw":"b{0}"}}])",
        n));
    ASSERT_TRUE(conn.execute_batch(c.edit));
    // The refused change set stays standing in the log. That does not disturb the next case, since
    // its own change set gets a later seq and is then the newest. The row and column in the
    // messages count from 1, and a column with a blank label is named by its place, "column 2".
    expect_revert_refused(seq, c.error);
  }
}

// The check compares what a cell holds now with what the change set left there; it does not ask
// whether the cell was touched in between. So 7, then 8, then 7 again counts as unedited.
TEST_F(ChangesetRevertTest, OtherCellsAndAnEditTakenBackDoNotBlockTheRevert) {
  const auto seq = agent(R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"b","raw":"7"}])");
  cell("s", "r1", "b", "user's");  // a cell the change set never wrote
  exec("UPDATE worksheet_cells SET raw = '8' WHERE row_id = 'r2' AND col_id = 'b'");
  // The same seq is tried again below, which works because a refusal leaves the change set
  // standing.
  ASSERT_FALSE(revert_changeset(conn, seq));
  // The edit taken back: what the change set left is there again.
  exec("UPDATE worksheet_cells SET raw = '7' WHERE row_id = 'r2' AND col_id = 'b'");
  auto r = revert_changeset(conn, seq);
  ASSERT_TRUE(r) << r.error().message();
  // r2.b had no stored cell before the change set wrote 7, so taking that back removes the row.
  EXPECT_EQ(raw_of("r2", "b"), "<none>");
  EXPECT_EQ(raw_of("r1", "b"), "user's");
  EXPECT_EQ(flags(), std::vector<std::string>{"1|1|"});
}

// A change set over two sheets with inserted rows, cells written twice and
// cells that had no stored raw is stored in the compact form; its revert
// still refuses over a cell edited since in either sheet, naming it, and
// once the edits are taken back gives the sheets as they were: a cell that
// had no stored raw has none again, and its column's default shows there.
TEST_F(ChangesetRevertTest, ACompactlyStoredChangeSetRefusesOverEditsAndRevertsToTheSheetsBefore) {
  // Column b gets a default before the first view is taken. The change set writes r2.b, which had
  // no stored raw, so the revert must leave the cell without one and not store "" or "=1" in it.
  exec("UPDATE worksheet_columns SET default_formula = '=1' WHERE id = 'b'");
  // Taken after the default was set, so the default is part of what the revert has to keep.
  const auto before = sheet_view();
  // Two cells are written twice, h0 in Q as "1" and then "again", r1.a as "changed" and then
  // "twice"; the check for later edits must use the last value of each. The two rows inserted at
  // position 2 of s become rows 2 and 3 and push r2 down to row 4.
  const auto seq = agent(R"([
    {"kind":"worksheets.create","sheetId":"z","name":"Z"},
    {"kind":"worksheets.addColumn","sheetId":"z","position":1,"colId":"q","label":"Q"},
    {"kind":"worksheets.insertRows","sheetId":"z","position":1,"rowHandles":["h0","h1","h2"]},
    {"kind":"worksheets.insertRows","sheetId":"s","position":2,"rowHandles":["n0","n1"]},
    {"kind":"worksheets.bulkSetCells","sheetId":"z","cells":[{"rowHandle":"h0","colId":"q","raw":"1"},
        {"rowHandle":"h1","colId":"q","raw":"=2*3"},{"rowHandle":"h2","colId":"q","raw":"x"},
        {"rowHandle":"h0","colId":"q","raw":"again"}]},
    {"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowId":"r1","colId":"a","raw":"changed"},
        {"rowId":"r2","colId":"b","raw":"new"},{"rowHandle":"n0","colId":"a","raw":"n"},
        {"rowId":"r1","colId":"a","raw":"twice"}]}])");
  const auto text = dump("SELECT inverse_json FROM mcp_changeset_log WHERE seq = " + std::to_string(seq));
  ASSERT_EQ(text.size(), 1u);
  // These three checks pin the stored form itself: inserted rows and written cells are packed into
  // their own compact entries, and no separate list of the cells left behind is stored. The
  // refusals below must therefore find those values in the compact entries.
  EXPECT_NE(text[0].find("{\"row_inserts\":"), std::string::npos) << text[0];
  EXPECT_NE(text[0].find("{\"cell_writes\":"), std::string::npos) << text[0];
  EXPECT_EQ(text[0].find("\"cells_left\""), std::string::npos) << text[0];

  const std::string edited = " was edited after this change. Reverting would overwrite that edit.";
  // Each edit finds its cell by the value the change set left there, and each undo by the text
  // "mine", so no generated row id is needed.
  struct Edit {
    const char* edit;
    const char* undo;
    std::string error;
  };
  // The second edit hits r2, which the user now sees as row 4 because of the two rows inserted
  // above it. The message has to give the present place, not the place r2 had when the change set
  // was applied.
  const std::vector<Edit> edits = {
      {"UPDATE worksheet_cells SET raw = 'mine' WHERE worksheet_id = 's' AND raw = 'twice'",
       "UPDATE worksheet_cells SET raw = 'twice' WHERE worksheet_id = 's' AND raw = 'mine'",
       "Can't revert: sheet \"Costs\", column \"A\", row 1" + edited},
      {"UPDATE worksheet_cells SET raw = 'mine' WHERE worksheet_id = 's' AND raw = 'new'",
       "UPDATE worksheet_cells SET raw = 'new' WHERE worksheet_id = 's' AND raw = 'mine'",
       "Can't revert: sheet \"Costs\", column \"B\", row 4" + edited},
      {"UPDATE worksheet_cells SET raw = 'mine' WHERE worksheet_id = 'z' AND raw = 'again'",
       "UPDATE worksheet_cells SET raw = 'again' WHERE worksheet_id = 'z' AND raw = 'mine'",
       "Can't revert: sheet \"Z\", column \"Q\", row 1" + edited},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.edit);
    exec(e.edit);
    expect_revert_refused(seq, e.error);
    // With the value back as the change set left it, the next edit is again the only thing in the
    // way of the revert.
    exec(e.undo);
  }
  auto r = revert_changeset(conn, seq);
  ASSERT_TRUE(r) << r.error().message();
  // Sheet Z is gone with its rows, the inserted rows of s are gone, r1.a holds "agent" again and
  // r2.b has no row.
  EXPECT_EQ(sheet_view(), before);
  EXPECT_EQ(flags(), std::vector<std::string>{"1|1|"});
}

// A revert removes what the change set created: a sheet, rows, columns. When
// one of them holds rows, columns or cells someone added since, the revert
// refuses, naming where, and changes nothing; once that later work is gone it
// goes through.
TEST_F(ChangesetRevertTest, LaterWorkInsideWhatTheRevertRemovesRefusesIt) {
  const std::string added = " was added after this change. Reverting would delete it.";
  // A filled cell is reported in preference to the row or column around it: a new row that was
  // also typed into gives the "entry" message with column and row, while the same row left empty
  // gives the "added" one.
  const std::string entry = " holds an entry made after this change. Reverting would delete it.";
  // Z: created by the change set with column "Q" and rows h0, h1 (positions
  // 1, 2), both with a value in Q. On "Costs": a row inserted at 3 and a
  // column "C" added, with a value where they cross.
  const char* kChangeSet = R"([
    {"kind":"worksheets.create","sheetId":"z","name":"Z"},
    {"kind":"worksheets.addColumn","sheetId":"z","position":1,"colId":"q","label":"Q"},
    {"kind":"worksheets.insertRows","sheetId":"z","position":1,"rowHandles":["h0","h1"]},
    {"kind":"worksheets.bulkSetCells","sheetId":"z","cells":[{"rowHandle":"h0","colId":"q","raw":"1"},
                                                              {"rowHandle":"h1","colId":"q","raw":"2"}]},
    {"kind":"worksheets.insertRows","sheetId":"s","position":3,"rowHandles":["n"]},
    {"kind":"worksheets.addColumn","sheetId":"s","position":3,"colId":"c","label":"C"},
    {"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowHandle":"n","colId":"a","raw":"new"},
                                                              {"rowId":"r1","colId":"c","raw":"cee"}]}])";
  // The user's later work gets the id of the row inserted into Costs as an argument, because that
  // id is generated when the change set is applied and is not known when the table of cases is
  // written.
  struct Case {
    const char* name;
    std::function<void(const std::string& agent_row)> later;  // what the user did since
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a row added to the created sheet and typed into",
       [&](const std::string&) {
         // The stored position 2 comes after h0 at 0 and h1 at 1, so the user sees the new row as
         // row 3.
         user_row("u1", "z", 2);
         cell("z", "u1", "q", "mine");
       },
       "Can't revert: sheet \"Z\", column \"Q\", row 3" + entry},
      {"an empty row added to the created sheet",
       [&](const std::string&) { user_row("u1", "z", 2); }, "Can't revert: sheet \"Z\", row 3" + added},
      {"a column added to the created sheet",
       [&](const std::string&) {
         // Stored position 1 puts the user's column right behind Q. It is empty, yet it would go
         // with the sheet, so it is enough to refuse the revert.
         exec("INSERT INTO worksheet_columns (id, worksheet_id, label, source, position)"
              " VALUES ('zz', 'z', 'Mine', '{\"kind\":\"user\"}', 1)");
       },
       "Can't revert: sheet \"Z\", column \"Mine\"" + added},
      {"a column added and typed into on the inserted row",
       [&](const std::string& agent_row) {
         // This column belongs to the user and sits on a sheet that stays. What blocks the revert
         // is the entry placed in the inserted row, which the revert would delete.
         exec("INSERT INTO worksheet_columns (id, worksheet_id, label, source, position)"
              " VALUES ('yb', 's', 'YB', '{\"kind\":\"user\"}', 3)");
         cell("s", agent_row, "yb", "typed");
       },
       "Can't revert: sheet \"Costs\", column \"YB\", row 3" + entry},
      {"a cell the change set left empty on the inserted row",
       [&](const std::string& agent_row) { cell("s", agent_row, "b", "typed"); },
       "Can't revert: sheet \"Costs\", column \"B\", row 3" + entry},
      {"a cell in the added column on an older row",
       [&](const std::string&) { cell("s", "r2", "c", "typed"); },
       "Can't revert: sheet \"Costs\", column \"C\", row 2" + entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before_agent = sheet_view();
    const auto seq = agent(kChangeSet);
    // Positions are stored from 0: r1 has 0, r2 has 1, and the row the change set inserted at
    // position 3 is found at 2. at(0) throws if the row is missing, so a failed set-up does not go
    // on with an empty id.
    std::string agent_row = dump("SELECT id FROM worksheet_rows WHERE worksheet_id = 's' AND position = 2").at(0);
    agent_row.pop_back();  // the dump's trailing separator
    c.later(agent_row);
    expect_revert_refused(seq, c.error);

    // The later work taken away, the revert goes through.
    exec("DELETE FROM worksheet_cells WHERE raw IN ('mine', 'typed')");
    // One clean-up serves all the cases. It names every id and text a case may have added, and a
    // statement that finds nothing to delete does no harm. The change set itself writes neither
    // "mine" nor "typed" and uses none of these ids.
    exec("DELETE FROM worksheet_rows WHERE id = 'u1'");
    exec("DELETE FROM worksheet_columns WHERE id IN ('zz', 'yb')");
    auto ok = revert_changeset(conn, seq);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(sheet_view(), before_agent);
  }
}

TEST_F(ChangesetRevertTest, ASheetEditedThenDeletedComesBackAndTheChangeSetBeforeItStillReverts) {
  // Made long ago: the sheet that comes back is the same sheet, not a new one.
  exec("UPDATE worksheets SET created_at = '2020-02-02 02:02:02' WHERE id = 's'");
  // Two states are kept, this one and the one after the first change set, because two reverts in a
  // row must pass through both of them in the opposite order.
  const auto original = sheet_view();
  const auto first = agent(R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"one"}])");
  const auto after_first = sheet_view();
  // The last command deletes the sheet that the three before it changed. At the time of the revert
  // there is no sheet to compare cells with, and the sheet has to come back before the earlier
  // records can be replayed on it.
  const auto second = agent(R"([
    {"kind":"worksheets.addColumn","sheetId":"s","position":3,"colId":"c","label":"C"},
    {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"a","raw":"two"},
    {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"c","raw":"=[A]"},
    {"kind":"worksheets.deleteSheet","sheetId":"s"}])");
  // Confirms that the sheet is really gone, so that what is found after the revert was rebuilt
  // from the records.
  ASSERT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE id = 's'"), 0);

  auto r = revert_changeset(conn, second);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sheet_view(), after_first);
  // sheet_view does not hold the creation time, so it is checked here. A sheet made anew would
  // carry the present time instead of the year 2020.
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT created_at FROM worksheets WHERE id = 's'").value_or("<none>"),
            "2020-02-02 02:02:02");
  // Change set 1 is now the newest standing one. Its revert also tests the restored sheet: r1.a
  // must hold "one" exactly as change set 1 left it, or the check for later edits would refuse.
  auto back = revert_changeset(conn, first);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(sheet_view(), original);
  EXPECT_EQ(flags(), (std::vector<std::string>{"1|1|", "2|1|"}));
}

// These reverts pass the checks on order and fail later, while the records are being taken back.
// Each failure must reach the caller with its own kind and leave no trace of steps that did
// succeed.
TEST_F(ChangesetRevertTest, AFailureInsideTheTransactionRollsEverythingBack) {
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return db::create_field_definition(tx, "phase", "Phase", "text", {}, "document");
  }));
  document("d1", "Plan");
  struct Case {
    const char* name;
    std::vector<OpInverse> records;
    QwError::Kind kind;
  };
  // Three of the cases pair a step that would work, r1.a back to "orig", with one that fails.
  // Whichever of the two runs first, r1.a must still be "agent" afterwards. In the last case the
  // rename fails because column a already has the label "A".
  const std::vector<Case> cases = {
      {"a sheet deleted since", {revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("gone", "r1", "a"), "1"}}})},
       QwError::Kind::WorksheetNotFound},
      {"a deleted field definition",
       {revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("s", "r1", "a"), "orig"}}}),
        revert_side_record(side::RestoreField{"document", "d1", "vanished", base::json::Value()})},
       QwError::Kind::FieldDefNotFound},
      {"a deleted property schema",
       {revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("s", "r1", "a"), "orig"}}}),
        revert_side_record(side::DeletePropertySchema{"no-such-schema"})},
       QwError::Kind::SchemaNotFound},
      {"an extrusion step inside the revert's transaction",
       {revert_cells_record({RevertGroup{inv::SetMarkupExtrusion{"m1", 1.0, std::nullopt}}})}, QwError::Kind::InvalidArgument},
      {"a structural step that no longer fits",
       {revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("s", "r1", "a"), "orig"}, inv::RenameColumn{"s", "b", "A"}}})},
       QwError::Kind::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM mcp_changeset_log");
    log_inverses(1, c.records);
    const auto before = everything();
    const auto was = counter();
    auto r = revert_changeset(conn, 1);
    ASSERT_FALSE(r);
    // The kind comes from the step that failed and is not turned into RevertBlocked, so a caller
    // can still see whether a sheet, a field definition or a schema was missing.
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(counter(), was);
  }
}

// Walks a fault through the whole revert: pass k makes it strike one place further on than pass k
// - 1. After every failed pass the file must equal its first state, until a pass gets through.
TEST_F(ChangesetRevertTest, AFailingStatementAnywhereLeavesTheFileAsItWas) {
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return db::create_field_definition(tx, "phase", "Phase", "text", {}, "document");
  }));
  document("d1", "Plan");
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return db::set_field_value(tx, "document", "d1", "phase", base::json::Value("agent"));
  }));
  exec("UPDATE worksheet_columns SET label = 'Agent' WHERE id = 'a'");
  // One change set that touches each kind of write in turn: a cell, a column label, a field value
  // and a property schema that does not exist yet. The more different writes there are, the more
  // places the fault can strike.
  log_inverses(1, {revert_cells_record({RevertGroup{inv::SetCellRaw{CellKey("s", "r1", "a"), "orig"},
                                       inv::RenameColumn{"s", "a", "A"}}}),
                   revert_side_record(side::RestoreField{"document", "d1", "phase", base::json::Value("before")}),
                   revert_side_record(side::RestorePropertySchema{"ps1", "Trade", "select", {"x", "y"}, 0})});
  const auto before = everything();
  const auto was = counter();
  bool reverted = false;
  // The limit of 200 stops the test if the revert never succeeds; the ASSERT after the loop then
  // reports it.
  for (std::uint64_t k = 1; k < 200 && !reverted; ++k) {
    SCOPED_TRACE(k);
    conn.inject_fault_at(k);
    // Starts out as an error because the call below may throw before it assigns anything. A thrown
    // FatalError is then judged by the same rules as an ordinary refusal.
    QwResult<std::int64_t> r = std::unexpected(QwError::InvalidArgument("fatal stop"));
    try {
      r = revert_changeset(conn, 1);
    } catch (const cascade::engine::FatalError&) {
      // A verb's write failing after its checks stops the scratch engine; the
      // transaction unwinds with it.
    }
    // Must be read before clear_fault, which drops a fault that has not struck yet. A fault still
    // pending means the revert finished before reaching place k.
    const bool fired = !conn.fault_pending();
    // Cleared before the checks, since their own queries run on the same connection and could
    // otherwise meet a fault meant for the revert.
    conn.clear_fault();
    ASSERT_FALSE(conn.in_transaction());
    if (r) {
      reverted = true;
      // A revert can also succeed although the fault struck, if the failed statement was one it
      // can do without. The exact counter value is required just for a run that had no fault.
      if (!fired) {
        EXPECT_EQ(counter(), was + 1);
      }
      break;
    }
    // A failure without a fault would mean the logged records cannot be reverted at all, and the
    // passes would prove nothing.
    ASSERT_TRUE(fired) << r.error().message();
    // An unchanged file is the point of the test and also what the loop needs: the next pass
    // starts from the same state without writing the log again.
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(counter(), was);
  }
  ASSERT_TRUE(reverted);
  // After the pass that succeeds, the effects of the records are looked up in the file, so a
  // revert that reported success without doing its work would be caught.
  EXPECT_EQ(raw_of("r1", "a"), "orig");
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns WHERE id = 'a'"), std::vector<std::string>{"A|"});
  EXPECT_EQ(dump("SELECT id, label, options FROM property_schemas"),
            std::vector<std::string>{R"(ps1|Trade|["x","y"]|)"});
}

TEST_F(ChangesetRevertTest, AnAbsentFieldValueIsRemovedNotSetToNull) {
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return db::create_field_definition(tx, "phase", "Phase", "text", {}, "document");
  }));
  document("d1", "Plan");
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
    return db::set_field_value(tx, "document", "d1", "phase", base::json::Value("agent"));
  }));
  // The nullopt says that the document had no value for the field before the change set. A JSON
  // null in the same place would be a value to store.
  log_inverses(1, {revert_side_record(side::RestoreField{"document", "d1", "phase", std::nullopt})});
  auto r = revert_changeset(conn, 1);
  ASSERT_TRUE(r) << r.error().message();
  auto values = db::get_field_values(conn, "document", "d1");
  ASSERT_TRUE(values);
  // The field's key must be gone altogether. An entry "phase" holding null would make the set of
  // values non-empty.
  EXPECT_TRUE(values->empty());
}

// What the user changed since in a sheet's name, a column's label or
// settings, or a markup that the revert would delete or put back refuses the
// revert, names the change and leaves the file as it was; once the change is
// taken back the revert goes through.
TEST_F(ChangesetRevertTest, LaterChangesToWhatTheChangeSetLeftRefuseTheRevert) {
  // Which of the two endings a message gets depends on what the revert would do to the thing:
  // something the change set created would be deleted, something it changed would be overwritten.
  const std::string deletes = " Reverting would delete it.";
  const std::string overwrites = " Reverting would overwrite that edit.";
  document("d1", "Plan");
  version("h1", "d1");
  markup("m1", "h1", 0, "line", kRevertLine);
  // The document gets a live sheet, so the markup commands of the change set run in a file that
  // has one. The columns and cells read by the view below are limited to custom sheets, so that
  // sheet's own contents do not enter the comparison.
  auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "h1"); });
  ASSERT_TRUE(live) << live.error().message();
  // The custom sheets as a user sees them, and the markups' drawings.
  const auto view = [&] {
    std::vector<std::string> all;
    for (std::string_view q :
         {"SELECT id, name FROM worksheets ORDER BY id",
          "SELECT id, worksheet_id, label, position, default_formula FROM worksheet_columns"
          " WHERE worksheet_id IN (SELECT id FROM worksheets WHERE kind = 'custom') ORDER BY id",
          "SELECT row_id, col_id, raw FROM worksheet_cells WHERE worksheet_id = 's' ORDER BY row_id, col_id",
          "SELECT id, page, data, markup_height FROM markups ORDER BY id"}) {
      auto part = dump(q);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  // Z made with column "Q"; "Costs" renamed and column "B" given a default;
  // m1 redrawn and m9 drawn.
  const char* kChangeSet = R"([
    {"kind":"worksheets.create","sheetId":"z","name":"Z"},
    {"kind":"worksheets.addColumn","sheetId":"z","position":1,"colId":"q","label":"Q"},
    {"kind":"worksheets.renameSheet","sheetId":"s","newName":"Agent"},
    {"kind":"worksheets.setColumnDefaultFormula","sheetId":"s","colId":"b","formula":"=1"},
    {"kind":"markups.update","markupId":"m1","contentHash":"h1","markupType":"line","data":"{\"p\":1}"},
    {"kind":"markups.create","markupId":"m9","contentHash":"h1","markupType":"line","data":"{\"p\":9}"}])";
  // Both statements are plain SQL on the file. The undo has to restore exactly what the change set
  // left, not what was there before it, or the second revert would be refused as well.
  struct Case {
    const char* name;
    std::string change, undo;  // what the user did since, and how it is taken back
    std::string error;
  };
  // Pages are stored from 0 and named from 1, so page 0 reads "page 1". The redrawn m9 is also
  // moved to stored page 2, and the message still says page 1: it names the page where the change
  // set left the markup. Sheets and columns, in contrast, are named as they are called now.
  const std::vector<Case> cases = {
      {"the created sheet renamed", "UPDATE worksheets SET name = 'UserNamedZ' WHERE id = 'z'",
       "UPDATE worksheets SET name = 'Z' WHERE id = 'z'",
       "Can't revert: sheet \"UserNamedZ\" was renamed after this change (from \"Z\")." + deletes},
      {"a column of the created sheet renamed", "UPDATE worksheet_columns SET label = 'Qty' WHERE id = 'q'",
       "UPDATE worksheet_columns SET label = 'Q' WHERE id = 'q'",
       "Can't revert: sheet \"Z\", column \"Qty\" was renamed after this change." + deletes},
      {"a default set on the created sheet's column",
       "UPDATE worksheet_columns SET default_formula = '=2' WHERE id = 'q'",
       "UPDATE worksheet_columns SET default_formula = NULL WHERE id = 'q'",
       "Can't revert: sheet \"Z\", column \"Q\" had its default formula changed after this change." + deletes},
      {"a number format set on the created sheet's column", "UPDATE worksheet_columns SET decimals = 2 WHERE id = 'q'",
       "UPDATE worksheet_columns SET decimals = NULL WHERE id = 'q'",
       "Can't revert: sheet \"Z\", column \"Q\" had its number format changed after this change." + deletes},
      {"the renamed sheet renamed again", "UPDATE worksheets SET name = 'Mine' WHERE id = 's'",
       "UPDATE worksheets SET name = 'Agent' WHERE id = 's'",
       "Can't revert: sheet \"Mine\" was renamed after this change (from \"Agent\")." + overwrites},
      {"the default the change set set changed", "UPDATE worksheet_columns SET default_formula = '=5' WHERE id = 'b'",
       "UPDATE worksheet_columns SET default_formula = '=1' WHERE id = 'b'",
       "Can't revert: sheet \"Agent\", column \"B\" had its default formula changed after this change." + overwrites},
      {"the updated markup redrawn", R"(UPDATE markups SET data = '{"p":2}' WHERE id = 'm1')",
       R"(UPDATE markups SET data = '{"p":1}' WHERE id = 'm1')",
       "Can't revert: markup m1 on page 1 was redrawn or changed after this change." + overwrites},
      {"the updated markup given a height", "UPDATE markups SET markup_height = 3 WHERE id = 'm1'",
       "UPDATE markups SET markup_height = NULL WHERE id = 'm1'",
       "Can't revert: markup m1 on page 1 was redrawn or changed after this change." + overwrites},
      {"the created markup redrawn", R"(UPDATE markups SET data = '{"p":10}', page = 2 WHERE id = 'm9')",
       R"(UPDATE markups SET data = '{"p":9}', page = 0 WHERE id = 'm9')",
       "Can't revert: markup m9 on page 1 was redrawn or changed after this change." + deletes},
      {"the updated markup deleted", "DELETE FROM markups WHERE id = 'm1'",
       "INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at) SELECT 'm1', content_hash, "
       "page, type, '{\"p\":1}', created_at, updated_at FROM markups WHERE id = 'm9'",
       "Can't revert: markup m1 on page 1 was deleted after this change. Reverting would bring it back."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the markups to the same start for every case: m1 alone, with the drawing that the
    // change set will replace.
    exec("DELETE FROM markups WHERE id <> 'm1'");
    exec("UPDATE markups SET data = ?1 WHERE id = 'm1'", std::string_view(kRevertLine));
    const auto before_agent = view();
    const auto seq = agent(kChangeSet);
    exec(c.change);
    // The same change set is tried twice: refused here with the user's change in place, and
    // accepted below once that change is undone.
    expect_revert_refused(seq, c.error);

    exec(c.undo);
    auto ok = revert_changeset(conn, seq);
    ASSERT_TRUE(ok) << ok.error().message();
    // The view was taken before the change set, so equality covers the deleted sheet Z, the old
    // name and default on Costs, m1's old drawing and the absence of m9.
    EXPECT_EQ(view(), before_agent);
  }
}

// A revert puts a markup back as it was stored, its time of change included,
// also when the change set changed its extrusion.
TEST_F(ChangesetRevertTest, ARevertedMarkupGetsBackItsStoredRowExactly) {
  document("d1", "Plan");
  version("h1", "d1");
  markup("m1", "h1", 0, "line", kRevertLine, "2025-05-05T05:05:05Z");
  // Gives the markup a height and a time of change that differs from its time of creation. A
  // revert that stamped the present time or dropped the height would show in the full-row
  // comparison.
  exec("UPDATE markups SET markup_height = 2.5, updated_at = '2025-06-06T06:06:06Z' WHERE id = 'm1'");
  const auto before = dump("SELECT * FROM markups");
  // The first update changes the height from 2.5 to 4 along with the drawing. The second names the
  // height the markup already has, so the drawing changes but the extrusion does not. The stored
  // row must come back the same in both cases.
  for (const char* change : {R"("height":4)", R"("height":2.5)"}) {
    SCOPED_TRACE(change);
    // The commands pass through fmt, so doubled braces stand for single ones and the lone pair
    // takes the height. The data the agent sends is {"p":1}.
    const auto seq = agent(fmt::format(
        R"([{{"kind":"markups.update","markupId":"m1","contentHash":"h1","markupType":"line","data":"{{\"p\":1}}",{}}}])",
        change));
    // Shows that the update took effect; otherwise the equality after the revert would say
    // nothing.
    ASSERT_NE(dump("SELECT * FROM markups"), before);
    auto r = revert_changeset(conn, seq);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dump("SELECT * FROM markups"), before);
  }
}

// An agent's page scale is taken back: the page gets the scale it had, or
// none, and the quantities measured through it on the live sheet follow.
TEST_F(ChangesetRevertTest, ARevertedPageScaleGivesBackTheScaleAndItsQuantities) {
  document("d1", "Plan");
  version("h1", "d1");
  auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "h1"); });
  ASSERT_TRUE(live) << live.error().message();
  markup("m1", "h1", 0, "line", kRevertLine);
  // Serves the live sheet refresh in the set-up of each case. The revert itself is not given this
  // engine.
  cascade::engine::Engine engine;
  // Reads the cells of the live sheet, where the quantities measured from the markup are kept. The
  // sheet's id is generated, so the query is put together at run time.
  const std::string cells =
      "SELECT row_id, col_id, raw FROM worksheet_cells WHERE worksheet_id = '" + live->id + "' ORDER BY row_id, col_id";
  struct Case {
    const char* name;
    const char* had;  // the page's scale before the agent's, or none
  };
  for (const Case& c : {Case{"a page without a scale", nullptr}, Case{"a page with a scale", "48"}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM page_scales");
    if (c.had != nullptr) {
      exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('h1', 0, ?1, 'ft')",
           std::string_view(c.had));
    }
    // The scale was written with plain SQL, which does not recompute anything. This refresh
    // measures m1 under the case's own starting scale, so the quantities noted below are the ones
    // the revert has to bring back.
    ASSERT_TRUE(test_support::written(conn, [&](db::WriteTx& tx) { return refresh_live_for_hash(tx, engine, "h1"); }));
    const auto scales = dump("SELECT content_hash, page, ratio, unit FROM page_scales");
    const auto quantities = dump(cells);
    const auto seq = agent(R"([{"kind":"pageScales.set","contentHash":"h1","page":0,"ratio":50,"scaleUnit":"m"}])");
    // The agent's scale must move the quantities, or their return after the revert would not be a
    // result of the revert.
    ASSERT_NE(dump(cells), quantities);
    auto r = revert_changeset(conn, seq);
    ASSERT_TRUE(r) << r.error().message();
    // For the page that had no scale the noted list is empty, so the agent's row must be deleted
    // and not merely set to some neutral ratio.
    EXPECT_EQ(dump("SELECT content_hash, page, ratio, unit FROM page_scales"), scales);
    EXPECT_EQ(dump(cells), quantities);
    // The log is read in order of seq and the change set just reverted is the newest, so its entry
    // is the last one.
    EXPECT_EQ(flags().back(), std::to_string(seq) + "|1|");
  }
}

// A version link, an ingested drawing and a watched folder have no record
// that takes them back: their change set's revert is refused, naming the
// step, and changes nothing (the drawings stay, so it is not marked reverted).
TEST_F(ChangesetRevertTest, StepsARevertCannotTakeBackAreRefusedNamingTheStep) {
  document("d1", "Plan");
  version("h1", "d1");
  document("d2", "Other");
  version("h2", "d2");
  // The two files lie in separate folders, so adding the watched folder does not also bring in the
  // drawing that the ingest case uses.
  const auto pdf = dir_.path() / "in" / "Detail.pdf";
  std::filesystem::create_directories(pdf.parent_path());
  std::ofstream(pdf) << "%PDF-1.4 detail";
  const auto other = dir_.path() / "watched" / "Plan B.pdf";
  std::filesystem::create_directories(other.parent_path());
  std::ofstream(other) << "%PDF-1.4 plan b";
  struct Case {
    std::string step;
    std::string command;
  };
  // The paths are joined into the command text at run time because the test directory differs from
  // run to run.
  const Case cases[] = {
      {"versions.link", R"({"kind":"versions.link","sourceHash":"h2","targetHash":"h1"})"},
      {"documents.ingest", R"({"kind":"documents.ingest","path":")" + pdf.string() + R"("})"},
      {"sources.add",
       R"({"kind":"sources.add","path":")" + other.parent_path().string() + R"(","sourceKind":"folder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // An ordinary cell write comes before the step that cannot be taken back. It could be reverted
    // on its own, so the refusal must hold for the change set as a whole and r2.a must keep its 5.
    const auto seq =
        agent(R"([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"a","raw":"5"},)" + c.command + "]");
    expect_revert_refused(seq, "Can't revert: changeset " + std::to_string(seq) + " holds a " + c.step +
                                   " step, which a revert cannot take back.");
    // The next case's change set is the newest.
    exec("UPDATE mcp_changeset_log SET reverted = 1 WHERE seq = ?1", seq);
  }
}

TEST_F(ChangesetRevertTest, MarkupRecordsOfOneDocumentRebuildItsLiveSheet) {
  document("d1", "Plan");
  version("h1", "d1");
  auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "h1"); });
  ASSERT_TRUE(live) << live.error().message();
  markup("m2", "h1", 0, "line", kRevertLine);
  // Builds by hand the row that a record of a deleted markup carries. It is not stored in the
  // file, so after the revert m1 can come only from the record.
  MarkupRow m1;
  m1.id = "m1";
  m1.content_hash = "h1";
  m1.type = "line";
  m1.data = kRevertLine;
  m1.created_at = m1.updated_at = "2026-01-01 00:00:00";
  // The change set deleted m1, then created m2.
  log_inverses(1, {revert_side_record(side::RestoreMarkup{m1, {}}), revert_side_record(side::DeleteMarkup{"h1", "m2"})});
  auto r = revert_changeset(conn, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dump("SELECT id FROM markups ORDER BY id"), std::vector<std::string>{"m1|"});
  // The live sheet must follow the markups: one engine row, for m1, and none for m2. Its expected
  // id is computed from the sheet and the markup, so the rebuilt row is checked by identity and
  // not just counted.
  EXPECT_EQ(dump("SELECT id, markup_id FROM worksheet_rows WHERE source = 'engine.markup'"),
            std::vector<std::string>{db::live_row_id(live->id, db::LiveRowOwner::markup("m1")) + "|m1|"});
}

TEST_F(ChangesetRevertTest, ALiveSheetIsRebuiltOnceHoweverManyRecordsNameItsDocument) {
  document("d1", "Plan");
  version("h1", "d1");
  auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "h1"); });
  ASSERT_TRUE(live) << live.error().message();
  // Deleting markups that are already gone changes nothing, so the sheet's
  // generation moves by what one rebuild raises it.
  log_inverses(1, {revert_side_record(side::DeleteMarkup{"h1", "x1"}), revert_side_record(side::DeleteMarkup{"h1", "x2"}),
                   revert_side_record(side::DeleteMarkup{"h1", "x3"})});
  // Change set 2 holds one record and serves as the measure for change set 1, which holds three.
  // It has the higher seq because the newest must be reverted first.
  log_inverses(2, {revert_side_record(side::DeleteMarkup{"h1", "x4"})});
  const std::string gen = "SELECT generation FROM worksheets WHERE id = '" + live->id + "'";
  const auto g0 = count(gen);
  ASSERT_TRUE(revert_changeset(conn, 2));
  const auto one = count(gen) - g0;
  ASSERT_TRUE(revert_changeset(conn, 1));
  // Without this, a revert that rebuilt nothing would pass the next check with 0 equal to 0.
  EXPECT_GT(one, 0);
  // If one rebuild raises the generation by n, a rebuild for every record would raise it by 3n
  // here. The same n means that the three records led to a single rebuild.
  EXPECT_EQ(count(gen) - g0 - one, one);
}

TEST_F(ChangesetRevertTest, AChangeSetCommittedAfterThePreCheckIsRefusedInside) {
  log_row(1, "[]");
  // A second connection to the same project file plays the other writer. Its commit is real, so
  // the revert meets it as it would meet one from another process.
  auto other = test_support::open_connection(dir_.path() / "p.qw");
  // SQLite takes a plain function pointer for the trace, so the lambda cannot capture. What it
  // needs travels through the context pointer, and the struct has to live until the trace is
  // switched off.
  struct Hook {
    base::sql::Connection* other;
    bool fired = false;
  } hook{&other};
  // Just before the revert's BEGIN IMMEDIATE runs, another writer commits.
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) -> int {
        // For this kind of event the last argument is the SQL text of the statement that is about
        // to run. BEGIN IMMEDIATE takes the write lock when it runs, so this is the last moment at
        // which another connection can still commit.
        auto* h = static_cast<Hook*>(ctx);
        if (!h->fired && std::string_view(static_cast<const char*>(x)).starts_with("BEGIN IMMEDIATE")) {
          // Set before the insert, so a second BEGIN IMMEDIATE would not insert the same seq
          // again.
          h->fired = true;
          (void)h->other->execute(
              "INSERT INTO mcp_changeset_log (seq, inverse_json, created_at) VALUES (2, '[]', 'later')");
        }
        return 0;
      },
      &hook);
  auto r = revert_changeset(conn, 1);
  // Switched off before the checks, so that the hook on this stack frame is not called by later
  // statements.
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  // Proves that the other writer did commit in the gap. If the revert opened its transaction with
  // different words, the hook would stay silent and the rest would test nothing.
  ASSERT_TRUE(hook.fired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::RevertBlocked);
  // The wording "committed since this one" differs from the message of the earlier check, so it
  // shows that the refusal came from the second look, inside the transaction.
  EXPECT_EQ(r.error().message(),
            "Can't revert: 1 later change committed since this one. Reverting out-of-order isn't supported yet "
            "\u2014 revert the most recent change first.");
  EXPECT_EQ(flags(), (std::vector<std::string>{"1|0|", "2|0|"}));
}

TEST_F(ChangesetRevertTest, ReadChangesetRowAnswersNoneForAnUnknownSeq) {
  // The flag is stored as 3 to show that any non-zero value is read as reverted, not just 1.
  log_row(5, std::nullopt, 3);
  auto row = db::read_changeset_row(conn, 5);
  // The outer result tells whether the query worked, the inner optional whether there was such a
  // row. Both have to hold before the fields are read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->seq, 5);
  EXPECT_EQ((*row)->description, std::optional<std::string>("did things"));
  EXPECT_EQ((*row)->inverse_json, std::nullopt);
  EXPECT_TRUE((*row)->reverted);
  EXPECT_EQ((*row)->created_at, "2026-01-01 00:00:00");
  auto none = db::read_changeset_row(conn, 6);
  ASSERT_TRUE(none);
  // An unknown seq is an ordinary answer here, not an error; turning it into a refusal is left to
  // the caller.
  EXPECT_EQ(*none, std::nullopt);
}

// ------------------------------------------------------- the command

class ChangesetRevertCommandTest : public ChangesetRevertTest {
 protected:
  // The command with the steps the dispatch table gives it, minus the pause.
  QwResult<std::int64_t> revert(std::int64_t seq) {
    commands::RevertSteps steps;
    // The parameter hides the fixture's conn: the revert runs on the connection the command passes
    // in.
    steps.revert = [](base::sql::Connection& conn, std::int64_t s) { return revert_changeset(conn, s); };
    // A real refresh with a wait of zero, working on the fake services, which count the preloads
    // it asks for.
    steps.hard_refresh = [this] { return watch::hard_refresh(app, services, std::chrono::milliseconds(0)); };
    return commands::mcp_changeset_revert(app, events, steps, seq);
  }

  test_support::FakeServices services;
  test_support::EventRecorder events;
};

// Runs the command twice, with and without a working event bridge. The revert is committed by the
// time the event goes out, so a failed emit may cost a log line but not the success of the command
// or any of the other steps.
TEST_F(ChangesetRevertCommandTest, RefreshesTakesTheBaselineBumpsEpochsAndEmits) {
  struct Case {
    const char* name;
    bool fail_emit;
  };
  for (const Case& c : {Case{"plain", false}, Case{"the emit fails", true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM mcp_changeset_log");
    log_row(1, "[]");
    // A fixed start at 4 makes 5 the expected value in the answer, the stored counter, the
    // baseline and the event of both cases.
    exec("UPDATE mcp_external_change_seq SET seq = 4 WHERE id = 0");
    events.fail_emits(c.fail_emit);
    // The recorder, the services and the epochs live as long as the test, so the second case has
    // to measure from where the first one left them.
    const std::size_t emitted = events.events().size();
    const int preloads = services.preloads;
    const auto world = app.world_epoch();
    const auto shape = app.shape_epoch();
    // Made anew for each case, so the lines found below belong to this run of the command.
    base::log::ScopedTestSink sink;
    auto r = revert(1);
    ASSERT_TRUE(r) << r.error().message();
    const std::int64_t want = 5;
    EXPECT_EQ(*r, want);
    EXPECT_EQ(counter(), want);
    EXPECT_EQ(flags(), std::vector<std::string>{"1|1|"});
    EXPECT_EQ(services.preloads, preloads + 1);
    // The app's remembered counter must equal the new one; had it stayed behind at the old value,
    // the revert's own bump would still look like an outside change to be caught up with.
    EXPECT_EQ(app.last_external_change_seq().load(), want);
    EXPECT_EQ(app.world_epoch(), world + 1);
    EXPECT_EQ(app.shape_epoch(), shape + 1);
    const auto lines = sink.lines();
    if (c.fail_emit) {
      EXPECT_EQ(events.events().size(), emitted);
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "WARN quarrow_lib::commands::mcp_activity: mcp_changeset_revert: ExternalChangeRefresh emit "
                          "failed: event bridge closed"),
                lines.end());
    } else {
      ASSERT_EQ(events.events().size(), emitted + 1);
      // The event carries the world epoch after the bump, so a listener that compares epochs sees
      // the new one and not the one the revert replaced.
      EXPECT_EQ(events.events().back(),
                (test_support::EventRecorder::Event{
                    "external-change-refresh",
                    "{\"seq\":" + std::to_string(want) + ",\"worldEpoch\":" + std::to_string(world + 1) + "}"}));
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG quarrow_lib::state: shape_epoch bump \u2192 " + std::to_string(shape + 1) +
                            " (mcp_changeset_revert)"),
              lines.end());
  }
}

// The counter moves in the revert's transaction: a bump that fails takes the
// revert back with it, and the command answers the failure with nothing
// refreshed, so that the agent never finds its change set reverted with the
// counter standing where its narrative would survive it.
TEST_F(ChangesetRevertCommandTest, ABumpThatFailsTakesTheRevertBack) {
  log_row(1, "[]");
  exec("UPDATE mcp_external_change_seq SET seq = 4 WHERE id = 0");
  // Runs the statement on the app's own connection. A TEMP trigger exists only for the connection
  // that created it, so one made through the fixture's conn would not touch the command's revert.
  const auto on_app = [&](std::string_view sql) {
    ASSERT_TRUE(app.with_db_mut([&](base::sql::Connection& cn) -> QwResult<void> {
      if (auto r = cn.execute_batch(sql); !r) return std::unexpected(QwError(r.error()));
      return {};
    }));
  };
  // The trigger aborts the update of the counter, which is how the bump is made to fail while the
  // steps before it in the transaction work as usual.
  on_app(
      "CREATE TEMP TRIGGER revert_bump_fault BEFORE UPDATE ON mcp_external_change_seq"
      " BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  const auto world = app.world_epoch();
  auto r = revert(1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("injected fault"), std::string::npos) << r.error().message();
  // The flag had no fault of its own. That it still reads 0 shows it was written in the same
  // transaction as the counter and went back with it.
  EXPECT_EQ(flags(), std::vector<std::string>{"1|0|"});
  EXPECT_EQ(counter(), 4);
  EXPECT_EQ(services.preloads, 0);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(app.world_epoch(), world);
  // With the trigger gone the same revert must succeed, which shows that the failed attempt left
  // neither an open transaction nor a half-made change behind.
  on_app("DROP TRIGGER revert_bump_fault");
  auto again = revert(1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 5);
  EXPECT_EQ(flags(), std::vector<std::string>{"1|1|"});
}

// Change set 2 stands in the way of change set 1. The command must stop at the refusal: no
// refresh, no event and no new epoch for a file that has not changed.
TEST_F(ChangesetRevertCommandTest, AFailedRevertDoesNothingElse) {
  log_row(1, "[]");
  log_row(2, "[]");
  const auto world = app.world_epoch();
  auto r = revert(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::RevertBlocked);
  EXPECT_EQ(services.preloads, 0);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(app.world_epoch(), world);
}


// The user's formulas over a sheet the agent renames, or over a column of it,
// as typed: the agent's rename rewrites them to its own print; its revert
// gives them back as the user typed them, computing what they computed. A
// formula the user edited since the rename is not put back: the revert walks
// it back to the old name instead.
struct AgentRename {
  // Also becomes the last part of the generated test name, and one of the tests compares it with
  // "Sheet" to choose the formula it types.
  const char* name;
  const char* command;
  // GoogleTest finds this by argument lookup when it prints a parameter; without it a failure
  // would show the struct as raw bytes.
  friend void PrintTo(const AgentRename& r, std::ostream* os) { *os << r.name; }
};

// Works on two sheets: Prices with columns Item and PRICE and the prices 5 and 7, and W with one
// column and three rows for the user's formulas. PRICE is the second column, so B:B refers to it
// and its sum is 12. The agent's renames go straight to the file, while the user's typing goes
// through the app.
class RenameRevertTest : public test_support::WsApp, public ::testing::WithParamInterface<AgentRename> {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    agent(R"([
      {"kind":"worksheets.create","sheetId":"p","name":"Prices"},
      {"kind":"worksheets.addColumn","sheetId":"p","position":1,"colId":"pi","label":"Item"},
      {"kind":"worksheets.addColumn","sheetId":"p","position":2,"colId":"pp","label":"PRICE"},
      {"kind":"worksheets.insertRows","sheetId":"p","position":1,"rowHandles":["p1","p2"]},
      {"kind":"worksheets.setCell","sheetId":"p","rowHandle":"p1","colId":"pp","raw":"5"},
      {"kind":"worksheets.setCell","sheetId":"p","rowHandle":"p2","colId":"pp","raw":"7"},
      {"kind":"worksheets.create","sheetId":"w","name":"W"},
      {"kind":"worksheets.addColumn","sheetId":"w","position":1,"colId":"wa","label":"A"},
      {"kind":"worksheets.insertRows","sheetId":"w","position":1,"rowHandles":["w1","w2","w3"]}])");
    // The sheets were written to the file alone; they are loaded into the app's engine here
    // because type() edits through the app.
    hydrate("p");
    hydrate("w");
    // The handles w1 to w3 exist only inside the change set, so the real ids are read back in
    // order of position. The last character of each dumped line is its separator and is cut off.
    for (const std::string& id : dump("SELECT id FROM worksheet_rows WHERE worksheet_id = 'w' ORDER BY position")) {
      rows_.push_back(id.substr(0, id.size() - 1));
    }
    ASSERT_EQ(rows_.size(), 3u);
  }
  // The row id of "w1", "w2" or "w3".
  std::string row_id(const char* row) const { return rows_.at(static_cast<std::size_t>(row[1] - '1')); }
  std::int64_t agent(std::string_view commands) {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    EXPECT_TRUE(out) << (out ? std::string() : out.error().display());
    return out ? out->changeset_seq : 0;
  }
  // Uses the app's formula edit and not an SQL update, so the formula is stored the way a typed
  // one is. That matters here, since a rename has to rewrite it and a revert has to give it back.
  void type(const char* row, const std::string& raw) {
    auto r = formula_apply_edit_locked(app, state::PreflightColumnSnapshot{}, CellKey("w", row_id(row), "wa"), raw, 0,
                                       nullptr);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Each row's stored raw, shown text and value.
  std::vector<std::string> cells() {
    std::vector<std::string> out;
    // Solves the sheet from the file, not from the app's engine. The values therefore show what
    // the stored cells compute after a change set or revert that the app has not loaded yet.
    auto solved = solve_sheet_snapshot(conn, "w", nullptr, false);
    EXPECT_TRUE(solved) << solved.error().message();
    for (const char* row : {"w1", "w2", "w3"}) {
      const std::string id = row_id(row);
      auto shown = read_shown_cell_text(conn, "w", id, "wa");
      std::string value = "(none)";
      // If the solve failed, the loop runs over an empty list and the value stays "(none)"; the
      // failure itself has been recorded above.
      for (const auto& c : solved ? *solved : std::vector<cascade::lang::CellSnapshot>{}) {
        if (c.key.row_id == id && c.key.col == "wa") {
          // Numbers are printed in short form, so twelve reads "12". Errors show their display
          // text, so a reference that got lost would be visible in the comparison.
          value = c.value.is_number() ? fmt::format("{:g}", c.value.as_number())
                  : c.value.is_error() ? std::string(c.value.as_error().display())
                                       : std::string("(other)");
        }
      }
      // The dumped raw keeps its trailing bar, which is why the expected strings below have one
      // before "shown".
      const auto raw = dump(fmt::format("SELECT raw FROM worksheet_cells WHERE row_id = '{}'", id));
      out.push_back(fmt::format("{}: raw {} shown {} = {}", row, raw.empty() ? "(none)" : raw[0],
                                shown && *shown ? **shown : "(none)", value));
    }
    return out;
  }

  std::vector<std::string> rows_;
};

// Both renames hit something the formulas on W refer to, once the sheet name and once the column
// behind B.
const AgentRename kAgentRenames[] = {
    {"Sheet", R"([{"kind":"worksheets.renameSheet","sheetId":"p","newName":"AgentName"}])"},
    {"Column", R"([{"kind":"worksheets.renameColumn","sheetId":"p","colId":"pp","newName":"COST"}])"},
};

INSTANTIATE_TEST_SUITE_P(Renames, RenameRevertTest, ::testing::ValuesIn(kAgentRenames),
                         [](const ::testing::TestParamInfo<AgentRename>& info) { return info.param.name; });

TEST_P(RenameRevertTest, TheRevertGivesBackTheFormulasAsTyped) {
  // The three spellings carry details that a reprint could lose: quotes that are not needed, lower
  // case with a cell range, and spaces around the plus. With prices 5 and 7 they give 12, 12 and
  // 8.
  type("w1", "=SUM('Prices'!B:B)");
  type("w2", "=sum(prices!b1:b2)");
  type("w3", "=Prices!B2 + 1");
  const auto typed = cells();
  // Pins one row in full, so the comparison after the revert cannot pass on cells that were empty
  // or in error from the beginning.
  ASSERT_EQ(typed.at(0), "w1: raw =SUM('Prices'!B:B)| shown =SUM('Prices'!B:B) = 12");
  const std::int64_t seq = agent(GetParam().command);
  // The rename must have changed the stored or shown text, otherwise there would be nothing to
  // give back.
  ASSERT_NE(cells(), typed);
  ASSERT_TRUE(revert_changeset(conn, seq));
  EXPECT_EQ(cells(), typed);
}

TEST_P(RenameRevertTest, AFormulaEditedSinceTheRenameIsWalkedBackNotPutBack) {
  type("w1", "=SUM('Prices'!B:B)");
  type("w2", "=SUM('Prices'!B:B)*2");
  const std::int64_t seq = agent(GetParam().command);
  // The rename changed the file behind the app's engine. Both sheets are loaded again so that the
  // formula typed next can refer to the new name.
  hydrate("p");
  hydrate("w");
  const bool sheet = std::string_view(GetParam().name) == "Sheet";
  // The edit uses the name that exists since the rename and also changes the factor from 2 to 3,
  // so the result shows whether the user's formula survived.
  type("w2", sheet ? "=SUM(AgentName![:PRICE])*3" : "=SUM(Prices![:COST])*3");
  ASSERT_TRUE(revert_changeset(conn, seq));
  const auto now = cells();
  // Nobody touched w1 after the rename, so it returns with its quotes and its B:B exactly as
  // typed.
  EXPECT_EQ(now.at(0), "w1: raw =SUM('Prices'!B:B)| shown =SUM('Prices'!B:B) = 12");
  // The factor 3 stays, so the user's edit was kept, and the new name has become the old one
  // again. The expected text is the same for both kinds of rename, and 12 times 3 is 36.
  EXPECT_EQ(now.at(1), "w2: raw =SUM(Prices![:PRICE])*3| shown =SUM(Prices![:PRICE])*3 = 36");
}

// A column delete leaves a cell's text behind its tree; the desktop's sheet
// rename and its undo give back the text as it was stored, computing what it
// computed.
TEST_F(RenameRevertTest, UndoOfARenameGivesBackATextLeftBehindItsTree) {
  type("w1", "=SUM('Prices'!A:A)+'Prices'!B1");
  // With Item gone, PRICE moves up to be the first column of Prices, while the stored text still
  // says A:A and B1. The next check confirms that the delete left that text alone.
  ASSERT_TRUE(commands::worksheet_columns_delete(app, "pi"));
  const auto before = cells();
  ASSERT_EQ(before.at(0).substr(0, before.at(0).find(" shown")), "w1: raw =SUM('Prices'!A:A)+'Prices'!B1|");
  // This time the rename is the user's own command and is taken back by undo, not by reverting a
  // change set.
  ASSERT_TRUE(commands::rename_worksheet(app, "p", "Renamed"));
  ASSERT_TRUE(run_undo_redo(app, ReplayDirection::Undo));
  // Compares raw, shown text and value together: printing the formula anew would change the text,
  // and reading the old text anew could change what it computes.
  EXPECT_EQ(cells(), before);
}

}  // namespace
}  // namespace qw::app::spreadsheet
