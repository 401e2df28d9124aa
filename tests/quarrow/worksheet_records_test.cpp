// Worksheet records: the stored-text parses, the row mappings and the plain
// reads and writes of the worksheet tables, on real project files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/worksheets/sheet_names.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

namespace sql = base::sql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Tests that read or write stored rows run on this fixture, while the pure text parses and the
// JSON checks are plain TESTs because they need no connection.
class WorksheetRecordsTest : public test_support::WorksheetProject {
 protected:
  // Lets a test store texts the table CHECKs would refuse, as an old or
  // foreign file might hold them.
  void allow_bad_values() { exec("PRAGMA ignore_check_constraints=ON"); }
};

TEST(RowSourceText, OnlyTheTwoExactTextsParse) {
  struct Case {
    std::string text;
    // Empty means the text must be refused; a row source has no fallback value, unlike a column
    // source or a wrap mode.
    std::optional<RowSource> want;
  };
  const std::vector<Case> cases = {
      {"user", RowSource::User},   {"engine.markup", RowSource::EngineMarkup},
      {"User", std::nullopt},      {" user", std::nullopt},
      {"engine", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_row_source(c.text, "r1");
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code(), "DATABASE_ERROR");
    }
  }
  // The detail quotes the stored text in escaped form: the quote becomes \" and the newline
  // becomes the two characters \n, so a damaged value cannot break the message over two lines. The
  // row id is passed in only for this text.
  auto bad = parse_row_source("a\"b\n", "row-7");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), R"(worksheet_rows.source has invalid value "a\"b\n" for row row-7)");
}

// The parse returns a plain ColumnSource with no error channel, so a caller cannot tell a stored
// user source from one that failed to parse. list_worksheet_columns shows the same leniency, while
// list_worksheet_columns_wide refuses such a text.
TEST(ColumnSourceText, LenientParseFallsBackToUserAndWriterIsCompact) {
  struct Case {
    std::string text;
    ColumnSource want;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"engine","var":"Length"})", ColumnSource::engine("Length")},
      {R"({"kind":"engine_tag","name":"Wall"})", ColumnSource::engine_tag("Wall")},
      {R"({"kind":"user"})", ColumnSource::user()},
      {R"({"kind":"engine"})", ColumnSource::user()},  // no var
      {"not json", ColumnSource::user()},
      {R"({"kind":"engine","var":"A"} x)", ColumnSource::user()},  // trailing text
      {"", ColumnSource::user()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_column_source(c.text), c.want) << c.text;
  // The writer's exact bytes matter, with kind first and no spaces, because the upsert test
  // compares the stored source column as text.
  EXPECT_EQ(column_source_json(ColumnSource::engine("Height")), R"({"kind":"engine","var":"Height"})");
  EXPECT_EQ(column_source_json(ColumnSource::user()), R"({"kind":"user"})");
}

TEST(WrapModeText, OnlyWrapWraps) {
  EXPECT_EQ(parse_wrap_mode("wrap"), WrapMode::Wrap);
  // Case and trailing space count, and an unknown text gives NoWrap without an error.
  for (std::string_view t : {"nowrap", "WRAP", "", "wrap "}) EXPECT_EQ(parse_wrap_mode(t), WrapMode::NoWrap) << t;
}

