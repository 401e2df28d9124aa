// Read queries of the verbs and snapshot captures on real project files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/try.hpp"
#include "tests/cascade/support/worksheet_file.hpp"

#include <filesystem>
#include <functional>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/captures.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using qw::test_support::TempDir;

// Pins down the values and error texts of the read queries and captures, on a project file holding
// one sheet with three columns and one row. The fixture writes through the recording functions, so
// SQL and the engine agree at the start; tests then alter stored values with direct SQL to reach
// the failing cases. Many reads need only the connection, while row identity begins with the
// engine's layout and falls back on its provenance when SQL has no row. Single reads are strict
// about bad values, whereas the sheet capture replaces some of them with defaults.
class RecordOpsReadsTest : public ::testing::Test {
 protected:
  RecordOpsReadsTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(register_sheet(conn, eng, "1", "Costs", "custom", {}, false));
    ASSERT_TRUE(record_column_with_id(conn, eng, "1", 1, "a", lang::ColumnSource::user()));
    ASSERT_TRUE(record_column_with_id(conn, eng, "1", 2, "b", lang::ColumnSource::engine("Length")));
    ASSERT_TRUE(record_column_with_id(conn, eng, "1", 3, "n", lang::ColumnSource::user()));  // NULL label
    // The labels are picked for the collision test: one has a letter whose upper case is two
    // letters, the other a double space. Column "n" keeps no label, so its id has to stand in.
    ASSERT_TRUE(update_column_name(conn, eng, "1", "a", "Straße"));
    ASSERT_TRUE(update_column_name(conn, eng, "1", "b", "Unit  price"));
    ASSERT_TRUE(record_row_with_id(conn, eng, "1", 1, "r1", lang::RowSource::User, {}, {}));
  }
  // The directory must be declared before the connection, which is opened on a file inside it
  // during construction.
  TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
};

TEST_F(RecordOpsReadsTest, CountsAndExistence) {
  EXPECT_EQ(count_columns(conn, "1").value(), 3u);
  // Only "b" has an engine source; "a" and "n" are user columns, so the count is 1 of 3.
  EXPECT_EQ(engine_column_count(conn, "1").value(), 1u);
  // An unknown sheet counts as zero columns and is not an error, so callers needing to tell the
  // two apart have to ask sheet_id_exists.
  EXPECT_EQ(count_columns(conn, "nope").value(), 0u);
  EXPECT_TRUE(sheet_id_exists(conn, "1").value());
  EXPECT_FALSE(sheet_id_exists(conn, "nope").value());
  EXPECT_TRUE(column_exists_on_sheet(conn, "1", "a").value());
  EXPECT_FALSE(column_exists_on_sheet(conn, "2", "a").value());
  // The last argument is the sheet left out of the comparison. "COSTS" matches "Costs" because
  // ASCII case is ignored and sheet "9" is not the one holding the name.
  EXPECT_TRUE(sheet_name_exists(conn, "COSTS", "9").value());
  EXPECT_FALSE(sheet_name_exists(conn, "Costs", "1").value());  // never matches itself
  ASSERT_TRUE(register_sheet(conn, eng, "2", "Émile", "live", "h2", false));
  EXPECT_TRUE(sheet_name_exists(conn, "Émile", "1").value());
  EXPECT_FALSE(sheet_name_exists(conn, "éMILE", "1").value());  // SQLite's UPPER folds ASCII only
}

