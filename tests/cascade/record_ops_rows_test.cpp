// Row, column and sheet record operations on real project files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cascade/support/worksheet_file.hpp"

#include <filesystem>
#include <functional>
#include <unordered_set>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using ::testing::ElementsAre;
using lang::RowSource;

// A temporary directory removed when the fixture goes (after its connection).
using qw::test_support::TempDir;

// Checks record operations by running them against a real SQLite project file and an in-memory
// engine, then comparing the two. Each operation takes both the connection and the engine, and the
// tests require that stored positions and the engine's layout agree afterwards, on success and on
// refusal. Operations count positions from 1 while the tables store them from 0. The helpers read
// each side independently, so a change that reached just one of them shows up as a difference.
class RecordOpsTest : public ::testing::Test {
 protected:
  // The file is opened inside dir_, which works because dir_ is declared before conn and so is
  // constructed first.
  RecordOpsTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
  }

  // Live sheets are registered with a hash derived from their id and other kinds with none. The
  // fatal assertion returns from this helper only, so a failed registration is recorded but the
  // calling test carries on.
  void add_sheet(const std::string& id, const std::string& name, const std::string& kind = "custom") {
    std::optional<std::string> hash;
    if (kind == "live") hash = "hash-" + id;
    ASSERT_TRUE(register_sheet(conn, eng, id, name, kind, hash, false));
  }
  // Ids come back in stored position order, read with plain SQL rather than through the operations
  // under test, so an error in those cannot hide itself here.
  std::vector<std::string> sql_rows(const std::string& sheet) {
    return conn
        .query_all<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
                                [](const sql::Statement& s) { return s.get<std::string>(0); }, sheet)
        .value();
  }
  std::vector<std::int64_t> sql_row_positions(const std::string& sheet) {
    return conn
        .query_all<std::int64_t>("SELECT position FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
                                 [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, sheet)
        .value();
  }
  std::vector<std::int64_t> sql_col_positions(const std::string& sheet) {
    return conn
        .query_all<std::int64_t>("SELECT position FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position",
                                 [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, sheet)
        .value();
  }
  std::vector<std::string> engine_rows(const std::string& sheet) {
    auto r = eng.row_ids(sheet);
    return {r.begin(), r.end()};
  }
  std::vector<std::string> engine_cols(const std::string& sheet) {
    auto r = eng.column_ids(sheet);
    return {r.begin(), r.end()};
  }
  // SQL order equals layout order and SQL positions are 0 ... n-1.
  void expect_rows_in_step(const std::string& sheet) {
    // Order alone is not enough: rows stored at 0, 2, 5 would still list in the right order. The
    // loop below therefore also demands that the sorted positions are exactly 0, 1, 2 and so on,
    // which rules out gaps and duplicates.
    EXPECT_EQ(sql_rows(sheet), engine_rows(sheet));
    auto pos = sql_row_positions(sheet);
    for (std::size_t i = 0; i < pos.size(); ++i) EXPECT_EQ(pos[i], static_cast<std::int64_t>(i));
  }
  void expect_cols_in_step(const std::string& sheet) {
    // The id order on the SQL side comes from the column_ids reader, while the positions below are
    // read directly from the table.
    EXPECT_EQ(column_ids(conn, sheet).value(), engine_cols(sheet));
    auto pos = sql_col_positions(sheet);
    for (std::size_t i = 0; i < pos.size(); ++i) EXPECT_EQ(pos[i], static_cast<std::int64_t>(i));
  }

  // Declaration order matters: members are destroyed in reverse, so the connection closes before
  // the directory holding its file is deleted.
  TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
};

// Inserts at the end, the top and the middle, then removals from the middle and the end. The
// layout goes a; a b; c a b; c a row-d b, and removing position 2 takes out a. After each removal
// the later rows must close the gap in SQL as well as in the layout.
TEST_F(RecordOpsTest, RowPositionsStayDenseAfterInsertsAndRemovals) {
  add_sheet("1", "S");
  auto a = record_row(conn, eng, "1", 1, RowSource::User, {}, {}).value();
  auto b = record_row(conn, eng, "1", 2, RowSource::User, {}, {}).value();  // append: no shift
  auto c = record_row(conn, eng, "1", 1, RowSource::User, {}, {}).value();  // top: shifts all
  auto d = record_row_with_id(conn, eng, "1", 3, "row-d", RowSource::User, {}, {}).value();
  EXPECT_EQ(d, "row-d");
  EXPECT_THAT(engine_rows("1"), ElementsAre(c, a, "row-d", b));
  expect_rows_in_step("1");
  ASSERT_TRUE(remove_row(conn, eng, "1", 2));
  EXPECT_THAT(engine_rows("1"), ElementsAre(c, "row-d", b));
  expect_rows_in_step("1");
  // Position 3 is now the last row, b, so no row follows it and the removal has nothing to shift.
  ASSERT_TRUE(remove_row(conn, eng, "1", 3));
  expect_rows_in_step("1");
  // The pair holds the stored rows and, of those, the markup rows: two rows remain and both are
  // user rows.
  EXPECT_EQ(eng.row_counts("1"), (engine::RowCounts{2, 0}));
}

// Ids made by record_row must have the textual form of a version 4 UUID: 36 characters, hyphens at
// indexes 8, 13, 18 and 23, lower-case hex digits elsewhere and the version digit 4 at index 14.
TEST_F(RecordOpsTest, MintedRowIdsAreUuidV4) {
  add_sheet("1", "S");
  for (int i = 0; i < 5; ++i) {
    auto id = record_row(conn, eng, "1", 1, RowSource::User, {}, {}).value();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        // The casts to unsigned char are needed because the character functions have undefined
        // behaviour for negative values, which a plain char may hold.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(static_cast<unsigned char>(id[k])))
            << id;
      }
    }
    EXPECT_EQ(id[14], '4');
  }
}

