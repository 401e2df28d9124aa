// Structural verbs over real project files: their order of checks and errors,
// what they record in the bracket, and what they leave in tables and engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "cascade/verbs/sizing_verbs.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/cascade/support/table_dump.hpp"

namespace qw::cascade::verbs {
namespace {

namespace sql = base::sql;
namespace ro = record_ops;
namespace inv = record_ops::inverse;
using lang::ColumnSource;
using lang::RowSource;

// Fixture holding one project file, one connection and one engine per test. SetUp fills tables and
// engine through the same record operations, so both start with an identical layout, and later
// differences come from the verb under test. Brackets made by bracket() share these members; a
// verb's effect is read back from the tables, from the engine and from the bracket's inverses and
// pending raws.
class VerbsTest : public ::testing::Test {
 protected:
  // conn is opened on a path inside dir_, so dir_ has to be declared before conn: members are
  // initialised in declaration order, not in the order of this list.
  VerbsTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    // Prices (custom): Item, Unit Cost; two rows.
    ASSERT_TRUE(ro::register_sheet(conn, eng, "s1", "Prices", "custom", std::nullopt, false));
    // Positions count from 1, so Item is column A and Unit Cost column B. A formula such as
    // =Prices!B1 in the tests below points at p2 in row r1.
    add_column("s1", 1, "p1", "Item");
    add_column("s1", 2, "p2", "Unit Cost");
    add_row("s1", 1, "r1");
    add_row("s1", 2, "r2");
  }

  // A column is made in two steps, first its id and position, then its label. A failed ASSERT
  // leaves this helper alone and not the calling test, which runs on with the failure noted.
  void add_column(const std::string& sheet, std::uint32_t pos, const std::string& id, const std::string& label,
                  ColumnSource source = ColumnSource::user()) {
    ASSERT_TRUE(ro::record_column_with_id(conn, eng, sheet, pos, id, source));
    ASSERT_TRUE(ro::update_column_name(conn, eng, sheet, id, label));
  }
  // User rows carry neither of the two optional values at the end; the tests that need a markup
  // row call the record operation themselves.
  void add_row(const std::string& sheet, std::uint32_t pos, const std::string& id) {
    ASSERT_TRUE(ro::record_row_with_id(conn, eng, sheet, pos, id, RowSource::User, std::nullopt, std::nullopt));
  }
  // Writes the cell straight into the table, past the bracket and the engine: nothing is staged
  // and no inverse is recorded. The verbs then meet it as a raw that was already stored.
  void put(const std::string& sheet, const std::string& row, const std::string& col, const std::string& raw) {
    ASSERT_TRUE(conn.execute(
        "INSERT OR REPLACE INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)", sheet,
        row, col, raw));
  }
  // Each call makes a new bracket over the same connection, engine and undo lists, so a test can
  // hold several at once. The default user driver is the one the engine-region checks apply to.
  Bracket bracket(BracketDriver driver = BracketDriver::user()) { return Bracket({conn, eng, &undo}, driver); }
  // For cells known to have a stored row: the result is unwrapped without a fallback. It reads the
  // table, so a raw that is merely staged in a bracket does not show here until close().
  std::string raw_of(const std::string& sheet, const std::string& row, const std::string& col) {
    return conn
        .query_scalar<std::string>(
            "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet, row,
            col)
        .value();
  }
  // Serves for any query giving one integer, not just COUNT: the tests also read generations,
  // widths and decimals with it. The value must not be NULL; columns that may be NULL are read as
  // an optional instead.
  std::int64_t count(const std::string& sql_text) { return conn.query_scalar<std::int64_t>(sql_text).value(); }
  // Copies the ids out of the engine, so the list keeps its content while later verbs change the
  // layout. Index 0 is position 1: rows("s1")[2] is the row at position 3.
  std::vector<std::string> rows(const std::string& sheet) {
    auto r = eng.row_ids(sheet);
    return {r.begin(), r.end()};
  }
  // Reads the engine's column order, not the table's. Tests that care about both ask the table
  // separately.
  std::vector<std::string> cols(const std::string& sheet) {
    auto r = eng.column_ids(sheet);
    return {r.begin(), r.end()};
  }

  // Declared first so that it outlives conn: members are destroyed in reverse order, and the
  // connection has to be gone before the directory that holds its file.
  test_support::TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
  // Brackets keep the address of this object, so it must live longer than they do. They are locals
  // of the test bodies, which end before the fixture is destroyed.
  UndoLifo undo;
};

// Turns a result into text, so that one comparison covers success and failure, and a verb that
// wrongly succeeds shows up as "ok" beside the expected message. Errors are compared by their
// display text, values included.
std::string error_of(const VerbResult& r) { return r ? std::string("ok") : r.error().display(); }

// All five cases pass the kind "live", which create_sheet refuses. The first four must still
// report their own error, which shows that the checks of name and id come before the check of the
// kind; the last has nothing else wrong and reaches it.
TEST_F(VerbsTest, CreateSheetChecksInOrder) {
  // Each entry is id, name, kind and the expected message. "PRICES" clashes with the stored
  // "Prices", so names are compared without regard to case, while the message repeats the name as
  // it was given.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"s9", "   ", "live", VerbError(VerbError::SheetNameEmpty{}).display()},
      {"s1", "Other", "live", VerbError(VerbError::SheetAlreadyExists{"s1"}).display()},
      {"s9", "PRICES", "live", VerbError(VerbError::SheetNameTaken{"PRICES"}).display()},
      {"s9", "sum", "live", VerbError(VerbError::NameCollidesFunction{"sum"}).display()},
      {"s9", "Rates", "live", VerbError(VerbError::InvalidSheetKind{"live"}).display()},
  };
  for (const auto& [id, name, kind, expected] : cases) {
    auto b = bracket();
    EXPECT_EQ(error_of(create_sheet(b, id, name, kind)), expected) << name;
    // A refused verb must leave no inverse, or an undo would take back a sheet that was never
    // made.
    EXPECT_TRUE(b.inverses().empty());
  }
  auto b = bracket();
  // The name keeps its outer spaces when stored, although a name made of nothing but spaces counts
  // as empty in the first case above.
  ASSERT_TRUE(create_sheet(b, "s9", " Rates ", "custom"));
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT name FROM worksheets WHERE id = 's9'").value(), " Rates ");
  ASSERT_EQ(b.inverses().size(), 1u);
  // The inverse of a creation needs just the id: undoing it means removing that sheet.
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::CreateSheet{"s9"}));
}

// Full case folding turns ß into ss, so "Größe" and "GRÖSSE" fold to the same text. Upper-casing
// or lower-casing character by character would keep them apart and let both names in.
TEST_F(VerbsTest, SheetNamesClashUnderFullUnicodeFolding) {
  auto b = bracket();
  ASSERT_TRUE(create_sheet(b, "s2", "Größe", "custom"));
  EXPECT_EQ(error_of(create_sheet(b, "s3", "GRÖSSE", "custom")),
            VerbError(VerbError::SheetNameTaken{"GRÖSSE"}).display());
  // A taken name is reported as NameCollision by a rename, but as SheetNameTaken by a creation.
  EXPECT_EQ(error_of(rename_sheet(b, "s1", "grösse")), VerbError(VerbError::NameCollision{"grösse"}).display());
  // A case-only rename of the sheet itself is a real rename.
  EXPECT_TRUE(rename_sheet(b, "s2", "GRÖSSE"));
}

// The formula lives on another sheet than the renamed one, so the rewrite has to look beyond s1.
// The rename runs from "Prices" to "Price List" and must carry the reference along in the stored
// text.
TEST_F(VerbsTest, RenameSheetRewritesFormulasAndRecordsTheOldName) {
  ASSERT_TRUE(ro::register_sheet(conn, eng, "s2", "Takeoff", "custom", std::nullopt, false));
  add_column("s2", 1, "t1", "Qty");
  add_row("s2", 1, "q1");
  put("s2", "q1", "t1", "=Prices!B1*2");
  auto b = bracket();
  EXPECT_TRUE(rename_sheet(b, "s1", "Prices"));  // identical: nothing recorded
  EXPECT_TRUE(b.inverses().empty());
  ASSERT_TRUE(rename_sheet(b, "s1", "Price List"));
  // The new name contains a space, so the rewritten reference needs quotes that the old one did
  // not have: =Prices!B1*2 becomes ='Price List'!B1*2.
  EXPECT_EQ(raw_of("s2", "q1", "t1"), "='Price List'!B1*2");
  ASSERT_EQ(b.inverses().size(), 1u);
  // The inverse holds the name before the rename. It is the only entry, since the identical rename
  // before it added nothing.
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::RenameSheet{"s1", "Prices"}));
  // Renaming applies the same ban on function names as creating does, and "Max" is refused though
  // it is not written in capitals.
  EXPECT_EQ(error_of(rename_sheet(b, "s1", "Max")), VerbError(VerbError::NameCollidesFunction{"Max"}).display());
}

