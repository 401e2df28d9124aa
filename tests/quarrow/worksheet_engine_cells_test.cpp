// Engine cells of live sheets: the raw texts of engine and engine_tag columns
// for markup rows, series rows and the whole-sheet hydrate.
#include "quarrow/db/worksheets/engine_cells.hpp"
#include "quarrow/types/measure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarrow/db/worksheets/live.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

using ::testing::ElementsAre;
using Cells = std::vector<EngineCell>;

// Leaves all other column fields at their defaults. The sheet id matches the live sheet used by
// the tests in this file.
WorksheetColumn engine(std::string id, std::string var) {
  WorksheetColumn c;
  c.id = std::move(id);
  c.worksheet_id = "1";
  c.source = ColumnSource::engine(std::move(var));
  return c;
}
// Starts from an engine column to share the id setup, then replaces the source, so the empty
// variable name never reaches a test.
WorksheetColumn tag(std::string id, std::string name) {
  WorksheetColumn c = engine(std::move(id), "");
  c.source = ColumnSource::engine_tag(std::move(name));
  return c;
}
WorksheetColumn user(std::string id) {
  WorksheetColumn c = engine(std::move(id), "");
  c.source = ColumnSource::user();
  return c;
}

// The page is a zero-based index, while the Page cell counts from one: page 0 is shown as "1".
// Height and wall thickness are separate fields of the row, not part of the JSON data.
MarkupRow markup(std::string type, int page, std::string data, std::optional<double> height = std::nullopt,
                 std::optional<double> wall = std::nullopt) {
  MarkupRow m;
  m.id = "m";
  m.content_hash = "h";
  m.type = std::move(type);
  m.page = page;
  m.data = std::move(data);
  m.markup_height = height;
  m.markup_wall_thickness = wall;
  return m;
}

// The columns of the default live sheet, one id per var ("c" + var).
std::vector<WorksheetColumn> live_columns() {
  // Ids built from the variable name let the expectations be read without a lookup table. They
  // also fix the order of the results, which are sorted by column id.
  std::vector<WorksheetColumn> out;
  for (const char* var : {"Type", "Page", "Quantity", "Unit", "Height", "WallThickness", "Count", "Length", "Area",
                          "Perimeter", "Volume", "WallArea", "WallVolume"}) {
    out.push_back(engine(std::string("c") + var, var));
  }
  return out;
}