// Each refused insert must report its exact message and leave sheet 1 empty on both sides. Valid
// insert positions run from 1 to the length plus one, so on an empty sheet 1 is accepted and both
// 0 and 2 are refused.
TEST_F(RecordOpsTest, RowPreconditions) {
  add_sheet("1", "S");
  add_sheet("2", "T");
  // Stored on sheet 2 so that the last case can show that a row id must be unique across the whole
  // file. The message still names sheet 1, the sheet the insert was aimed at.
  ASSERT_TRUE(record_row_with_id(conn, eng, "2", 1, "taken", RowSource::User, {}, {}));
  struct Case {
    std::string name;
    RecordOpResult<std::string> got;
    std::string message;
  };
  // The calls run while this list is being built, before any check. They can share one sheet
  // because none of them may change it, which is also why the messages keep reporting a length of
  // 0.
  const std::vector<Case> cases = {
      {"position 0", record_row(conn, eng, "1", 0, RowSource::User, {}, {}),
       "position 0 out of range (len 0) for row on sheet 1"},
      {"past append", record_row(conn, eng, "1", 2, RowSource::User, {}, {}),
       "position 2 out of range (len 0) for row on sheet 1"},
      {"no sheet", record_row(conn, eng, "9", 1, RowSource::User, {}, {}), "sheet not found: 9"},
      {"markup both", record_row(conn, eng, "1", 1, RowSource::EngineMarkup, "m", "s"),
       "invalid row source / markup_id pair: engine.markup rows require exactly one of markup_id / session_id"},
      {"markup neither", record_row(conn, eng, "1", 1, RowSource::EngineMarkup, {}, {}),
       "invalid row source / markup_id pair: engine.markup rows require exactly one of markup_id / session_id"},
      {"user with markup", record_row(conn, eng, "1", 1, RowSource::User, "m", {}),
       "invalid row source / markup_id pair: user rows must not carry markup_id or session_id"},
      {"id of another sheet", record_row_with_id(conn, eng, "1", 1, "taken", RowSource::User, {}, {}),
       "row already in layout: sheet 1, row_id taken"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(sql_rows("1").empty());
  EXPECT_EQ(eng.count_rows("1"), 0u);
  // Removal has no append slot: its range ends at the length, so position 1 is out of range on an
  // empty sheet although an insert there would be accepted.
  EXPECT_EQ(remove_row(conn, eng, "1", 1).error().debug(),
            R"(PositionOutOfRange { sheet: "1", axis: "row", position: 1, len: 0 })");
}

// Follows the row counts and provenance through rows held on both sides and rows held by the
// layout alone. The counts describe stored rows, so removing a row that was never stored must
// leave them as they are.
TEST_F(RecordOpsTest, MarkupRowsCountAndRemovingAnEngineOnlyRow) {
  add_sheet("L", "Plan", "live");
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF"));  // markup rows reference no stored markup here
  ASSERT_TRUE(record_row(conn, eng, "L", 1, RowSource::EngineMarkup, "m1", {}));
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
  EXPECT_EQ(eng.row_counts("L"), (engine::RowCounts{1, 1}));
  auto link = conn.query_scalar<std::string>("SELECT link_mode FROM worksheet_rows WHERE worksheet_id = 'L'");
  // The row was recorded without naming a link mode, so this value comes from the insert itself or
  // the table's default.
  EXPECT_EQ(link.value(), "linked");
  // An engine-only row: in the layout, not in SQL.
  ASSERT_TRUE(register_row_in_layout(conn, eng, "L", 1, "ghost"));
  EXPECT_EQ(register_row_in_layout(conn, eng, "L", 1, "ghost").error().message(),
            "row already in layout: sheet L, row_id ghost");
  // A removed row's provenance goes with it, or a later flush would bring the row back.
  eng.set_markup_rows("L", engine_rows("L"), {{"ghost", engine::RowProvenance::markup("m-ghost")}});
  ASSERT_TRUE(eng.has_provenance("L"));
  ASSERT_TRUE(remove_row(conn, eng, "L", 1));
  // Both checks are needed: the row's own entry must be gone, and since it was the sheet's only
  // one, the sheet must no longer report any provenance.
  EXPECT_EQ(eng.row_provenance("L", "ghost"), std::nullopt);
  EXPECT_FALSE(eng.has_provenance("L"));
  EXPECT_EQ(eng.row_counts("L"), (engine::RowCounts{1, 1}));  // nothing stored was removed
  EXPECT_EQ(eng.count_rows("L"), 1u);
  // Unregistering touches the layout alone and returns the id it took out. The row is still
  // stored, which is why its id can be read from SQL in the same line and why the counts below
  // stay at one.
  EXPECT_EQ(unregister_row_in_layout(conn, eng, "L", 1).value(), sql_rows("L")[0]);
  EXPECT_EQ(eng.row_counts("L"), (engine::RowCounts{1, 1}));
}

// A stored row whose source is not UTF-8 is refused by each removal, one
// row or many (both of the many-row reads: the one pass over a large share of
// the sheet and the look-ups), naming the column; nothing is removed.
TEST_F(RecordOpsTest, RemovingARowWhoseSourceIsNotUtf8IsRefused) {
  add_sheet("1", "S");
  // Nine rows make the cases fall on different reads: three positions out of nine are a large
  // share of the sheet, a single one is not.
  for (std::uint32_t p = 1; p <= 9; ++p) ASSERT_TRUE(record_row(conn, eng, "1", p, RowSource::User, {}, {}));
  const auto rows = engine_rows("1");
  // Suspends CHECK constraints on this connection so that the update below can store a source
  // value the table would otherwise be free to refuse.
  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON"));
  // The byte FF cannot occur in valid UTF-8, and the cast gives the value text type without
  // checking its bytes. rows[1] is the row at position 2, which each of the cases below includes.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET source = CAST(X'75FF' AS TEXT) WHERE id = ?1", rows[1]));
  struct Case {
    const char* what;
    std::function<RecordOpResult<void>()> remove;
  };
  // The removals are wrapped in functions so that each runs inside the loop and its effect is
  // checked before the next one starts. Since a refusal changes nothing, all three begin with the
  // same nine rows.
  const std::vector<Case> cases = {
      {"one row", [&] { return remove_row(conn, eng, "1", 2); }},
      {"many, one pass", [&] { return remove_rows(conn, eng, "1", {2, 5, 7}); }},
      {"one of many, looked up", [&] { return remove_rows(conn, eng, "1", {2}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.remove();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("Invalid UTF-8 text at index: 1, name: source"));
    // In the case with three positions, two of the rows are readable. They must stay too, so the
    // refusal has to cover the whole request and not just the bad row.
    EXPECT_EQ(engine_rows("1"), rows);
    EXPECT_EQ(sql_rows("1"), rows);
  }
}

// Counts the statements an insert runs, so that a change which updates the shifted rows one at a
// time fails here even though its result would be correct.
TEST_F(RecordOpsTest, InsertingRunsAFixedStatementBudget) {
  add_sheet("1", "S");
  // Returns the difference in the connection's running statement count around one insert. The
  // insert uses a non-fatal check because a fatal one cannot be used in a lambda that returns a
  // value.
  auto run_count = [&](std::uint32_t position) {
    const auto before = conn.statements_run();
    EXPECT_TRUE(record_row(conn, eng, "1", position, RowSource::User, {}, {}));
    return conn.statements_run() - before;
  };
  // Sheet test, savepoint, insert, release; before the end one bulk shift more.
  EXPECT_EQ(run_count(1), 4u);
  EXPECT_EQ(run_count(2), 4u);  // appending: no shift
  // Brings the sheet to 22 rows, so the measured insert that follows has 22 rows to move and must
  // still cost a single extra statement.
  for (int i = 0; i < 20; ++i) (void)run_count(1);
  EXPECT_EQ(run_count(1), 5u);  // however many rows move
  expect_rows_in_step("1");
}

// A height that was not set reads as no value, while an unknown row id is an error in both
// directions, so callers can tell the two apart. Setting no value clears an earlier height.
TEST_F(RecordOpsTest, RowHeights) {
  add_sheet("1", "S");
  auto r = record_row(conn, eng, "1", 1, RowSource::User, {}, {}).value();
  EXPECT_EQ(row_height(conn, r).value(), std::nullopt);
  ASSERT_TRUE(set_row_height(conn, r, 42));
  EXPECT_EQ(row_height(conn, r).value(), 42u);
  ASSERT_TRUE(set_row_height(conn, r, std::nullopt));
  EXPECT_EQ(row_height(conn, r).value(), std::nullopt);
  EXPECT_EQ(set_row_height(conn, "nope", 1).error().message(), "row not found: id nope");
  EXPECT_EQ(row_height(conn, "nope").error().message(), "row not found: id nope");
}

// A statement failing after the bulk shift rolls the shift back and leaves the
// engine untouched.
TEST_F(RecordOpsTest, FailedInsertLeavesDatabaseAndEngineAsTheyWere) {
  add_sheet("1", "S");
  ASSERT_TRUE(record_row_with_id(conn, eng, "1", 1, "a", RowSource::User, {}, {}));
  ASSERT_TRUE(record_row_with_id(conn, eng, "1", 2, "b", RowSource::User, {}, {}));
  // The trigger belongs to this connection's temporary schema and refuses just the row id used
  // below. It fires on the insert, after rows a and b have already been shifted down to make room
  // at position 1.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TEMP TRIGGER boom BEFORE INSERT ON worksheet_rows WHEN NEW.id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;"));
  // With an outer transaction open, the operation cannot rely on rolling back everything. ABORT
  // undoes only the failing statement, so the earlier shift has to be undone by the operation's
  // own savepoint.
  auto tx = sql::Transaction::begin(conn);
  ASSERT_TRUE(tx);
  auto r = record_row_with_id(conn, eng, "1", 1, "boom", RowSource::User, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<RecordOpError::Database>());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("boom refused"));
  EXPECT_THAT(engine_rows("1"), ElementsAre("a", "b"));
  expect_rows_in_step("1");
  EXPECT_EQ(eng.row_counts("1"), (engine::RowCounts{2, 0}));
  // The commit must still succeed: the failed insert may undo its own work but must not end the
  // caller's transaction.
  ASSERT_TRUE(tx->commit());
}

// Runs moves, inserts and removals of columns on one sheet and checks after each group that
// positions are still dense. A move names the position the column ends up at and returns the one
// it came from, both counted from 1.
TEST_F(RecordOpsTest, ColumnPositionsStayDenseAfterMovesBothWays) {
  add_sheet("1", "S");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(record_column_with_id(conn, eng, "1", i + 1, "c" + std::to_string(i), lang::ColumnSource::user()));
  }
  EXPECT_EQ(move_column(conn, eng, "1", "c2", 3).value(), 3u);  // own place: no write
  // Moving c0 from 1 to 3 pulls c1 and c2 forward by one and leaves c3 and c4 alone. The target is
  // the place in the finished order, so c0 ends up third, not in front of the column that was
  // third.
  EXPECT_EQ(move_column(conn, eng, "1", "c0", 3).value(), 1u);  // towards the back
  EXPECT_THAT(engine_cols("1"), ElementsAre("c1", "c2", "c0", "c3", "c4"));
  expect_cols_in_step("1");
  // The opposite direction: c4 goes from 5 to 1 and the four columns in between each move back by
  // one.
  EXPECT_EQ(move_column(conn, eng, "1", "c4", 1).value(), 5u);  // towards the front
  EXPECT_THAT(engine_cols("1"), ElementsAre("c4", "c1", "c2", "c0", "c3"));
  expect_cols_in_step("1");
  // Inserting at 2 gives c4, mid, c1, c2, c0, c3. The removals below then take c3 from the end and
  // c4 from the front, which leaves mid first.
  ASSERT_TRUE(record_column_with_id(conn, eng, "1", 2, "mid", lang::ColumnSource::engine("Length")));
  expect_cols_in_step("1");
  ASSERT_TRUE(remove_column(conn, eng, "1", 6));  // the last: shift matches nothing
  ASSERT_TRUE(remove_column(conn, eng, "1", 1));
  EXPECT_THAT(engine_cols("1"), ElementsAre("mid", "c1", "c2", "c0"));
  expect_cols_in_step("1");
  // A move does not lengthen the sheet, so position 5 is refused with four columns, where an
  // insert at that position would append.
  EXPECT_EQ(move_column(conn, eng, "1", "c1", 5).error().message(),
            "position 5 out of range (len 4) for column on sheet 1");
  EXPECT_EQ(move_column(conn, eng, "1", "zz", 1).error().message(), "column not found: id zz");
  auto label = conn.query_scalar<std::string>("SELECT label FROM worksheet_columns WHERE id = 'mid'");
  // No label was set on this column: it was taken from the name in its engine source.
  EXPECT_EQ(label.value(), "Length");
  auto src = conn.query_scalar<std::string>("SELECT source FROM worksheet_columns WHERE id = 'c1'");
  EXPECT_EQ(src.value(), R"({"kind":"user"})");
  EXPECT_EQ(record_column_with_id(conn, eng, "1", 1, "c1", lang::ColumnSource::user()).error().message(),
            "column already in layout: sheet 1, col_id c1");
}

// Follows column labels into the engine's display map, then the stored column settings. A display
// key is the trimmed, upper-cased label, and when two columns share a key the one earlier in
// position order holds it, whichever was renamed last.
TEST_F(RecordOpsTest, ColumnLabelsAndMetadata) {
  add_sheet("1", "S");
  ASSERT_TRUE(record_column_with_id(conn, eng, "1", 1, "a", lang::ColumnSource::user()));
  ASSERT_TRUE(record_column_with_id(conn, eng, "1", 2, "b", lang::ColumnSource::user()));
  // Upper-casing must follow Unicode rules for these two labels to meet: ß becomes SS and ö
  // becomes Ö, so both give GRÖSSE once the spaces around the second are trimmed.
  ASSERT_TRUE(update_column_name(conn, eng, "1", "a", "Größe"));
  ASSERT_TRUE(update_column_name(conn, eng, "1", "b", " grösse "));
  // Labels that upper-case alike after trimming: the first column keeps the
  // display key, as a reload of the sheet would give it.
  EXPECT_EQ(eng.column_displays("1")->at("GRÖSSE"), "a");
  EXPECT_EQ(eng.column_displays("1")->size(), 1u);
  ASSERT_TRUE(update_column_name(conn, eng, "1", "a", std::nullopt));
  // Once the first column gives up its label the key must pass to b, so clearing a label has to
  // look at the other columns again instead of just erasing the key.
  EXPECT_EQ(eng.column_displays("1")->at("GRÖSSE"), "b");
  ASSERT_TRUE(update_column_name(conn, eng, "1", "a", "   "));  // blank: no key
  EXPECT_EQ(*eng.column_displays("1"), (engine::ColumnDisplays{{"GRÖSSE", "b"}}));
  ASSERT_TRUE(update_column_name(conn, eng, "1", "a", "Größe"));
  // The key returns to a although b held it before the rename, since position decides and not the
  // order of the updates.
  EXPECT_EQ(*eng.column_displays("1"), (engine::ColumnDisplays{{"GRÖSSE", "a"}}));
  EXPECT_EQ(update_column_name(conn, eng, "1", "zz", "x").error().message(), "column not found: id zz");

  EXPECT_TRUE(update_column_metadata(conn, "nope", {}, {}, {}, {}));  // nothing to write
  ASSERT_TRUE(update_column_metadata(conn, "a", std::optional<std::string>("=1"), true,
                                      std::optional<std::string>(), std::optional<std::int32_t>(2)));
  auto row = conn.query_row<std::tuple<std::optional<std::string>, std::int64_t, std::optional<std::string>,
                                       std::optional<std::int64_t>>>(
      "SELECT default_formula, is_key, format, decimals FROM worksheet_columns WHERE id = 'a'",
      [](const sql::Statement& s) -> sql::Result<std::tuple<std::optional<std::string>, std::int64_t,
                                                            std::optional<std::string>, std::optional<std::int64_t>>> {
        // is_key is read as an integer because SQLite has no separate boolean type; true is stored
        // as 1.
        return std::tuple{s.get<std::optional<std::string>>(0).value(), s.get<std::int64_t>(1).value(),
                          s.get<std::optional<std::string>>(2).value(), s.get<std::optional<std::int64_t>>(3).value()};
      });
  EXPECT_EQ(row.value(), (std::tuple{std::optional<std::string>("=1"), std::int64_t{1}, std::optional<std::string>(),
                                     std::optional<std::int64_t>(2)}));
  // Here false is a value to write, unlike the empty arguments around it, so the column is looked
  // up and found to be missing.
  EXPECT_EQ(update_column_metadata(conn, "nope", {}, false, {}, {}).error().message(), "column not found: id nope");

  EXPECT_EQ(column_wrap(conn, "a").value(), lang::WrapMode::NoWrap);
  ASSERT_TRUE(set_column_wrap(conn, "a", lang::WrapMode::Wrap));
  EXPECT_EQ(column_wrap(conn, "a").value(), lang::WrapMode::Wrap);
  ASSERT_TRUE(set_column_width(conn, "a", 120));
  EXPECT_EQ(column_width(conn, "a").value(), 120u);
  EXPECT_EQ(column_width(conn, "zz").error().message(), "column not found: id zz");

  // Removing a labelled column takes its label out of the displays, so
  // [Width] no longer names it.
  ASSERT_TRUE(update_column_name(conn, eng, "1", "b", "Width"));
  EXPECT_EQ(eng.column_displays("1")->at("WIDTH"), "b");
  ASSERT_TRUE(remove_column(conn, eng, "1", 2));
  EXPECT_FALSE(eng.column_displays("1")->contains("WIDTH"));
  // This second map is keyed by column id within a sheet, so the removed column has to be dropped
  // from it separately from the key WIDTH.
  EXPECT_FALSE(eng.all_col_displays()->at("1").contains("b"));
  EXPECT_EQ(eng.column_displays("1")->at("GRÖSSE"), "a");
}

// Fills a sheet with a labelled, promoted column, a row and a cell, then unregisters it. Whatever
// hangs off the sheet must go from the file and from the engine's lookups by id and by name.
TEST_F(RecordOpsTest, UnregisterSheetCascadesAndClearsTheEngine) {
  add_sheet("1", "Costs");
  ASSERT_TRUE(record_column_with_id(conn, eng, "1", 1, "k", lang::ColumnSource::user()));
  ASSERT_TRUE(update_column_name(conn, eng, "1", "k", "Key"));
  auto r = record_row(conn, eng, "1", 1, RowSource::User, {}, {}).value();
  ASSERT_TRUE(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('1', ?1, 'k', 'x')",
                           r));
  ASSERT_TRUE(mark_promoted(conn, eng, "1", "k"));
  ASSERT_TRUE(unregister_sheet(conn, eng, "1"));
  // Whole tables can be counted because this was the only sheet; a row left in any of them
  // belonged to it.
  for (const char* table : {"worksheets", "worksheet_columns", "worksheet_rows", "worksheet_cells"}) {
    EXPECT_EQ(conn.query_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value(), 0) << table;
  }
  EXPECT_EQ(eng.count_rows("1"), 0u);
  EXPECT_TRUE(eng.column_ids("1").empty());
  EXPECT_TRUE(eng.layouts().contains("1"));  // the emptied layout entry stays
  EXPECT_EQ(eng.column_displays("1"), nullptr);
  EXPECT_EQ(eng.promoted_sheet("COSTS"), nullptr);
  EXPECT_TRUE(eng.sheets_by_name().empty());
  EXPECT_EQ(eng.row_counts("1"), (engine::RowCounts{0, 0}));
  EXPECT_EQ(unregister_sheet(conn, eng, "1").error().message(), "sheet not found: 1");
}

// Live sheets may share a name, and the lookup by name then points to the one registered last.
// Removing A must not drop the entry PLAN just because the name matches, since the entry belongs
// to B.
TEST_F(RecordOpsTest, UnregisteringOneOfTwoSameNamedLiveSheetsKeepsTheOther) {
  add_sheet("A", "Plan", "live");
  add_sheet("B", "Plan", "live");
  EXPECT_EQ(eng.sheets_by_name().at("PLAN"), "B");
  ASSERT_TRUE(unregister_sheet(conn, eng, "A"));
  EXPECT_EQ(eng.sheets_by_name().at("PLAN"), "B");
}

// A sheet has at most one key column, so promoting b must unmark a in the file and replace the key
// in the engine. Label lookup is a separate matter: it goes by position order and may lead to a
// column that is not the key.
TEST_F(RecordOpsTest, PromotingTwiceLeavesOneKeyColumn) {
  add_sheet("1", "Rates");
  ASSERT_TRUE(record_column_with_id(conn, eng, "1", 1, "a", lang::ColumnSource::user()));
  ASSERT_TRUE(record_column_with_id(conn, eng, "1", 2, "b", lang::ColumnSource::user()));
  // Both labels reduce to UNIT_PRICE: letters are upper-cased and a run of spaces becomes a single
  // underscore, so the double space here makes no difference.
  ASSERT_TRUE(update_column_name(conn, eng, "1", "a", "Unit  Price"));
  ASSERT_TRUE(update_column_name(conn, eng, "1", "b", "unit price"));
  ASSERT_TRUE(mark_promoted(conn, eng, "1", "a"));
  ASSERT_TRUE(mark_promoted(conn, eng, "1", "b"));
  EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_columns WHERE is_key = 1").value(), 1);
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT id FROM worksheet_columns WHERE is_key = 1").value(), "b");
  const engine::PromotedSheet* p = eng.promoted_sheet("RATES");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->key_col, "b");
  // Same canonical name: one entry, the first column in position order.
  EXPECT_EQ(p->labels.size(), 1u);
  EXPECT_EQ(p->labels.at("UNIT_PRICE"), "a");
  // Renaming a column keeps the same rule.
  ASSERT_TRUE(update_column_name(conn, eng, "1", "a", "Unit   price"));
  EXPECT_EQ(eng.promoted_sheet("RATES")->labels.at("UNIT_PRICE"), "a");

  add_sheet("2", "Other");
  ASSERT_TRUE(record_column_with_id(conn, eng, "2", 1, "x", lang::ColumnSource::user()));
  // Column x exists, but on sheet 2. The lookup must be limited to the named sheet, and a refused
  // promotion must leave the earlier key in place.
  EXPECT_EQ(mark_promoted(conn, eng, "1", "x").error().message(), "column not found: id x");
  EXPECT_EQ(eng.promoted_sheet("RATES")->key_col, "b");

  // Promoted sheets are found by upper-cased name, so a rename has to carry the promotion over to
  // the new name and leave nothing under the old one.
  ASSERT_TRUE(update_sheet_name(conn, eng, "1", "Prices"));
  EXPECT_EQ(eng.promoted_sheet("RATES"), nullptr);
  EXPECT_EQ(eng.promoted_sheet("PRICES")->key_col, "b");
  EXPECT_EQ(eng.sheets_by_name().at("PRICES"), "1");
  ASSERT_TRUE(mark_demoted(conn, eng, "1"));
  EXPECT_EQ(eng.promoted_sheet("PRICES"), nullptr);
  EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_columns WHERE is_key = 1").value(), 0);
  ASSERT_TRUE(mark_demoted(conn, eng, "2"));  // never promoted: fine
}