// A rename changes the name first and then walks the formulas that mention it. When the walk
// fails, the name, the sheet's generation and the engine's name index all have to return to what
// they were, and the bracket must hold no inverse.
TEST_F(VerbsTest, FailedRewriteTakesTheRenameBack) {
  // Both renames rewrite this cell, and its rewrite is refused: the walk fails.
  put("s1", "r1", "p1", "=Prices!B1+[Unit Cost]");
  // The trigger stops updates of worksheet_cells and nothing else, so the change of the name
  // itself goes through and the failure comes later. RAISE(ABORT) undoes just the statement that
  // hit it; the earlier statements stay until the verb rolls them back. A TEMP trigger belongs to
  // this connection and is not stored in the file.
  ASSERT_TRUE(conn.execute_batch("CREATE TEMP TRIGGER refuse_rewrite BEFORE UPDATE ON worksheet_cells "
                                 "BEGIN SELECT RAISE(ABORT, 'rewrite refused'); END"));
  // Kept for comparison: a generation raised for a rename that did not happen would be a leftover
  // just as a changed name would.
  const auto gen = count("SELECT generation FROM worksheets WHERE id = 's1'");
  auto b = bracket();
  auto r = rename_sheet(b, "s1", "Rates");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("sql: rewrite refused"), std::string::npos) << r.error().display();
  EXPECT_TRUE(b.inverses().empty());
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT name FROM worksheets WHERE id = 's1'").value(), "Prices");
  EXPECT_EQ(count("SELECT generation FROM worksheets WHERE id = 's1'"), gen);
  // The engine's name index is keyed by the upper-cased name, hence PRICES and RATES here and UNIT
  // COST further down.
  EXPECT_TRUE(eng.sheets_by_name().contains("PRICES"));
  EXPECT_FALSE(eng.sheets_by_name().contains("RATES"));

  // The same cell also names the column by its label, so the column rename runs into the same
  // trigger. It must restore the label in the table and the label index in the engine.
  auto c = rename_column(b, "s1", "p2", "Rate");
  ASSERT_FALSE(c);
  EXPECT_TRUE(b.inverses().empty());
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT label FROM worksheet_columns WHERE id = 'p2'").value(),
            "Unit Cost");
  // The lookup gives a null pointer when it has no labels for a sheet, so it is asserted before
  // being dereferenced.
  ASSERT_NE(eng.column_displays("s1"), nullptr);
  EXPECT_TRUE(eng.column_displays("s1")->contains("UNIT COST"));
}

// Follows one sheet through promotion, change of key and demotion in a single bracket. The refused
// calls and the no-op in between must leave no trace, so the number and order of the inverses test
// them as well.
TEST_F(VerbsTest, LookupTableVerbs) {
  auto b = bracket();
  EXPECT_EQ(error_of(set_demoted(b, "s1")), VerbError(VerbError::NotPromoted{}).display());
  EXPECT_EQ(error_of(set_promoted(b, "s1", "zz")), VerbError(VerbError::KeyColumnNotOnSheet{"s1", "zz"}).display());
  ASSERT_TRUE(set_promoted(b, "s1", "p1"));
  EXPECT_EQ(error_of(set_promoted(b, "s1", "p1")), VerbError(VerbError::AlreadyPromoted{}).display());
  // Naming the current key again succeeds, whereas promoting a promoted sheet again is an error.
  EXPECT_TRUE(change_key_column(b, "s1", "p1"));  // the current key: nothing recorded
  ASSERT_TRUE(change_key_column(b, "s1", "p2"));
  ASSERT_TRUE(set_demoted(b, "s1"));
  // Three effective verbs, three inverses. The promotion records Demote, the change from p1 to p2
  // records the old key p1, and the demotion records Promote with p2, the key in force at that
  // moment. Undone from last to first, they lead back to the plain sheet.
  ASSERT_EQ(b.inverses().size(), 3u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::Demote{"s1"}));
  EXPECT_EQ(b.inverses()[1], ro::InverseOp(inv::ChangeKeyColumn{"s1", "p1"}));
  EXPECT_EQ(b.inverses()[2], ro::InverseOp(inv::Promote{"s1", "p2"}));

  ASSERT_TRUE(ro::register_sheet(conn, eng, "lv", "Live", "live", std::string("h"), false));
  // The sheet lv has no column p1 either, yet the error is about its kind: the kind is tested
  // before the key column.
  EXPECT_EQ(error_of(set_promoted(b, "lv", "p1")), VerbError(VerbError::PromoteRequiresCustom{"live"}).display());
  EXPECT_EQ(error_of(delete_sheet(b, "lv")), VerbError(VerbError::LiveSheetNotDeletable{"lv"}).display());
  EXPECT_EQ(error_of(delete_sheet(b, "nope")), VerbError(VerbError::SheetNotFound{"nope"}).display());
}

// The inverse has to carry the whole sheet, since after the delete neither the tables nor the
// engine can supply its name, columns or rows.
TEST_F(VerbsTest, DeleteSheetRecordsItsSnapshot) {
  put("s1", "r1", "p1", "Bolt");
  auto b = bracket();
  ASSERT_TRUE(delete_sheet(b, "s1"));
  // s1 is the only sheet of the fixture, so the table must be empty afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets"), 0);
  EXPECT_TRUE(eng.row_ids("s1").empty());
  ASSERT_EQ(b.inverses().size(), 1u);
  const auto& d = std::get<inv::DeleteSheet>(b.inverses()[0]);
  EXPECT_EQ(d.snapshot.name, "Prices");
  EXPECT_EQ(d.snapshot.columns.size(), 2u);
  EXPECT_EQ(d.snapshot.rows.size(), 2u);
}

// The sheet has two rows, so an insertion may go to positions 1 to 3, the last meaning after the
// end. That is why the range errors for 0 and for 4 both carry 3 as their limit.
TEST_F(VerbsTest, RowInsertChecksAndStaging) {
  {
    auto b = bracket();
    // The position is valid here, so the refusal comes from the optional values: a user row may
    // not carry the second one. Below, an EngineMarkup row given both of them is refused in the
    // same way.
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 1, RowSource::User, std::nullopt, "sess", {})),
              VerbError(VerbError::SourceMismatch{}).display());
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 0, RowSource::User, std::nullopt, std::nullopt, {})),
              VerbError(VerbError::PositionOutOfRange{"row", 0, 3}).display());
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 4, RowSource::User, std::nullopt, std::nullopt, {})),
              VerbError(VerbError::PositionOutOfRange{"row", 4, 3}).display());
    EXPECT_EQ(error_of(insert_row_at(b, "s1", 1, RowSource::EngineMarkup, "m", "s", {})),
              VerbError(VerbError::SourceMismatch{}).display());
    EXPECT_TRUE(b.inverses().empty());
  }
  auto b = bracket();
  // Of the three raws given, one is a text, one is empty and one names a column the sheet does not
  // have. The last is dropped without an error, so the insertion still succeeds.
  ASSERT_TRUE(insert_row_at(b, "s1", 3, RowSource::User, std::nullopt, std::nullopt,
                            {{"p1", "Nut"}, {"p2", ""}, {"nope", "x"}}));
  ASSERT_EQ(rows("s1").size(), 3u);
  // The id is made by the verb, so the test fetches it from the engine. It is kept because the
  // next insertion at position 1 moves this row from position 3 to 5, after which the position
  // would no longer find it.
  const std::string id = rows("s1")[2];
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::InsertRow{"s1", 3, id}));
  // Pending raws are grouped by row: one entry for the new row, with a map from column to raw
  // inside it.
  ASSERT_EQ(b.pending_raws().size(), 1u);
  EXPECT_EQ(b.pending_raws().begin()->second.size(), 2u);  // the empty raw is staged, the unknown column is not
  // Inserts two rows at once, the second with no raws. The batch gets one inverse with both ids in
  // layout order, not one inverse for each row.
  ASSERT_TRUE(insert_rows_at(b, "s1", 1, RowSource::User, std::nullopt, std::nullopt, {{{"p1", "a"}}, {}}));
  EXPECT_EQ(rows("s1").size(), 5u);
  const auto& ins = std::get<inv::InsertRows>(b.inverses()[1]);
  EXPECT_EQ(ins.row_ids, (std::vector<std::string>{rows("s1")[0], rows("s1")[1]}));
  // The table is read after the close because until then the raws sit in the bracket; closing it
  // is what writes them.
  ASSERT_TRUE(b.close());
  EXPECT_EQ(raw_of("s1", id, "p1"), "Nut");
}