TEST(EngineDoubleText, ShortestDigitsLaidOutByExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},
      {1000.0, "1000.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.25, "12.25"},
      {-3.5, "-3.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_double_text(c.v), c.text) << c.text;
}

// Strings are shown bare, and numbers, booleans, arrays and objects as compact JSON with sorted
// keys, so 2.50 reads 2.5. A null, an empty string and a missing property give no cell, and
// neither does a user column. Two columns may show the same property. Results follow the byte
// order of the ids, hence "12" before "2".
TEST(EngineCells, MetaPropertiesFillEngineTagColumnsByType) {
  const std::vector<WorksheetColumn> cols = {tag("1", "str"),   tag("2", "int"),  tag("3", "yes"),  tag("4", "arr"),
                                             tag("5", "nul"),   tag("6", "obj"),  tag("7", "neg"),  tag("8", "flt"),
                                             tag("9", "empty"), tag("10", "missing"), user("11"), tag("12", "str")};
  const MarkupRow m = markup("polygon", 0,
                             R"({"meta":{"str":"Phase 1","int":7,"yes":true,"arr":["a",1],"nul":null,)"
                             R"("obj":{"b":[],"a":"x y"},"neg":-4,"flt":2.50,"empty":""}})");
  EXPECT_THAT(engine_cells_for_markup(m, std::nullopt, cols),
              ElementsAre(EngineCell{"1", "Phase 1"}, EngineCell{"12", "Phase 1"}, EngineCell{"2", "7"},
                          EngineCell{"3", "true"}, EngineCell{"4", R"(["a",1])"},
                          EngineCell{"6", R"({"a":"x y","b":[]})"}, EngineCell{"7", "-4"}, EngineCell{"8", "2.5"}));
}

// Type and Page come from fields of the markup row, so they survive data that is no JSON, no
// object, or has a meta that is no object. Only the tag column stays empty.
TEST(EngineCells, UnreadableDataOnlyLosesTheProperties) {
  const std::vector<WorksheetColumn> cols = {engine("t", "Type"), engine("p", "Page"), tag("x", "x")};
  for (const char* data : {"not json", "[1]", R"({"meta":[1]})", R"({"meta":"x"})", "{}"}) {
    EXPECT_THAT(engine_cells_for_markup(markup("line", 4, data), std::nullopt, cols),
                ElementsAre(EngineCell{"p", "5"}, EngineCell{"t", "line"}))
        << data;
  }
}

// Each fixed name also appears as a property with a false value. None of them may reach an engine
// column, even where the column would otherwise stay empty, such as Quantity without measures.
TEST(EngineCells, MarkupRowPropertiesNeverOverrideFixedColumns) {
  auto cols = live_columns();
  cols.push_back(tag("tPhase", "Phase"));
  cols.push_back(engine("zType2", "Type"));  // a second column of a var shows it too
  const MarkupRow m = markup("polyline", 2,
                             R"({"meta":{"Type":"fake","Page":99,"Quantity":5,"Unit":"ft","Length":3,)"
                             R"("Height":9,"WallThickness":8,"Count":1,"Phase":"A"}})");
  // No measures, no extrusion inputs: Type and Page of the markup, the free property only.
  EXPECT_THAT(engine_cells_for_markup(m, std::nullopt, cols),
              ElementsAre(EngineCell{"cPage", "3"}, EngineCell{"cType", "polyline"}, EngineCell{"tPhase", "A"},
                          EngineCell{"zType2", "polyline"}));
}

TEST(EngineCells, MeasuresFillQuantityUnitAndKindColumns) {
  const auto cols = live_columns();
  const MarkupRow m = markup("polyline", 0, R"({"meta":{"Length":3}})", 2.5, 0.2);
  const spreadsheet::MeasureSet measures = {{spreadsheet::MeasureKind::Length, 12.0, "m"},
                                   {spreadsheet::MeasureKind::WallArea, 30.0, "m²"},
                                   {spreadsheet::MeasureKind::WallVolume, std::numeric_limits<double>::quiet_NaN(), "m³"},
                                   {spreadsheet::MeasureKind::WallArea, 31.5, "m²"}};
  EXPECT_THAT(engine_cells_for_markup(m, measures, cols),
              ElementsAre(EngineCell{"cHeight", "2.5"}, EngineCell{"cLength", "12.0"}, EngineCell{"cPage", "1"},
                          EngineCell{"cQuantity", "12.0"}, EngineCell{"cType", "polyline"}, EngineCell{"cUnit", "m"},
                          EngineCell{"cWallArea", "31.5"}, EngineCell{"cWallThickness", "0.2"}));

  // A non-finite headline and an empty unit give no cells; the kind cell still comes.
  const spreadsheet::MeasureSet odd = {{spreadsheet::MeasureKind::Area, std::numeric_limits<double>::infinity(), ""},
                              {spreadsheet::MeasureKind::Perimeter, 4.0, "m"}};
  EXPECT_THAT(engine_cells_for_markup(markup("polygon", 0, "{}"), odd, cols),
              ElementsAre(EngineCell{"cPage", "1"}, EngineCell{"cPerimeter", "4.0"}, EngineCell{"cType", "polygon"}));
}

// Height and WallThickness are read from the markup's own fields, and the properties of the same
// name are no fallback. An infinite height is left out without affecting the wall thickness beside
// it.
TEST(EngineCells, ExtrusionColumnsComeOnlyFromTheMarkup) {
  const auto cols = live_columns();
  const MarkupRow no_height = markup("polygon", 0, R"({"meta":{"Height":9,"WallThickness":1}})");
  const MarkupRow bad_height =
      markup("polygon", 0, R"({"meta":{"Height":9}})", std::numeric_limits<double>::infinity(), 0.25);
  EXPECT_THAT(engine_cells_for_markup(no_height, std::nullopt, cols),
              ElementsAre(EngineCell{"cPage", "1"}, EngineCell{"cType", "polygon"}));
  EXPECT_THAT(engine_cells_for_markup(bad_height, std::nullopt, cols),
              ElementsAre(EngineCell{"cPage", "1"}, EngineCell{"cType", "polygon"},
                          EngineCell{"cWallThickness", "0.25"}));
}

// The count passed in fills Count and Quantity as a whole number with the unit "ea", so the
// Quantity property of 9 is ignored. Height works the other way round than on a markup row: the
// property 3 is shown and the markup's own 7.0 is not. The Length property gives no cell.
TEST(EngineCells, CountSessionShowsTheDotCountAndKeepsPropertyHeights) {
  const auto cols = live_columns();
  const MarkupRow m = markup("count", 1, R"({"sessionId":"s","meta":{"Height":3,"Length":4,"Quantity":9}})", 7.0);
  EXPECT_THAT(engine_cells_for_count_session(m, 5, cols),
              ElementsAre(EngineCell{"cCount", "5"}, EngineCell{"cHeight", "3"}, EngineCell{"cPage", "2"},
                          EngineCell{"cQuantity", "5"}, EngineCell{"cType", "count"}, EngineCell{"cUnit", "ea"}));
  // Without the fixed columns only what the sheet has is filled.
  EXPECT_THAT(engine_cells_for_count_session(m, 2, std::vector<WorksheetColumn>{engine("q", "Quantity")}),
              ElementsAre(EngineCell{"q", "2"}));
}

// Markups with the same key share one series row. A count uses its session id as it stands, and a
// search result its group id with "sr:" in front, which keeps the two kinds apart. Other types,
// ids that are not strings and unreadable data give no key, and neither does a search result that
// has only a session id.
TEST(EngineCells, SeriesKeys) {
  auto series_key = [](const MarkupRow& m) { return spreadsheet::markup_series_key(m.type, m.data); };
  EXPECT_EQ(series_key(markup("count", 0, R"({"sessionId":"abc"})")), "abc");
  EXPECT_EQ(series_key(markup("searchResult", 0, R"({"groupId":"g"})")), "sr:g");
  EXPECT_EQ(series_key(markup("count", 0, R"({"sessionId":7})")), std::nullopt);
  EXPECT_EQ(series_key(markup("count", 0, "oops")), std::nullopt);
  EXPECT_EQ(series_key(markup("polygon", 0, R"({"sessionId":"abc"})")), std::nullopt);
  EXPECT_EQ(series_key(markup("searchResult", 0, R"({"sessionId":"abc"})")), std::nullopt);
}

// Sets up one live sheet with id 1 on version h. The tests add columns and markups to it and read
// the cells back from the database.
class LiveHydrateTest : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    // The base setup has to run first, because the inserts below need the database it prepares.
    WorksheetProject::SetUp();
    document("d", "Doc");
    version("h", "d");
    sheet("1", "Live", "live", "h");
  }
  // Builds the row id the hydrate is expected to return. For a series the owner is the series key,
  // so a search group has to be passed with its prefix, as in "sr:G".
  std::string row(std::string_view owner, bool session = false) {
    return live_row_id("1", session ? LiveRowOwner::session(std::string(owner))
                                    : LiveRowOwner::markup(std::string(owner)));
  }
  void height(std::string_view id, double h) { exec("UPDATE markups SET markup_height = ?1 WHERE id = ?2", h, id); }
};