// The column reading rules, through the Worksheet mapping over literal rows.
TEST_F(WorksheetRecordsTest, WorksheetMappingAppliesTheColumnRules) {
  // Selecting literals instead of table rows lets each column take a type or value that the table
  // might not store. The mapping goes by index: id, name, kind, content hash, lookup flag, tree
  // order, created, updated.
  auto map = [&](std::string_view select) { return conn.query_row<Worksheet>(select, rows::worksheet); };
  auto ok = map("SELECT 'i', 'n', 'custom', NULL, 2, NULL, 'c', 'u'");
  ASSERT_TRUE(ok);
  // The struct's order differs from the select's: the two dates come before the flag and the tree
  // order. The stored flag 2 reads as true, as does the -1 below, since only zero means false.
  EXPECT_EQ(*ok, (Worksheet{"i", "n", "custom", std::nullopt, "c", "u", true, std::nullopt}));
  // 2147483647 is the largest tree order that fits in 32 bits; one more is among the failing rows
  // below.
  auto negative = map("SELECT 'i', 'n', 'live', 'h', -1, 2147483647, 'c', 'u'");
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->is_lookup_table);
  EXPECT_EQ(negative->tree_order, 2147483647);
  EXPECT_EQ(negative->content_hash, "h");
  EXPECT_FALSE(map("SELECT 'i', 'n', 'custom', NULL, 0, NULL, 'c', 'u'")->is_lookup_table);

  // Each select spoils a single column of an otherwise good row, so a failure can only come from
  // that column. The flag 4294967296 is 2^32: cut down to 32 bits it would become 0 and silently
  // read as false, so the range must be checked before narrowing. SQLite's CAST of a blob to TEXT
  // keeps the bytes unchecked, which is how invalid UTF-8 gets in.
  const std::vector<std::string> failing = {
      "SELECT 'i', 'n', 'custom', NULL, NULL, NULL, 'c', 'u'",         // flag NULL
      "SELECT 'i', 'n', 'custom', NULL, '1', NULL, 'c', 'u'",          // flag as text
      "SELECT 'i', 'n', 'custom', NULL, 4294967296, NULL, 'c', 'u'",   // flag past 32 bits
      "SELECT 'i', 'n', 'custom', NULL, 0, 2147483648, 'c', 'u'",      // tree_order past 32 bits
      "SELECT 'i', 'n', 'custom', NULL, 0, 1.5, 'c', 'u'",             // tree_order real
      "SELECT NULL, 'n', 'custom', NULL, 0, NULL, 'c', 'u'",           // required text NULL
      "SELECT 'i', CAST(x'ff' AS TEXT), 'custom', NULL, 0, NULL, 'c', 'u'",  // not UTF-8
      "SELECT 'i', 'n', 'custom', 7, 0, NULL, 'c', 'u'",               // optional text as integer
      "SELECT 'i', 'n', 'custom', CAST(x'c3' AS TEXT), 0, NULL, 'c', 'u'",  // truncated UTF-8
  };
  for (const std::string& select : failing) EXPECT_FALSE(map(select)) << select;
}

