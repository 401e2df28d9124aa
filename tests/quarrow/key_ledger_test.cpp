// Key values of a promoted sheet's key column: their text, the duplicate
// groups (compared as lookups compare), the key ledger's schema and options,
// and the cached duplicate listing of the command.
#include "quarrow/spreadsheet/key_ledger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarrow/commands/duplicate_keys.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::spreadsheet {
namespace {

using cascade::lang::CellValue;
using state::DuplicateKeyGroup;

// Pairs cell values with the text key_text gives them as keys; nullopt marks a value that is no
// key at all: an empty cell, an empty text or an error.
TEST(KeyText, NumbersBooleansAndTexts) {
  struct Case {
    CellValue value;
    std::optional<std::string> text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers come out in full, without an exponent: 1.5e-7 gives "0.00000015". Negative zero loses
  // its sign, and a text keeps its outer spaces.
  const std::vector<Case> cases = {
      {CellValue::number(3), "3"},
      {CellValue::number(-12), "-12"},
      {CellValue::number(-0.0), "0"},
      {CellValue::number(2.5), "2.5"},
      {CellValue::number(0.1), "0.1"},
      {CellValue::number(999999999999999), "999999999999999"},
      {CellValue::number(1e15), "1000000000000000"},
      {CellValue::number(1e20), "100000000000000000000"},
      {CellValue::number(1.5e-7), "0.00000015"},
      {CellValue::number(std::nan("")), "NaN"},
      {CellValue::number(-inf), "-inf"},
      {CellValue::boolean(true), "TRUE"},
      {CellValue::boolean(false), "FALSE"},
      {CellValue::text(" Door "), " Door "},
      {CellValue::text(""), std::nullopt},
      {CellValue::empty(), std::nullopt},
      {CellValue::error(cascade::lang::FormulaError::div_zero()), std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failure prints the expected text; "none" stands in for
    // nullopt, which must not be dereferenced.
    EXPECT_EQ(key_text(c.value), c.text) << (c.text ? *c.text : "none");
  }
}

// A sheet "s" with a labelled column "k" for the keys and an unlabelled column "n". The flags that
// make "k" a key column and "s" a lookup table are not set here; tests that need them set them.
class KeyLedger : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("s", "Doors");
    // The spaces around the label are deliberate: the schema label has to come out as
    // "Doors.Code".
    column("k", "s", "  Code ", R"({"kind":"user"})", 0);
    column("n", "s", std::nullopt, R"({"kind":"user"})", 1);
  }
  // One row per raw (r1, r2 ...), the raw in the key column; nullopt leaves
  // the cell without a stored raw.
  void key_rows(const std::vector<std::optional<std::string>>& raws) {
    // Row ids count from 1 and positions from 0, so raws[0] becomes row r1 at position 0.
    for (std::size_t i = 0; i < raws.size(); ++i) {
      const std::string row = "r" + std::to_string(i + 1);
      user_row(row, "s", static_cast<int>(i));
      if (raws[i]) cell("s", row, "k", *raws[i]);
    }
  }
  // The ledger's writes, each in a write of its own.
  QwResult<void> sync_key_column_options(std::string_view sheet, std::string_view col) {
    // The wrapper has the name of the function it calls, so the spreadsheet:: qualifier is needed;
    // without it the name would resolve to the member.
    return test_support::written(conn,
                                 [&](db::WriteTx& tx) { return spreadsheet::sync_key_column_options(tx, sheet, col); });
  }
  // The result tells whether the given rows added an option: false when each of their texts was
  // already listed.
  QwResult<bool> sync_key_column_options_in_order(std::string_view sheet, std::string_view col,
                                                  std::span<const std::string> rows) {
    return test_support::written(
        conn, [&](db::WriteTx& tx) { return spreadsheet::sync_key_column_options_in_order(tx, sheet, col, rows); });
  }
  // Holds the schema id, or nullopt for a column that can have no ledger; a missing sheet is an
  // error instead.
  QwResult<std::optional<std::string>> ensure_key_schema(std::string_view sheet, std::string_view col) {
    return test_support::written(conn, [&](db::WriteTx& tx) { return spreadsheet::ensure_key_schema(tx, sheet, col); });
  }
  // The schema id is built from the sheet and column ids. A failed read is reported with EXPECT
  // and gives an empty list, since ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> options() {
    auto schema = db::get_property_schema(conn, "dbkey:s:k");
    EXPECT_TRUE(schema) << schema.error().message();
    return schema ? schema->options : std::vector<std::string>{};
  }
};