// Covers the whole path: markups without a series key give one row each, the others are grouped by
// key, and the stored measure cells are merged into the markup rows.
TEST_F(LiveHydrateTest, MarkupRowsThenSeriesRowsWithStoredMeasureCells) {
  // Ids 10 and 9 are given against their positions, so the expected order can only come from
  // comparing ids as text.
  column("10", "1", "Type", R"({"kind":"engine","var":"Type"})", 0);
  column("9", "1", "Page", R"({"kind":"engine","var":"Page"})", 1);
  column("11", "1", "Qty", R"({"kind":"engine","var":"Quantity"})", 2);
  column("12", "1", "Unit", R"({"kind":"engine","var":"Unit"})", 3);
  column("13", "1", "Count", R"({"kind":"engine","var":"Count"})", 4);
  column("14", "1", "Length", R"({"kind":"engine","var":"Length"})", 5);
  column("15", "1", "Height", R"({"kind":"engine","var":"Height"})", 6);
  column("16", "1", "Phase", R"({"kind":"engine_tag","name":"Phase"})", 7);
  column("17", "1", "Notes", R"({"kind":"user"})", 8);
  // This markup is inserted before s1 but lies on a later page. The series must still take its
  // Type, Page and properties from s1, so Phase reads "first" and Page reads 2.
  markup("s2", "h", 3, "count", R"({"sessionId":"S","meta":{"Phase":"late"}})", "2026-01-01 00:00:01");
  markup("a", "h", 0, "polyline", R"({"meta":{"Phase":"P1","Quantity":99}})");
  markup("s1", "h", 1, "count", R"({"sessionId":"S","meta":{"Phase":"first","Height":2}})");
  markup("g1", "h", 2, "searchResult", R"({"groupId":"G"})");
  markup("b", "h", 2, "polygon", "{}", "2026-01-01 00:00:05");
  // Height is not read from a stored cell. It comes from this field of the markup and is formatted
  // on the way out.
  height("a", 2.75);
  // Stored measure cells of markup a (any text, returned as stored) and a user cell.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
       " VALUES (?1, '1', 'a', 'linked', 'engine.markup', 0)",
       row("a"));
  // The trailing zero shows that stored text is passed through unchanged. Parsing and formatting
  // it again would give "12.5".
  cell("1", row("a"), "11", "12.50");
  cell("1", row("a"), "12", "m");
  cell("1", row("a"), "14", "12.5");
  cell("1", row("a"), "17", "typed");
  cell("1", row("a"), "16", "stored tag");  // not a measure column: the property wins
  // The series gets a stored row and a stored Quantity of 999, so the expected 2 proves that the
  // cell is ignored and not merely missing.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, session_id, link_mode, source, position)"
       " VALUES (?1, '1', 'S', 'linked', 'engine.markup', 1)",
       row("S", true));
  cell("1", row("S", true), "11", "999");  // series rows show their count, never a stored cell

  auto cells = engine_cells_for_live_hydrate(conn, "1", "h");
  ASSERT_TRUE(cells) << cells.error().debug();
  // Markup b and group G have no stored row at all. Their ids can still be computed, and the
  // hydrate returns cells for them.
  const std::string a = row("a"), b = row("b"), s = row("S", true), g = row("sr:G", true);
  EXPECT_THAT(*cells, ElementsAre(
                          // markup a: column ids in byte order, "10" before "9"
                          EngineRowCell{a, "10", "polyline"}, EngineRowCell{a, "11", "12.50"},
                          EngineRowCell{a, "12", "m"}, EngineRowCell{a, "14", "12.5"}, EngineRowCell{a, "15", "2.75"},
                          EngineRowCell{a, "16", "P1"}, EngineRowCell{a, "9", "1"},
                          // markup b: nothing stored, nothing measured
                          EngineRowCell{b, "10", "polygon"}, EngineRowCell{b, "9", "3"},
                          // count series S: first markup's Type and Page, two dots, property Height kept
                          EngineRowCell{s, "10", "count"}, EngineRowCell{s, "11", "2"}, EngineRowCell{s, "12", "ea"},
                          EngineRowCell{s, "13", "2"}, EngineRowCell{s, "15", "2"}, EngineRowCell{s, "16", "first"},
                          EngineRowCell{s, "9", "2"},
                          // search group
                          EngineRowCell{g, "10", "searchResult"}, EngineRowCell{g, "11", "1"},
                          EngineRowCell{g, "12", "ea"}, EngineRowCell{g, "13", "1"}, EngineRowCell{g, "9", "3"}));
}