// Each mapping reads its columns in a fixed order and reports the first bad
// one with the database layer's text; a worksheet column reads its source
// first.
TEST_F(WorksheetRecordsTest, EachMappingReportsItsFirstBadColumn) {
  // Turning success into "<ok>" makes an unexpected pass show up as a text mismatch under the
  // case's name, without reading an error that is not there.
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error().message; };
  struct Case {
    std::string name, got, want;
  };
  // Several rows are bad in two places to pin the reading order. The first has NULL at index 1 and
  // at index 4 and must report 1; the column row has NULL at 0 and at 3 and must report 3, because
  // its source is read before its id. The name in a message is the result column's name, which for
  // a bare literal is its own SQL text, hence "name: 5", and otherwise the alias. The worksheet
  // prefix needs an id that was itself readable.
  const std::vector<Case> cases = {
      {"worksheet", err(conn.query_row<Worksheet>("SELECT 'i', NULL, 'k', NULL, NULL, NULL, 'c', 'u'", rows::worksheet)),
       "worksheet 'i': Invalid column type Null at index: 1, name: NULL"},
      {"a sheet name that is not UTF-8 names its sheet",
       err(conn.query_row<Worksheet>("SELECT 's7', CAST(x'43ff' AS TEXT) AS name, 'custom', NULL, 0, NULL, 'c', 'u'",
                                     rows::worksheet)),
       "worksheet 's7': Invalid UTF-8 text at index: 1, name: name"},
      {"an id that is not UTF-8 names none",
       err(conn.query_row<Worksheet>("SELECT CAST(x'ff' AS TEXT) AS id, 'n', 'custom', NULL, 0, NULL, 'c', 'u'",
                                     rows::worksheet)),
       "Invalid UTF-8 text at index: 0, name: id"},
      {"column reads source first",
       err(conn.query_row<WorksheetColumn>("SELECT NULL, 'w', NULL, NULL, NULL, 0, NULL, NULL, 0",
                                           rows::worksheet_column)),
       "Invalid column type Null at index: 3, name: NULL"},
      {"column position",
       err(conn.query_row<WorksheetColumn>("SELECT 'i', 'w', NULL, 'x', NULL, 0, NULL, NULL, 2147483648",
                                           rows::worksheet_column)),
       "Integer 2147483648 out of range at index 8"},
      {"wide column reads source first",
       err(conn.query_row<rows::WideColumn>("SELECT 'i', NULL, NULL, 5, NULL, 0, NULL, NULL, 0", rows::wide_column)),
       "Invalid column type Integer at index: 3, name: 5"},
      {"row", err(conn.query_row<rows::StoredRow>("SELECT 'i', 'w', NULL, NULL, NULL, 'user', 'p', NULL",
                                                   rows::stored_row)),
       "Invalid column type Text at index: 6, name: 'p'"},
      {"preset", err(conn.query_row<ColumnPreset>("SELECT 'i', 'n', NULL, 'c'", rows::column_preset)),
       "Invalid column type Null at index: 2, name: NULL"},
      {"row sizing", err(conn.query_row<WorksheetRowSizing>("SELECT 'r', 1.5", rows::row_sizing)),
       "Invalid column type Real at index: 1, name: 1.5"},
      {"text must be UTF-8",
       err(conn.query_row<WorksheetRowSizing>("SELECT CAST(x'80' AS TEXT) AS id, 1", rows::row_sizing)),
       "Invalid UTF-8 text at index: 0, name: id"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(WorksheetRecordsTest, GetAndListWorksheets) {
  sheet("1", "Costs");
  exec("UPDATE worksheets SET is_lookup_table = 1, tree_order = 3, created_at = '2026-01-02' WHERE id = '1'");
  sheet("2", "Plan", "live", "h1");
  // Sheet 2 is dated before sheet 1, so a list sorted by id or by insertion would come out the
  // other way round.
  exec("UPDATE worksheets SET created_at = '2026-01-01' WHERE id = '2'");

  auto one = get_worksheet(conn, "1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "Costs");
  EXPECT_TRUE(one->is_lookup_table);
  EXPECT_EQ(one->tree_order, 3);
  EXPECT_FALSE(one->is_live());

  auto missing = get_worksheet(conn, "9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), QwError::WorksheetNotFound("9"));

  auto all = list_worksheets(conn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "2");  // creation order
  EXPECT_TRUE((*all)[0].is_live());
  EXPECT_EQ((*all)[0].content_hash, "h1");

  // A bad stored value fails the whole list with the database layer's text.
  exec("UPDATE worksheets SET tree_order = 9999999999 WHERE id = '1'");
  // Sheet 2 is still sound here, yet no partial list comes back: 9999999999 does not fit the
  // 32-bit tree order of sheet 1.
  auto bad = list_worksheets(conn);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "DATABASE_ERROR");
  EXPECT_THAT(bad.error().detail(), HasSubstr("out of range"));
}

TEST_F(WorksheetRecordsTest, NamesCompareWithAsciiCaseOnly) {
  sheet("1", "Émile costs");
  sheet("2", "größe");
  sheet("3", "Takeoff");
  struct Case {
    std::string name;
    bool want;
  };
  // Only A to Z fold. "GRößE" matches "größe" because G, R and E are the only letters that differ,
  // while "grÖße" fails on Ö alone and "GRÖSSE" also on SS for ß. Spaces are not trimmed, so
  // "takeoff " is a free name.
  for (const Case& c : std::vector<Case>{{"Émile costs", true},
                                         {"Émile COSTS", true},
                                         {"éMILE costs", false},
                                         {"Emile costs", false},
                                         {"Takeoff", true},
                                         {"TAKEOFF", true},
                                         {"takeoff ", false},
                                         {"GRößE", true},
                                         {"GRÖSSE", false},
                                         {"grÖße", false},
                                         {"Other", false}}) {
    auto got = sheet_name_taken(conn, c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(WorksheetRecordsTest, TreeOrderIsStoredAndTouchesUpdatedAt) {
  sheet("1", "Costs");
  // An old fixed time makes the touch visible; a timestamp from the sheet's creation could equal
  // the new one if both fell in the same second.
  exec("UPDATE worksheets SET tree_order = 5, updated_at = '2000-01-01 00:00:00' WHERE id = '1'");
  ASSERT_TRUE(test_support::written(
      conn, [&](app::db::WriteTx& tx) { return set_worksheet_tree_order(tx, "1", std::nullopt); }));
  // The dump ends each column with a bar and prints NULL as a word, so this reads: order cleared,
  // updated_at changed.
  EXPECT_THAT(dump("SELECT tree_order, updated_at != '2000-01-01 00:00:00' FROM worksheets"), ElementsAre("NULL|1|"));
  // Negative orders are accepted and stored as given.
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) { return set_worksheet_tree_order(tx, "1", -4); }));
  EXPECT_EQ(get_worksheet(conn, "1")->tree_order, -4);

  // An unknown id must be reported as an error, since an UPDATE that matches no row is a success
  // to SQLite. Comparing snapshots shows that the refused write left nothing behind.
  const auto before = snapshot();
  auto missing =
      test_support::written(conn, [&](app::db::WriteTx& tx) { return set_worksheet_tree_order(tx, "nope", 1); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), QwError::WorksheetNotFound("nope"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(WorksheetRecordsTest, ColumnsListLenientlyAndTheWideReadRefusesBadSources) {
  sheet("1", "Costs");
  // Inserted as c2, c1, c3 but positioned 1, 0, 2, so the indexes used below hold only if the list
  // sorts by position.
  column("c2", "1", "Len", R"({"kind":"engine","var":"Length"})", 1);
  column("c1", "1", std::nullopt, R"({"kind":"user"})", 0);
  // The kind is known but its var is missing: valid JSON that the two readers treat differently.
  column("c3", "1", "Broken", R"({"kind":"engine"})", 2);
  exec("UPDATE worksheet_columns SET default_formula = '=1', is_key = 3, format = 'currency', decimals = 2 "
       "WHERE id = 'c2'");

  auto cols = list_worksheet_columns(conn, "1");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0], (WorksheetColumn{"c1", "1", std::nullopt, ColumnSource::user(), std::nullopt, false,
                                         std::nullopt, std::nullopt, 0}));
  // The stored is_key of 3 reads as true, by the same nonzero rule as the lookup flag.
  EXPECT_EQ((*cols)[1], (WorksheetColumn{"c2", "1", "Len", ColumnSource::engine("Length"), "=1", true, "currency", 2,
                                         1}));
  EXPECT_EQ((*cols)[2].source, ColumnSource::user());

  // One bad source fails the whole wide read, even though c1 and c2 are sound, and the error names
  // the missing field.
  auto wide = list_worksheet_columns_wide(conn, "1");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().code(), "SERIALIZE_ERROR");
  EXPECT_THAT(wide.error().detail(), HasSubstr("var"));

  exec("UPDATE worksheet_columns SET source = '{\"kind\":\"engine_tag\",\"name\":\"Wall\"}' WHERE id = 'c3'");
  auto fixed = list_worksheet_columns_wide(conn, "1");
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)[2].source, ColumnSource::engine_tag("Wall"));
  EXPECT_EQ((*fixed)[1].source, ColumnSource::engine("Length"));

  // Both readers share one signature, so they can be looped over by pointer. An unknown sheet
  // gives an empty list, not an error; a caller that must tell it from a sheet without columns has
  // to look the sheet up itself.
  for (auto* read : {&list_worksheet_columns, &list_worksheet_columns_wide}) {
    auto none = (*read)(conn, "no-such-sheet");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(WorksheetRecordsTest, SizingReads) {
  sheet("1", "Costs");
  column("b", "1", "B", R"({"kind":"user"})", 1);
  column("a", "1", "A", R"({"kind":"user"})", 0);
  exec("UPDATE worksheet_columns SET width_px = 120, wrap_mode = 'wrap' WHERE id = 'b'");
  user_row("r2", "1", 1);
  user_row("r1", "1", 0);
  user_row("r3", "1", 2);
  // Row r2 is left without a height on purpose, to show that the row sizing list skips it.
  exec("UPDATE worksheet_rows SET height_px = 40 WHERE id IN ('r3', 'r1')");

  auto cols = list_column_sizing(conn, "1");
  ASSERT_TRUE(cols);
  // Unlike the row list, this one keeps a column with no stored width, because its wrap mode still
  // has to be reported.
  EXPECT_THAT(*cols, ElementsAre(WorksheetColumnSizing{"a", std::nullopt, WrapMode::NoWrap},
                                 WorksheetColumnSizing{"b", 120, WrapMode::Wrap}));
  auto rows = list_row_sizing(conn, "1");
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, ElementsAre(WorksheetRowSizing{"r1", 40}, WorksheetRowSizing{"r3", 40}));

  // The table's own CHECK refuses 'WRAP', so checks go off first; the reader then falls back to
  // NoWrap.
  allow_bad_values();
  exec("UPDATE worksheet_columns SET wrap_mode = 'WRAP' WHERE id = 'b'");
  EXPECT_EQ(list_column_sizing(conn, "1")->at(1).wrap_mode, WrapMode::NoWrap);
}

TEST_F(WorksheetRecordsTest, RowsReadInPositionOrderAndABadSourceNamesTheFirstRow) {
  sheet("1", "Costs", "live", "h");
  user_row("u2", "1", 3);
  user_row("u1", "1", 1);
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position, cell_format)"
       " VALUES ('m1', '1', 'mk', 'linked', 'engine.markup', 0, '{\"c\":1}')");

  auto rows = list_worksheet_rows(conn, "1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (WorksheetRow{"m1", "1", "mk", std::nullopt, "linked", RowSource::EngineMarkup, 0,
                                     R"({"c":1})"}));
  EXPECT_EQ((*rows)[1].id, "u1");
  EXPECT_EQ((*rows)[2].source, RowSource::User);

  allow_bad_values();
  // Both texts are bad, since the parse is exact about case. The row at the later position is
  // damaged first, yet the error must name u1: rows are read by position and the read stops at
  // position 1 before it reaches u2 at 3.
  exec("UPDATE worksheet_rows SET source = 'USER' WHERE id = 'u2'");
  exec("UPDATE worksheet_rows SET source = 'odd' WHERE id = 'u1'");
  auto bad = list_worksheet_rows(conn, "1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), QwError::Database(R"(worksheet_rows.source has invalid value "odd" for row u1)"));
}

