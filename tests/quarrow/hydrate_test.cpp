// Sheet hydration from real project files.
#include "quarrow/spreadsheet/hydrate.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cascade/record_ops/columns.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;
using cascade::engine::Engine;
using cascade::engine::RowProvenance;

// Writes rows straight into a real project database and then lets hydration read them into a bare
// engine. No command layer is involved, so a test can also store states that the commands might
// refuse.
class HydrateTest : public ::testing::Test {
 protected:
  // conn is built from dir_.path(), which works because dir_ is declared before it. The same order
  // closes the connection before the directory goes.
  HydrateTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF"));  // live rows name markups this file does not hold
    ASSERT_TRUE(test_support::write_schema(conn));
  }
  // The defaults describe a plain custom sheet without a drawing version. A live sheet has to pass
  // a hash, or the schema's check constraint rejects the insert.
  void sheet(const char* id, const char* name, const char* kind = "custom", bool lookup = false,
             std::optional<std::string> hash = std::nullopt) {
    ASSERT_TRUE(conn.execute("INSERT INTO worksheets (id, name, kind, content_hash, is_lookup_table, created_at, "
                             "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'now', 'now')",
                             id, name, kind, hash, lookup));
  }
  void column(const char* sheet_id, const char* id, std::optional<std::string> label, int pos, bool key = false) {
    ASSERT_TRUE(conn.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position, is_key) VALUES "
                             "(?1, ?2, ?3, ?4, ?5)",
                             id, sheet_id, label, pos, key));
  }
  // link_mode is derived, not passed: it is "linked" for an engine.markup row or any row with a
  // markup id, and NULL otherwise. So the user row u1 with "mk9" is linked, while a plain user row
  // is not.
  void row(const char* sheet_id, const char* id, int pos, const char* source = "user",
           std::optional<std::string> markup = std::nullopt, std::optional<std::string> session = std::nullopt) {
    std::optional<std::string> link;
    if (std::string_view(source) == "engine.markup" || markup) link = "linked";
    ASSERT_TRUE(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position, markup_id, session_id, "
                             "link_mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             id, sheet_id, source, pos, markup, session, link));
  }
  std::vector<std::string> rows(const Engine& e, const char* s) {
    auto r = e.row_ids(s);
    return {r.begin(), r.end()};
  }
  std::vector<std::string> cols(const Engine& e, const char* s) {
    auto r = e.column_ids(s);
    return {r.begin(), r.end()};
  }

  test_support::TempDir dir_;
  sql::Connection conn;
};