// Stored cells matter only to engine columns that show a measure. With the cell table out of
// reach, the first call can succeed only if it never queries that table.
TEST_F(LiveHydrateTest, NoMeasureColumnsRunsNoCellQuery) {
  column("1", "1", "Type", R"({"kind":"engine","var":"Type"})", 0);
  column("2", "1", "Qty", R"({"kind":"engine_tag","name":"Quantity"})", 1);  // a tag is no measure column
  markup("a", "h", 0, "polygon", R"({"meta":{"Quantity":4}})");
  exec("ALTER TABLE worksheet_cells RENAME TO cells_away");
  auto cells = engine_cells_for_live_hydrate(conn, "1", "h");
  ASSERT_TRUE(cells) << cells.error().debug();
  EXPECT_THAT(*cells, ElementsAre(EngineRowCell{row("a"), "1", "polygon"}, EngineRowCell{row("a"), "2", "4"}));

  // Unit is filled from stored cells, so adding this column makes the query necessary. The call
  // then fails with the database's own message instead of returning the cells it could still fill.
  column("3", "1", "Unit", R"({"kind":"engine","var":"Unit"})", 2);
  auto failed = engine_cells_for_live_hydrate(conn, "1", "h");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), QwError::Database("no such table: worksheet_cells"));
}

// Either half missing gives an empty result, not an error: first a markup but no columns, then a
// column but a version hash that no markup belongs to.
TEST_F(LiveHydrateTest, SheetWithoutColumnsOrMarkupsYieldsNothing) {
  markup("a", "h", 0, "polygon", "{}");
  EXPECT_TRUE(engine_cells_for_live_hydrate(conn, "1", "h")->empty());
  column("1", "1", "Type", R"({"kind":"engine","var":"Type"})", 0);
  EXPECT_TRUE(engine_cells_for_live_hydrate(conn, "1", "other")->empty());
}

}  // namespace
}  // namespace qw::app::db