TEST_F(KeyLedger, DuplicateGroupsCompareKeysAsLookupsDo) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> raws;
    std::vector<DuplicateKeyGroup> groups;
  };
  // A group carries the text of its first row, so Door, DOOR, door is listed as "Door". Raws are
  // compared by what they evaluate to: 1, 1.0 and =2-1 are one number, while ="1" is a text and
  // stays apart from 1.
  const std::vector<Case> cases = {
      {"letter case", {"Door", "DOOR", "door"}, {{"Door", {"r1", "r2", "r3"}}}},
      {"number and text differ", {"1", "=\"1\""}, {}},
      {"numbers by value", {"1", "1.0", "=2-1"}, {{"1", {"r1", "r2", "r3"}}}},
      {"gap keeps row order", {"A", "B", "a"}, {{"A", {"r1", "r3"}}}},
      {"empty, empty text and errors never group", {std::nullopt, "", "=\"\"", "=1/0", "=1/0", std::nullopt}, {}},
      {"two groups in order of their first row", {"y", "x", "X", "Y", "z"}, {{"y", {"r1", "r4"}}, {"x", {"r2", "r3"}}}},
      {"booleans", {"TRUE", "true", "FALSE"}, {{"TRUE", {"r1", "r2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case numbers its rows from r1 again. Without the deletes, r3 of the three-row first
    // case would still be there for the two-row second one.
    exec("DELETE FROM worksheet_cells");
    exec("DELETE FROM worksheet_rows");
    key_rows(c.raws);
    auto got = cold_solve_key_column(conn, "s", "k");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.groups);
  }
}

// Keys computed by scoped calls read the project's sheets: 333, 666 and 999
// are three keys, not three rows of one.
TEST_F(KeyLedger, ScopedKeysAreSolvedWithTheScopeResolver) {
  sheet("t", "Take");
  column("q", "t", "Qty", R"({"kind":"user"})", 0);
  user_row("t1", "t", 0);
  user_row("t2", "t", 1);
  // Qty sums to 111 + 222 = 333, and the factors 1, 2 and 3 make the keys 333, 666 and 999.
  cell("t", "t1", "q", "111");
  cell("t", "t2", "q", "222");
  key_rows({"=1*SUM.project([:Qty])", "=2*SUM.project([:Qty])", "=3*SUM.project([:Qty])"});
  auto groups = cold_solve_key_column(conn, "s", "k");
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(*groups, std::vector<DuplicateKeyGroup>{});
  // The empty group list alone would also fit three failed formulas, as errors never group; the
  // option texts show that the numbers were really computed.
  ASSERT_TRUE(sync_key_column_options("s", "k"));
  EXPECT_EQ(options(), (std::vector<std::string>{"333", "666", "999"}));
}

TEST_F(KeyLedger, SyncCreatesTheSchemaAndAppendsTextsInRowOrder) {
  // Nine raws leave five options: the missing cell, the empty one and =1/0 have no text, and the
  // second " Alpha " repeats the first. "alpha" differs from it in spaces and case and is kept as
  // an option of its own.
  key_rows({" Alpha ", "true", "2.50", "=1+1", std::nullopt, "", " Alpha ", "=1/0", "alpha"});
  ASSERT_TRUE(sync_key_column_options("s", "k"));
  auto schema = db::get_property_schema(conn, "dbkey:s:k");
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->label, "Doors.Code");
  EXPECT_EQ(schema->type, "select");
  EXPECT_EQ(schema->options, (std::vector<std::string>{" Alpha ", "TRUE", "2.5", "2", "alpha"}));

  // Nothing new: nothing written. A value that left the column stays.
  exec("UPDATE worksheet_cells SET raw = 'Beta' WHERE row_id = 'r2'");
  // r1 and r3 hold " Alpha " and 2.50, both listed already. Beta is waiting in r2, but only the
  // rows passed in count, so the answer is false.
  const std::vector<std::string> again = {"r1", "r3"};
  auto in_order = sync_key_column_options_in_order("s", "k", again);
  ASSERT_TRUE(in_order);
  EXPECT_FALSE(*in_order);
  const std::vector<std::string> r2 = {"r2"};
  in_order = sync_key_column_options_in_order("s", "k", r2);
  ASSERT_TRUE(in_order);
  EXPECT_TRUE(*in_order);
  // "TRUE" stays although r2 no longer holds it, and "Beta" goes to the end, not to r2's place in
  // the column.
  EXPECT_EQ(options(), (std::vector<std::string>{" Alpha ", "TRUE", "2.5", "2", "alpha", "Beta"}));
  ASSERT_TRUE(sync_key_column_options("s", "k"));
  EXPECT_EQ(options().size(), 6u);
}

TEST_F(KeyLedger, LabelFollowsTheSheetAndColumnWithoutDroppingOptions) {
  key_rows({"A"});
  ASSERT_TRUE(sync_key_column_options("s", "k"));
  // The rename goes straight to the table, so the stored label still says Doors until
  // ensure_key_schema brings it up to date. The id is unaffected, being made of ids and not names.
  exec("UPDATE worksheets SET name = 'Gates' WHERE id = 's'");
  auto id = ensure_key_schema("s", "k");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::optional<std::string>("dbkey:s:k"));
  auto schema = db::get_property_schema(conn, "dbkey:s:k");
  EXPECT_EQ(schema->label, "Gates.Code");
  EXPECT_EQ(schema->options, (std::vector<std::string>{"A"}));
}