// The engine's region consists of rows m1 and m2 and column e1. A user bracket may not insert,
// move or delete there, while a replay of an undo may, since it is driven by recorded steps and
// not by a new edit.
TEST_F(VerbsTest, EngineRegionGuardsOnlyUserBrackets) {
  // A live sheet with two engine-projected rows and one engine column.
  ASSERT_TRUE(ro::register_sheet(conn, eng, "lv", "Live", "live", std::string("h"), false));
  add_column("lv", 1, "e1", "Length", ColumnSource::engine("length"));
  add_column("lv", 2, "u1", "Note");
  {
    // Hydrate brackets may register rows in the engine's region. Registering changes the engine's
    // layout and writes no table row, so m1 and m2 exist for the engine alone.
    auto hb = bracket(BracketDriver::hydrate());
    ASSERT_TRUE(register_row(hb, "lv", 1, "m1", {}));
    ASSERT_TRUE(register_row(hb, "lv", 2, "m2", {}));
    // The id is what is refused here, since position 1 is within range.
    EXPECT_EQ(error_of(register_row(hb, "lv", 1, "m1", {})),
              VerbError(VerbError::RowAlreadyRegistered{"lv", "m1"}).display());
  }
  auto b = bracket();
  // With two engine rows, position 2 still lies between them and is refused. Position 3 comes
  // after the region and is accepted by the next call.
  EXPECT_EQ(error_of(insert_row_at(b, "lv", 2, RowSource::User, std::nullopt, std::nullopt, {})),
            VerbError(VerbError::InsertIntoEngineRegion{}).display());
  ASSERT_TRUE(insert_row_at(b, "lv", 3, RowSource::User, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(error_of(create_column_at(b, "lv", 1, "u2", ColumnSource::user(), std::nullopt, std::nullopt, {})),
            VerbError(VerbError::InsertIntoEngineRegion{}).display());
  EXPECT_EQ(error_of(delete_column_at(b, "lv", 1)), VerbError(VerbError::DeleteFromEngineRegion{}).display());
  // Moving the user's own column is refused as well, because at position 1 it would push in front
  // of e1.
  EXPECT_EQ(error_of(move_column(b, "lv", "u1", 1)), VerbError(VerbError::InsertIntoEngineRegion{}).display());
  // The last argument decides whether the region is checked. The same write is refused with true
  // and accepted with false just below.
  EXPECT_EQ(error_of(set_cell_raw(b, {"lv", "m1", "e1"}, "5", true)),
            VerbError(VerbError::InsertIntoEngineRegion{}).display());
  EXPECT_TRUE(set_cell_raw(b, {"lv", "m1", "e1"}, "5", false));

  // Under the replay driver the three kinds of call refused above, insertion, move and checked
  // cell write, go through with the same region in place.
  auto replay = bracket(BracketDriver::undo_replay("user"));
  EXPECT_TRUE(insert_row_at(replay, "lv", 1, RowSource::User, std::nullopt, std::nullopt, {}));
  EXPECT_TRUE(move_column(replay, "lv", "u1", 1));
  EXPECT_TRUE(set_cell_raw(replay, {"lv", "m1", "e1"}, "6", true));
}

// The batch is checked as a whole for repeated and unknown ids before the first row goes. In the
// second call r2 is valid and zz is not, and r2 must still be there afterwards.
TEST_F(VerbsTest, DeleteRowsChecksTheWholeBatchFirst) {
  add_row("s1", 3, "r3");
  add_row("s1", 4, "r4");
  add_row("s1", 5, "r5");
  put("s1", "r5", "p1", "five");
  // The height is set straight in the table, past the verbs, so that the snapshot is shown to read
  // it from there.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET height_px = 44 WHERE id = 'r5'"));
  auto b = bracket();
  EXPECT_EQ(error_of(delete_rows(b, "s1", {"r2", "r5", "r2"})), VerbError(VerbError::DuplicateIdInBatch{"r2"}).display());
  EXPECT_EQ(error_of(delete_rows(b, "s1", {"r2", "zz"})), VerbError(VerbError::RowIdNotFound{"zz"}).display());
  EXPECT_EQ(rows("s1").size(), 5u);
  EXPECT_TRUE(b.inverses().empty());
  // The ids are given out of layout order on purpose, r5 before r2; the snapshots below come back
  // sorted by position.
  ASSERT_TRUE(delete_rows(b, "s1", {"r5", "r2"}));
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"r1", "r3", "r4"}));
  const auto& d = std::get<inv::DeleteRows>(b.inverses()[0]);
  ASSERT_EQ(d.snapshots.size(), 2u);
  // Positions are those from before the delete, in ascending order: 2 for r2 and 5 for r5,
  // although r5 had moved to 4 once r2 was gone. Put back in this order, r2 at 2 makes r1 r2 r3
  // r4, and r5 at 5 then lands at the end.
  EXPECT_EQ(d.snapshots[0].first, 2u);
  EXPECT_EQ(d.snapshots[0].second.id, "r2");
  EXPECT_EQ(d.snapshots[1].first, 5u);
  EXPECT_EQ(d.snapshots[1].second.cells.at("p1"), "five");
  EXPECT_EQ(d.snapshots[1].second.height_px, 44u);  // what an undo must put back besides the cells
  // Three rows are left and a delete needs an existing row, so the limit is 3. An insertion into
  // the same sheet would allow 4.
  EXPECT_EQ(error_of(delete_row_at(b, "s1", 4)), VerbError(VerbError::PositionOutOfRange{"row", 4, 3}).display());
  ASSERT_TRUE(delete_row_at(b, "s1", 1));
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"r3", "r4"}));
}

// Runs the column verbs one after another in one bracket on column p3, so each step starts from
// the layout the last one left. The inverses are compared at the end, where refused and idle calls
// would show up as extra entries.
TEST_F(VerbsTest, ColumnVerbsChecksAndInverses) {
  auto b = bracket();
  EXPECT_EQ(error_of(create_column_at(b, "s1", 4, "p3", ColumnSource::user(), std::nullopt, std::nullopt, {})),
            VerbError(VerbError::PositionOutOfRange{"column", 4, 3}).display());
  // The label X is free and the position is valid, so the refusal comes from the id p1 alone.
  EXPECT_EQ(error_of(create_column_at(b, "s1", 3, "p1", ColumnSource::user(), "X", std::nullopt, {})),
            VerbError(VerbError::ColumnAlreadyExists{"p1"}).display());
  // "unit cost" differs from the stored label in case only, which is enough for a clash.
  EXPECT_EQ(error_of(create_column_at(b, "s1", 3, "p3", ColumnSource::user(), "unit cost", std::nullopt, {})),
            VerbError(VerbError::NameCollision{"unit cost"}).display());
  ASSERT_TRUE(create_column_at(b, "s1", 3, "p3", ColumnSource::user(), "Total", "=[Unit Cost]*2", {{"r1", "9"}}));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT default_formula FROM worksheet_columns WHERE id = 'p3'").value(),
            "=[Unit Cost]*2");

  EXPECT_TRUE(move_column(b, "s1", "p3", 3));  // its own position: nothing recorded
  EXPECT_EQ(error_of(move_column(b, "s1", "zz", 1)), VerbError(VerbError::ColumnNotOnSheet{"s1", "zz"}).display());
  // The column goes from position 3 to 1, and the inverse records 3, the place to send it back to.
  ASSERT_TRUE(move_column(b, "s1", "p3", 1));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p3", "p1", "p2"}));

  EXPECT_TRUE(rename_column(b, "s1", "p3", "Total"));
  EXPECT_EQ(error_of(rename_column(b, "s1", "p3", "ITEM")), VerbError(VerbError::NameCollision{"ITEM"}).display());
  // An empty label is stored as NULL rather than as empty text, which is why the column is read as
  // an optional.
  ASSERT_TRUE(rename_column(b, "s1", "p3", ""));
  EXPECT_FALSE(conn.query_scalar<std::optional<std::string>>("SELECT label FROM worksheet_columns WHERE id = 'p3'")
                   .value()
                   .has_value());

  EXPECT_EQ(error_of(delete_column_at(b, "s1", 0)), VerbError(VerbError::PositionOutOfRange{"column", 0, 3}).display());
  // After the move p3 stands at position 1, so this deletes the column made above and not p1.
  ASSERT_TRUE(delete_column_at(b, "s1", 1));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p1", "p2"}));

  // Creation, move, renaming to nothing and deletion give four entries. The refusals, the move to
  // its own place and the rename to the same label add none.
  ASSERT_EQ(b.inverses().size(), 4u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::InsertColumn{"s1", 3, "p3"}));
  EXPECT_EQ(b.inverses()[1], ro::InverseOp(inv::MoveColumn{"s1", "p3", 3}));
  EXPECT_EQ(b.inverses()[2], ro::InverseOp(inv::RenameColumn{"s1", "p3", "Total"}));
  const auto& del = std::get<inv::DeleteColumn>(b.inverses()[3]);
  EXPECT_EQ(del.position, 1u);
  // The snapshot keeps the default formula as text, so the column can be made again with it.
  EXPECT_EQ(del.snapshot.default_formula, "=[Unit Cost]*2");
}

// Both the change and its inverse use an optional inside an optional. The outer one tells whether
// the field is touched, the inner one whether its value is NULL, so "set to NULL" and "leave
// alone" stay apart.
TEST_F(VerbsTest, UpdateColumnMetadataRecordsOnlyWhatChanges) {
  auto b = bracket();
  // An unknown column is refused even when the change asks for nothing.
  EXPECT_EQ(error_of(update_column_metadata(b, "zz", {})), VerbError(VerbError::ColumnIdNotFound{"zz"}).display());
  EXPECT_TRUE(update_column_metadata(b, "p2", {}));
  EXPECT_TRUE(b.inverses().empty());
  ColumnMetadataChange c;
  // Touches decimals only. The other fields keep an empty outer optional, and the inverse must
  // leave them empty too, or an undo would write fields the user did not change.
  c.decimals = std::optional<std::int32_t>(2);
  ASSERT_TRUE(update_column_metadata(b, "p2", c));
  const auto& u = std::get<inv::UpdateColumnMetadata>(b.inverses()[0]);
  EXPECT_FALSE(u.old_default_formula.has_value());
  EXPECT_FALSE(u.old_is_key.has_value());
  EXPECT_FALSE(u.old_format.has_value());
  ASSERT_TRUE(u.old_decimals.has_value());  // changed, and NULL before
  EXPECT_FALSE(u.old_decimals->has_value());
  EXPECT_EQ(count("SELECT decimals FROM worksheet_columns WHERE id = 'p2'"), 2);
}

