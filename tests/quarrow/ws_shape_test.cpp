// Renames, column deletion by id, sizing batches and the reconcile under the
// runners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/ws_shape.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_shape_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace inv = cascade::record_ops::inverse;

// Sheet S "Takeoff" with columns A, B, C and rows r1, r2; sheet T "Other".
class WsShape : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Takeoff");
    column("A", "S", "Alpha", test_support::kUserSource, 0);
    column("B", "S", "Beta", test_support::kUserSource, 1);
    column("C", "S", "Gamma", test_support::kUserSource, 2);
    user_row("r1", "S", 0);
    user_row("r2", "S", 1);
    sheet("T", "Other");
    hydrate("S");
    hydrate("T");
  }
};

TEST_F(WsShape, SheetRenameRefusals) {
  struct Case {
    const char* name;
    QwError::Kind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"  ", QwError::Kind::InvalidArgument, "verb error: SHEET_NAME_EMPTY"},
      {"Sum", QwError::Kind::SheetNameCollidesFunction, "Sum"},
      {"OTHER", QwError::Kind::SheetNameCollision, "OTHER"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto epoch = app.shape_epoch();
    auto r = commands::worksheets_rename(app, "S", c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_EQ(app.shape_epoch(), epoch);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo_depth(), 0u);
  }
}

TEST_F(WsShape, SheetRenameToItsOwnNameLeavesNoEntryButBumps) {
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::worksheets_rename(app, "S", "Takeoff"));
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(app.shape_epoch(), epoch + 1);

  ASSERT_TRUE(commands::worksheets_rename(app, "S", "Quantities"));
  EXPECT_EQ(engine_sheet_named("quantities"), "S");
  EXPECT_EQ(engine_sheet_named("Takeoff"), "");
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_TRUE(std::holds_alternative<inv::RenameSheet>(newest_entry().at(0)));
  EXPECT_EQ(app.shape_epoch(), epoch + 2);
}

TEST_F(WsShape, ColumnRenameOntoAnotherLabelIsColumnNameCollision) {
  auto r = commands::formula_column_rename(app, "S", "A", "beta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNameCollision);
  ASSERT_TRUE(commands::formula_column_rename(app, "S", "A", "Area"));
  EXPECT_THAT(dump("SELECT label FROM worksheet_columns WHERE id = 'A'"), ElementsAre("Area|"));
  EXPECT_EQ(undo_depth(), 1u);
}

// The caller found B at position 2; before its delete runs, B moves to the
// end. The delete still takes B, not the column now at position 2.
TEST_F(WsShape, AColumnMovedBetweenLookupAndDeleteIsTheOneThatGoes) {
  auto prior = app.with_db([](base::sql::Connection& c) { return db::read_column_for_upsert(c, "B"); });
  ASSERT_TRUE(prior && *prior);
  spreadsheet::ColumnUpsert move{"S", "B", 3, cascade::lang::ColumnSource::user(), "Beta", std::nullopt, false,
                                 std::nullopt, std::nullopt};
  ASSERT_TRUE(commands::worksheet_columns_upsert(app, *prior, move));
  ASSERT_THAT(engine_columns("S"), ElementsAre("A", "C", "B"));

  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::worksheet_columns_delete(app, "S", "B"));
  EXPECT_THAT(engine_columns("S"), ElementsAre("A", "C"));
  EXPECT_THAT(dump("SELECT id FROM worksheet_columns WHERE worksheet_id = 'S' ORDER BY position"),
              ElementsAre("A|", "C|"));
  EXPECT_EQ(app.shape_epoch(), epoch + 1);
}

