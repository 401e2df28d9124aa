// Promotion and edit-preflight reads over a sheet's columns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quarrow/db/worksheets/preflight.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Source of a column that is not fed by the engine; used wherever a test needs a plain column.
constexpr std::string_view kUserColumnSource = R"({"kind":"user"})";

class PreflightTest : public test_support::WorksheetProject {};

// A key column alone is not enough: the sheet must also be flagged as a lookup table. Both a
// missing flag and a missing key give nullopt, while an unknown sheet is an error.
TEST_F(PreflightTest, KeyPositionOnlyForPromotedSheets) {
  sheet("1", "Rates");
  column("a", "1", "A", kUserColumnSource, 0);
  // Two key columns, the higher position stored first: the lowest position has to win, so the
  // answer is 3 and not 5.
  column("k2", "1", "K2", kUserColumnSource, 5);
  column("k", "1", "K", kUserColumnSource, 3);
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id IN ('k', 'k2')");

  EXPECT_EQ(promoted_key_column_position(conn, "1").value(), std::nullopt);
  exec("UPDATE worksheets SET is_lookup_table = 1");
  EXPECT_EQ(promoted_key_column_position(conn, "1").value(), 3);
  exec("UPDATE worksheet_columns SET is_key = 0");
  EXPECT_EQ(promoted_key_column_position(conn, "1").value(), std::nullopt);
  EXPECT_EQ(promoted_key_column_position(conn, "9").error(), QwError::WorksheetNotFound("9"));
}

TEST_F(PreflightTest, PromotionTakesTheKeyColumnElseTheFirst) {
  sheet("1", "Rates");
  // Stored before at0, so that "first" has to mean the lowest position and not the order of
  // insertion.
  column("at2", "1", "B", kUserColumnSource, 2);
  column("at0", "1", "A", kUserColumnSource, 0);
  EXPECT_EQ(check_sheet_promotable(conn, "1").value(), "at0");
  exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'at2'");
  EXPECT_EQ(check_sheet_promotable(conn, "1").value(), "at2");

  sheet("2", "Empty");
  // Named by its name; an id no sheet has is all there is to name.
  for (auto [id, named] : {std::pair<std::string_view, std::string_view>{"2", "Empty"}, {"nope", "nope"}}) {
    auto r = check_sheet_promotable(conn, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              QwError::InvalidArgument("cannot promote sheet '" + std::string(named) + "' \u2014 no columns"));
  }
}

// Extrusion columns are recognised by an engine source with the exact variable name. Neither the
// label "Height" of a user column nor a tag of that name counts, and "height" in lower case
// doesn't match. The engine list is wider and takes in tags and other variables too.
TEST_F(PreflightTest, ExtrusionAndEngineColumnsBySource) {
  sheet("1", "Plan", "live", "h");
  column("h", "1", "Height", R"({"kind":"engine","var":"Height"})", 0);
  column("w", "1", "Thick", R"({"kind":"engine","var":"WallThickness"})", 1);
  column("tag", "1", "Tag", R"({"kind":"engine_tag","name":"Height"})", 2);
  column("uh", "1", "Height", kUserColumnSource, 3);
  column("len", "1", "Length", R"({"kind":"engine","var":"Length"})", 4);
  column("low", "1", "h", R"({"kind":"engine","var":"height"})", 5);
  column("bad", "1", "Broken", R"({"kind":"engine"})", 6);  // reads as user

  EXPECT_THAT(extrusion_column_positions(conn, "1").value(),
              UnorderedElementsAre(Pair(0, ExtrusionField::Height), Pair(1, ExtrusionField::WallThickness)));
  // Positions 3 and 6 are absent: a user column, and an engine source without its variable.
  EXPECT_THAT(engine_column_positions(conn, "1").value(), UnorderedElementsAre(0, 1, 2, 4, 5));

  // Two columns at one position give one entry.
  column("w2", "1", "Thick 2", R"({"kind":"engine","var":"WallThickness"})", 0);
  auto shared = extrusion_column_positions(conn, "1");
  ASSERT_TRUE(shared);
  // Position 0 now has Height and WallThickness, position 1 WallThickness: three columns, two
  // entries. Which field position 0 reports is left open.
  EXPECT_EQ(shared->size(), 2u);

  sheet("2", "Costs");
  column("x", "2", "X", kUserColumnSource, 0);
  // A sheet without matching columns gives an empty result, not an error.
  auto no_extrusion = extrusion_column_positions(conn, "2");
  ASSERT_TRUE(no_extrusion);
  EXPECT_TRUE(no_extrusion->empty());
  auto no_engine = engine_column_positions(conn, "2");
  ASSERT_TRUE(no_engine);
  EXPECT_TRUE(no_engine->empty());
}

}  // namespace
}  // namespace qw::app::db