// Goes through the combinations of stored raw, new raw and default formula that decide whether a
// cell write records something, and which old raw it records.
TEST_F(VerbsTest, CellDecisionTable) {
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = '=1+1' WHERE id = 'p2'"));
  put("s1", "r1", "p1", "5");
  // A stored empty text is not the same as no stored row: this row exists and shadows any default
  // of its column.
  put("s1", "r2", "p1", "");
  struct Case {
    const char* row;
    const char* col;
    const char* raw;
    // An empty optional means that nothing may be recorded, while an empty string means an entry
    // whose old raw is the empty text.
    std::optional<std::string> old_raw;  // none: nothing recorded
  };
  // Over a cell with no row the recorded old raw depends on the new one. Writing "8" to r1/p2
  // records the empty text; writing the empty text to r2/p2 records the default =1+1 that it
  // hides.
  const Case cases[] = {
      {"r1", "p1", "5", std::nullopt},     // equal to the stored raw
      {"r1", "p1", "6", "5"},              // another text
      {"r1", "p1", "", "5"},               // clearing a stored raw
      {"r2", "p1", "", std::nullopt},      // stored empty text
      {"r2", "p1", "7", ""},               // stored empty text overwritten
      {"r1", "p2", "8", ""},               // no stored row
      {"r2", "p2", "", "=1+1"},            // no row, a default formula: the empty raw shadows it
  };
  for (const Case& c : cases) {
    // A new bracket for each case, dropped without close(), so its staged raw does not reach the
    // table. The third case therefore still finds "5" for r1/p1, although the second staged "6".
    auto b = bracket();
    ASSERT_TRUE(set_cell_raw(b, {"s1", c.row, c.col}, c.raw, false)) << c.row << c.col << c.raw;
    if (!c.old_raw) {
      EXPECT_TRUE(b.inverses().empty()) << c.row << c.col << c.raw;
      // Where nothing is recorded, nothing may be staged either: a write without an inverse could
      // not be undone.
      EXPECT_TRUE(b.pending_raws().empty());
      continue;
    }
    ASSERT_EQ(b.inverses().size(), 1u) << c.row << c.col << c.raw;
    EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::SetCellRaw{{"s1", c.row, c.col}, *c.old_raw}));
    EXPECT_EQ(b.pending_raws().size(), 1u);
  }
  {
    // Without a default formula there is nothing for an empty raw to hide, so the write that
    // recorded an entry in the last case above now changes nothing.
    ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = NULL WHERE id = 'p2'"));
    auto b = bracket();
    ASSERT_TRUE(set_cell_raw(b, {"s1", "r2", "p2"}, "", false));
    EXPECT_TRUE(b.inverses().empty());
  }
  // The batch is validated whole before anything is recorded.
  auto b = bracket();
  // The bad cell comes last, after two valid ones, so a verb that staged cells while checking them
  // would be caught with the first two in the bracket.
  auto r = bulk_set_cells(b, {{{"s1", "r1", "p1"}, "1"}, {{"s1", "r2", "p1"}, "2"}, {{"s1", "zz", "p1"}, "3"}});
  EXPECT_EQ(error_of(r), VerbError(VerbError::CellNotInLayout{"s1", "zz", "p1"}).display());
  EXPECT_TRUE(b.inverses().empty());
  EXPECT_TRUE(b.pending_raws().empty());
}

// Widths, wraps and heights are set in batches keyed by column or row id, without naming a sheet.
// A batch is refused whole, and each id in an accepted one is recorded with its old value.
TEST_F(VerbsTest, SizingBatches) {
  auto b = bracket();
  // A repeated id is refused even though both entries ask for the same width.
  EXPECT_EQ(error_of(set_column_widths(b, {{"p1", 10}, {"p1", 10}})),
            VerbError(VerbError::DuplicateIdInBatch{"p1"}).display());
  EXPECT_EQ(error_of(set_column_widths(b, {{"p1", 10}, {"zz", 10}})),
            VerbError(VerbError::ColumnIdNotFound{"zz"}).display());
  // p1 came first in the refused batch and was valid, but its width must still be NULL.
  EXPECT_FALSE(conn.query_scalar<std::optional<std::int64_t>>("SELECT width_px FROM worksheet_columns WHERE id='p1'")
                   .value()
                   .has_value());
  auto widths = set_column_widths(b, {{"p1", 120}, {"p2", std::nullopt}});
  ASSERT_TRUE(widths) << widths.error().display();
  EXPECT_EQ(count("SELECT width_px FROM worksheet_columns WHERE id = 'p1'"), 120);
  // An empty optional clears the width. The inverse then holds 120, the value the batch before it
  // stored.
  ASSERT_TRUE(set_column_widths(b, {{"p1", std::nullopt}}));
  EXPECT_EQ(b.inverses().back(), ro::InverseOp(inv::SetColumnWidth{"p1", 120}));

  // The schema's CHECK would reject this wrap mode, so checking is turned off for one update and
  // on again at once. The verb then finds a stored mode it cannot read.
  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON;"
                                 "UPDATE worksheet_columns SET wrap_mode = 'diagonal' WHERE id = 'p2';"
                                 "PRAGMA ignore_check_constraints=OFF;"));
  // The new mode is valid; the error names the stored one, because the verb has to read the old
  // value before it replaces it.
  EXPECT_EQ(error_of(set_column_wraps(b, {{"p2", lang::WrapMode::Wrap}})),
            VerbError(VerbError::InvalidWrapMode{"diagonal"}).display());

  ASSERT_TRUE(ro::register_sheet(conn, eng, "s2", "Other", "custom", std::nullopt, false));
  add_row("s2", 1, "o1");
  // The count so far is kept because this bracket already holds the entries of the width changes.
  const auto before = b.inverses().size();
  // r1 and o1 belong to different sheets and may share a batch; each of them gets its own inverse.
  ASSERT_TRUE(set_row_heights(b, {{"r1", 30}, {"o1", 40}}));
  EXPECT_EQ(b.inverses().size(), before + 2);
  EXPECT_EQ(error_of(set_row_heights(b, {{"zz", 1}})), VerbError(VerbError::RowIdNotFound{"zz"}).display());
}

// Neither of these verbs leaves anything to undo. The unregister takes the connection, engine and
// undo lists directly and not a bracket, so it has no place to record an inverse.
TEST_F(VerbsTest, SilentUnregisterAndScopeHook) {
  auto b = bracket();
  EXPECT_TRUE(fire_scope_membership_shift(b, "zone", "North"));
  EXPECT_TRUE(b.inverses().empty());
  ASSERT_TRUE(silent_unregister_sheet({conn, eng, &undo}, "s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets"), 0);
  // The sheet is already gone, so the second call must come back with an error instead of passing
  // as done.
  auto r = silent_unregister_sheet({conn, eng, &undo}, "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find("silent_unregister_sheet: "), r.error().display().find("silent"));
}

// Registering puts a row or column into the engine's layout without a table row. The tests compare
// the engine's order with the unchanged counts in the tables, then take everything out again.
TEST_F(VerbsTest, RegisterAndUnregisterChangeTheLayoutOnly) {
  auto b = bracket(BracketDriver::hydrate());
  ASSERT_TRUE(register_column(b, "s1", 3, "x1", {{"r1", "7"}, {"r2", ""}}));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p1", "p2", "x1"}));
  // Position 1 is free to insert at, so it is the repeated id that is refused.
  EXPECT_EQ(error_of(register_column(b, "s1", 1, "x1", {})),
            VerbError(VerbError::ColumnAlreadyRegistered{"s1", "x1"}).display());
  // The sheet now has three columns in the engine, x1 included, so an insertion may go up to 4.
  // The limit follows the engine's layout, not the two columns in the table.
  EXPECT_EQ(error_of(register_column(b, "s1", 5, "x2", {})),
            VerbError(VerbError::PositionOutOfRange{"column", 5, 4}).display());
  ASSERT_TRUE(register_row(b, "s1", 1, "e1", {{"p1", "a"}, {"p2", ""}}));
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"e1", "r1", "r2"}));
  ASSERT_TRUE(unregister_row(b, "s1", 1));
  ASSERT_TRUE(unregister_column(b, "s1", 3));
  EXPECT_EQ(rows("s1"), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(cols("s1"), (std::vector<std::string>{"p1", "p2"}));
  // x1 is gone and two columns are left. Position 3 would do for registering, but unregistering
  // needs an existing column, so the limit is 2.
  EXPECT_EQ(error_of(unregister_column(b, "s1", 3)), VerbError(VerbError::PositionOutOfRange{"column", 3, 2}).display());
  EXPECT_EQ(error_of(unregister_row(b, "s1", 3)), VerbError(VerbError::PositionOutOfRange{"row", 3, 2}).display());
  // No inverse, no table row; a Hydrate bracket drops the raws it is given.
  EXPECT_TRUE(b.inverses().empty());
  // The two columns, like the two rows below, are those from SetUp: registering inserted none and
  // unregistering deleted none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows"), 2);

  // Under a user bracket the non-empty raws are staged.
  auto u = bracket();
  ASSERT_TRUE(register_column(u, "s1", 3, "x1", {{"r1", "7"}, {"r2", ""}}));
  ASSERT_TRUE(register_row(u, "s1", 3, "e1", {{"p1", "a"}, {"p2", ""}}));
  // Flattens the raws, grouped by row in the bracket, into one map from "row/column" to text so
  // that a single comparison covers them. The empty raws given for r2/x1 and e1/p2 must be
  // missing, unlike in insert_row_at, which stages an empty raw.
  std::map<std::string, std::string> staged;
  for (const auto& [row, raws] : u.pending_raws()) {
    for (const auto& [col, raw] : raws) staged[row.row_id + "/" + col] = raw;
  }
  EXPECT_EQ(staged, (std::map<std::string, std::string>{{"r1/x1", "7"}, {"e1/p1", "a"}}));
}