TEST_F(HydrateTest, PreloadRegistersShapesLabelsAndCounts) {
  sheet("s1", "Takeoff");
  column("s1", "b", " Unit  Cost ", 1);
  // Labels are matched trimmed and upper-cased, with inner spaces kept, so both this one and "
  // Unit  Cost " become "UNIT  COST". Column a sits at position 0 and takes the entry although b
  // was inserted first.
  column("s1", "a", "unit  cost", 0);  // the same label by position first: it wins
  column("s1", "c", "   ", 2);
  row("s1", "r2", 1);
  row("s1", "r1", 0);
  Engine e;
  ASSERT_TRUE(preload_metadata(e, conn));
  EXPECT_EQ(e.sheets_by_name().at("TAKEOFF"), "s1");
  EXPECT_EQ(cols(e, "s1"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows(e, "s1"), (std::vector<std::string>{"r1", "r2"}));
  const auto* d = e.column_displays("s1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size(), 1u);  // the blank label has no entry
  EXPECT_EQ(d->at("UNIT  COST"), "a");
  EXPECT_EQ(e.row_counts("s1"), (cascade::engine::RowCounts{2, 0}));
}

// Compares an engine kept up to date through renames with a second one that reads the same file
// from scratch. Any difference would mean that a user sees other column names after reopening the
// project.
TEST_F(HydrateTest, RenamedColumnsShowWhatReopeningTheProjectShows) {
  sheet("s1", "Takeoff");
  column("s1", "a", "Area", 0);
  column("s1", "b", "Length", 1);
  column("s1", "c", "Count", 2);
  Engine e;
  ASSERT_TRUE(hydrate_sheet(e, conn, "s1"));
  // Renames that collide with an earlier label (padded, other case) and blank one.
  ASSERT_TRUE(cascade::record_ops::update_column_name(conn, e, "s1", "b", " area "));
  // " area " becomes "AREA", which column a already holds from position 0, so b loses its entry.
  // The blank name removes the one for c. What remains is the single pair AREA to a.
  ASSERT_TRUE(cascade::record_ops::update_column_name(conn, e, "s1", "c", "  "));
  Engine reopened;
  ASSERT_TRUE(hydrate_sheet(reopened, conn, "s1"));
  // column_displays returns a pointer that may be null, so both are asserted before the
  // comparisons dereference them.
  ASSERT_NE(e.column_displays("s1"), nullptr);
  ASSERT_NE(reopened.column_displays("s1"), nullptr);
  EXPECT_EQ(*e.column_displays("s1"), (cascade::engine::ColumnDisplays{{"AREA", "a"}}));
  EXPECT_EQ(*e.column_displays("s1"), *reopened.column_displays("s1"));
}

// Three sheets cover the choice. In p1 the flagged column y wins although z has the lowest
// position; in p2 nothing is flagged, so n at position 1 beats m at 3; p3 has no column to choose
// from.
TEST_F(HydrateTest, PromotedKeyIsTheFirstKeyColumnElseTheLowestPosition) {
  sheet("p1", "Prices", "custom", true);
  column("p1", "x", "Unit price", 1);
  column("p1", "y", "UNIT  PRICE", 2, true);
  column("p1", "z", "__", 0);
  sheet("p2", "Rates", "custom", true);
  column("p2", "m", "Code", 3);
  column("p2", "n", "Rate", 1);
  sheet("p3", "Empty", "custom", true);
  base::log::ScopedTestSink sink;
  Engine e;
  ASSERT_TRUE(preload_metadata(e, conn));
  const auto* prices = e.promoted_sheet("PRICES");
  ASSERT_NE(prices, nullptr);
  EXPECT_EQ(prices->key_col, "y");
  EXPECT_EQ(prices->labels.size(), 1u);  // "__" canonicalises to nothing
  // "Unit price" and "UNIT  PRICE" both canonicalise to UNIT_PRICE, and the lower position keeps
  // the label. So the label leads to x while the key column is y: the two choices are made
  // independently.
  EXPECT_EQ(prices->labels.at("UNIT_PRICE"), "x");
  ASSERT_NE(e.promoted_sheet("RATES"), nullptr);
  EXPECT_EQ(e.promoted_sheet("RATES")->key_col, "n");
  EXPECT_EQ(e.promoted_sheet("EMPTY"), nullptr);
  auto lines = sink.lines();
  // A lookup sheet without columns is skipped with one log line and does not fail the preload, so
  // the other sheets stay usable.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("preload_metadata: skipping promoted sheet 'p3' — no columns"), std::string::npos);
}

TEST_F(HydrateTest, LiveRowsCarryTheirProvenance) {
  // The live sheet shows one row per markup of its drawing version, then its user rows.
  sheet("lv", "Live", "live", false, std::string("h1"));
  column("lv", "q", "Quantity", 0);
  ASSERT_TRUE(conn.execute_batch("INSERT INTO markups (id, content_hash, page, type, created_at, updated_at) VALUES "
                                 "('mk1', 'h1', 0, 'line', 't1', 't1'), ('mk2', 'h1', 1, 'line', 't0', 't0')"));
  row("lv", "stale", 0, "engine.markup", std::string("mk1"));
  row("lv", "u1", 1, "user", std::string("mk9"));  // a linked user row: no provenance
  Engine e;
  ASSERT_TRUE(preload_metadata(e, conn));
  const auto ids = rows(e, "lv");
  ASSERT_EQ(ids.size(), 3u);
  // mk1 comes before mk2 although mk2 has the earlier timestamps, so creation time does not decide
  // the order of these rows.
  EXPECT_EQ(e.row_provenance("lv", ids[0]), RowProvenance::markup("mk1"));
  EXPECT_EQ(e.row_provenance("lv", ids[1]), RowProvenance::markup("mk2"));
  EXPECT_EQ(ids[2], "u1");
  EXPECT_FALSE(e.row_provenance("lv", "u1").has_value());
  // The engine shows three rows, but the first figure counts what the file stores: the two rows
  // "stale" and "u1". The row for mk2 exists only in the engine.
  EXPECT_EQ(e.row_counts("lv"), (cascade::engine::RowCounts{2, 1}));  // the stored rows
}

TEST_F(HydrateTest, LiveSheetWithoutHashFailsPreloadButHydratesWithoutRows) {
  // The check constraint forbids a live sheet without a hash, so it is lifted for this one insert
  // and put back at once.
  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON"));
  sheet("lv", "Live", "live");
  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=OFF"));
  row("lv", "r", 0);
  Engine e;
  // Preloading treats the absent hash as a broken file and fails as a whole. Hydrating the single
  // sheet below succeeds instead and leaves it without rows, while the stored row still shows in
  // the count.
  auto r = preload_metadata(e, conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "IO_ERROR");
  EXPECT_EQ(r.error().detail(), "preload_metadata: live worksheet 'lv' has NULL content_hash (schema invariant violated)");
  Engine h;
  ASSERT_TRUE(hydrate_sheet(h, conn, "lv"));
  EXPECT_TRUE(rows(h, "lv").empty());
  EXPECT_EQ(h.row_counts("lv").sql_rows, 1u);
}

TEST_F(HydrateTest, HydrateReplacesOneSheetAndAFailureLeavesNoHalfSheet) {
  sheet("s1", "Takeoff");
  column("s1", "a", "Qty", 0);
  row("s1", "r1", 0);
  Engine e;
  ASSERT_TRUE(hydrate_sheet(e, conn, "s1"));
  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES "
                                 "('r0', 's1', 'user', -1)"));
  // The second run must replace the sheet, not add to it. The new row r0 has position -1 and so
  // comes first, and r1 appears once, not twice.
  ASSERT_TRUE(hydrate_sheet(e, conn, "s1"));
  EXPECT_EQ(rows(e, "s1"), (std::vector<std::string>{"r0", "r1"}));
  EXPECT_EQ(e.row_counts("s1").sql_rows, 2u);

  auto missing = hydrate_sheet(e, conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "WORKSHEET_NOT_FOUND");

  // The sheet disappears from the file: hydrating it again takes it out of the engine.
  ASSERT_TRUE(conn.execute_batch("DELETE FROM worksheets WHERE id = 's1'"));
  // The call fails because the sheet is no longer in the file, yet it has an effect: name, columns
  // and rows leave the engine, so nobody can go on reading a sheet that does not exist.
  ASSERT_FALSE(hydrate_sheet(e, conn, "s1"));
  EXPECT_FALSE(e.sheets_by_name().contains("TAKEOFF"));
  EXPECT_TRUE(cols(e, "s1").empty());
  EXPECT_TRUE(rows(e, "s1").empty());
}

