// Row adds and deletes, column upserts and the preset layout sync under the
// engine lock: what reaches file, engine layout, undo stack and shape epoch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrow/commands/ws_ops.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_rows_columns_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace inv = cascade::record_ops::inverse;
using spreadsheet::ColumnUpsert;

// Runs the row and column commands on a small sheet held both in the database and in the engine,
// then compares the two sides. Set-up writes tables directly and loads them with hydrate, so a
// test that wants the engine behind the file edits the tables and leaves hydrate out. The checks
// read the engine's order, the stored rows, the undo depth and the shape epoch; refusals also
// compare snapshots from before and after the call. count_ops tells which kinds of inverse
// operation the newest undo entry holds.
template <typename T>
int count_ops(const std::vector<cascade::record_ops::InverseOp>& ops) {
  int n = 0;
  for (const auto& op : ops) n += std::holds_alternative<T>(op) ? 1 : 0;
  return n;
}

// Sheet "S" with columns A (default "=1"), B, C at positions 1..3 and rows r1, r2.
class WsRowsColumns : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Takeoff");
    column("A", "S", "Alpha", test_support::kUserSource, 0);
    column("B", "S", "Beta", test_support::kUserSource, 1);
    column("C", "S", "Gamma", test_support::kUserSource, 2);
    // Set by SQL because the column helper is given no default or format. It has to precede
    // hydrate, and as_stored_a repeats these values: if the two drift apart, the "unchanged" case
    // is no longer unchanged.
    exec("UPDATE worksheet_columns SET default_formula = '=1', format = 'number', decimals = 2 WHERE id = 'A'");
    user_row("r1", "S", 0);
    user_row("r2", "S", 1);
    cell("S", "r1", "B", "x");
    hydrate("S");
  }

  // Two layers are unwrapped: a failed read is reported as a test failure, while an unknown id is
  // a plain nullopt. After a failed read the caller also gets nullopt, which the upsert takes as a
  // request to create.
  std::optional<db::ColumnForUpsert> prior(std::string_view id) {
    auto r = app.with_db([&](base::sql::Connection& c) { return db::read_column_for_upsert(c, id); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // A's stored state as the request to upsert, to be varied by each case.
  ColumnUpsert as_stored_a() {
    // Positions in a request count from 1 and stored ones from 0, so A, stored at 0, is asked for
    // at 1.
    return {"S", "A", 1, cascade::lang::ColumnSource::user(), "Alpha", "=1", false, "number", 2};
  }
};

TEST_F(WsRowsColumns, ARowAddAppendsAfterTheLastLayoutRowWithoutRaws) {
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::append_sheet_row(app, "S"));
  auto rows = engine_rows("S");
  // Must be an ASSERT, since rows[2] is read below.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "r1");
  EXPECT_EQ(rows[1], "r2");
  EXPECT_THAT(dump("SELECT position FROM worksheet_rows WHERE id = '" + rows[2] + "'"), ElementsAre("2|"));
  // Column A has the default "=1", yet the new row must not get a stored cell for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells WHERE row_id NOT IN ('r1', 'r2')"), 0);
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
  EXPECT_EQ(undo_depth(), 1u);
}

TEST_F(WsRowsColumns, ARowAddToASheetTheEngineDoesNotKnowGoesFirst) {
  // Stored but not hydrated, so the engine has no layout from which to take a last row; the
  // position must come out as 0.
  sheet("T", "Other");
  ASSERT_TRUE(commands::append_sheet_row(app, "T"));
  EXPECT_EQ(engine_rows("T").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = 'T' AND position = 0"), 1);
}

TEST_F(WsRowsColumns, DeletingARowTheLayoutLacksIsRowNotFoundAndTouchesNothing) {
  user_row("stray", "S", 2);  // stored, never registered in the engine
  // Taken after the stray row is stored, so the comparison also proves that this row survives the
  // refused delete.
  const auto before = snapshot();
  const auto epoch = app.shape_epoch();
  auto r = commands::delete_sheet_row(app, "S", "stray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::RowNotFound);
  EXPECT_EQ(r.error().detail(), "stray");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(app.shape_epoch(), epoch);
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(WsRowsColumns, DeletingALayoutRowRemovesItAsOneUndoEntry) {
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::delete_sheet_row(app, "S", "r1"));
  EXPECT_THAT(engine_rows("S"), ElementsAre("r2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE id = 'r1'"), 0);
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
  ASSERT_EQ(undo_depth(), 1u);
  // Inverse operations are named after the edit that was made, not after what undo will do: a
  // delete leaves DeleteRow, a create InsertColumn.
  EXPECT_EQ(count_ops<inv::DeleteRow>(newest_entry()), 1);
}

TEST_F(WsRowsColumns, UpsertOfAnExistingColumn) {
  struct Case {
    const char* name;
    ColumnUpsert want;
    std::size_t entries;
    int moves, renames, metadata;
    std::vector<std::string> layout;
    std::string stored_a;  // position|label|default|format|decimals
  };
  auto base = as_stored_a();
  auto moved = base;
  // Request position 3 is stored as 2. A leaves the front and lands behind C, which gives B, C, A.
  moved.position = 3;
  moved.label = "Renamed";
  moved.format = "currency";
  auto unlabelled = base;
  // An absent label clears the stored one to NULL rather than keeping it, and counts as a rename.
  unlabelled.label.reset();
  auto formula_only = base;
  formula_only.default_formula.reset();
  auto decimals_only = base;
  decimals_only.decimals = 3;
  const std::vector<Case> cases = {
      {"unchanged", base, 0, 0, 0, 0, {"A", "B", "C"}, "0|Alpha|=1|number|2|"},
      {"move+rename+format", moved, 1, 1, 1, 1, {"B", "C", "A"}, "2|Renamed|=1|currency|2|"},
      {"absent label", unlabelled, 1, 0, 1, 0, {"A", "B", "C"}, "0|NULL|=1|number|2|"},
      {"default cleared", formula_only, 1, 0, 0, 1, {"A", "B", "C"}, "0|Alpha|NULL|number|2|"},
      {"decimals", decimals_only, 1, 0, 0, 1, {"A", "B", "C"}, "0|Alpha|=1|number|3|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the stack so that the depth checked below counts this case's entry alone.
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear();
      return {};
    }));
    const auto epoch = app.shape_epoch();
    // The prior state is read afresh in each round, after the previous round has put A back.
    auto r = commands::upsert_sheet_column(app, prior("A"), c.want);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(app.shape_epoch(), epoch + 1);  // bumped also when nothing changed
    ASSERT_EQ(undo_depth(), c.entries);
    if (c.entries == 1) {
      const auto ops = newest_entry();
      EXPECT_EQ(count_ops<inv::MoveColumn>(ops), c.moves);
      EXPECT_EQ(count_ops<inv::RenameColumn>(ops), c.renames);
      // Default, format and decimals share this one kind of operation, separate from moves and
      // renames.
      EXPECT_EQ(count_ops<inv::UpdateColumnMetadata>(ops), c.metadata);
    }
    EXPECT_EQ(engine_columns("S"), c.layout);
    EXPECT_THAT(dump("SELECT position, label, default_formula, format, decimals FROM worksheet_columns"
                     " WHERE id = 'A'"),
                ElementsAre(c.stored_a));
    // Put A back for the next case.
    exec("UPDATE worksheet_columns SET position = CASE id WHEN 'A' THEN 0 WHEN 'B' THEN 1 ELSE 2 END,"
         " label = CASE id WHEN 'A' THEN 'Alpha' ELSE label END WHERE worksheet_id = 'S'");
    exec("UPDATE worksheet_columns SET default_formula = '=1', format = 'number', decimals = 2 WHERE id = 'A'");
    // The statements above bypass the engine, so it must be reloaded or the next case would start
    // from the old column order.
    hydrate("S");
  }
}

TEST_F(WsRowsColumns, UpsertOfANewColumnCreatesItWithItsFormatAsOneEntry) {
  // Position 2 puts N between A and B and is stored as 1.
  ColumnUpsert want{"S", "N", 2, cascade::lang::ColumnSource::user(), "New", std::nullopt, false, "date",
                    std::nullopt};
  ASSERT_TRUE(commands::upsert_sheet_column(app, std::nullopt, want));
  EXPECT_THAT(engine_columns("S"), ElementsAre("A", "N", "B", "C"));
  EXPECT_THAT(dump("SELECT position, label, format FROM worksheet_columns WHERE id = 'N'"),
              ElementsAre("1|New|date|"));
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_EQ(count_ops<inv::InsertColumn>(newest_entry()), 1);
  // The format travels as its own operation beside the insert, but both sit in one entry, so a
  // single undo step covers them.
  EXPECT_EQ(count_ops<inv::UpdateColumnMetadata>(newest_entry()), 1);
}

TEST_F(WsRowsColumns, UpsertThatWouldChangeIsKeyIsRefusedBeforeAnyWrite) {
  auto flip = as_stored_a();
  flip.is_key = true;
  // A valid rename rides along, to show that the refusal holds back the whole request and not just
  // the key flag.
  flip.label = "Changed too";
  ColumnUpsert new_key{"S", "N", 4, cascade::lang::ColumnSource::user(), "New", std::nullopt, true, std::nullopt,
                       std::nullopt};
  struct Case {
    const char* name;
    std::optional<db::ColumnForUpsert> prior;
    ColumnUpsert want;
  };
  for (const auto& c : std::vector<Case>{{"existing flipped", prior("A"), flip}, {"new key", std::nullopt, new_key}}) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    const auto epoch = app.shape_epoch();
    auto r = commands::upsert_sheet_column(app, c.prior, c.want);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
    EXPECT_THAT(r.error().message(), HasSubstr("column verb error: "));
    EXPECT_THAT(r.error().message(), HasSubstr("IS_KEY_CHANGE_NOT_SUPPORTED: "));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(app.shape_epoch(), epoch);
    EXPECT_EQ(undo_depth(), 0u);
    EXPECT_THAT(engine_columns("S"), ElementsAre("A", "B", "C"));
  }
}