// A sheet the tables do not hold is the caller's error, returned with
// nothing changed, also where the engine has a layout for it.
TEST_F(VerbsTest, RegisterVerbsRefuseASheetTheTablesLack) {
  // Gives the engine a layout for a sheet that has no row in the worksheets table. A check against
  // the engine alone would accept it.
  eng.set_rows("ghost", {"g1"});
  eng.set_columns("ghost", {"h1"});
  auto b = bracket(BracketDriver::hydrate());
  const std::string missing = VerbError(VerbError::SheetNotFound{"ghost"}).display();
  EXPECT_EQ(error_of(register_row(b, "ghost", 1, "g2", {})), missing);
  EXPECT_EQ(error_of(unregister_row(b, "ghost", 1)), missing);
  EXPECT_EQ(error_of(register_column(b, "ghost", 1, "h2", {})), missing);
  EXPECT_EQ(error_of(unregister_column(b, "ghost", 1)), missing);
  EXPECT_EQ(rows("ghost"), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(cols("ghost"), (std::vector<std::string>{"h1"}));
  EXPECT_EQ(error_of(register_row(b, "nowhere", 1, "n1", {})),
            VerbError(VerbError::SheetNotFound{"nowhere"}).display());
  // Asking for an unknown sheet must not create an empty layout for it in the engine as a side
  // effect.
  EXPECT_EQ(eng.find_layout("nowhere"), nullptr);
}

// The label is used on its own sheet as [Unit Cost] and on another one within a range, so the
// rewrite has to find both spellings. The plain value 4 in the renamed column must stay as it is.
TEST_F(VerbsTest, RenameColumnRewritesFormulasBumpsGenerationsAndRelabels) {
  put("s1", "r1", "p2", "4");
  put("s1", "r2", "p2", "=[Unit Cost]*2");
  ASSERT_TRUE(ro::register_sheet(conn, eng, "s2", "Takeoff", "custom", std::nullopt, false));
  add_column("s2", 1, "t1", "Qty");
  add_row("s2", 1, "q1");
  put("s2", "q1", "t1", "=SUM(Prices![:Unit Cost])");
  // Reads the stored counter of a sheet. The test asks only that it grows, not by how much.
  const auto generation = [&](const char* sheet) {
    return conn.query_scalar<std::int64_t>("SELECT generation FROM worksheets WHERE id = ?1", sheet).value();
  };
  const std::int64_t s1_before = generation("s1");
  const std::int64_t s2_before = generation("s2");
  auto b = bracket();
  ASSERT_TRUE(rename_column(b, "s1", "p2", "Price"));
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT label FROM worksheet_columns WHERE id = 'p2'").value(), "Price");
  EXPECT_EQ(raw_of("s1", "r2", "p2"), "=[Price]*2");
  EXPECT_EQ(raw_of("s2", "q1", "t1"), "=SUM(Prices![:Price])");
  EXPECT_EQ(raw_of("s1", "r1", "p2"), "4");
  // Both sheets had a formula rewritten, so both generations must rise, not just that of the sheet
  // whose column was renamed.
  EXPECT_GT(generation("s1"), s1_before);
  EXPECT_GT(generation("s2"), s2_before);
  const auto* displays = eng.column_displays("s1");
  ASSERT_NE(displays, nullptr);
  // The old label must be gone from the engine's index as well as the new one added, or formulas
  // could still find the column under its former name.
  EXPECT_EQ(displays->count("UNIT COST"), 0u);
  ASSERT_EQ(displays->count("PRICE"), 1u);
  EXPECT_EQ(displays->at("PRICE"), "p2");
  // The cell's tree, kept here without the column's id, binds to the label's
  // column once it bears the label: its restore follows the rename's own.
  ASSERT_EQ(b.inverses().size(), 2u);
  EXPECT_EQ(b.inverses()[0], ro::InverseOp(inv::RenameColumn{"s1", "p2", "Unit Cost"}));
  EXPECT_TRUE(std::holds_alternative<inv::SetCellRaw>(b.inverses()[1]));
}

// The row counts hold the stored rows and, among them, the markup rows. The test follows them
// through deletes: {2, 1} at first, {1, 1} once the user row is gone, {0, 0} after the markup row.
TEST_F(VerbsTest, MarkupRowsAndTheUserDriver) {
  ASSERT_TRUE(ro::register_sheet(conn, eng, "lv", "Live", "live", std::string("h"), false));
  add_column("lv", 1, "u1", "Note");
  // A markup row that is stored in the table, unlike rows that are merely registered, so it is
  // included in both counts.
  ASSERT_TRUE(ro::record_row_with_id(conn, eng, "lv", 1, "m1", RowSource::EngineMarkup, "mk", std::nullopt));
  add_row("lv", 2, "u");
  ASSERT_EQ(eng.row_counts("lv"), (engine::RowCounts{2, 1}));
  {
    auto b = bracket();
    EXPECT_EQ(error_of(delete_row_at(b, "lv", 1)), VerbError(VerbError::DeleteFromEngineRegion{}).display());
    // The user row u could be deleted on its own, but the markup row m1 beside it in the batch
    // makes the verb refuse both.
    EXPECT_EQ(error_of(delete_rows(b, "lv", {"u", "m1"})), VerbError(VerbError::DeleteFromEngineRegion{}).display());
    EXPECT_TRUE(b.inverses().empty());
    // Removing the stored user row leaves the markup row counted as one.
    ASSERT_TRUE(delete_row_at(b, "lv", 2));
    EXPECT_EQ(eng.row_counts("lv"), (engine::RowCounts{1, 1}));
    EXPECT_EQ(rows("lv"), (std::vector<std::string>{"m1"}));
  }
  // The row a user bracket may not delete can be deleted under the hydrate driver.
  auto h = bracket(BracketDriver::hydrate());
  ASSERT_TRUE(delete_row_at(h, "lv", 1));
  EXPECT_EQ(eng.row_counts("lv"), (engine::RowCounts{0, 0}));
}

// Each metadata field changed alone is recorded with its old value, and
// applying the recorded values puts the column back as it was.
TEST_F(VerbsTest, UpdateColumnMetadataRecordsEachFieldForUndo) {
  // All four fields start with a value other than NULL, so an old value that is not recorded
  // cannot be mistaken for one that was NULL.
  ASSERT_TRUE(conn.execute(
      "UPDATE worksheet_columns SET default_formula = '=1', is_key = 0, format = '0.0', decimals = 0 WHERE id = 'p2'"));
  // Joins the four fields into one text for comparison. In SQL, joining with NULL gives NULL, so
  // the fields that may be NULL go through quote(), which writes it out as a word. The starting
  // text is '=1'|0|'0.0'|0.
  const auto stored = [&] {
    return conn
        .query_row<std::string>(
            "SELECT quote(default_formula) || '|' || is_key || '|' || quote(format) || '|' || quote(decimals)"
            " FROM worksheet_columns WHERE id = 'p2'",
            [](const sql::Statement& st) { return st.get<std::string>(0); })
        .value();
  };
  const std::string before = stored();
  struct Case {
    std::string name;
    ColumnMetadataChange change;
    inv::UpdateColumnMetadata want;
  };
  // The braces give the id, then the old default formula, key flag, format and decimals, all left
  // empty. The two-level fields are filled by emplace afterwards, which sets the outer and the
  // inner optional together.
  inv::UpdateColumnMetadata df{"p2", {}, {}, {}, {}};
  df.old_default_formula.emplace("=1");
  // The false is a recorded old value, namely that the column was not a key; an empty pair of
  // braces there would mean that the flag was not changed.
  inv::UpdateColumnMetadata key{"p2", {}, false, {}, {}};
  inv::UpdateColumnMetadata fmt{"p2", {}, {}, {}, {}};
  fmt.old_format.emplace("0.0");
  inv::UpdateColumnMetadata dec{"p2", {}, {}, {}, {}};
  dec.old_decimals.emplace(0);
  std::vector<Case> cases(4);
  cases[0] = {"default formula", {}, df};
  // The outer optional is set and the inner one is empty: the default formula is to become NULL.
  cases[0].change.default_formula = std::optional<std::string>();
  cases[1] = {"key flag", {}, key};
  cases[1].change.is_key = true;
  cases[2] = {"format", {}, fmt};
  cases[2].change.format = std::optional<std::string>("0.000");
  cases[3] = {"decimals", {}, dec};
  cases[3].change.decimals = std::optional<std::int32_t>(-2);
  // The cases share one column. Each ends by putting it back, so the next can again compare with
  // the same starting text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bracket();
    ASSERT_TRUE(update_column_metadata(b, "p2", c.change));
    EXPECT_NE(stored(), before);
    ASSERT_EQ(b.inverses().size(), 1u);
    auto got = std::get<inv::UpdateColumnMetadata>(b.inverses()[0]);
    // The old default keeps the tree it read beside its text.
    EXPECT_EQ(got.default_tree() != nullptr, c.want.old_default_formula.has_value());
    // The expected value has no tree, so the recorded one is dropped before the two are compared;
    // its presence has been tested just above.
    got.old_default_tree.reset();
    EXPECT_EQ(got, c.want);
    // Turns the inverse into an ordinary change. A field without a recorded value stays untouched,
    // and a recorded NULL is passed on as an inner optional that is empty.
    ColumnMetadataChange back;
    if (got.old_default_formula) back.default_formula = *got.old_default_formula;
    if (got.old_is_key) back.is_key = *got.old_is_key;
    if (got.old_format) back.format = *got.old_format;
    if (got.old_decimals) back.decimals = *got.old_decimals;
    auto replay = bracket(BracketDriver::undo_replay("user"));
    ASSERT_TRUE(update_column_metadata(replay, "p2", back));
    EXPECT_EQ(stored(), before);
  }
}