// A new sheet starts with equal creation and update stamps and generation 0. Names of custom
// sheets must differ by more than case: ALPHA is refused by the database after Alpha, and the
// engine must not learn of the refused sheet.
TEST_F(RecordOpsTest, RegisterSheetStampsAndConstraints) {
  add_sheet("1", "Alpha");
  EXPECT_EQ(sheet_name(conn, "1").value(), "Alpha");
  // An unknown sheet id reads as no value here and not as an error, unlike the row and column
  // readers.
  EXPECT_EQ(sheet_name(conn, "2").value(), std::nullopt);
  EXPECT_TRUE(conn.query_scalar<bool>("SELECT created_at = updated_at AND generation = 0 FROM worksheets").value());
  auto dup = register_sheet(conn, eng, "2", "ALPHA", "custom", {}, false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<RecordOpError::Database>());
  EXPECT_FALSE(eng.sheet_names_by_id().contains("2"));
}

// The two readers work differently: one lists a sheet's ids in table order, the other finds the id
// at one position. The data is arranged so that mixing up the orders, or forgetting to filter by
// sheet, gives a visibly different answer.
TEST_F(RecordOpsTest, StoredRowReadersReadOneSheetsRowsByTableOrderAndByPosition) {
  add_sheet("1", "S");
  add_sheet("2", "T");
  // Table order (b, a, c) differs from position order (a, c, b); the other
  // sheet's row sits between them in the table.
  ASSERT_TRUE(record_row_with_id(conn, eng, "1", 1, "b", RowSource::User, {}, {}));
  ASSERT_TRUE(record_row_with_id(conn, eng, "1", 1, "a", RowSource::User, {}, {}));
  ASSERT_TRUE(record_row_with_id(conn, eng, "2", 1, "x", RowSource::User, {}, {}));
  ASSERT_TRUE(record_row_with_id(conn, eng, "1", 2, "c", RowSource::User, {}, {}));
  // A row whose id is not stored as text, after the others.
  ASSERT_TRUE(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (X'6400', '1', 3)"));

  EXPECT_THAT(stored_row_ids(conn, "1").value(), ElementsAre("b", "a", "c"));
  EXPECT_THAT(stored_row_ids(conn, "2").value(), ElementsAre("x"));
  EXPECT_THAT(stored_row_ids(conn, "none").value(), ElementsAre());

  struct Case {
    std::string sheet;
    std::uint32_t position;
    std::optional<std::string> id;
  };
  // Positions past the end, 5 on sheet 1 and 2 on sheet 2, give no id and are not errors. Position
  // 4 is left out here since it is checked on its own below.
  const Case cases[] = {
      {"1", 1, "a"}, {"1", 2, "c"}, {"1", 3, "b"}, {"1", 5, std::nullopt}, {"2", 1, "x"}, {"2", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_row_at(conn, c.sheet, c.position).value(), c.id) << c.sheet << " " << c.position;
  }
  // The id at a position is read as text: a blob there fails the read.
  auto blob = stored_row_at(conn, "1", 4);
  ASSERT_FALSE(blob);
  EXPECT_TRUE(blob.error().is<RecordOpError::Database>()) << blob.error().debug();
}

// Rows put in turn in one write, against record_row_with_id called once per
// row: sheet 1 stores r0 ... r4 and holds an engine-only row after them.
struct InTurnWorld {
  // The engine-only row goes in last, at layout position stored + 1, so each stored row's position
  // still matches its layout index.
  explicit InTurnWorld(std::uint32_t stored = 5) : conn(test_support::open_worksheet_file(dir.path() / "p.qw")) {
    // Set before any transaction is open, because SQLite ignores changes to this setting inside
    // one.
    EXPECT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF"));  // markup rows name no stored markup here
    EXPECT_TRUE(register_sheet(conn, eng, "1", "S", "custom", std::nullopt, false));
    for (std::uint32_t i = 0; i < stored; ++i) {
      EXPECT_TRUE(record_row_with_id(conn, eng, "1", i + 1, "r" + std::to_string(i), RowSource::User, {}, {}));
    }
    EXPECT_TRUE(register_row_in_layout(conn, eng, "1", stored + 1, "engine-only"));
  }
  // The stored rows in table order, the layout and the row counts.
  std::vector<std::string> picture() {
    // rowid is part of each line, so two worlds match only if their rows were also inserted in the
    // same order. The nullable columns go through quote() because joining a NULL with || would
    // turn the whole line into NULL.
    std::vector<std::string> out = conn
        .query_all<std::string>(
            "SELECT rowid || '|' || id || '|' || worksheet_id || '|' || position || '|' || source || '|' ||"
            " quote(markup_id) || '|' || quote(session_id) || '|' || quote(link_mode) || '|' || quote(cell_format)"
            " FROM worksheet_rows ORDER BY rowid",
            [](const sql::Statement& s) { return s.get<std::string>(0); })
        .value();
    std::string layout = "layout:";
    for (const auto& id : eng.row_ids("1")) layout += " " + id;
    out.push_back(layout);
    const auto counts = eng.row_counts("1");
    out.push_back("counts " + std::to_string(counts.sql_rows) + " " + std::to_string(counts.sql_markup_rows));
    return out;
  }
  TempDir dir;
  sql::Connection conn;
  engine::Engine eng;
};

RowInTurn user_row(std::uint32_t position, std::string id) { return RowInTurn{position, std::move(id), RowSource::User, {}, {}}; }

// For each case the expected state is built by single inserts, then compared with the batch, both
// with bulk writing and without it.
TEST(RecordRowsInTurnTest, PutsEveryRowWhereTheRowByRowRoadPutsIt) {
  struct Case {
    const char* name;
    std::uint32_t stored;
    std::vector<RowInTurn> rows;
  };
  // Each position counts the rows put in before it. In the scattered case b's 6 applies after a is
  // in, giving r0 r1 a r2 r3 b r4, and the final order is c r0 r1 a d r2 r3 e b r4. In the last
  // case r0 alone keeps its place: r1 to r99 move down by one and r100 onwards by two.
  const std::vector<Case> cases = {
      {"at the top, again and again", 5, {user_row(1, "a"), user_row(1, "b"), user_row(1, "c")}},
      {"scattered, up to just after the stored rows",
       5,
       {user_row(3, "a"), user_row(6, "b"), user_row(1, "c"), user_row(5, "d"), user_row(8, "e")}},
      {"engine-fed rows among them",
       5,
       {user_row(2, "a"), RowInTurn{2, "m", RowSource::EngineMarkup, std::string("mk"), {}},
        RowInTurn{4, "s", RowSource::EngineMarkup, {}, std::string("sess")}}},
      // 1,100 stored rows move: two full statements of moves and a short one.
      {"over many stored rows, moving all but a few", 1200, {user_row(101, "a"), user_row(2, "b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InTurnWorld one_by_one(c.stored);
    for (const RowInTurn& r : c.rows) {
      ASSERT_TRUE(record_row_with_id(one_by_one.conn, one_by_one.eng, "1", r.position, r.id, r.source, r.markup_id,
                                     r.session_id));
    }
    for (const bool off : {false, true}) {
      SCOPED_TRACE(off ? "moves one by one" : "moves many to a statement");
      // The setting holds while this object lives, so it covers one pass of the loop, including
      // the building of the world.
      const BulkWriteOffScope road(off);
      InTurnWorld in_turn(c.stored);
      auto taken = record_rows_in_turn(in_turn.conn, in_turn.eng, "1", c.rows);
      ASSERT_TRUE(taken) << taken.error().debug();
      // A successful result still carries a flag: true means the rows were written, false means
      // the batch declined and the caller has to insert them one by one.
      EXPECT_TRUE(*taken);
      EXPECT_EQ(in_turn.picture(), one_by_one.picture());
    }
  }
}

// Each batch starts with a row that would go in by itself, so anything written before the
// offending row was noticed would change the picture. Declining is reported as false and not as an
// error, which leaves it to the single inserts to produce the proper message.
TEST(RecordRowsInTurnTest, ALaterRowThatWouldNotGoInLeavesEverythingForTheRowByRowRoad) {
  // With a in place there are six stored rows and the engine-only row is seventh. Position 9 is
  // past the append slot at 8; position 8 is within the layout's range but lies behind the
  // engine-only row, so it does not follow directly on the stored rows.
  const std::vector<std::pair<const char*, std::vector<RowInTurn>>> cases = {
      {"an id the file stores", {user_row(1, "a"), user_row(1, "r3")}},
      {"an id only the layout holds", {user_row(1, "a"), user_row(1, "engine-only")}},
      {"an id twice", {user_row(1, "a"), user_row(2, "a")}},
      {"a position past the end", {user_row(1, "a"), user_row(9, "b")}},
      {"a position among the engine-only rows", {user_row(1, "a"), user_row(8, "b")}},
      {"position 0", {user_row(1, "a"), user_row(0, "b")}},
      {"an engine-fed row naming nothing", {user_row(1, "a"), RowInTurn{1, "m", RowSource::EngineMarkup, {}, {}}}},
      {"a user row naming a markup", {user_row(1, "a"), RowInTurn{1, "m", RowSource::User, std::string("mk"), {}}}},
  };
  for (const auto& [name, rows] : cases) {
    SCOPED_TRACE(name);
    InTurnWorld w;
    const auto before = w.picture();
    auto taken = record_rows_in_turn(w.conn, w.eng, "1", rows);
    ASSERT_TRUE(taken) << taken.error().debug();
    EXPECT_FALSE(*taken);
    EXPECT_EQ(w.picture(), before);
  }
  {
    // Row ids are unique across the file, so another sheet's row blocks it too.
    SCOPED_TRACE("an id another sheet stores");
    InTurnWorld w;
    ASSERT_TRUE(register_sheet(w.conn, w.eng, "2", "T", "custom", std::nullopt, false));
    ASSERT_TRUE(record_row_with_id(w.conn, w.eng, "2", 1, "elsewhere", RowSource::User, {}, {}));
    const auto before = w.picture();
    auto taken = record_rows_in_turn(w.conn, w.eng, "1", {user_row(1, "a"), user_row(1, "elsewhere")});
    ASSERT_TRUE(taken) << taken.error().debug();
    EXPECT_FALSE(*taken);
    EXPECT_EQ(w.picture(), before);
  }
  {
    SCOPED_TRACE("a sheet the file does not hold");
    InTurnWorld w;
    auto taken = record_rows_in_turn(w.conn, w.eng, "9", {user_row(1, "a"), user_row(1, "b")});
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
  }
  {
    // A stored row away from its layout index (a row only the layout holds
    // above it): the stored positions would not move as the layout does.
    SCOPED_TRACE("a row only the layout holds among the stored ones");
    InTurnWorld w;
    // The layout becomes r0, between, r1 and so on, so r1 is stored at 1 but has layout index 2,
    // and this offset is what makes the batch decline.
    ASSERT_TRUE(register_row_in_layout(w.conn, w.eng, "1", 2, "between"));
    const auto before = w.picture();
    auto taken = record_rows_in_turn(w.conn, w.eng, "1", {user_row(1, "a"), user_row(1, "b")});
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    EXPECT_EQ(w.picture(), before);
  }
}

// A sheet of 2,400 stored rows with cells in two columns (a row in seven
// without any), an engine-only row in the middle, and a second sheet whose
// rows and cells a removal must leave alone.
struct ManyRowsWorld {
  explicit ManyRowsWorld(bool foreign_keys) : conn(test_support::open_worksheet_file(dir.path() / "p.qw")) {
    // Chosen before BEGIN below, since SQLite ignores the setting once a transaction is open.
    EXPECT_TRUE(conn.execute_batch(foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"));
    EXPECT_TRUE(register_sheet(conn, eng, "1", "S", "custom", std::nullopt, false));
    EXPECT_TRUE(register_sheet(conn, eng, "2", "T", "custom", std::nullopt, false));
    // One transaction around the thousands of inserts spares a separate commit for each of them.
    EXPECT_TRUE(conn.execute_batch("BEGIN"));
    for (std::uint32_t c = 0; c < 2; ++c) {
      EXPECT_TRUE(record_column_with_id(conn, eng, "1", c + 1, "c" + std::to_string(c), lang::ColumnSource::user()));
    }
    EXPECT_TRUE(record_column_with_id(conn, eng, "2", 1, "t0", lang::ColumnSource::user()));
    for (std::uint32_t i = 0; i < kRows; ++i) {
      const std::string id = "r" + std::to_string(i);
      EXPECT_TRUE(record_row_with_id(conn, eng, "1", i + 1, id, RowSource::User, {}, {}));
      // Leaves r3, r10, r17 and so on without cells. The test that names the rows without cells
      // steps through the same numbers, so the two must be changed together.
      if (i % 7 == 3) continue;
      for (const char* col : {"c0", "c1"}) {
        EXPECT_TRUE(
            conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)", "1",
                         id, col, id + col));
      }
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::string id = "t" + std::to_string(i);
      EXPECT_TRUE(record_row_with_id(conn, eng, "2", i + 1, id, RowSource::User, {}, {}));
      EXPECT_TRUE(
          conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)", "2",
                       id, "t0", id));
    }
    // At position 1200 this pushes r1199 to 1201. Positions up to 1199 therefore hold the row
    // numbered one less, and those from 1201 the row numbered two less, ending with r2399 at 2401.
    EXPECT_TRUE(register_row_in_layout(conn, eng, "1", kRows / 2, "engine-only"));
    EXPECT_TRUE(conn.execute_batch("COMMIT"));
  }
  // Every stored row and cell in table order, the layout and the row counts.
  std::vector<std::string> picture() {
    // Cells are listed for both sheets along with the rows, so a removal that reached into the
    // second sheet or left cells behind on one road only would make the pictures differ.
    auto text = [](const sql::Statement& s) { return s.get<std::string>(0); };
    std::vector<std::string> out = conn.query_all<std::string>(
                                           "SELECT rowid || '|' || id || '|' || worksheet_id || '|' || position"
                                           " FROM worksheet_rows ORDER BY rowid",
                                           text)
                                       .value();
    auto cells = conn.query_all<std::string>(
        "SELECT rowid || '|' || worksheet_id || '|' || row_id || '|' || col_id || '|' || raw FROM worksheet_cells"
        " ORDER BY rowid",
        text);
    for (std::string& cell : cells.value()) out.push_back(std::move(cell));
    std::string layout = "layout:";
    for (const auto& id : eng.row_ids("1")) layout += " " + id;
    out.push_back(layout);
    const auto counts = eng.row_counts("1");
    out.push_back("counts " + std::to_string(counts.sql_rows) + " " + std::to_string(counts.sql_markup_rows));
    return out;
  }
  static constexpr std::uint32_t kRows = 2400;
  TempDir dir;
  sql::Connection conn;
  engine::Engine eng;
};

TEST(RemoveRowsTest, ManyToAStatementStoresWhatOneByOneDoes) {
  // Positions of the layout (2,401 rows, the engine-only one at 1,200).
  auto every = [](std::uint32_t step, std::uint32_t from, std::uint32_t to = ManyRowsWorld::kRows + 1) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p = from; p <= to; p += step) out.push_back(p);
    return out;
  };
  // The first list has 1,200 positions but 1,199 stored rows, since position 1200 is the
  // engine-only one. The thousand rows are r1199 to r2198, a round number that checks the end of a
  // list with nothing left over. The last case removes r2, r3, the engine-only row and r2399, and
  // r3 has no cells.
  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> cases = {
      {"every other row, the engine-only one among them: two full lists and a short one", every(2, 2)},
      {"all but the first", every(1, 2)},
      {"exactly a thousand stored rows", every(1, 1201, 2200)},
      {"a few, looked up one by one", {3, 4, 1200, 2401}},
  };
  // With foreign keys off SQLite carries out no cascading deletes, so the two roads have to agree
  // on the cells without that help.
  for (const bool foreign_keys : {true, false}) {
    for (const auto& [name, positions] : cases) {
      SCOPED_TRACE(std::string(name) + (foreign_keys ? ", foreign keys on" : ", foreign keys off"));
      ManyRowsWorld one_by_one(foreign_keys);
      {
        // The reference is made with bulk writing off and without naming any rows, and both
        // variants below are held against it.
        const BulkWriteOffScope road(true);
        auto r = remove_rows(one_by_one.conn, one_by_one.eng, "1", positions);
        ASSERT_TRUE(r) << r.error().debug();
      }
      // The rows the world leaves without cells, as a caller that has just
      // read them would name them.
      std::vector<std::string> empty_ids;
      for (std::uint32_t i = 3; i < ManyRowsWorld::kRows; i += 7) empty_ids.push_back("r" + std::to_string(i));
      // The set holds views into the strings of empty_ids, so that vector must stay alive and
      // unchanged while the set is in use.
      const std::unordered_set<std::string_view> without_cells(empty_ids.begin(), empty_ids.end());
      for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "the rows without cells named" : "no row named");
        ManyRowsWorld many(foreign_keys);
        const auto before = many.picture();
        {
          const BulkWriteOffScope road(false);
          // A null pointer means the caller makes no statement about cells. Naming the rows
          // without cells may change how the work is done but not what is left afterwards.
          auto r = remove_rows(many.conn, many.eng, "1", positions, named ? &without_cells : nullptr);
          ASSERT_TRUE(r) << r.error().debug();
        }
        const auto after = many.picture();
        EXPECT_EQ(after, one_by_one.picture());
        // Something went: a road that deleted nothing would match itself only.
        EXPECT_LT(after.size(), before.size());
        // The engine's count includes the engine-only row, so it starts at 2,401 and drops by one
        // for each position: removing every other row leaves 1,201.
        EXPECT_EQ(many.eng.count_rows("1"), ManyRowsWorld::kRows + 1 - positions.size());
      }
    }
  }
}

}  // namespace
}  // namespace qw::cascade::record_ops