TEST_F(WorksheetRecordsTest, RowCounts) {
  sheet("1", "Live", "live", "h");
  sheet("2", "Costs");
  user_row("u1", "1", 2);
  // This row is linked through a session and the next through a markup. Both carry the source
  // engine.markup, so both belong in the markup count: sheet 1 has three rows, two of them from
  // the engine.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, session_id, link_mode, source, position)"
       " VALUES ('s1', '1', 'sess', 'linked', 'engine.markup', 0)");
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position)"
       " VALUES ('m1', '1', 'mk', 'linked', 'engine.markup', 1)");
  user_row("u2", "2", 0);
  struct Case {
    std::string sheet;
    std::int64_t all, markup;
  };
  // Sheet 9 does not exist and counts as zero, not as an error.
  for (const Case& c : std::vector<Case>{{"1", 3, 2}, {"2", 1, 0}, {"9", 0, 0}}) {
    EXPECT_EQ(count_sheet_rows(conn, c.sheet).value(), c.all) << c.sheet;
    EXPECT_EQ(count_engine_markup_rows(conn, c.sheet).value(), c.markup) << c.sheet;
  }
  // Row u1 was inserted first but sits at position 2, so it comes last.
  EXPECT_THAT(list_sheet_row_ids(conn, "1").value(), ElementsAre("s1", "m1", "u1"));
}