// The snapshot of a deleted column keeps its count of decimals, zero and
// negative ones included, and a sheet holding such a column can be deleted.
TEST_F(VerbsTest, DeletesKeepTheStoredDecimals) {
  // Zero could be mistaken for "not set" by a test for truth, and a negative count could be lost
  // in an unsigned type; these two values would show either.
  for (const std::int32_t decimals : {0, -1}) {
    SCOPED_TRACE(decimals);
    ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET decimals = ?1 WHERE id = 'p2'", decimals));
    auto b = bracket();
    ASSERT_TRUE(delete_column_at(b, "s1", 2));
    const auto& del = std::get<inv::DeleteColumn>(b.inverses().at(0));
    EXPECT_EQ(del.snapshot.decimals, decimals);
    // What an undo writes back from the snapshot.
    auto replay = bracket(BracketDriver::undo_replay("user"));
    // The column returns to its old position under its old id. The verb has no argument for
    // decimals, so they follow in a metadata change, and the second round needs p2 to be back.
    ASSERT_TRUE(create_column_at(replay, "s1", del.position, del.snapshot.id, del.snapshot.source, del.snapshot.label,
                                 del.snapshot.default_formula, {}));
    ColumnMetadataChange restore;
    restore.decimals = del.snapshot.decimals;
    ASSERT_TRUE(update_column_metadata(replay, del.snapshot.id, restore));
    EXPECT_EQ(count("SELECT decimals FROM worksheet_columns WHERE id = 'p2'"), decimals);
  }
  // The loop leaves p2 restored with -1 decimals, so the sheet deleted here holds such a column,
  // at index 1 of the snapshot.
  auto b = bracket();
  auto deleted = delete_sheet(b, "s1");
  ASSERT_TRUE(deleted) << deleted.error().display();
  const auto& sheet = std::get<inv::DeleteSheet>(b.inverses().at(0));
  EXPECT_EQ(sheet.snapshot.columns.at(1).decimals, -1);
}

// ------------------------------------------------------------ the fault loop
//
// Batch verbs run several statements; with statement k failing, for each k,
// a verb returns its error (it does not throw) and leaves the tables, the
// engine and the bracket exactly as they were.

std::vector<std::string> dump_tables(sql::Connection& conn) { return test_support::dump_worksheet_tables(conn); }

// One line for each of the two sheets with row ids, column ids and both row counts, in layout
// order, so that a changed order shows as well as a changed set. LockWorld has no sheet lv; its
// line then just stays without ids.
std::vector<std::string> dump_engine(const engine::Engine& e) {
  std::vector<std::string> out;
  for (const char* sheet : {"s1", "lv"}) {
    std::string line = std::string(sheet) + " rows:";
    for (const auto& id : e.row_ids(sheet)) line += " " + id;
    line += " cols:";
    for (const auto& id : e.column_ids(sheet)) line += " " + id;
    const auto counts = e.row_counts(sheet);
    line += " counts: " + std::to_string(counts.sql_rows) + "/" + std::to_string(counts.sql_markup_rows);
    out.push_back(std::move(line));
  }
  return out;
}

// Holds no state of its own. fault_loop builds a new file, engine and bracket for each statement
// number, because a run that fails must be compared with an untouched start and not with what the
// last run left.
class VerbFaultTest : public ::testing::Test {
 protected:
  using Op = std::function<VerbResult(Bracket&)>;

  // Prices (s1): p1, p2 and rows r1 ... r4 with cells; a live sheet (lv) with
  // one stored markup row.
  static void build(sql::Connection& conn, engine::Engine& eng) {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_TRUE(ro::register_sheet(conn, eng, "s1", "Prices", "custom", std::nullopt, false));
    ASSERT_TRUE(ro::register_sheet(conn, eng, "lv", "Live", "live", std::string("h"), false));
    ASSERT_TRUE(ro::record_column_with_id(conn, eng, "s1", 1, "p1", ColumnSource::user()));
    ASSERT_TRUE(ro::record_column_with_id(conn, eng, "s1", 2, "p2", ColumnSource::user()));
    for (int i = 1; i <= 4; ++i) {
      ASSERT_TRUE(ro::record_row_with_id(conn, eng, "s1", i, "r" + std::to_string(i), RowSource::User, std::nullopt,
                                         std::nullopt));
    }
    // Cells on r1, r2 and r4, none on r3: the deletes have to deal with rows that have cells and
    // rows that have none.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
        " ('s1', 'r1', 'p1', 'a'), ('s1', 'r2', 'p2', '=1'), ('s1', 'r4', 'p1', 'z');"));
    ASSERT_TRUE(ro::record_row_with_id(conn, eng, "lv", 1, "m1", RowSource::EngineMarkup, "mk", std::nullopt));
  }

  // Runs `op` with statement k failing for k = 1, 2 ... until it gets through;
  // returns how many runs met the fault.
  int fault_loop(const std::string& name, const Op& op) {
    SCOPED_TRACE(name);
    // The bound ends the loop for a verb that would go on failing for every k; the code after the
    // loop then reports it.
    for (std::uint64_t k = 1; k < 200; ++k) {
      SCOPED_TRACE(k);
      test_support::TempDir dir;
      sql::Connection conn = test_support::open_connection(dir.path() / "p.qw");
      engine::Engine eng;
      build(conn, eng);
      // An ASSERT that fails inside build() returns from build() alone, so the loop has to ask for
      // itself whether it may go on.
      if (HasFatalFailure()) return -1;
      const auto tables = dump_tables(conn);
      const auto engine_before = dump_engine(eng);
      UndoLifo undo;
      Bracket b({conn, eng, &undo}, BracketDriver::user());
      // Set after building and dumping, so that k counts the statements of the verb and not those
      // of the preparation.
      conn.inject_fault_at(k);
      VerbResult r;
      try {
        r = op(b);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
        return -1;
      }
      // A fault still pending means the verb finished in fewer than k statements. For a verb of 9
      // statements, k from 1 to 9 meets the fault, k = 10 does not, and the result is 9.
      if (conn.fault_pending()) {
        // Cleared before the tables are dumped, because the dump runs statements on the same
        // connection and would meet the fault in place of the verb.
        conn.clear_fault();
        EXPECT_TRUE(r) << "failed without a fault: " << r.error().display();
        EXPECT_NE(dump_tables(conn), tables) << "the verb changed nothing";
        return static_cast<int>(k - 1);
      }
      // The fault was met, so the verb must report it and everything it had done before statement
      // k must be taken back.
      EXPECT_FALSE(r);
      EXPECT_EQ(dump_tables(conn), tables);
      EXPECT_EQ(dump_engine(eng), engine_before);
      EXPECT_TRUE(b.inverses().empty());
      EXPECT_TRUE(b.pending_raws().empty());
    }
    ADD_FAILURE() << "never got through";
    return -1;
  }
};

// The bounds are minimums, so a verb may run more statements for its own transaction or for
// reading. A broken run returns -1 and falls below every bound.
TEST_F(VerbFaultTest, BatchVerbsTakeEffectWholeOrNotAtAll) {
  // Each count is at least the statements that write more than one row.
  EXPECT_GE(fault_loop("insert rows",
                       [](Bracket& b) {
                         return insert_rows_at(b, "s1", 2, RowSource::User, std::nullopt, std::nullopt,
                                               {{{"p1", "x"}}, {}, {{"p2", "y"}}});
                       }),
            9);
  EXPECT_GE(fault_loop("delete rows", [](Bracket& b) { return delete_rows(b, "s1", {"r1", "r3", "r4"}); }), 9);
  EXPECT_GE(fault_loop("delete one row", [](Bracket& b) { return delete_row_at(b, "s1", 2); }), 4);
  EXPECT_GE(fault_loop("column widths",
                       [](Bracket& b) { return set_column_widths(b, {{"p1", 90}, {"p2", 120}}); }),
            4);
  EXPECT_GE(fault_loop("column wraps",
                       [](Bracket& b) {
                         return set_column_wraps(b, {{"p1", lang::WrapMode::Wrap}, {"p2", lang::WrapMode::Wrap}});
                       }),
            4);
  // m1 is a markup row on the live sheet: a user may set its height, though not delete it.
  EXPECT_GE(fault_loop("row heights", [](Bracket& b) { return set_row_heights(b, {{"r1", 30}, {"m1", 40}}); }), 4);
}

// ----------------------------------------------- another program's lock
//
// While another connection holds the file's write lock, every verb that
// writes is refused: it returns an error (it does not throw), and leaves the
// tables, the engine and the bracket as they were. A failure that is not a
// lock still stops the verb as a broken precondition.

// One project file per case: Prices (s1) with p1 "Item", p2 and rows r1, r2
// (cell r1/p1 "a"); Rates (s2), a lookup table keyed by k1, with k2. Its
// connection meets another's lock at once instead of waiting for it.
struct LockWorld {
  // EXPECT is used throughout since an ASSERT contains a return statement with a value, which a
  // constructor does not allow.
  LockWorld() {
    EXPECT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    EXPECT_TRUE(test_support::write_schema(conn));
    EXPECT_TRUE(ro::register_sheet(conn, eng, "s1", "Prices", "custom", std::nullopt, false));
    EXPECT_TRUE(ro::record_column_with_id(conn, eng, "s1", 1, "p1", ColumnSource::user()));
    EXPECT_TRUE(ro::record_column_with_id(conn, eng, "s1", 2, "p2", ColumnSource::user()));
    EXPECT_TRUE(ro::update_column_name(conn, eng, "s1", "p1", "Item"));
    EXPECT_TRUE(ro::record_row_with_id(conn, eng, "s1", 1, "r1", RowSource::User, std::nullopt, std::nullopt));
    EXPECT_TRUE(ro::record_row_with_id(conn, eng, "s1", 2, "r2", RowSource::User, std::nullopt, std::nullopt));
    EXPECT_TRUE(ro::register_sheet(conn, eng, "s2", "Rates", "custom", std::nullopt, false));
    EXPECT_TRUE(ro::record_column_with_id(conn, eng, "s2", 1, "k1", ColumnSource::user()));
    EXPECT_TRUE(ro::record_column_with_id(conn, eng, "s2", 2, "k2", ColumnSource::user()));
    // Makes s2 a lookup table, so that demoting it, changing its key and adding a column to it
    // have something to work on.
    EXPECT_TRUE(ro::mark_promoted(conn, eng, "s2", "k1"));
    EXPECT_TRUE(conn.execute_batch("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw)"
                                   " VALUES ('s1', 'r1', 'p1', 'a')"));
    // With no waiting time a blocked statement comes back busy at once; otherwise each refused
    // case would first wait.
    EXPECT_TRUE(conn.busy_timeout(0));
  }