TEST_F(RecordOpsReadsTest, ErrorPrefixesAndMissingRows) {
  struct Case {
    std::string name;
    RecordOpResult<std::string> got;
    std::string want;
  };
  auto label = [&](std::string_view id) -> RecordOpResult<std::string> {
    QW_ASSIGN_OR_RETURN(auto r, read_column_label(conn, id));
    return r.value_or("<none>");
  };
  // The key case differs from the rest: sheet "1" does exist, but none of its columns is promoted,
  // and that too is reported as no rows.
  const std::vector<Case> cases = {
      {"label missing", label("zz"), "read_column_label: Query returned no rows"},
      {"key missing", read_promoted_key_column(conn, "1"), "read_promoted_key_column: Query returned no rows"},
      {"kind missing", read_sheet_kind(conn, "zz"), "read_sheet_kind: Query returned no rows"},
      {"name missing", read_sheet_name(conn, "zz"), "read_sheet_name: Query returned no rows"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().is<RecordOpError::Database>()) << c.name;
    // The full text is built in layers: the error kind adds "SQL error: ", then comes the name of
    // the read, then the database's own message.
    EXPECT_EQ(c.got.error().message(), "SQL error: " + c.want) << c.name;
  }
  EXPECT_EQ(label("n").value(), "<none>");
  EXPECT_EQ(read_sheet_kind(conn, "1").value(), "custom");
  EXPECT_EQ(is_sheet_promoted(conn, "zz").error().message(), "SQL error: is_sheet_promoted: Query returned no rows");
  // The header read is the exception among these lookups: a missing sheet gives a SheetNotFound
  // error carrying the id, which callers can test for without matching text.
  EXPECT_EQ(read_sheet_header(conn, "zz").error(), RecordOpError(RecordOpError::SheetNotFound{"zz"}));
  EXPECT_EQ(read_sheet_header(conn, "1").value(), (SheetHeader{"Costs", "custom", std::nullopt, false}));

  // A database without the tables: each read names itself before SQLite's text.
  auto bare = sql::Connection::open_memory();
  ASSERT_TRUE(bare);
  EXPECT_THAT(count_columns(*bare, "1").error().message(), StartsWith("SQL error: count_columns: no such table"));
  EXPECT_THAT(sheet_id_exists(*bare, "1").error().message(), StartsWith("SQL error: sheet_id_exists: "));
  EXPECT_THAT(read_sheet_header(*bare, "1").error().message(), HasSubstr("read_sheet_header: no such table"));
  // Reads returning several rows also name the step that failed. With no table present, preparing
  // the statement already fails, hence "prepare".
  EXPECT_THAT(list_columns(*bare, "1").error().message(), StartsWith("SQL error: list_columns prepare: no such table"));
  EXPECT_THAT(column_name_collides(*bare, "1", "x", "").error().message(),
              StartsWith("SQL error: column_name_collides prepare: "));
  EXPECT_THAT(capture_row_cells(*bare, "1", "r").error().message(), StartsWith("SQL error: capture_row_cells prepare: "));
  EXPECT_THAT(capture_sheet_snapshot(*bare, "1", "n", "custom", {}, false).error().message(),
              StartsWith("SQL error: capture_sheet_snapshot cols prepare: no such table"));
}

// A row that does not decode fails a multi-row read at its "collect" step
// (the sheet capture calls every step after preparing "query").
TEST_F(RecordOpsReadsTest, MultiRowReadsNameTheRowStep) {
  // SQLite keeps a blob as a blob even in a text column, so these statements succeed and the
  // failure appears only when a row is decoded as text. The cell serves the two cell captures, the
  // column values serve the column reads.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('1', 'r1', 'a', X'00');"
      "UPDATE worksheet_columns SET default_formula = X'01', label = X'02' WHERE id = 'n';"));
  struct Case {
    std::string text;
    std::string prefix;
  };
  // All five reads run while this table is being built. The sheet capture stops at its columns, so
  // it never gets as far as the bad cell.
  const Case cases[] = {
      {list_columns(conn, "1").error().message(), "list_columns collect: "},
      {column_name_collides(conn, "1", "x", "").error().message(), "column_name_collides collect: "},
      {capture_row_cells(conn, "1", "r1").error().message(), "capture_row_cells collect: "},
      {capture_column_cells(conn, "1", "a").error().message(), "capture_column_cells collect: "},
      {capture_sheet_snapshot(conn, "1", "Costs", "custom", {}, false).error().message(),
       "capture_sheet_snapshot cols query: "},
  };
  for (const Case& c : cases) EXPECT_THAT(c.text, StartsWith("SQL error: " + c.prefix + "Invalid column type Blob"));
}