TEST_F(WorksheetRecordsTest, UpsertKeepsSheetAndSizingOfAnExistingColumn) {
  sheet("1", "Costs");
  sheet("2", "Other");
  column("c", "1", "Old", R"({"kind":"user"})", 4);
  // WorksheetColumn has no width or wrap mode, so an upsert cannot supply them; replacing the
  // whole row would lose these two values.
  exec("UPDATE worksheet_columns SET width_px = 80, wrap_mode = 'wrap' WHERE id = 'c'");

  // This names sheet 2 although column c lives on sheet 1. For an existing id the sheet is ignored
  // and the other fields are overwritten, so an upsert cannot move a column between sheets.
  const WorksheetColumn changed{"c", "2", "New", ColumnSource::engine_tag("Zone"), "=A", true, "percentage", 3, 0};
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) { return upsert_worksheet_column(tx, changed); }));
  // The leading 1 is the kept sheet and the closing 80 and wrap are the kept sizing; position goes
  // from 4 to 0.
  EXPECT_THAT(dump("SELECT worksheet_id, label, source, default_formula, is_key, format, decimals, position, width_px,"
                   " wrap_mode FROM worksheet_columns"),
              ElementsAre(R"(1|New|{"kind":"engine_tag","name":"Zone"}|=A|1|percentage|3|0|80|wrap|)"));

  // A new id does take its sheet from the struct, and its sizing starts from no width and nowrap.
  const WorksheetColumn fresh{"d", "2", std::nullopt, ColumnSource::user(), std::nullopt, false,
                              std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) { return upsert_worksheet_column(tx, fresh); }));
  EXPECT_THAT(dump("SELECT worksheet_id, label, source, is_key, decimals, width_px, wrap_mode FROM worksheet_columns "
                   "WHERE id = 'd'"),
              ElementsAre(R"(2|NULL|{"kind":"user"}|0|NULL|NULL|nowrap|)"));
  // Only the new column is listed, which confirms that c did not move here.
  EXPECT_EQ(list_worksheet_columns(conn, "2").value(), std::vector<WorksheetColumn>{fresh});

  // A new column for a sheet that does not exist is refused by the write and comes back as
  // DATABASE_ERROR.
  auto orphan = test_support::written(conn, [&](app::db::WriteTx& tx) {
    return upsert_worksheet_column(tx, WorksheetColumn{"e", "nope"});
  });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code(), "DATABASE_ERROR");
}