TEST_F(WsRowsColumns, UpsertNameClashIsColumnNameCollision) {
  auto clash = as_stored_a();
  // Only the label differs from A's stored state, so nothing else in the request can cause the
  // refusal.
  clash.label = "Beta";
  auto r = commands::upsert_sheet_column(app, prior("A"), clash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNameCollision);
}

// The file already holds the preset's columns B, D, E; the engine still shows
// A, B, C, D. C (position 3) goes before A (position 1), then E joins at the end.
TEST_F(WsRowsColumns, PresetSyncDropsOrphansFromTheHighestPositionAndAppendsNewColumns) {
  sheet("P", "Preset");
  column("PA", "P", "A", test_support::kUserSource, 0);
  column("PB", "P", "B", test_support::kUserSource, 1);
  column("PC", "P", "C", test_support::kUserSource, 2);
  column("PD", "P", "D", test_support::kUserSource, 3);
  hydrate("P");
  // From here the tables change without a hydrate, which leaves the engine on the old four
  // columns. Dropping A first would shift C from 3 to 2, and a delete at position 3 would then hit
  // D.
  exec("DELETE FROM worksheet_columns WHERE id IN ('PA', 'PC')");
  exec("UPDATE worksheet_columns SET position = 0 WHERE id = 'PB'");
  exec("UPDATE worksheet_columns SET position = 1 WHERE id = 'PD'");
  column("PE", "P", "E", test_support::kUserSource, 2);
  const auto epoch = app.shape_epoch();

  // These positions count from 0, unlike those of an upsert. The list is given in reverse, so the
  // result cannot depend on its order.
  auto r = commands::sync_column_layout_after_preset(app, "P", {{"PE", 2}, {"PD", 1}, {"PB", 0}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(engine_columns("P"), ElementsAre("PB", "PD", "PE"));
  EXPECT_EQ(undo_depth(), 0u);
  // Unlike the row and column commands above, the sync leaves the epoch as it was, even though the
  // engine's columns change.
  EXPECT_EQ(app.shape_epoch(), epoch);
}

TEST_F(WsRowsColumns, AFieldDefinitionFanOutSucceedsWithoutAnEntry) {
  // No formula in the fixture names a field, so this covers the call with nothing to update.
  ASSERT_TRUE(commands::fire_field_scope_membership_shift(app, "room"));
  EXPECT_EQ(undo_depth(), 0u);
}

}  // namespace
}  // namespace qw::app::ws_rows_columns_test