TEST_F(RecordOpsReadsTest, ColumnNameCollides) {
  struct Case {
    std::string label;
    std::string exclude;
    bool want;
  };
  // Names are compared after upper-casing, trimming, and treating each run of white space or "_"
  // as one separator. The stored "Unit  price" and the given "Unit_price" thus meet, while
  // "Unitprice" has no separator and does not. An empty exclude leaves no column out. "Length" is
  // free because it is the source name of "b", not its label.
  const std::vector<Case> cases = {
      {"STRASSE", "", true},        // ß upper-cases to SS
      {"strasse", "", true},
      {"Straße", "a", false},       // the column left out
      {"unit price", "", true},     // case only
      {"Unit_price", "", true},     // white space against "_"
      {"  Unit price__", "", true}, // leading and trailing white space or "_"
      {"Unitprice", "", false},
      {" N ", "", true},            // a column without a label goes by its id
      {"n", "n", false},
      {"b", "", false},             // a labelled column does not go by its id
      {"Length", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_name_collides(conn, "1", c.label, c.exclude).value(), c.want) << c.label;
  }
}

TEST_F(RecordOpsReadsTest, EngineRegionLen) {
  // A separate engine is used since the function depends only on the layout and the counts, with
  // no SQL involved.
  engine::Engine e;
  EXPECT_EQ(engine_region_len(e, "S"), 0u);
  e.set_rows("C", {"a", "b"});
  // The counts are the total and the markup rows, and their difference is the number of user rows.
  // Here 2 - 0 = 2 user rows fill the whole layout of 2, leaving no engine region.
  e.set_row_counts("C", 2, 0);
  EXPECT_EQ(engine_region_len(e, "C"), 0u);  // custom sheet: every row is a user row
  e.set_rows("L", {"m1", "m2", "m3", "u1", "u2"});
  // Five rows in the layout minus 2 - 0 = 2 user rows leaves the first 3 as the engine's.
  e.set_row_counts("L", 2, 0);
  EXPECT_EQ(engine_region_len(e, "L"), 3u);
  // 9 - 1 = 8 user rows cannot fit in a layout of 5, so the result is 0 instead of wrapping below
  // zero.
  e.set_row_counts("L", 9, 1);
  EXPECT_EQ(engine_region_len(e, "L"), 0u);  // counts larger than the layout
  // 1 - 4 would be negative; it is taken as 0 user rows, so all 5 rows count as the engine's.
  e.set_row_counts("L", 1, 4);
  EXPECT_EQ(engine_region_len(e, "L"), 5u);  // markup count above the total counts no user row
}

TEST_F(RecordOpsReadsTest, RowIdentity) {
  // Positions start at 1. Zero is refused with a shorter text that does not name the sheet, unlike
  // a position past the end.
  EXPECT_EQ(read_row_identity(eng, conn, "1", 0).error().message(), "read_row_identity: position 0 out of engine layout");
  EXPECT_EQ(read_row_identity(eng, conn, "1", 2).error().message(),
            "read_row_identity: position 2 out of engine layout for sheet 1");
  EXPECT_EQ(read_row_identity(eng, conn, "1", 1).value(), (RowIdentity{"r1", lang::RowSource::User, {}, {}}));
  // These two rows enter the engine's layout without a worksheet_rows entry, which forces the read
  // to look at provenance for them.
  ASSERT_TRUE(register_row_in_layout(conn, eng, "1", 2, "sess-row"));
  ASSERT_TRUE(register_row_in_layout(conn, eng, "1", 3, "orphan"));
  // Only "sess-row" gets a provenance, so it resolves to an engine row with session "cs". "orphan"
  // has neither source of identity and must be refused rather than given an invented one.
  eng.set_markup_rows("1", {"r1", "sess-row", "orphan"}, {{"sess-row", engine::RowProvenance::session("cs")}});
  EXPECT_EQ(read_row_identity(eng, conn, "1", 2).value(),
            (RowIdentity{"sess-row", lang::RowSource::EngineMarkup, {}, "cs"}));
  EXPECT_EQ(read_row_identity(eng, conn, "1", 3).error().message(),
            "read_row_identity: row orphan on sheet 1 has no worksheet_rows entry and no engine row provenance; "
            "refusing to fabricate markup identity");
  // The table's CHECK would reject an unknown source, so checking is switched off for this one
  // update and back on straight after.
  ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON;"
                                 "UPDATE worksheet_rows SET source = 'odd' WHERE id = 'r1';"
                                 "PRAGMA ignore_check_constraints=OFF;"));
  EXPECT_EQ(read_row_identity(eng, conn, "1", 1).error(), RecordOpError(RecordOpError::Unusable{"invalid row source: odd"}));
  auto snap = capture_sheet_snapshot(conn, "1", "Costs", "custom", {}, false).value();
  // The capture reads the stored rows, so the two rows known only to the layout do not appear in
  // it.
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].source, lang::RowSource::User);  // lenient in the capture
}