TEST_F(WorksheetRecordsTest, LabelIndexTrimsLowerCasesAndKeepsTheFirstColumn) {
  sheet("1", "Costs");
  // Three labels reduce to "unit price", at positions 5, 1 and 3. The lowest position wins, so the
  // index holds "first" even though "late" was inserted before it.
  column("late", "1", "  unit price ", R"({"kind":"user"})", 5);
  column("first", "1", "Unit Price", R"({"kind":"user"})", 1);
  // Trimming covers Unicode spaces too: the tab and the no-break space go here, and the
  // ideographic space below leaves an empty label. Empty and NULL labels get no entry.
  column("mid", "1", "\tUNIT PRICE\u00a0", R"({"kind":"user"})", 3);
  column("blank", "1", " \u3000 ", R"({"kind":"user"})", 0);
  column("none", "1", std::nullopt, R"({"kind":"user"})", 2);
  // Lower-casing reaches beyond ASCII here, so É becomes é, unlike the comparison in
  // sheet_name_taken. The two rules must not be swapped for one another.
  column("school", "1", "ÉCOLE", R"({"kind":"user"})", 4);
  column("strasse", "1", "STRASSE", R"({"kind":"user"})", 6);

  auto index = column_label_index(conn, "1");
  ASSERT_TRUE(index);
  EXPECT_THAT(*index, UnorderedElementsAre(Pair("unit price", "first"), Pair("école", "school"),
                                           Pair("strasse", "strasse")));
  EXPECT_TRUE(column_label_index(conn, "empty")->empty());
}

TEST_F(WorksheetRecordsTest, ColumnIdsByStoredPosition) {
  sheet("1", "Costs");
  column("x", "1", "X", R"({"kind":"user"})", 2);
  column("y", "1", "Y", R"({"kind":"user"})", 0);
  // The keys are the stored positions, counted from zero, not the one-based ones of
  // read_column_for_upsert.
  EXPECT_THAT(column_ids_by_position(conn, "1").value(), UnorderedElementsAre(Pair(2, "x"), Pair(0, "y")));
  EXPECT_TRUE(column_ids_by_position(conn, "2").value().empty());
}

