// Sheet duplication: in-kind copies of custom and promoted sheets, frozen
// custom copies of live sheets, re-keyed cell formats, and the all-or-nothing
// write.
#include "quarrow/db/worksheets/duplicate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrow/db/worksheets/live.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db {
namespace {

using Strings = std::vector<std::string>;
using Map = std::unordered_map<std::string, std::string>;

// These copies keep every stored formula text as it stands.
const CopiedText kAsStored = [](std::string_view, std::string_view,
                                const std::string& raw) -> QwResult<CopiedFormula> { return CopiedFormula{raw}; };

// Each case pairs a stored cell format with the text expected after remapping. Members whose
// column id is missing from the map are dropped, so losing the last one leaves "{}", not an absent
// value. Input that is absent, or is no JSON object, comes back as nullopt.
TEST(RemapCellFormat, KeepsMappedMembersUnderTheirNewIds) {
  // The ids are mapped so that byte order and number order differ: 8 becomes 9 and 3 becomes 10,
  // and "10" has to be written before "9".
  const Map map = {{"7", "12"}, {"8", "9"}, {"3", "10"}};
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {R"({"7":{"bold":true,"n":[1,2.5]},"99":{"x":1}})", R"({"12":{"bold":true,"n":[1,2.5]}})"},
      {R"({"8":"a","3":"b"})", R"({"10":"b","9":"a"})"},  // written in key byte order
      {R"({"99":1})", "{}"},
      {"{}", "{}"},
      {R"([{"7":1}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(remap_cell_format_columns(c.in, map), c.out) << c.in.value_or("(none)");
}

// Accepts lowercase hex text with hyphens at the four fixed places and the version digit 4 at
// index 14.
bool is_uuid_v4(const std::string& id) {
  // The length test comes first because the index reads after it need all 36 characters to exist.
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '4' && id[18] == '-' && id[23] == '-' &&
         id.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The three helpers flatten a sheet into one string per record, so a whole copy can be compared in
// one expectation. Each value is followed by a bar and SQL NULL reads as NULL.
class DuplicateTest : public test_support::WorksheetProject {
 protected:
  // id|label|source|default_formula|is_key|format|decimals|position|width_px|wrap_mode| of the sheet, by position.
  Strings columns_of(std::string_view sheet) {
    return dump("SELECT id, label, source, default_formula, is_key, format, decimals, position, width_px, wrap_mode"
                " FROM worksheet_columns WHERE worksheet_id = '" +
                std::string(sheet) + "' ORDER BY position, id");
  }
  // The row id is left out because a copy gets fresh random ids. The test checks their shape
  // separately.
  Strings rows_of(std::string_view sheet) {
    return dump("SELECT markup_id, session_id, link_mode, source, position, cell_format, height_px"
                " FROM worksheet_rows WHERE worksheet_id = '" +
                std::string(sheet) + "' ORDER BY position");
  }
  // position:column label=raw|ast of every cell of the sheet.
  Strings cells_of(std::string_view sheet) {
    // Joining rows and columns shows cells by position and label, which stay comparable when ids
    // change. The last value is 1 when the cell holds no stored syntax tree.
    return dump("SELECT r.position, c.label, x.raw, x.ast_blob IS NULL FROM worksheet_cells x"
                " JOIN worksheet_rows r ON r.id = x.row_id JOIN worksheet_columns c ON c.id = x.col_id"
                " WHERE x.worksheet_id = '" +
                std::string(sheet) + "' ORDER BY r.position, c.position");
  }
};

// A custom sheet keeps its column sources, row links and raw cell texts, while ids, positions and
// layout settings start anew. The setup gives each of these a value other than the default, so a
// wrongly kept or lost one shows up.
TEST_F(DuplicateTest, CustomLookupSheetIsCopiedInKind) {
  sheet("1", "Rates");
  exec("UPDATE worksheets SET is_lookup_table = 1, tree_order = 4, generation = 7 WHERE id = '1'");
  sheet("2", "Other");
  // Column ids are unique across the project, not per sheet. With 7 as the largest, the copy's
  // columns must get 8, 9 and 10 in position order: 3 becomes 8, 5 becomes 9 and 4 becomes 10.
  column("7", "2", "Elsewhere", R"({"kind":"user"})", 0);  // the project's largest column id before the copy
  column("3", "1", "Code", R"({"kind":"user"})", 0);
  column("5", "1", "Rate", R"({"kind":"engine_tag","name":"Phase"})", 1);
  // A source that can't be parsed doesn't stop the copy. The new column is written as a plain user
  // column instead.
  column("4", "1", "Broken", "not json", 2);
  // Key flag, format, decimals and default formula travel with the column. Width and wrap mode do
  // not: the copy shows NULL and nowrap.
  exec("UPDATE worksheet_columns SET is_key = 1, format = 'text', decimals = 2, default_formula = '=1',"
       " width_px = 120, wrap_mode = 'wrap' WHERE id = '3'");
  // The gaps in the positions 0, 5, 9 and 12 are closed in the copy, which numbers its rows 0 to
  // 3.
  user_row("ra", "1", 0);
  user_row("rb", "1", 5);
  user_row("rc", "1", 9);
  // Member 5 must move to 9 and member 3 to 8, while 77 names no column of the sheet and
  // disappears. The row height of 30 is not carried over.
  exec("UPDATE worksheet_rows SET cell_format = ?1, height_px = 30 WHERE id = 'rb'",
       std::string(R"({"5":{"bold":true},"3":1,"77":2})"));
  // One row linked to a markup and one linked to a session check that a custom copy keeps both
  // kinds of link, along with each row's own source value.
  exec("UPDATE worksheet_rows SET markup_id = 'mk', link_mode = 'linked' WHERE id = 'rc'");
  exec("INSERT INTO worksheet_rows (id, worksheet_id, session_id, link_mode, source, position)"
       " VALUES ('rs', '1', 'sess', 'linked', 'engine.markup', 12)");
  cell("1", "ra", "3", "A");
  cell("1", "ra", "5", "=1+1");
  // The source cell gets a tree, so the 1 at the end of its copied line proves that the formula
  // text was copied without it.
  exec("UPDATE worksheet_cells SET ast_blob = x'0102' WHERE row_id = 'ra' AND col_id = '5'");
  cell("1", "rc", "4", "x");
  cell("1", "rs", "3", "S");

  auto copy = test_support::written(
      conn, [&](db::WriteTx& tx) { return duplicate_worksheet(tx, "1", "10", "Rates (copy)", kAsStored); });
  ASSERT_TRUE(copy) << copy.error().debug();
  EXPECT_EQ(copy->id, "10");
  EXPECT_EQ(copy->name, "Rates (copy)");
  EXPECT_EQ(copy->kind, "custom");
  EXPECT_EQ(copy->content_hash, std::nullopt);
  EXPECT_TRUE(copy->is_lookup_table);
  // The source has tree order 4 and generation 7. The copy takes neither: it has no place in the
  // tree yet and its generation starts at 0.
  EXPECT_EQ(copy->tree_order, std::nullopt);
  EXPECT_EQ(count("SELECT generation FROM worksheets WHERE id = '10'"), 0);

  EXPECT_EQ(columns_of("10"), (Strings{R"(8|Code|{"kind":"user"}|=1|1|text|2|0|NULL|nowrap|)",
                                       R"(9|Rate|{"kind":"engine_tag","name":"Phase"}|NULL|0|NULL|NULL|1|NULL|nowrap|)",
                                       R"(10|Broken|{"kind":"user"}|NULL|0|NULL|NULL|2|NULL|nowrap|)"}));
  EXPECT_EQ(rows_of("10"), (Strings{"NULL|NULL|NULL|user|0|NULL|NULL|",
                                    R"(NULL|NULL|NULL|user|1|{"8":1,"9":{"bold":true}}|NULL|)",
                                    "mk|NULL|linked|user|2|NULL|NULL|", "NULL|sess|linked|engine.markup|3|NULL|NULL|"}));
  EXPECT_EQ(cells_of("10"), (Strings{"0|Code|A|1|", "0|Rate|=1+1|1|", "2|Broken|x|1|", "3|Code|S|1|"}));
  // The dumped id ends with the bar that follows each value, so the last character is cut off
  // before the check.
  for (const std::string& id : dump("SELECT id FROM worksheet_rows WHERE worksheet_id = '10'")) {
    EXPECT_TRUE(is_uuid_v4(id.substr(0, id.size() - 1))) << id;
  }
  // The source is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id = '1'"), 4);
}

// A live sheet can't be copied in kind, since its rows and engine cells follow the markups. The
// copy stores the shown texts as ordinary cells in user rows and user columns, with no link back.
TEST_F(DuplicateTest, LiveSheetBecomesAFrozenCustomCopyOfWhatItShows) {
  document("d", "Plan");
  version("h", "d");
  sheet("1", "Plan", "live", "h");
  const char* cols[][2] = {{"Type", R"({"kind":"engine","var":"Type"})"},
                           {"Page", R"({"kind":"engine","var":"Page"})"},
                           {"Quantity", R"({"kind":"engine","var":"Quantity"})"},
                           {"Unit", R"({"kind":"engine","var":"Unit"})"},
                           {"Height", R"({"kind":"engine","var":"Height"})"},
                           {"Count", R"({"kind":"engine","var":"Count"})"},
                           {"Phase", R"({"kind":"engine_tag","name":"Phase"})"},
                           {"Notes", R"({"kind":"user"})"}};
  // The loop numbers the source columns 1 to 8, so the copy's columns continue with 9 to 16.
  for (int i = 0; i < 8; ++i) column(std::to_string(i + 1), "1", std::string(cols[i][0]), cols[i][1], i);
  // The property Quantity of 99 is a decoy: an engine column must not take its value from a
  // property of the same name.
  markup("a", "h", 0, "polyline", R"({"meta":{"Phase":"P1","Quantity":99}})");
  markup("b", "h", 1, "polygon", R"({"meta":{"Phase":"P2"}})");
  // Two count markups with the same session id form a single series row with a count of 2. Its
  // page is that of the first markup, index 2, shown as 3.
  markup("c1", "h", 2, "count", R"({"sessionId":"S"})");
  markup("c2", "h", 3, "count", R"({"sessionId":"S"})");
  exec("UPDATE markups SET markup_height = 3.0 WHERE id = 'a'");
  // Rows of a live sheet have ids derived from the sheet and the owner. Stored cells must sit
  // under exactly these ids to be found for their markup.
  const std::string ra = live_row_id("1", LiveRowOwner::markup("a"));
  const std::string rb = live_row_id("1", LiveRowOwner::markup("b"));
  for (const std::string& r : {ra, rb}) {
    exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
         " VALUES (?1, '1', ?2, 'linked', 'engine.markup', 0)",
         r, r == ra ? "a" : "b");
  }
  // The user row's position of 9 becomes 3 in the copy, after two markup rows and one series row.
  // Its format member 8 becomes 16, the new id of Notes.
  user_row("u", "1", 9);
  exec("UPDATE worksheet_rows SET cell_format = '{\"8\":{\"i\":1}}' WHERE id = 'u'");
  cell("1", ra, "3", "12.0");  // the measure the markup verbs stored
  cell("1", ra, "4", "m");
  cell("1", ra, "8", "typed on a markup row");
  cell("1", rb, "7", "overridden");  // a stored cell beats the property
  cell("1", "u", "8", "user note");
  cell("1", "u", "1", "=Type");

  auto copy = test_support::written(
      conn, [&](db::WriteTx& tx) { return duplicate_worksheet(tx, "1", "20", "Plan values", kAsStored); });
  ASSERT_TRUE(copy) << copy.error().debug();
  EXPECT_EQ(copy->kind, "custom");
  EXPECT_EQ(copy->content_hash, std::nullopt);
  EXPECT_FALSE(copy->is_lookup_table);
  // All eight columns must have lost their engine or tag source. Otherwise the copy would still be
  // tied to the markups.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = '20' AND source = '{\"kind\":\"user\"}'"),
            8);
  EXPECT_EQ(dump("SELECT id, label, position FROM worksheet_columns WHERE worksheet_id = '20' ORDER BY position"),
            (Strings{"9|Type|0|", "10|Page|1|", "11|Quantity|2|", "12|Unit|3|", "13|Height|4|", "14|Count|5|",
                     "15|Phase|6|", "16|Notes|7|"}));
  // Markup rows, then the series row, then the user row; all plain user rows.
  EXPECT_EQ(rows_of("20"), (Strings{"NULL|NULL|NULL|user|0|NULL|NULL|", "NULL|NULL|NULL|user|1|NULL|NULL|",
                                    "NULL|NULL|NULL|user|2|NULL|NULL|",
                                    R"(NULL|NULL|NULL|user|3|{"16":{"i":1}}|NULL|)"}));
  EXPECT_EQ(cells_of("20"), (Strings{
                                // markup a: Quantity from its stored cell, never from the property
                                "0|Type|polyline|1|", "0|Page|1|1|", "0|Quantity|12.0|1|", "0|Unit|m|1|",
                                "0|Height|3.0|1|", "0|Phase|P1|1|", "0|Notes|typed on a markup row|1|",
                                // markup b
                                "1|Type|polygon|1|", "1|Page|2|1|", "1|Phase|overridden|1|",
                                // the count series as the live sheet shows it
                                "2|Type|count|1|", "2|Page|3|1|", "2|Quantity|2|1|", "2|Unit|ea|1|", "2|Count|2|1|",
                                // the user row's own cells, formula text kept without its tree
                                "3|Type|=Type|1|", "3|Notes|user note|1|"}));
  // Later markup changes do not reach the copy.
  exec("UPDATE markups SET type = 'changed' WHERE id = 'a'");
  EXPECT_EQ(cells_of("20").front(), "0|Type|polyline|1|");
}

// Three refusals, for an unknown source, a live sheet without a hash and a name already in use,
// must all leave the database as it was and no transaction open.
TEST_F(DuplicateTest, RefusalsWriteNothing) {
  sheet("1", "Sheet");
  sheet("2", "Taken");
  column("1", "1", "A", R"({"kind":"user"})", 0);
  // The check constraints would reject a live sheet without a content hash, so they are off just
  // long enough to insert one.
  exec("PRAGMA ignore_check_constraints = ON");
  sheet("3", "Hashless", "live");
  exec("PRAGMA ignore_check_constraints = OFF");
  const auto before = snapshot();

  EXPECT_EQ(
      test_support::written(conn, [&](db::WriteTx& tx) { return duplicate_worksheet(tx, "nope", "9", "X", kAsStored); })
          .error(),
      QwError::WorksheetNotFound("nope"));
  EXPECT_EQ(
      test_support::written(conn, [&](db::WriteTx& tx) { return duplicate_worksheet(tx, "3", "9", "X", kAsStored); })
          .error(),
      QwError::Io("duplicate_worksheet: Live sheet '3' has no content_hash \u2014 schema invariant violated"));
  // The id 9 is free, and the name differs from that of sheet 2 in case alone. The refusal
  // therefore shows that sheet names are unique regardless of case, and it arrives as a database
  // error.
  auto taken = test_support::written(
      conn, [&](db::WriteTx& tx) { return duplicate_worksheet(tx, "1", "9", "TAKEN", kAsStored); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::Database);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn.in_transaction());
}

// Runs the same copy again and again, with the fault one write later each time, until a run gets
// through. Every failed run has to leave the snapshot unchanged, which also gives the next run a
// clean start.
TEST_F(DuplicateTest, AFailureAtAnyWriteLeavesNothingBehind) {
  sheet("1", "Rates");
  // The lookup flag is written by an update after the sheet's insert. Without the flag set here,
  // that write would not be part of the sequence.
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = '1'");
  column("1", "1", "A", R"({"kind":"user"})", 0);
  column("2", "1", "B", R"({"kind":"user"})", 1);
  user_row("r1", "1", 0);
  user_row("r2", "1", 1);
  cell("1", "r1", "1", "a1");
  cell("1", "r1", "2", "b1");
  cell("1", "r2", "2", "b2");
  install_write_faults({"BEFORE INSERT ON worksheets", "BEFORE UPDATE ON worksheets",
                        "BEFORE INSERT ON worksheet_columns", "BEFORE INSERT ON worksheet_rows",
                        "BEFORE INSERT ON worksheet_cells"});
  const auto before = snapshot();
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    fail_write(k);
    auto r = test_support::written_even_if_failed(
        conn, [&](db::WriteTx& tx) { return duplicate_worksheet(tx, "1", "5", "Copy", kAsStored); });
    if (r) break;
    EXPECT_EQ(r.error(), QwError::Database("injected fault"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn.in_transaction());
    // Ends the test if the copy never succeeds, since the loop has no other limit.
    ASSERT_LT(k, 30);
  }
  // sheet, lookup flag, two columns, two rows, three cells.
  EXPECT_EQ(k, 10);
  EXPECT_EQ(cells_of("5"), (Strings{"0|A|a1|1|", "0|B|b1|1|", "1|B|b2|1|"}));
}

}  // namespace
}  // namespace qw::app::db