  // A second connection holding the write lock.
  void lock() {
    // The second connection is opened on first use and then kept, so lock() may be called again
    // after unlock().
    if (!other) {
      auto c = sql::Connection::open((dir.path() / "p.qw").string(), sql::OpenMode::ReadWrite);
      ASSERT_TRUE(c);
      other.emplace(std::move(*c));
    }
    // BEGIN IMMEDIATE takes the write lock without writing anything, so the rollback in unlock()
    // leaves the file as it was.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  }
  // Needs a lock() before it: it uses the second connection without testing that there is one.
  void unlock() { ASSERT_TRUE(other->execute_batch("ROLLBACK")); }

  // Extends dump_engine with the columns of s2, the name index, the lookup tables with their keys
  // and labels, and the column labels, all of which the verbs here can change.
  std::vector<std::string> engine_state() const {
    std::vector<std::string> out = dump_engine(eng);
    std::string line = "s2 cols:";
    for (const auto& id : eng.column_ids("s2")) line += " " + id;
    out.push_back(line);
    for (const auto& [name, id] : eng.sheets_by_name()) out.push_back("name " + name + "=" + id);
    for (const auto& [key, p] : eng.promoted_sheets()) {
      out.push_back("promoted " + key + " key " + p.key_col);
      for (const auto& [label, id] : p.labels) out.push_back("promoted " + key + " label " + label + "=" + id);
    }
    for (const char* sheet : {"s1", "s2"}) {
      if (const auto* labels = eng.column_displays(sheet)) {
        for (const auto& [label, id] : *labels) out.push_back(std::string(sheet) + " label " + label + "=" + id);
      }
    }
    // The lines are sorted so that the comparison does not depend on the order in which the
    // engine's maps are walked.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to stay above conn, whose initialiser uses its path. Being declared last, the second
  // connection is closed first.
  test_support::TempDir dir;
  sql::Connection conn = test_support::open_connection(dir.path() / "p.qw");
  engine::Engine eng;
  std::optional<sql::Connection> other;
};

using LockOp = std::function<VerbResult(Bracket&)>;
struct LockCase {
  const char* name;
  LockOp op;
};

// Each verb here must succeed on a new LockWorld and change its tables, for the tests repeat it
// without the lock and check for both. Some tests pick entries by index, so new ones belong at the
// end. Cell writes are left out because they only stage their raws.
std::vector<LockCase> writing_verbs() {
  // Captured by value in the list below, since the functions are called after this local is gone.
  ColumnMetadataChange format;
  format.format = std::optional<std::string>("currency");
  return {
      {"create sheet", [](Bracket& b) { return create_sheet(b, "s9", "New", "custom"); }},
      {"rename sheet", [](Bracket& b) { return rename_sheet(b, "s1", "Costs"); }},
      {"delete sheet", [](Bracket& b) { return delete_sheet(b, "s1"); }},
      {"promote", [](Bracket& b) { return set_promoted(b, "s1", "p1"); }},
      {"demote", [](Bracket& b) { return set_demoted(b, "s2"); }},
      {"change key column", [](Bracket& b) { return change_key_column(b, "s2", "k2"); }},
      {"create column",
       [](Bracket& b) {
         // Label and default formula make this more than one write, and the raw for r1 would be
         // staged: a refusal has to leave nothing of all that.
         return create_column_at(b, "s1", 3, "p3", ColumnSource::user(), std::string("Qty"), std::string("=1"),
                                 {{"r1", "4"}});
       }},
      {"delete column", [](Bracket& b) { return delete_column_at(b, "s1", 2); }},
      {"move column", [](Bracket& b) { return move_column(b, "s1", "p2", 1); }},
      {"rename column", [](Bracket& b) { return rename_column(b, "s1", "p1", "Name"); }},
      {"column metadata", [format](Bracket& b) { return update_column_metadata(b, "p1", format); }},
      {"insert row",
       [](Bracket& b) { return insert_row_at(b, "s1", 3, RowSource::User, std::nullopt, std::nullopt, {}); }},
      {"insert rows",
       [](Bracket& b) {
         return insert_rows_at(b, "s1", 1, RowSource::User, std::nullopt, std::nullopt, {{}, {}});
       }},
      {"delete row", [](Bracket& b) { return delete_row_at(b, "s1", 1); }},
      {"delete rows", [](Bracket& b) { return delete_rows(b, "s1", {"r1", "r2"}); }},
      {"column widths", [](Bracket& b) { return set_column_widths(b, {{"p1", 90}}); }},
      {"row heights", [](Bracket& b) { return set_row_heights(b, {{"r1", 30}}); }},
      {"create column on a lookup table",
       [](Bracket& b) {
         return create_column_at(b, "s2", 3, "k3", ColumnSource::user(), std::string("Rate"), std::nullopt, {});
       }},
  };
}

TEST(VerbLockTest, AnotherProgramsLockRefusesEveryWritingVerbAndChangesNothing) {
  for (const LockCase& c : writing_verbs()) {
    SCOPED_TRACE(c.name);
    LockWorld w;
    const auto tables = dump_tables(w.conn);
    const auto engine_before = w.engine_state();
    // A count of busy failures before the verb; it must have grown afterwards, which shows that
    // the lock was what stopped the verb.
    const std::uint64_t busy_before = w.conn.busy_failures();
    UndoLifo lifo;
    w.lock();
    VerbResult r;
    {
      Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
      try {
        r = c.op(b);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      }
      EXPECT_TRUE(b.inverses().empty());
      EXPECT_TRUE(b.pending_raws().empty());
      // Closed while the lock is still held. The refused verb staged nothing, so there is nothing
      // to flush and the close succeeds.
      EXPECT_TRUE(b.close());
    }
    w.unlock();
    EXPECT_FALSE(r);
    EXPECT_GT(w.conn.busy_failures(), busy_before);
    // The transaction a verb opens for itself must be ended on the refusal too, or the next verb
    // would run inside it.
    EXPECT_FALSE(w.conn.in_transaction());
    EXPECT_EQ(dump_tables(w.conn), tables);
    EXPECT_EQ(w.engine_state(), engine_before);
    EXPECT_TRUE(lifo.undo_stack().empty());

    // With the lock gone the same verb goes through: it was refused for the
    // lock alone.
    Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
    // Uses the world of the refused run, not a new one, so it also shows that the connection and
    // engine are still usable.
    const VerbResult again = c.op(b);
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_TRUE(b.close());
    EXPECT_NE(dump_tables(w.conn), tables);
  }
}

// Inside a transaction the caller began without the write lock, another
// program's lock is met at the verb's own first write rather than at a BEGIN:
// the verb refuses busy there, without a throw (which would poison the engine
// lock), with nothing of it in the bracket, the tables or the engine once the
// caller rolls back, and goes through once the lock is gone.
TEST(VerbLockTest, ABusyRefusalAtTheVerbsOwnWriteChangesNothing) {
  for (const LockCase& c : writing_verbs()) {
    SCOPED_TRACE(c.name);
    LockWorld w;
    const auto tables = dump_tables(w.conn);
    const auto engine_before = w.engine_state();
    const std::uint64_t busy_before = w.conn.busy_failures();
    UndoLifo lifo;
    // A deferred BEGIN takes no lock until a statement needs one, so the other connection can
    // still take the write lock on the next line.
    ASSERT_TRUE(w.conn.execute_batch("BEGIN DEFERRED"));
    w.lock();
    VerbResult r;
    {
      Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
      try {
        r = c.op(b);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      }
      EXPECT_TRUE(b.inverses().empty());
      EXPECT_TRUE(b.pending_raws().empty());
    }
    EXPECT_FALSE(r);
    EXPECT_GT(w.conn.busy_failures(), busy_before);
    // The transaction is the caller's, and the verb must not have ended it: this ROLLBACK would
    // fail with no transaction open.
    EXPECT_TRUE(w.conn.execute_batch("ROLLBACK"));
    w.unlock();
    EXPECT_EQ(dump_tables(w.conn), tables);
    EXPECT_EQ(w.engine_state(), engine_before);
    EXPECT_TRUE(lifo.undo_stack().empty());

    Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
    const VerbResult again = c.op(b);
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_TRUE(b.close());
  }
}

// The same refusal given to the last statement a verb runs on its own (its
// write, or the commit of its writes): refused busy, nothing thrown, nothing
// kept.
TEST(VerbLockTest, ABusyRefusalAtTheVerbsLastStatementChangesNothing) {
  for (const LockCase& c : writing_verbs()) {
    SCOPED_TRACE(c.name);
    // The number of statements the verb runs when nothing is in its way, measured on a world of
    // its own. Both worlds are built alike, so the same verb takes as many steps on the second.
    std::uint64_t statements = 0;
    {
      LockWorld clean;
      Bracket b({clean.conn, clean.eng, nullptr}, BracketDriver::user());
      // Read after the world has been built, so that the difference covers the verb alone.
      const std::uint64_t before = clean.conn.statements_run();
      ASSERT_TRUE(c.op(b));
      statements = clean.conn.statements_run() - before;
    }
    ASSERT_GT(statements, 0u);
    LockWorld w;
    const auto tables = dump_tables(w.conn);
    const auto engine_before = w.engine_state();
    VerbResult r;
    {
      Bracket b({w.conn, w.eng, nullptr}, BracketDriver::user());
      // If the clean run took 5 statements, the fifth is refused here: the first four have already
      // been done and must be taken back.
      w.conn.inject_busy_at(statements);
      try {
        r = c.op(b);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      }
      // Removed before the tables are dumped, in case the verb stopped earlier and the refusal is
      // still waiting.
      w.conn.clear_fault();
      EXPECT_TRUE(b.inverses().empty());
    }
    EXPECT_FALSE(r);
    EXPECT_FALSE(w.conn.in_transaction());
    EXPECT_EQ(dump_tables(w.conn), tables);
    EXPECT_EQ(w.engine_state(), engine_before);
  }
}

// Another program may take the lock between two statements of a verb that
// runs outside a transaction (it is free from one commit to the next). A
// verb of several statements takes the lock before the first, so such a
// lock can only find it done: the column stands whole, never without its
// label and default formula, and nothing fails.
TEST(VerbLockTest, ALockTakenBetweenTheStatementsOfAColumnCannotHalfMakeIt) {
  LockWorld w;
  // Locking and unlocking once opens the second connection, whose address the hook needs.
  w.lock();
  w.unlock();
  // Passed to a C callback through a plain pointer. It has to stay alive until the hook is removed
  // further down.
  struct Hook {
    sql::Connection* other;
    bool fired = false;
  } hook{&*w.other};
  // Called after each commit of the verb's connection, its lock released.
  sqlite3_wal_hook(
      w.conn.handle(),
      [](void* arg, sqlite3*, const char*, int) -> int {
        auto* h = static_cast<Hook*>(arg);
        // The flag is set when the lock was really obtained, so a failed attempt is repeated at
        // the next commit. Once it has the lock, the hook does nothing more.
        if (!h->fired) h->fired = h->other->execute_batch("BEGIN IMMEDIATE").has_value();
        // Any other code would be passed on as an error to the statement whose commit called the
        // hook.
        return SQLITE_OK;
      },
      &hook);
  UndoLifo lifo;
  VerbResult r;
  {
    Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
    try {
      r = create_column_at(b, "s1", 3, "p3", ColumnSource::user(), std::string("Qty"), std::string("=1"), {});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
    // The other connection still holds the lock here. No raws were given for the column, so the
    // close has nothing to write.
    EXPECT_TRUE(b.close());
  }
  sqlite3_wal_hook(w.conn.handle(), nullptr, nullptr);
  // Without a lock taken in between, the checks below would pass without having tested anything.
  ASSERT_TRUE(hook.fired);
  w.unlock();
  ASSERT_TRUE(r) << r.error().display();
  // Joining with NULL gives NULL in SQL, so a column lacking its label or its default formula
  // cannot produce this text.
  EXPECT_EQ(w.conn.query_scalar<std::string>("SELECT label || ' ' || default_formula FROM worksheet_columns"
                                             " WHERE id = 'p3'")
                .value_or("<none>"),
            "Qty =1");
  EXPECT_EQ(w.eng.column_ids("s1").size(), 3u);
  EXPECT_EQ(lifo.undo_stack().size(), 1u);
}

// Cell writes only stage their raws; the bracket's flush meets the lock and
// is refused, writing nothing and pushing no entry.
TEST(VerbLockTest, AFlushTheLockRefusesWritesNothingAndPushesNothing) {
  LockWorld w;
  const auto tables = dump_tables(w.conn);
  UndoLifo lifo;
  // An entry is placed on the redo list beforehand, so the test can see that a refused flush
  // leaves that list alone.
  lifo.push_redo(UndoEntry{BracketDriver::user(), {inv::CreateSheet{"x"}}});
  Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
  // The cell is staged before the lock is taken, so the write lock is first needed when the
  // bracket closes.
  ASSERT_TRUE(set_cell_raw(b, lang::CellKey("s1", "r2", "p2"), "7", true));
  w.lock();
  // The refusal comes back as an error from close() and not as an exception.
  auto closed = b.close();
  w.unlock();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "parser internal error: bracket flush: database is locked");
  EXPECT_EQ(dump_tables(w.conn), tables);
  EXPECT_TRUE(lifo.undo_stack().empty());
  EXPECT_EQ(lifo.redo_stack().size(), 1u);
}

// A record operation that fails for any other reason after the verb's tests
// passed is still a broken precondition: the verb throws, so the engine lock
// is poisoned and the engine reloaded.
// Inside a caller's transaction that commits whatever its units left
// standing (the desktop's write), a new sheet's columns that stop part-way,
// refused busy or stopped by the end of the program, leave none of them
// once the caller commits.
TEST(VerbLockTest, ANewSheetsColumnsStoppedPartWayInsideACallersTransactionLeaveNone) {
  // Carries the test's objects into the trace callback, which as a C function pointer cannot
  // capture them.
  struct Watch {
    sql::Connection* conn;
    std::atomic<bool>* stop;
    bool busy;
    bool fired = false;
  };
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "refused busy" : "stopped");
    LockWorld w;
    // The sheet is made before the transaction starts, so it stays in place and only its columns
    // are in question.
    ASSERT_TRUE(ro::register_sheet(w.conn, w.eng, "s3", "Fresh", "custom", std::nullopt, false));
    const std::vector<ro::NewColumn> columns = {
        {"n1", ColumnSource::user(), std::string("One"), std::nullopt, std::nullopt, std::nullopt},
        {"n2", ColumnSource::user(), std::string("Two"), std::nullopt, std::nullopt, std::nullopt},
        {"n3", ColumnSource::user(), std::string("Three"), std::nullopt, std::nullopt, std::nullopt},
    };
    std::atomic<bool> stop{false};
    Watch watch{&w.conn, &stop, busy};
    // After the first column's insert has begun, the next statement is
    // refused busy, or the stop is set.
    ::sqlite3_trace_v2(
        w.conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* arg, void* stmt, void*) -> int {
          auto* h = static_cast<Watch*>(arg);
          // Acts on the first match only; the later inserts, if they are reached at all, run
          // without another fault.
          if (h->fired) return 0;
          // The trace reports each statement as it starts to run, so statements that open
          // transactions or read are skipped by their text.
          if (!std::string_view(::sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
                   .starts_with("INSERT INTO worksheet_columns")) {
            return 0;
          }
          h->fired = true;
          if (h->busy) {
            // Counts from here, so 1 means the statement right after the insert that is now
            // starting. The first column itself still gets written.
            h->conn->inject_busy_at(1);
          } else {
            // Sets the flag the verb was given. It has to notice this itself and then take back
            // the column already inserted.
            h->stop->store(true);
          }
          return 0;
        },
        &watch);
    // The transaction belongs to the test, standing in for a caller that will commit whatever is
    // left in it.
    ASSERT_TRUE(w.conn.execute_batch("BEGIN IMMEDIATE"));
    UndoLifo lifo;
    VerbResult r;
    {
      Bracket b({w.conn, w.eng, &lifo}, BracketDriver::user());
      try {
        r = create_columns_of_new_sheet(b, "s3", columns, &stop);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      }
    }
    ::sqlite3_trace_v2(w.conn.handle(), 0, nullptr, nullptr);
    // Clears a refusal that was not used up, so that the COMMIT and the count below run
    // undisturbed.
    w.conn.clear_fault();
    EXPECT_TRUE(watch.fired);
    EXPECT_FALSE(r);
    // The verb has to undo its own part and leave the caller's transaction open.
    ASSERT_TRUE(w.conn.in_transaction());
    ASSERT_TRUE(w.conn.execute_batch("COMMIT"));
    // After the COMMIT a leftover column would be stored for good. A failed query yields -1, so it
    // cannot pass for a count of zero.
    EXPECT_EQ(w.conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = 's3'")
                  .value_or(-1),
              0);
  }
}