TEST_F(WorksheetRecordsTest, ColumnForUpsertCountsPositionsFromOne) {
  sheet("1", "Costs");
  column("a", "1", "A", R"({"kind":"user"})", 0);
  exec("UPDATE worksheet_columns SET default_formula = '=2', is_key = 1, format = 'normal', decimals = 4 "
       "WHERE id = 'a'");
  auto a = read_column_for_upsert(conn, "a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->has_value());
  // The stored position 0 comes back as 1. upsert_worksheet_column stores a position as given, so
  // passing this one on unchanged would shift the column by one place.
  EXPECT_EQ(**a, (ColumnForUpsert{1, "A", "=2", true, "normal", 4}));
  EXPECT_EQ(list_worksheet_columns(conn, "1")->front().position, 0);
  // An unknown id is a successful read with nothing in it, so callers have two levels to check:
  // the result, then the optional.
  auto none = read_column_for_upsert(conn, "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(WorksheetRecordsTest, SmallSheetReads) {
  sheet("1", "beta");
  sheet("2", "Alpha");
  sheet("3", "Cherry");
  sheet("4", "Zed");
  // Zed stays unflagged and must be missing from the lookup list.
  exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id IN ('1', '2', '3')");
  // Without regard to ASCII case: a byte order would put "Cherry" before "beta".
  using IdName = std::pair<std::string, std::string>;
  auto lookups = list_lookup_sheets(conn);
  ASSERT_TRUE(lookups);
  EXPECT_THAT(*lookups, ElementsAre(IdName{"2", "Alpha"}, IdName{"1", "beta"}, IdName{"3", "Cherry"}));

  column("a", "1", "A", R"({"kind":"user"})", 2);
  column("b", "1", "", R"({"kind":"user"})", 0);
  column("c", "1", std::nullopt, R"({"kind":"user"})", 1);
  column("d", "1", "D", R"({"kind":"user"})", 1);
  // The empty label of b and the NULL label of c are left out, and D at position 1 comes before A
  // at position 2.
  EXPECT_THAT(list_sheet_labels(conn, "1").value(), ElementsAre("D", "A"));

  user_row("r", "1", 0);
  // This cell exists but its raw is empty, which does not count as data; only the cell with "x"
  // does.
  cell("1", "r", "a", "");
  cell("1", "r", "d", "x");
  EXPECT_FALSE(column_has_data(conn, "1", "a").value());
  EXPECT_TRUE(column_has_data(conn, "1", "d").value());

  auto today = read_today(conn);
  ASSERT_TRUE(today);
  // The date changes from run to run, so just its length is checked: ten characters, as in
  // YYYY-MM-DD.
  EXPECT_EQ(today->size(), 10u);

  auto head = read_sheet_kind_and_hash(conn, "1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->kind, "custom");
  EXPECT_FALSE(head->content_hash);
  auto missing = read_sheet_kind_and_hash(conn, "9");
  ASSERT_FALSE(missing);
  // A missing sheet stays a plain no-rows error here, where get_worksheet turns it into
  // WorksheetNotFound; callers of this read have to translate it themselves.
  EXPECT_TRUE(missing.error().is_no_rows());
}

TEST(WorksheetRecordJson, CamelCaseFieldsInOrderWithNulls) {
  namespace json = base::json;
  const Worksheet sheet{"1", "Plan", "live", "h", "c", "u", false, std::nullopt};
  // An absent value is written as null and its key is kept, so a reader can rely on every field
  // being there.
  EXPECT_EQ(json::to_string(sheet),
            R"({"id":"1","name":"Plan","kind":"live","contentHash":"h","createdAt":"c","updatedAt":"u",)"
            R"("isLookupTable":false,"treeOrder":null})");
  const WorksheetColumn col{"7", "1", std::nullopt, ColumnSource::engine("Area"), "=1", true, "normal", 2, 3};
  // The source goes out as a nested object, not as the quoted JSON text the table stores.
  EXPECT_EQ(json::to_string(col),
            R"({"id":"7","worksheetId":"1","label":null,"source":{"kind":"engine","var":"Area"},)"
            R"("defaultFormula":"=1","isKey":true,"format":"normal","decimals":2,"position":3})");
  const WorksheetRow row{"r", "1", "m", std::nullopt, "linked", RowSource::EngineMarkup, 0, std::nullopt};
  // The row source is written as its stored text, engine.markup, not as the enumerator's name.
  EXPECT_EQ(json::to_string(row),
            R"({"id":"r","worksheetId":"1","markupId":"m","sessionId":null,"linkMode":"linked",)"
            R"("source":"engine.markup","position":0,"cellFormat":null})");
  EXPECT_EQ(json::to_string(WorksheetColumnSizing{"7", 80, WrapMode::Wrap}),
            R"({"columnId":"7","widthPx":80,"wrapMode":"wrap"})");
  EXPECT_EQ(json::to_string(WorksheetRowSizing{"r", std::nullopt}), R"({"rowId":"r","heightPx":null})");
  // A preset's columns stay a string that holds JSON, so the empty list appears in quotes.
  EXPECT_EQ(json::to_string(ColumnPreset{"p", "P", "[]", "t"}),
            R"({"id":"p","name":"P","columns":"[]","createdAt":"t"})");
  // Read back from the wire form.
  auto back = json::from_text<WorksheetColumn>(json::to_string(col));
  // The round trip covers the harder fields: a null label must return as empty, and the nested
  // source as the same engine variable.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, col);
}

}  // namespace
}  // namespace qw::app::db