TEST_F(KeyLedger, ColumnsWithoutLedgerAndMissingSheets) {
  key_rows({"A"});
  exec("UPDATE worksheet_columns SET label = '   ' WHERE id = 'k'");
  // Three ways to have no ledger: a label of spaces only, no label, and no such column. Syncing
  // them succeeds and creates no schema.
  for (std::string_view col : {"k", "n", "elsewhere"}) {
    auto id = ensure_key_schema("s", col);
    ASSERT_TRUE(id);
    EXPECT_FALSE(*id) << col;
    ASSERT_TRUE(sync_key_column_options("s", col));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_schemas WHERE id LIKE 'dbkey:%'"), 0);
  auto missing = ensure_key_schema("nope", "k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::WorksheetNotFound);
}

TEST_F(KeyLedger, InOrderSyncWithoutRowsReadsNothing) {
  auto r = test_support::written(conn, [&](db::WriteTx& tx) {
    // Counted inside the write, so that the statements which begin and end the transaction stay
    // out of the comparison.
    const auto before = conn.statements_run();
    auto synced = spreadsheet::sync_key_column_options_in_order(tx, "s", "k", {});
    EXPECT_EQ(conn.statements_run(), before);
    return synced;
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(KeyLedger, SyncInsideACallersWriteRollsBackWithIt) {
  key_rows({"A"});
  {
    // The sync joins the caller's transaction and must not commit by itself; leaving the block
    // destroys the uncommitted write, and the new schema goes with it.
    auto tx = db::WriteTx::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(spreadsheet::sync_key_column_options(**tx, "s", "k"));
  }  // left without its commit
  EXPECT_EQ(count("SELECT COUNT(*) FROM property_schemas WHERE id LIKE 'dbkey:%'"), 0);
}

// Adds an app with its own connection to the project, for calling the command as the application
// does. Rows r1 and r2 share a key by letter case; r3 differs.
class DuplicateKeysCommand : public KeyLedger {
 protected:
  void SetUp() override {
    KeyLedger::SetUp();
    key_rows({"x", "X", "y"});
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
  }
  state::AppState app;
};

TEST_F(DuplicateKeysCommand, OnlyPromotedSheetsWithAKeyColumnAreListed) {
  auto none = commands::worksheets_get_duplicate_keys(app, "s");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // no key column
  // The two conditions are added one at a time, so each empty answer has a single cause.
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'k'");
  none = commands::worksheets_get_duplicate_keys(app, "s");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // not promoted
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 's'");
  // The earlier empty answers must not stick: once both flags are set, the same call has to find
  // the group.
  auto got = commands::worksheets_get_duplicate_keys(app, "s");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<DuplicateKeyGroup>{{"x", {"r1", "r2"}}}));
  // Unlike ensure_key_schema, the command answers a missing sheet with an empty list, not an
  // error.
  auto missing = commands::worksheets_get_duplicate_keys(app, "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(DuplicateKeysCommand, ScopedKeysAreThreeKeysNotOne) {
  sheet("t", "Take");
  column("q", "t", "Qty", R"({"kind":"user"})", 0);
  user_row("t1", "t", 0);
  cell("t", "t1", "q", "5");
  // substr drops the "r" of the row id, so r1 gets =1*SUM.project([:Qty]). With Qty at 5 the keys
  // are 5, 10 and 15.
  exec("UPDATE worksheet_cells SET raw = '=' || substr(row_id, 2) || '*SUM.project([:Qty])' "
       "WHERE worksheet_id = 's' AND col_id = 'k'");
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'k'");
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 's'");
  auto got = commands::worksheets_get_duplicate_keys(app, "s");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<DuplicateKeyGroup>{});
}

TEST_F(DuplicateKeysCommand, TheListingIsCachedUntilInvalidated) {
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'k'");
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 's'");
  ASSERT_TRUE(commands::worksheets_get_duplicate_keys(app, "s"));
  ASSERT_NE(app.caches().dup_key_cache_for("s", "k"), nullptr);
  // r2 now matches r3 instead of r1. The direct table write does not touch the cache, so the next
  // call still gives the old group, and only the invalidation below lets the new one appear.
  exec("UPDATE worksheet_cells SET raw = 'y' WHERE row_id = 'r2'");
  auto cached = commands::worksheets_get_duplicate_keys(app, "s");
  EXPECT_EQ(*cached, (std::vector<DuplicateKeyGroup>{{"x", {"r1", "r2"}}}));
  app.caches().invalidate_dup_key_cache("s", "k");
  auto fresh = commands::worksheets_get_duplicate_keys(app, "s");
  EXPECT_EQ(*fresh, (std::vector<DuplicateKeyGroup>{{"y", {"r2", "r3"}}}));
}

}  // namespace
}  // namespace qw::app::spreadsheet