// Here the database refuses the write through a trigger, which is an ordinary error and not a busy
// one. The verb's checks have passed by then, so it must throw FatalError where a lock would have
// given an error result.
TEST(VerbLockTest, AnyOtherFailureOfARecordOperationIsStillAPreconditionGap) {
  // Each number is an index into writing_verbs(): 0 creates a sheet, 2 deletes one, 3 promotes, 6
  // creates a column, 7 deletes one and 9 renames one. The trigger is put on a write that this
  // verb makes, so the order of that list matters here.
  const std::vector<std::pair<std::size_t, const char*>> cases = {
      {0, "BEFORE INSERT ON worksheets"},        {2, "BEFORE DELETE ON worksheets"},
      {3, "BEFORE UPDATE ON worksheet_columns"}, {6, "BEFORE INSERT ON worksheet_columns"},
      {7, "BEFORE DELETE ON worksheet_columns"}, {9, "BEFORE UPDATE ON worksheet_columns"},
  };
  const auto verbs = writing_verbs();
  for (const auto& [index, trigger] : cases) {
    SCOPED_TRACE(verbs[index].name);
    LockWorld w;
    // The trigger is created after the world has been built, or it would already stop the
    // preparation.
    ASSERT_TRUE(w.conn.execute_batch(std::string("CREATE TEMP TRIGGER refuse ") + trigger +
                                     " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    Bracket b({w.conn, w.eng, nullptr}, BracketDriver::user());
    try {
      (void)verbs[index].op(b);
      ADD_FAILURE() << "did not throw";
    } catch (const engine::FatalError& e) {
      // Tells this failure from other fatal errors by a part of its message.
      EXPECT_NE(std::string(e.what()).find("precondition gap"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qw::cascade::verbs