// Each of the three texts the row identity reads refuses stored bytes that are
// not UTF-8, naming its column, rather than handing them on as an id.
TEST_F(RecordOpsReadsTest, RowIdentityRefusesTextThatIsNotUtf8) {
  for (const char* column : {"source", "markup_id", "session_id"}) {
    SCOPED_TRACE(column);
    // Each column is damaged inside its own savepoint, so the next pass starts from a sound row
    // and an error can only name the column under test.
    auto sp = sql::Savepoint::begin(conn, "damage");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON"));
    // In UTF-8 the byte C3 must be followed by a continuation byte, and 28 is not one. The CAST
    // changes the type to text but keeps the bytes, so the value passes as text and fails only on
    // the encoding.
    ASSERT_TRUE(conn.execute_batch(std::string("UPDATE worksheet_rows SET ") + column +
                                   " = CAST(x'75c328' AS TEXT) WHERE id = 'r1'"));
    auto read = read_row_identity(eng, conn, "1", 1);
    // A read that wrongly succeeds becomes the word "read", so the checks below fail with a clear
    // text instead of calling error() on a good result.
    const std::string said = read ? "read" : read.error().message();
    EXPECT_THAT(said, HasSubstr("Invalid UTF-8 text"));
    EXPECT_THAT(said, HasSubstr(std::string("name: ") + column));
    ASSERT_TRUE(sp->rollback());
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=OFF"));
  }
  EXPECT_EQ(read_row_identity(eng, conn, "1", 1).value(), (RowIdentity{"r1", lang::RowSource::User, {}, {}}));
}