// With both ids present the markup wins, and the session counts only when there is no markup. The
// last line passes a markup with the engine flag off and gets nothing, as for a user row that is
// merely linked.
TEST(HydrateProvenanceTest, MarkupBeforeSessionOnlyForEngineRows) {
  const std::optional<std::string> none, m("m"), s("s");
  EXPECT_EQ(row_provenance(m, s, true), RowProvenance::markup("m"));
  EXPECT_EQ(row_provenance(none, s, true), RowProvenance::session("s"));
  EXPECT_FALSE(row_provenance(none, none, true).has_value());
  EXPECT_FALSE(row_provenance(m, none, false).has_value());
}

TEST_F(HydrateTest, RowIdentitiesRefuseAnUnknownSource) {
  sheet("s1", "Takeoff");
  row("s1", "r1", 0, "engine.markup", std::string("m"));
  row("s1", "r2", 1);
  auto ids = read_sheet_row_identities(conn, "s1");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0], (RowIdentity{"r1", std::string("m"), std::nullopt, true}));
  EXPECT_FALSE((*ids)[1].is_engine_markup);
  // The odd value needs the check constraint out of the way. Its trailing quote character tests
  // the message too, which must show the source quoted and with that character escaped.
  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON;"
                                 "UPDATE worksheet_rows SET source = 'ghost\"' WHERE id = 'r2';"
                                 "PRAGMA ignore_check_constraints=OFF;"));
  auto bad = read_sheet_row_identities(conn, "s1");
  // One unknown source fails the whole read, although r1 is valid; no partial list is returned.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "worksheet_rows.source \"ghost\\\"\" on row r2 (sheet s1) is not a known row source");
}

}  // namespace
}  // namespace qw::app::spreadsheet
