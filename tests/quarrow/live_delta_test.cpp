// Markup delta: the engine's copy of a sheet brought in line with the file —
// columns and rows registered and unregistered in an order that keeps every
// position valid, leaving rows' stored engine values cleared first, one write
// of what changed, and a failing step that leaves engine and file agreeing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cascade/engine/engine.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/sheet_delta.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::live_delta_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace md = spreadsheet::markup_delta;

constexpr const char* kUserSource = R"({"kind":"user"})";
constexpr const char* kTypeSource = R"({"kind":"engine","var":"Type"})";

class LiveDeltaFixture : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    // A custom sheet: columns A, C and one row in the file.
    sheet("7", "Costs");
    column("A", "7", "A", kUserSource, 0);
    column("C", "7", "C", kUserSource, 1);
    user_row("r1", "7", 0);
    // A live sheet with a Type column and the row of one markup.
    document("d1", "Plan");
    version("H1", "d1");
    sheet("9", "Plan", "live", "H1");
    column("ct", "9", "Type", kTypeSource, 0);
    markup("m1", "H1", 0, "line", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":1,"y":0}})");
    m1_row = db::live_row_id("9", db::LiveRowOwner::markup("m1"));
    exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position) VALUES (?1, '9', "
         "'m1', 'linked', 'engine.markup', 0)",
         m1_row);
    cell("9", m1_row, "ct", "line");
    engine.set_columns("7", {"A", "C"});
    engine.set_rows("7", {"r1"});
    engine.set_columns("9", {"ct"});
    engine.set_rows("9", {m1_row});
    ASSERT_TRUE(conn.execute_batch("CREATE TEMP TABLE cell_writes (n INTEGER); INSERT INTO cell_writes VALUES (0)"));
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      ASSERT_TRUE(conn.execute_batch(std::string("CREATE TEMP TRIGGER delta_cells_") + op + " AFTER " + op +
                                     " ON worksheet_cells BEGIN UPDATE cell_writes SET n = n + 1; END;"));
    }
  }

  std::vector<md::SheetDelta> deltas(std::initializer_list<std::string_view> sheets) {
    std::vector<md::SheetDelta> out;
    for (std::string_view s : sheets) {
      auto d = md::sheet_shape_for(conn, s);
      EXPECT_TRUE(d) << d.error().message();
      if (d) out.insert(out.end(), d->begin(), d->end());
    }
    return out;
  }
  // In a write that commits even when the apply fails, as the desktop's
  // does: a failure must take back what it staged itself.
  QwResult<void> apply(std::span<const md::SheetDelta> list) {
    return test_support::written_even_if_failed(conn,
                                                [&](db::WriteTx& tx) { return md::apply_sheet(engine, tx, list); });
  }
  std::vector<std::string> engine_columns(std::string_view sheet) {
    auto c = engine.column_ids(sheet);
    return {c.begin(), c.end()};
  }
  std::vector<std::string> engine_rows(std::string_view sheet) {
    auto r = engine.row_ids(sheet);
    return {r.begin(), r.end()};
  }
  std::vector<std::string> stored_rows(std::string_view sheet) {
    auto r = db::list_sheet_row_ids(conn, sheet);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<std::string>{});
  }

  cascade::engine::Engine engine;
  std::string m1_row;
};