// The sheet and column reads refuse a stored text that is not UTF-8, naming
// its column, rather than handing the bytes on as a name, id or formula.
TEST_F(RecordOpsReadsTest, SheetAndColumnReadsRefuseTextThatIsNotUtf8) {
  // Reduces results of different types to one string, either "read" or the error text, so one loop
  // can handle every kind of read.
  auto said = [](const auto& r) { return r ? std::string("read") : r.error().message(); };
  struct Case {
    std::string damage;
    // The read is stored as a function because it runs twice: once on the damaged value and again
    // after the rollback.
    std::function<std::string()> read;
    std::string column;
  };
  // Several reads touch the same column, so a damage statement may occur more than once, each time
  // paired with another read. Where a column's id itself is damaged, the read finds it by
  // position, sheet or key flag.
  const Case cases[] = {
      {"UPDATE worksheet_columns SET id = CAST(x'6ec328' AS TEXT) WHERE id = 'n'",
       [&] { return said(read_column_identity(conn, "1", 3)); }, "id"},
      {"UPDATE worksheet_columns SET source = CAST(x'7bc3287d' AS TEXT) WHERE id = 'a'",
       [&] { return said(read_column_identity(conn, "1", 1)); }, "source"},
      {"UPDATE worksheet_columns SET label = CAST(x'53c328' AS TEXT) WHERE id = 'a'",
       [&] { return said(read_column_identity(conn, "1", 1)); }, "label"},
      {"UPDATE worksheet_columns SET default_formula = CAST(x'3dc328' AS TEXT) WHERE id = 'a'",
       [&] { return said(read_column_identity(conn, "1", 1)); }, "default_formula"},
      {"UPDATE worksheet_columns SET format = CAST(x'30c328' AS TEXT) WHERE id = 'a'",
       [&] { return said(read_column_identity(conn, "1", 1)); }, "format"},
      {"UPDATE worksheets SET name = CAST(x'43c328' AS TEXT) WHERE id = '1'",
       [&] { return said(read_sheet_header(conn, "1")); }, "name"},
      {"UPDATE worksheets SET kind = CAST(x'63c328' AS TEXT) WHERE id = '1'",
       [&] { return said(read_sheet_header(conn, "1")); }, "kind"},
      {"UPDATE worksheets SET content_hash = CAST(x'68c328' AS TEXT) WHERE id = '1'",
       [&] { return said(read_sheet_header(conn, "1")); }, "content_hash"},
      {"UPDATE worksheet_columns SET id = CAST(x'6ec328' AS TEXT) WHERE id = 'n'",
       [&] { return said(list_columns(conn, "1")); }, "id"},
      {"UPDATE worksheet_columns SET default_formula = CAST(x'3dc328' AS TEXT) WHERE id = 'n'",
       [&] { return said(list_columns(conn, "1")); }, "default_formula"},
      {"UPDATE worksheet_columns SET id = CAST(x'6ec328' AS TEXT) WHERE id = 'n'",
       [&] { return said(column_name_collides(conn, "1", "zzz", "")); }, "id"},
      {"UPDATE worksheet_columns SET label = CAST(x'53c328' AS TEXT) WHERE id = 'a'",
       [&] { return said(column_name_collides(conn, "1", "zzz", "")); }, "label"},
      {"UPDATE worksheet_columns SET id = CAST(x'61c328' AS TEXT) WHERE id = 'a'",
       [&] { return said(ordered_labels(conn, "1")); }, "id"},
      {"UPDATE worksheet_columns SET label = CAST(x'53c328' AS TEXT) WHERE id = 'a'",
       [&] { return said(ordered_labels(conn, "1")); }, "label"},
      {"UPDATE worksheets SET kind = CAST(x'63c328' AS TEXT) WHERE id = '1'",
       [&] { return said(read_sheet_kind(conn, "1")); }, "kind"},
      {"UPDATE worksheet_columns SET label = CAST(x'53c328' AS TEXT) WHERE id = 'a'",
       [&] { return said(read_column_label(conn, "a")); }, "label"},
      {"UPDATE worksheet_columns SET source = CAST(x'7bc3287d' AS TEXT) WHERE id = 'a'",
       [&] { return said(read_column_source(conn, "a")); }, "source"},
      {"UPDATE worksheet_columns SET is_key = 1, id = CAST(x'6ec328' AS TEXT) WHERE id = 'n'",
       [&] {
         // The sound read runs after the rollback, when no column is the key.
         auto key = read_promoted_key_column(conn, "1");
         // The undamaged sheet has no key column, so "no rows" is its sound answer and has to
         // count as "read" for the final check in the loop.
         return key || key.error().message().find("no rows") != std::string::npos ? std::string("read")
                                                                                 : key.error().message();
       },
       "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    auto sp = sql::Savepoint::begin(conn, "damage");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON"));
    ASSERT_TRUE(conn.execute_batch(c.damage));
    // Runs before the rollback, while the damaged value is still in place.
    const std::string text = c.read();
    EXPECT_THAT(text, HasSubstr("Invalid UTF-8 text"));
    EXPECT_THAT(text, HasSubstr("name: " + c.column));
    ASSERT_TRUE(sp->rollback());
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=OFF"));
    // Reading again after the rollback proves that the damage caused the error and that nothing
    // leaks into the next case.
    EXPECT_EQ(c.read(), "read");
  }
}

TEST_F(RecordOpsReadsTest, ColumnIdentityAndSources) {
  // Positions are one-based in this call, so 2 is the column recorded second, "b".
  auto b = read_column_identity(conn, "1", 2).value();
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.source, lang::ColumnSource::engine("Length"));
  EXPECT_EQ(b.label, "Unit  price");
  // Position 0 is turned down before any query, whereas 9 is a plausible position that SQL simply
  // does not find, hence the two different texts.
  EXPECT_EQ(read_column_identity(conn, "1", 0).error().message(), "read_column_identity: position 0 out of engine layout");
  EXPECT_EQ(read_column_identity(conn, "1", 9).error().message(), "SQL error: read_column_identity: Query returned no rows");
  // A missing column is an empty result here and not an error, unlike in read_column_label.
  EXPECT_EQ(read_column_source(conn, "zz").value(), std::nullopt);
  EXPECT_EQ(read_column_source(conn, "a").value(), lang::ColumnSource::user());
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET source = 'not json' WHERE id = 'a'"));
  // Both reads reject the source, but with slightly different texts: only read_column_source has
  // the word "parse".
  EXPECT_THAT(read_column_identity(conn, "1", 1).error().message(),
              StartsWith("JSON encode/decode error: column source JSON: "));
  EXPECT_THAT(read_column_source(conn, "a").error().message(),
              StartsWith("JSON encode/decode error: column source JSON parse: "));
  auto snap = capture_sheet_snapshot(conn, "1", "Costs", "custom", {}, false).value();
  // The capture is lenient: a source it cannot parse becomes a user source, so a damaged column
  // does not block capturing the sheet.
  EXPECT_EQ(snap.columns.at(0).source, lang::ColumnSource::user());

  ASSERT_TRUE(update_column_metadata(conn, "b", std::optional<std::string>("=1"), {}, {}, {}));
  // An empty formula is stored on "n", while "a" has none at all. Neither belongs in the map of
  // defaults, which is why it ends with the single entry for "b".
  ASSERT_TRUE(update_column_metadata(conn, "n", std::optional<std::string>(""), {}, {}, {}));
  auto cols = list_columns(conn, "1").value();
  ASSERT_EQ(cols.size(), 3u);
  // Entries follow the column positions, so index 1 is "b".
  EXPECT_EQ(cols[1], (std::pair<std::string, std::optional<std::string>>{"b", "=1"}));
  auto defaults = default_formula_map(cols);
  EXPECT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults.at("b"), "=1");
}