TEST_F(WsShape, DeletingAColumnTheSheetNoLongerHasIsColumnNotFound) {
  const auto before = snapshot();
  const auto epoch = app.shape_epoch();
  auto r = commands::worksheet_columns_delete(app, "T", "A");  // A is on S, not T
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNotFound);
  EXPECT_EQ(r.error().detail(), "A");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(app.shape_epoch(), epoch);
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(WsShape, SizingBatchesAreOneEntryAndBumpNothing) {
  const auto epoch = app.shape_epoch();
  ASSERT_TRUE(commands::worksheet_column_set_widths(app, {}));
  EXPECT_EQ(undo_depth(), 0u);

  exec("UPDATE worksheet_columns SET width_px = 50 WHERE id = 'C'");
  ASSERT_TRUE(commands::worksheet_column_set_widths(app, {{"A", 120}, {"B", 80}, {"C", std::nullopt}}));
  EXPECT_THAT(dump("SELECT id, width_px FROM worksheet_columns WHERE worksheet_id = 'S' ORDER BY id"),
              ElementsAre("A|120|", "B|80|", "C|NULL|"));
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_EQ(newest_entry().size(), 3u);

  ASSERT_TRUE(commands::worksheet_row_set_heights(app, {{"r1", 30}}));
  ASSERT_TRUE(commands::worksheet_column_set_wraps(app, {{"A", cascade::lang::WrapMode::Wrap}}));
  EXPECT_EQ(undo_depth(), 3u);
  EXPECT_EQ(app.shape_epoch(), epoch);
}

TEST_F(WsShape, SizingRefusalsNameTheId) {
  struct Case {
    const char* name;
    std::vector<ColumnWidthUpdate> updates;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{"twice", {{"A", 10}, {"A", 20}}, "duplicate id in batch: A"},
                                         {"missing", {{"A", 10}, {"nope", 20}}, "column not found: nope"}}) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    auto r = commands::worksheet_column_set_widths(app, c.updates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo_depth(), 0u);
  }
}

// Sizes are read back as signed 32-bit numbers: the largest such number is
// stored, anything above it refused before a write, the batch whole.
TEST_F(WsShape, SizesAboveTheLargestReadableAreRefused) {
  const std::uint32_t largest = 2147483647u;
  ASSERT_TRUE(commands::worksheet_column_set_widths(app, {{"A", largest}}));
  ASSERT_TRUE(commands::worksheet_row_set_heights(app, {{"r1", largest}}));
  EXPECT_THAT(dump("SELECT id, width_px FROM worksheet_columns WHERE id = 'A'"), ElementsAre("A|2147483647|"));
  EXPECT_THAT(dump("SELECT id, height_px FROM worksheet_rows WHERE id = 'r1'"), ElementsAre("r1|2147483647|"));
  auto columns = commands::worksheet_column_sizing_list_body(app, "S");
  ASSERT_TRUE(columns) << columns.error().message();
  EXPECT_EQ(columns->front().width_px, std::optional<std::int32_t>(2147483647));
  auto rows = commands::worksheet_row_sizing_list_body(app, "S");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->front().height_px, std::optional<std::int32_t>(2147483647));
  const auto sizes = [&] {
    return dump("SELECT id, width_px FROM worksheet_columns UNION ALL SELECT id, height_px FROM worksheet_rows");
  };
  const auto before = snapshot();
  const auto sizes_before = sizes();
  const auto depth = undo_depth();
  for (const std::uint32_t px : {largest + 1, 3000000000u, 4294967295u}) {
    SCOPED_TRACE(px);
    auto widths = commands::worksheet_column_set_widths(app, {{"B", 10}, {"C", px}});
    ASSERT_FALSE(widths);
    EXPECT_EQ(widths.error(), QwError::InvalidArgument("widthPx " + std::to_string(px) +
                                                       " of column C is out of range (at most 2147483647)"));
    auto heights = commands::worksheet_row_set_heights(app, {{"r2", px}});
    ASSERT_FALSE(heights);
    EXPECT_EQ(heights.error(), QwError::InvalidArgument("heightPx " + std::to_string(px) +
                                                        " of row r2 is out of range (at most 2147483647)"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(sizes(), sizes_before);
    EXPECT_EQ(undo_depth(), depth);
  }
}

TEST_F(WsShape, ReconcilingASheetWithoutHashIsFalseAndBumpsNothing) {
  const auto epoch = app.shape_epoch();
  auto r = commands::worksheet_columns_reconcile(app, "S");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(app.shape_epoch(), epoch);
  auto missing = commands::worksheet_columns_reconcile(app, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QwError::Kind::WorksheetNotFound);
}

}  // namespace
}  // namespace qw::app::ws_shape_test