TEST_F(LiveDeltaFixture, SheetShapeOfAMissingSheetIsEmptyAndApplyingNothingChangesNothing) {
  auto none = md::sheet_shape_for(conn, "404");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto before = snapshot();
  ASSERT_TRUE(apply(*none));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LiveDeltaFixture, ColumnsFollowTheFile) {
  struct Case {
    std::vector<std::string> engine_before;
  };
  // [A, X] -> [A, C]: C goes in at 2, X out at 3. Stale columns at 2, 4 and 5
  // go top down; bottom up would remove the wrong ones or run off the end.
  const std::vector<Case> cases = {{{"A", "X"}}, {{"A", "B", "C", "D", "E"}}, {{"X", "A", "Y", "C", "Z"}}};
  for (const Case& c : cases) {
    engine.set_columns("7", c.engine_before);
    auto r = apply(deltas({"7"}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(engine_columns("7"), ElementsAre("A", "C")) << ::testing::PrintToString(c.engine_before);
  }
}

TEST_F(LiveDeltaFixture, EqualStateWritesNothing) {
  const auto before = snapshot();
  ASSERT_TRUE(apply(deltas({"7", "9"})));
  EXPECT_EQ(count("SELECT n FROM cell_writes"), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_THAT(engine_rows("9"), ElementsAre(m1_row));
}

TEST_F(LiveDeltaFixture, ChangedAndStaleEngineCellsAreRewritten) {
  exec("UPDATE worksheet_cells SET raw = 'stale text' WHERE row_id = ?1", m1_row);
  ASSERT_TRUE(apply(deltas({"9"})));
  EXPECT_THAT(dump("SELECT raw FROM worksheet_cells WHERE worksheet_id = '9'"), ElementsAre("line|"));
}

TEST_F(LiveDeltaFixture, LeavingRowsLoseTheirEngineValuesBeforeTheyGo) {
  // A stored projected row the markups no longer call for, still in the engine.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, session_id, link_mode, source, position) VALUES ('old', '9', "
       "'gone', 'linked', 'engine.markup', 1)");
  cell("9", "old", "ct", "count");
  engine.set_rows("9", {m1_row, "old"});
  ASSERT_TRUE(apply(deltas({"9"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells WHERE row_id = 'old'"), 0);
  EXPECT_THAT(engine_rows("9"), ElementsAre(m1_row));
}

TEST_F(LiveDeltaFixture, NewRowsComeWithTheirCellsAndDefaults) {
  column("F", "9", "Note", kUserSource, 1);
  exec("UPDATE worksheet_columns SET default_formula = '=1+1' WHERE id = 'F'");
  engine.set_columns("9", {"ct", "F"});
  engine.set_rows("9", {});
  ASSERT_TRUE(apply(deltas({"9"})));
  EXPECT_THAT(engine_rows("9"), ElementsAre(m1_row));
  EXPECT_THAT(dump("SELECT col_id, raw FROM worksheet_cells WHERE row_id = '" + m1_row + "' ORDER BY col_id"),
              ElementsAre("F|=1+1|", "ct|line|"));
}

TEST_F(LiveDeltaFixture, AFailingStepLeavesEngineAndFileInAgreement) {
  // The first delta stages a cell change; the second fails registering a row twice.
  exec("UPDATE worksheet_cells SET raw = 'before' WHERE row_id = ?1", m1_row);
  auto list = deltas({"9", "7"});
  ASSERT_EQ(list.size(), 2u);
  list[1].row_ids = {"r1", "dup", "dup"};
  engine.set_columns("7", {"A", "X"});

  auto r = apply(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::MarkupVerb);
  EXPECT_THAT(r.error().detail(), ::testing::StartsWith("markup_delta::apply_sheet: register_row failed: "));
  // Nothing staged reached the file, and the engine was read back from it.
  EXPECT_THAT(dump("SELECT raw FROM worksheet_cells WHERE worksheet_id = '9'"), ElementsAre("before|"));
  EXPECT_EQ(engine_rows("7"), stored_rows("7"));
  EXPECT_THAT(engine_columns("7"), ElementsAre("A", "C"));
  EXPECT_EQ(engine_rows("9"), stored_rows("9"));
  // The next apply works as usual.
  ASSERT_TRUE(apply(deltas({"9"})));
  EXPECT_THAT(dump("SELECT raw FROM worksheet_cells WHERE worksheet_id = '9'"), ElementsAre("line|"));
}

}  // namespace
}  // namespace qw::app::live_delta_test