TEST_F(RecordOpsReadsTest, SheetSnapshotAndCellCaptures) {
  ASSERT_TRUE(record_row_with_id(conn, eng, "1", 2, "r2", lang::RowSource::User, {}, {}));
  // Three cells across two rows and three columns: r2 has no cell in "b" and column "n" has none
  // anywhere, which shows that the maps hold only stored cells.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
      " ('1', 'r1', 'a', 'x'), ('1', 'r1', 'b', '=1'), ('1', 'r2', 'a', 'y');"));
  auto snap = capture_sheet_snapshot(conn, "1", "Costs", "custom", {}, true).value();
  EXPECT_EQ(snap.name, "Costs");
  // The sheet was registered with false, so the true seen here comes from the argument and not
  // from the database. A caller must pass the current values.
  EXPECT_TRUE(snap.is_lookup_table);
  ASSERT_EQ(snap.columns.size(), 3u);
  EXPECT_EQ(snap.columns[2].id, "n");
  // Stored positions start at 0: the column recorded at position 3 comes back as 2.
  EXPECT_EQ(snap.columns[2].position, 2);
  EXPECT_EQ(snap.columns[2].label, std::nullopt);
  ASSERT_EQ(snap.rows.size(), 2u);
  EXPECT_EQ(snap.rows[0].cells, (CellMap{{"a", "x"}, {"b", "=1"}}));
  EXPECT_EQ(snap.rows[1].cells, (CellMap{{"a", "y"}}));
  // A row capture is keyed by column id and a column capture by row id, though both return the
  // same map type.
  EXPECT_EQ(capture_row_cells(conn, "1", "r1").value(), (CellMap{{"a", "x"}, {"b", "=1"}}));
  EXPECT_EQ(capture_column_cells(conn, "1", "a").value(), (CellMap{{"r1", "x"}, {"r2", "y"}}));
  // An unknown row gives an empty map, the same answer as a row without cells.
  EXPECT_TRUE(capture_row_cells(conn, "1", "zz").value().empty());

  ASSERT_TRUE(register_sheet(conn, eng, "2", "Empty", "custom", {}, false));
  ASSERT_TRUE(record_column_with_id(conn, eng, "2", 1, "e1", lang::ColumnSource::user()));
  // Columns without any rows must still be captured, so an empty sheet keeps its layout.
  auto empty = capture_sheet_snapshot(conn, "2", "Empty", "custom", {}, false).value();
  EXPECT_EQ(empty.columns.size(), 1u);
  EXPECT_TRUE(empty.rows.empty());

  // A position outside the 32-bit range fails the rows step with its text.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET position = 5000000000 WHERE id = 'r2'"));
  // SQLite integers hold 64 bits, so the update is accepted and the value fails only when read
  // into the narrower position. The columns were read without trouble, so the error names the rows
  // step.
  EXPECT_THAT(capture_sheet_snapshot(conn, "1", "Costs", "custom", {}, false).error().message(),
              StartsWith("SQL error: capture_sheet_snapshot rows query: "));
}

}  // namespace
}  // namespace qw::cascade::record_ops
