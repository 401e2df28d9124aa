// The shared statements on worksheet_columns, worksheets and worksheet_cells, on a real
// project file: each read and write addresses the column or sheet it names
// and nothing else, and every text column is read by the checked rule.
#include <gtest/gtest.h>

#include "tests/cascade/support/worksheet_file.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::record_ops::column_table {
namespace {

namespace sql = base::sql;
using qw::test_support::TempDir;

// Turns a read's Result into text so that reads of different types can share one table of expected
// strings. An error becomes "error: ..." and shows up as a mismatch carrying its message, so an
// empty Result is not dereferenced. Callers name T themselves: a lambda cannot deduce the
// std::function parameter, but converts to it once T is fixed.
template <typename T>
std::string shown(const sql::Result<T>& r, const std::function<std::string(const T&)>& f) {
  if (!r) return "error: " + r.error().message;
  return f(*r);
}
// The quotes keep a stored empty text, shown as '', apart from an absent one, shown as NULL, and a
// stored word NULL would show as 'NULL'.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }
// Rows read in no set order, sorted and each ended by ';'.
std::string sorted_rows(std::vector<std::string> rows) {
  // The parameter is a copy, so it can be sorted in place. Rows "b" and "a" give "a;b;", and no
  // rows give an empty string.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + ";";
  return out;
}

// Sheet 1 holds b (position 0, bare) and a (position 1, every setting
// filled), inserted in the other order so that only ORDER BY gives b, a;
// sheet 2 holds c.
class ColumnTableTest : public ::testing::Test {
 protected:
  // The path comes from dir_, so dir_ has to be built before conn; the declaration order of the
  // two members sees to that, not the order written here.
  ColumnTableTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs on a half-filled file.
    // Columns b and c are given just an id, a sheet and a position; what the tests expect of b
    // beyond that, such as the source {"kind":"user"}, key=0 and the wrap nowrap, comes from the
    // table's own defaults.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES"
        " ('1', 'One', 'custom', 'x', 'x'), ('2', 'Two', 'custom', 'x', 'x');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, source, default_formula, is_key, format, decimals,"
        " position) VALUES ('a', '1', 'A', '{\"kind\":\"engine\",\"var\":\"Quantity\"}', '=1', 1, '0.00', 2, 1);"
        "INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('b', '1', 0), ('c', '2', 0);"));
  }
  // Reads one value as text and gives an error back as text too, so it can stand directly in an
  // EXPECT_EQ. The statements passed here use quote() or group_concat, so numbers and NULL also
  // arrive as text.
  std::string stored(std::string_view select) {
    auto v = conn.query_scalar<std::string>(select);
    return v ? *v : "error: " + v.error().message;
  }
  // Must stay above conn: members are built in declaration order and destroyed in reverse, so the
  // directory exists before the file is opened and the connection closes before the directory
  // object goes away.
  TempDir dir_;
  sql::Connection conn;
};

// Each case makes one read and compares its rendered answer. Columns a, b and c differ in sheet,
// position and settings, so an answer taken from the wrong row shows up as a different string.
TEST_F(ColumnTableTest, ReadsAnswerForTheColumnAndSheetNamed) {
  auto flag = [](const bool& b) { return std::string(b ? "yes" : "no"); };
  // Keeps the order it is given, unlike the sorting helpers, because the order is what the test
  // checks: a was inserted first, yet "b;a;" is wanted.
  auto ids = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + ";";
    return out;
  };
  auto position = [](const std::optional<std::int64_t>& p) { return p ? std::to_string(*p) : std::string("none"); };
  // Two levels of absence are told apart. The outer optional is empty when there is no such column
  // ("none"), the inner one when the column exists and its formula is NULL ("NULL").
  auto formula = [](const std::optional<std::optional<std::string>>& f) {
    return f ? opt(*f) : std::string("none");
  };
  // Puts the four settings on one line so that a swapped pair of fields shows. Column a gives
  // "'=1' key=1 '0.00' 2" and the bare column b gives "NULL key=0 NULL NULL".
  auto meta = [](const std::optional<Metadata>& m) {
    if (!m) return std::string("none");
    return opt(m->default_formula) + " key=" + (m->is_key ? "1" : "0") + " " + opt(m->format) + " " +
           (m->decimals ? std::to_string(*m->decimals) : "NULL");
  };
  auto where = [](const std::optional<Location>& l) {
    return l ? l->sheet + "@" + std::to_string(l->position) : std::string("none");
  };
  // Sorted before joining, so the test fixes which pairs come back and not the order in which
  // sources() gives them.
  auto pairs = [](const std::vector<std::pair<std::string, std::string>>& v) {
    std::vector<std::string> lines;
    for (const auto& [id, src] : v) lines.push_back(id + "=" + src);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + ";";
    return out;
  };
  // The read is held as a closure and runs in the loop below, so each one is made right before its
  // comparison.
  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string want;
  };
  // The negative cases matter as much as the positive ones: id "c" is taken although it sits on
  // sheet 2, while on_sheet and position_on_sheet must find nothing for "a" when sheet 2 is named.
  // Asking on_sheet for sheet "a" and column "1" answers "no", which a call with its two arguments
  // crossed inside would not.
  const std::vector<Case> cases = {
      {"id taken on another sheet", [&] { return shown<bool>(id_taken(conn, "c"), flag); }, "yes"},
      {"id taken nowhere", [&] { return shown<bool>(id_taken(conn, "z"), flag); }, "no"},
      {"on its sheet", [&] { return shown<bool>(on_sheet(conn, "1", "a"), flag); }, "yes"},
      {"not on another sheet", [&] { return shown<bool>(on_sheet(conn, "2", "a"), flag); }, "no"},
      {"sheet and id not swapped", [&] { return shown<bool>(on_sheet(conn, "a", "1"), flag); }, "no"},
      {"ids in position order", [&] { return shown<std::vector<std::string>>(ids_in_order(conn, "1"), ids); }, "b;a;"},
      {"ids of another sheet", [&] { return shown<std::vector<std::string>>(ids_in_order(conn, "2"), ids); }, "c;"},
      {"position", [&] { return shown<std::optional<std::int64_t>>(position_on_sheet(conn, "1", "a"), position); },
       "1"},
      {"position off its sheet",
       [&] { return shown<std::optional<std::int64_t>>(position_on_sheet(conn, "2", "a"), position); }, "none"},
      {"default formula",
       [&] { return shown<std::optional<std::optional<std::string>>>(default_formula(conn, "a"), formula); }, "'=1'"},
      {"default formula NULL",
       [&] { return shown<std::optional<std::optional<std::string>>>(default_formula(conn, "b"), formula); }, "NULL"},
      {"default formula of no column",
       [&] { return shown<std::optional<std::optional<std::string>>>(default_formula(conn, "z"), formula); }, "none"},
      {"metadata", [&] { return shown<std::optional<Metadata>>(metadata(conn, "a"), meta); }, "'=1' key=1 '0.00' 2"},
      {"bare metadata", [&] { return shown<std::optional<Metadata>>(metadata(conn, "b"), meta); },
       "NULL key=0 NULL NULL"},
      {"metadata of no column", [&] { return shown<std::optional<Metadata>>(metadata(conn, "z"), meta); }, "none"},
      {"location", [&] { return shown<std::optional<Location>>(location(conn, "a"), where); }, "1@1"},
      {"location of no column", [&] { return shown<std::optional<Location>>(location(conn, "z"), where); }, "none"},
      {"sources", [&] { return shown<std::vector<std::pair<std::string, std::string>>>(sources(conn, "1"), pairs); },
       "a={\"kind\":\"engine\",\"var\":\"Quantity\"};b={\"kind\":\"user\"};"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.want) << c.what;
}

// Runs each setter twice, first on the missing id "z" and then on b, with column a as the witness.
// The count returned has to be 0 and then 1, the field of b has to hold the new value, and the
// same field of a must be as it was before both calls.
TEST_F(ColumnTableTest, EachWriteChangesOneFieldOfTheNamedColumn) {
  struct Case {
    const char* what;
    // Takes the column id as a parameter so the same write can be aimed at the missing column and
    // at b.
    std::function<sql::Result<std::int64_t>(std::string_view col)> write;
    const char* field;
    std::string want;  // the field of column b afterwards, as SQL quotes it
  };
  // The order of the cases counts, since they all write to the same column b. Each "cleared" case
  // follows the one that sets a value: the formula goes to '=2' and then to NULL, the width to 120
  // and then to NULL. Run first, a clearing would find NULL already there and prove nothing.
  const std::vector<Case> cases = {
      {"default formula", [&](std::string_view c) { return set_default_formula(conn, c, "=2"); }, "default_formula",
       "'=2'"},
      {"default formula cleared",
       [&](std::string_view c) { return set_default_formula(conn, c, std::nullopt); }, "default_formula", "NULL"},
      {"label", [&](std::string_view c) { return set_label(conn, c, "Bee"); }, "label", "'Bee'"},
      {"position", [&](std::string_view c) { return set_position(conn, c, 7); }, "position", "7"},
      {"width", [&](std::string_view c) { return set_width(conn, c, 120); }, "width_px", "120"},
      {"width cleared", [&](std::string_view c) { return set_width(conn, c, std::nullopt); }, "width_px", "NULL"},
      {"wrap", [&](std::string_view c) { return set_wrap(conn, c, "wrap"); }, "wrap_mode", "'wrap'"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failures reported inside this loop pass, including those from the
    // assertions that give no message of their own.
    SCOPED_TRACE(c.what);
    // SQL cannot bind a column name as a parameter, so the field is joined into the text; it comes
    // from the table above. quote() renders each kind of value as text: 'Bee' for a label, 7 for a
    // position and NULL for a cleared field.
    auto field_of = [&](std::string_view col) {
      return stored(std::string("SELECT quote(") + c.field + ") FROM worksheet_columns WHERE id = '" +
                    std::string(col) + "'");
    };
    // Taken before either write, so the comparison at the end of the pass covers the call with the
    // missing id as well as the one on b.
    const std::string a_before = field_of("a");
    auto missing = c.write("z");
    ASSERT_TRUE(missing) << missing.error().message;
    // A write that finds no column is a success that changed 0 rows, not an error; a caller who
    // needs the column to exist has to look at the count.
    EXPECT_EQ(*missing, 0);
    auto changed = c.write("b");
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1);
    EXPECT_EQ(field_of("b"), c.want);
    EXPECT_EQ(field_of("a"), a_before);
  }
  // Column b goes and both a, on the same sheet, and c, at the same position 0 on the other sheet,
  // have to stay.
  auto removed = remove(conn, "b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(stored("SELECT group_concat(id, ',') FROM (SELECT id FROM worksheet_columns ORDER BY id)"), "a,c");
}

// A stored text that is not UTF-8 is refused by every read that returns
// text, naming the column, as the application's record readers refuse it.
TEST_F(ColumnTableTest, TextThatIsNotUtf8IsRefused) {
  // CAST(X'..' AS TEXT) stores the bytes with type TEXT and does not check them, which is how
  // broken text gets into the file. The new column carries a bad id, source, default formula and
  // format at once. The test then repairs them one after another, so that each repair brings the
  // next bad column to the front.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_columns (id, worksheet_id, label, source, default_formula, format, position)"
      " VALUES (CAST(X'62AD' AS TEXT), '2', 'L', CAST(X'7BFF7D' AS TEXT), CAST(X'3DC0' AS TEXT),"
      " CAST(X'E0' AS TEXT), 1)"));
  // The same two bytes as X'62AD' above. Bound as a parameter they match the stored id, so the
  // reads by id below do find this column.
  const std::string bad_id("b\xAD");
  auto refused = [](const sql::Error& e, std::string_view name) {
    return e.code == sql::Error::kColumnType && e.message.find("Invalid UTF-8 text") != std::string::npos &&
           e.message.find(name) != std::string::npos;
  };
  // Sheet 2 also holds the good column c at position 0. One bad id still fails the whole list; the
  // read does not skip it and return the rest.
  auto ids = ids_in_order(conn, "2");
  ASSERT_FALSE(ids);
  EXPECT_TRUE(refused(ids.error(), "id")) << ids.error().message;
  auto src = sources(conn, "2");
  ASSERT_FALSE(src);
  EXPECT_TRUE(refused(src.error(), "id")) << src.error().message;
  auto defaults = default_formulas(conn, "2");
  ASSERT_FALSE(defaults);
  EXPECT_TRUE(refused(defaults.error(), "id")) << defaults.error().message;
  // The bad id serves here to find the row and is not returned, so the refusal falls on the
  // formula: '=' followed by C0, a byte that does not occur in UTF-8.
  auto df = default_formula(conn, bad_id);
  ASSERT_FALSE(df);
  EXPECT_TRUE(refused(df.error(), "default_formula")) << df.error().message;
  // The format is bad too, but the default formula is the one named, which fixes the order in
  // which metadata() reads its columns.
  auto meta = metadata(conn, bad_id);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(refused(meta.error(), "default_formula")) << meta.error().message;
  // The sheet id is good; the source (read second) is not.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET id = 'd' WHERE worksheet_id = '2' AND position = 1"));
  // With the id repaired, the read gets past it and meets the bad source.
  auto src2 = sources(conn, "2");
  ASSERT_FALSE(src2);
  EXPECT_TRUE(refused(src2.error(), "source")) << src2.error().message;
  auto defaults2 = default_formulas(conn, "2");
  ASSERT_FALSE(defaults2);
  EXPECT_TRUE(refused(defaults2.error(), "default_formula")) << defaults2.error().message;
  auto meta2 = metadata(conn, "d");
  ASSERT_FALSE(meta2);
  EXPECT_TRUE(refused(meta2.error(), "default_formula")) << meta2.error().message;
  // A NULL formula is acceptable, so clearing it lets metadata() go on to the format, a lone E0
  // that opens a three-byte sequence and has nothing after it.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = NULL WHERE id = 'd'"));
  auto meta3 = metadata(conn, "d");
  ASSERT_FALSE(meta3);
  EXPECT_TRUE(refused(meta3.error(), "format")) << meta3.error().message;
  // A sheet whose own id is the byte '3' followed by FF, then a column on it. The column's id 'e'
  // is good; location() returns the sheet id, so that is the text it must refuse.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES (CAST(X'33FF' AS TEXT), 'T', 'custom',"
      " 'x', 'x');"
      "INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('e', CAST(X'33FF' AS TEXT), 0)"));
  auto where = location(conn, "e");
  ASSERT_FALSE(where);
  EXPECT_TRUE(refused(where.error(), "worksheet_id")) << where.error().message;
}

// The default formulas that fill a sheet's empty cells: only its own
// columns', and only those present and not empty.
TEST_F(ColumnTableTest, DefaultFormulasAreTheSheetsPresentNonEmptyOnes) {
  // Sheet 1 now holds one formula of each sort: a with '=1', b with NULL, e with an empty text and
  // f with '=[A]*2'. Only a and f should be listed. On sheet 2, c has NULL and g has '=9'.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_columns (id, worksheet_id, default_formula, position) VALUES"
      " ('e', '1', '', 2), ('f', '1', '=[A]*2', 3), ('g', '2', '=9', 1)"));
  // Sorted by id, because the order of the answer is not under test. The first '=' in the output
  // is the separator and the second belongs to the formula, so column a with '=1' prints as
  // "a==1;". A sheet that does not exist prints as an empty string, not as an error.
  auto listed = [&](std::string_view sheet) {
    auto r = default_formulas(conn, sheet);
    if (!r) return "error: " + r.error().message;
    std::sort(r->begin(), r->end());
    std::string out;
    for (const auto& [id, f] : *r) out += id + "=" + f + ";";
    return out;
  };
  EXPECT_EQ(listed("1"), "a==1;f==[A]*2;");
  EXPECT_EQ(listed("2"), "g==9;");
  EXPECT_EQ(listed("3"), "");
}

// A read of ids as "a;b;", or its error.
std::string joined(const sql::Result<std::vector<std::string>>& r) {
  // Keeps the order of the ids, since the tests that use it are about order; sorted_rows would
  // hide a wrong one.
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& s : *r) out += s + ";";
  return out;
}

// Row and column ids in position order, one reader each for every layer: as
// stored (any bytes, as a layout takes them) or by the checked rule.
TEST_F(ColumnTableTest, IdsInPositionOrderAreReadAsStoredOrChecked) {
  // r2 is stored before r1 but has the higher position, so reading in insertion order would give
  // the wrong answer. Row r\xFF on sheet 1 and column x\xFE on sheet 2 are not UTF-8, which leaves
  // sheet 2's rows and sheet 1's columns as the good lists for the checked reads.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('r2', '1', 1), ('r1', '1', 0), ('q', '2', 0),"
      " (CAST(X'72FF' AS TEXT), '1', 2);"
      "INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES (CAST(X'78FE' AS TEXT), '2', 1)"));
  using engine::IdText;
  // AsStored hands the bytes on untouched, so the bad id comes back as the last of three in
  // position order.
  EXPECT_EQ(joined(engine::row_ids_in_order(conn, "1", IdText::AsStored)), "r1;r2;r\xFF;");
  EXPECT_EQ(joined(engine::row_ids_in_order(conn, "2", IdText::Checked)), "q;");
  EXPECT_EQ(joined(engine::column_ids_in_order(conn, "1", IdText::Checked)), "b;a;");
  EXPECT_EQ(joined(engine::column_ids_in_order(conn, "2", IdText::AsStored)), "c;x\xFE;");
  // The same two lists that were just read as stored, now by the checked rule: each holds one bad
  // id and must fail as a whole.
  for (const auto& r : {engine::row_ids_in_order(conn, "1", IdText::Checked),
                        engine::column_ids_in_order(conn, "2", IdText::Checked)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, sql::Error::kColumnType) << r.error().message;
    EXPECT_NE(r.error().message.find("Invalid UTF-8 text"), std::string::npos) << r.error().message;
  }
}

// Row ids read first in the sheet index's order give the sorted read's ids:
// where the positions rise in that order, and where they do not (a row moved
// up after it was stored, or one stored out of order), as stored bytes.
TEST_F(ColumnTableTest, RowIdsReadUnsortedFirstComeInPositionOrder) {
  // Each sheet gives the unsorted read another situation. On sheet 1 the positions come in as 5,
  // 0, 9, so the first step already falls. On sheet 3 they rise 0, 3, 7, while the ids s1, s0 do
  // not. On sheet 4 they run 0, 2, 1, so nothing is amiss until the last row, and a check that
  // ended early would miss it.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES"
      " ('3', 'Three', 'custom', 'x', 'x'), ('4', 'Four', 'custom', 'x', 'x');"
      "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('r2', '1', 5), ('r1', '1', 0), ('q', '2', 0),"
      " (CAST(X'72FF' AS TEXT), '1', 9), ('s1', '3', 0), ('s0', '3', 3), (CAST(X'73FF' AS TEXT), '3', 7),"
      " ('t0', '4', 0), ('t1', '4', 2), ('t2', '4', 1);"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "r1;r2;r\xFF;"},  // stored out of order
      {"2", "q;"},
      {"3", "s1;s0;s\xFF;"},  // rising as stored; the ids themselves are not in order
      {"4", "t0;t2;t1;"},      // rising until the last row
      {"9", ""},
  };
  // Both readers are held to the same expected text, so a failure shows which of the two went
  // wrong. Sheet 9 does not exist and gives an empty list from both.
  for (const auto& [sheet, want] : cases) {
    EXPECT_EQ(joined(engine::row_ids_in_order_unsorted_first(conn, sheet)), want) << sheet;
    EXPECT_EQ(joined(engine::row_ids_in_order(conn, sheet, engine::IdText::AsStored)), want) << sheet;
  }
}

// Widths and wraps: every column of the sheet in position order, or only the
// one named when it is on that sheet; the width and the wrap's stored name as
// they stand, left to the caller to check.
TEST_F(ColumnTableTest, SizingListsTheSheetsColumnsInPositionOrderOrTheOneNamed) {
  // Column a gets a width and a wrap while b keeps the defaults, so the list for sheet 1 shows
  // both: "b:auto:nowrap;a:120:wrap;".
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET width_px = 120, wrap_mode = 'wrap' WHERE id = 'a'"));
  // 5000000000 does not fit in 32 bits, unsigned or not, so the case for sheet 2 passes only when
  // the width is carried in a wider type and is not clamped on the way.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET width_px = 5000000000 WHERE id = 'c'"));
  // Not sorted, so the position order of the answer is part of the comparison. A NULL width prints
  // as "auto".
  auto listed = [](const std::vector<Sizing>& v) {
    std::string out;
    for (const auto& z : v) {
      out += z.id + ":" + (z.width_px ? std::to_string(*z.width_px) : std::string("auto")) + ":" + z.wrap_mode + ";";
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string sheet;
    std::optional<std::string_view> only;
    std::string want;
  };
  // The last two cases tell an empty answer from an error: column c exists but sits on sheet 2, so
  // asking for it on sheet 1 lists nothing, and neither does a sheet that does not exist.
  const std::vector<Case> cases = {
      {"the sheet's columns in position order", "1", std::nullopt, "b:auto:nowrap;a:120:wrap;"},
      {"another sheet's, width as stored", "2", std::nullopt, "c:5000000000:nowrap;"},
      {"one column", "1", "a", "a:120:wrap;"},
      {"a column of another sheet", "1", "c", ""},
      {"no such sheet", "9", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown<std::vector<Sizing>>(sizing(conn, c.sheet, c.only), listed), c.want) << c.what;
  }
}

// Follows one sheet through three states: a bad id beside a good column, then a bad wrap on the
// good column, then both faults on the same column. Each state builds on the rows left by the one
// before.
TEST_F(ColumnTableTest, SizingRefusesTextThatIsNotUtf8) {
  auto refused = [](const sql::Result<std::vector<Sizing>>& r, std::string_view name) {
    return !r && r.error().code == sql::Error::kColumnType &&
           r.error().message.find("Invalid UTF-8 text") != std::string::npos &&
           r.error().message.find(name) != std::string::npos;
  };
  ASSERT_TRUE(conn.execute_batch(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO worksheet_columns (id, worksheet_id, wrap_mode, position) VALUES"
      " (CAST(X'64FF' AS TEXT), '2', 'wrap', 1);"));
  auto bad_id = sizing(conn, "2");
  EXPECT_TRUE(refused(bad_id, "id")) << (bad_id ? "read" : bad_id.error().message);
  // Naming one column keeps the read away from its neighbours: c can still be read while the
  // column next to it has a bad id.
  EXPECT_TRUE(sizing(conn, "2", "c")) << "only the column named is read";
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET wrap_mode = CAST(X'77FF' AS TEXT) WHERE id = 'c'"));
  auto bad_wrap = sizing(conn, "2", "c");
  EXPECT_TRUE(refused(bad_wrap, "wrap_mode")) << (bad_wrap ? "read" : bad_wrap.error().message);
  // Both bad on one column: the wrap is read first, so it is the one named.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET wrap_mode = CAST(X'77FF' AS TEXT) WHERE position = 1"));
  // The column is found by its raw bytes. The update just before matches on position alone, so it
  // also reaches column a on sheet 1; nothing in this test reads that column afterwards.
  auto both = sizing(conn, "2", std::string_view("d\xFF"));
  EXPECT_TRUE(refused(both, "wrap_mode")) << (both ? "read" : both.error().message);
}

// Sheets: '1' custom and promoted, 'L' the live sheet of drawing h1, 'M' a
// custom sheet that keeps a drawing hash (only a live sheet answers for it).
class SheetTableTest : public ::testing::Test {
 protected:
  SheetTableTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
    // M is the trap in this fixture: it has a content hash like a live sheet but is of kind
    // custom, so a lookup that tested the hash alone would wrongly answer for h2. Costs differs
    // from the probe "COSTS" in ASCII case, and Émile begins with a letter outside ASCII.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, content_hash, is_lookup_table, created_at, updated_at) VALUES"
        " ('1', 'Costs', 'custom', NULL, 1, 'x', 'x'), ('M', 'Mixed', 'custom', 'h2', 0, 'x', 'x'),"
        " ('L', 'Émile', 'live', 'h1', 0, 'x', 'x')"));
  }
  // Joins each id directly to its generation, in id order, so one string shows the state of all
  // sheets: "10,L0,M0" is sheet 1 at 0, L at 0 and M at 0, not a sheet numbered 10. The inner
  // ORDER BY fixes the order in which group_concat meets the rows.
  std::string generations() {
    auto v = conn.query_scalar<std::string>("SELECT group_concat(id || generation, ',') FROM"
                                            " (SELECT id, generation FROM worksheets ORDER BY id)");
    return v ? *v : v.error().message;
  }
  TempDir dir_;
  sql::Connection conn;
};

// The fixture's three sheets are extended by a second promoted one, so that the list of promoted
// sheets has more than one entry and has to leave L and M out.
TEST_F(SheetTableTest, ReadsAnswerForTheSheetNamed) {
  using namespace sheet_table;
  auto flag = [](const bool& b) { return std::string(b ? "yes" : "no"); };
  auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("none"); };
  // Three answers: promoted, not promoted, and no such sheet. The last must not come out as plain
  // "no".
  auto lookup = [](const std::optional<bool>& b) { return b ? std::string(*b ? "yes" : "no") : std::string("none"); };
  auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string("none"); };
  auto id_names = [](const std::vector<IdAndName>& v) {
    std::vector<std::string> lines;
    for (const auto& s : v) lines.push_back(s.id + "=" + s.name);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + ";";
    return out;
  };
  // A second promoted sheet; M's generation tells it from the others'.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheets (id, name, kind, is_lookup_table, created_at, updated_at) VALUES"
      " ('P', 'Émile 2', 'custom', 1, 'x', 'x');"
      "UPDATE worksheets SET generation = 4 WHERE id = 'M'"));
  // Works on a copy because the argument is const. std::string compares bytes as unsigned, so
  // names that begin with É (first byte C3) sort after the ASCII ones, which gives
  // "Costs;Mixed;Émile;Émile 2;".
  auto sorted = [](const std::vector<std::string>& v) {
    std::vector<std::string> c = v;
    std::sort(c.begin(), c.end());
    std::string out;
    for (const auto& s : c) out += s + ";";
    return out;
  };
  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string want;
  };
  // Name lookups fold ASCII letters and nothing else. "COSTS" matches Costs and "mIXED" finds M,
  // but "éMILE" does not match Émile: the letters after the first would fold, while é and É stay
  // different. "Cost" shows that a prefix is not a match. The h2 cases show that M, being custom,
  // does not answer for its hash.
  const std::vector<Case> cases = {
      {"exists", [&] { return shown<bool>(exists(conn, "L"), flag); }, "yes"},
      {"exists not", [&] { return shown<bool>(exists(conn, "Costs"), flag); }, "no"},
      {"name", [&] { return shown<std::optional<std::string>>(name(conn, "L"), text); }, "Émile"},
      {"name of no sheet", [&] { return shown<std::optional<std::string>>(name(conn, "9"), text); }, "none"},
      {"promoted", [&] { return shown<std::optional<bool>>(is_lookup_table(conn, "1"), lookup); }, "yes"},
      {"not promoted", [&] { return shown<std::optional<bool>>(is_lookup_table(conn, "L"), lookup); }, "no"},
      {"promoted of no sheet", [&] { return shown<std::optional<bool>>(is_lookup_table(conn, "9"), lookup); }, "none"},
      {"name taken, ASCII case", [&] { return shown<bool>(name_taken(conn, "COSTS"), flag); }, "yes"},
      {"name taken folds ASCII only", [&] { return shown<bool>(name_taken(conn, "éMILE"), flag); }, "no"},
      {"name not taken", [&] { return shown<bool>(name_taken(conn, "Cost"), flag); }, "no"},
      {"names", [&] { return shown<std::vector<std::string>>(names(conn), sorted); }, "Costs;Mixed;Émile;Émile 2;"},
      {"live sheet", [&] { return shown<std::optional<std::string>>(live_sheet_of(conn, "h1"), text); }, "L"},
      {"a custom sheet is no live sheet",
       [&] { return shown<std::optional<std::string>>(live_sheet_of(conn, "h2"), text); }, "none"},
      {"has live sheet", [&] { return shown<bool>(has_live_sheet(conn, "h1"), flag); }, "yes"},
      {"custom sheet's hash", [&] { return shown<bool>(has_live_sheet(conn, "h2"), flag); }, "no"},
      {"no such drawing", [&] { return shown<bool>(has_live_sheet(conn, "h9"), flag); }, "no"},
      {"is live", [&] { return shown<bool>(is_live(conn, "L"), flag); }, "yes"},
      {"custom with a hash is not live", [&] { return shown<bool>(is_live(conn, "M"), flag); }, "no"},
      {"live sheet ids", [&] { return shown<std::vector<std::string>>(live_sheet_ids(conn), sorted); }, "L;"},
      {"live hashes", [&] { return shown<std::vector<std::string>>(live_hashes(conn), sorted); }, "h1;"},
      {"id named, ASCII case", [&] { return shown<std::optional<std::string>>(id_named(conn, "mIXED"), text); }, "M"},
      {"id named folds ASCII only",
       [&] { return shown<std::optional<std::string>>(id_named(conn, "éMILE"), text); }, "none"},
      {"generation", [&] { return shown<std::optional<std::int64_t>>(generation(conn, "M"), number); }, "4"},
      {"generation of no sheet",
       [&] { return shown<std::optional<std::int64_t>>(generation(conn, "9"), number); }, "none"},
      {"promoted sheets", [&] { return shown<std::vector<IdAndName>>(promoted(conn), id_names); }, "1=Costs;P=Émile 2;"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.want) << c.what;
}

TEST_F(SheetTableTest, LiveHashesComeInHashOrder) {
  // Chosen so that no other order gives the wanted list. Stored order is L, Z, A with h1, h0, h5;
  // id order is A, L, Z with h5, h1, h0; only sorting by hash gives h0, h1, h5.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) VALUES"
      " ('Z', 'Z', 'live', 'h0', 'x', 'x'), ('A', 'A', 'live', 'h5', 'x', 'x')"));
  auto hashes = sheet_table::live_hashes(conn);
  ASSERT_TRUE(hashes) << hashes.error().message;
  EXPECT_EQ(*hashes, (std::vector<std::string>{"h0", "h1", "h5"}));
}

// L is raised twice, so the step shows as 0 to 2, while sheet 1 and M stay at 0. Raising a sheet
// that does not exist succeeds and reports 0 rows.
TEST_F(SheetTableTest, RaisingAGenerationRaisesThatSheetsOnly) {
  EXPECT_EQ(generations(), "10,L0,M0");
  auto r = sheet_table::raise_generation(conn, "L");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  ASSERT_TRUE(sheet_table::raise_generation(conn, "L"));
  EXPECT_EQ(generations(), "10,L2,M0");
  auto none = sheet_table::raise_generation(conn, "9");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(SheetTableTest, RaisingByACountRaisesThatSheetsOnly) {
  // The value returned is the number of sheets changed, not the new generation: M goes to 3 here
  // and the answer is 1.
  auto r = sheet_table::raise_generation_by(conn, "M", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  // A second raise by 2 has to end at 5. A statement that set the generation instead of adding to
  // it would leave 2.
  ASSERT_TRUE(sheet_table::raise_generation_by(conn, "M", 2));
  EXPECT_EQ(generations(), "10,L0,M5");
  auto none = sheet_table::raise_generation_by(conn, "9", 4);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(generations(), "10,L0,M5");
}

// Stores a plain, a promoted and a live sheet, and reads each row back field by field. This fixes
// where each argument lands and that the fields not passed start out as generation 0 and
// tree_order NULL.
TEST_F(SheetTableTest, InsertStoresEachFieldWhereItBelongs) {
  struct Case {
    const char* id;
    const char* name;
    const char* kind;
    std::optional<std::string_view> hash;
    bool lookup;
    std::string want;  // id|name|kind|hash|flag|generation|tree_order
  };
  const std::vector<Case> cases = {
      {"5", "Rates", "custom", std::nullopt, false, "5|Rates|custom|NULL|0|0|NULL"},
      {"6", "Prices", "custom", std::nullopt, true, "6|Prices|custom|NULL|1|0|NULL"},
      {"7", "Drawing", "live", "h7", false, "7|Drawing|live|'h7'|0|0|NULL"},
  };
  for (const Case& c : cases) {
    auto r = sheet_table::insert(conn, c.id, c.name, c.kind, c.hash, c.lookup);
    ASSERT_TRUE(r) << c.id << ": " << r.error().message;
    EXPECT_EQ(*r, 1);
    // quote() is needed around the two columns that can be NULL: in SQL, joining anything with
    // NULL by || gives NULL, so a bare content_hash would blank out the whole row. It is also why
    // h7 appears in quotes.
    auto row = conn.query_scalar<std::string>(
        "SELECT id || '|' || name || '|' || kind || '|' || quote(content_hash) || '|' || is_lookup_table || '|' ||"
        " generation || '|' || quote(tree_order) FROM worksheets WHERE id = ?1",
        std::string_view(c.id));
    ASSERT_TRUE(row) << c.id << ": " << row.error().message;
    EXPECT_EQ(*row, c.want) << c.id;
    // Created and updated now, in SQLite's own form.
    auto stamped = conn.query_scalar<std::int64_t>(
        "SELECT created_at = updated_at AND datetime(created_at) = created_at FROM worksheets WHERE id = ?1",
        std::string_view(c.id));
    ASSERT_TRUE(stamped);
    EXPECT_EQ(*stamped, 1) << c.id;
  }
  // The new sheets start at generation 0, with "50" meaning sheet 5 at 0, and inserting them has
  // not raised the generation of the sheets that were there before.
  EXPECT_EQ(generations(), "10,50,60,70,L0,M0");
  // The sheet's own constraints still answer: a second custom "COSTS".
  auto clash = sheet_table::insert(conn, "8", "COSTS", "custom", std::nullopt, false);
  EXPECT_FALSE(clash);
}

// One live sheet with both a bad id and a bad name is enough to make each of these reads fail,
// whether it returns the id, the name or a list of either.
TEST_F(SheetTableTest, TextThatIsNotUtf8IsRefused) {
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) VALUES"
      " (CAST(X'4CFF' AS TEXT), CAST(X'4EFE' AS TEXT), 'live', 'h3', 'x', 'x')"));
  auto refused = [](const sql::Error& e) {
    return e.code == sql::Error::kColumnType && e.message.find("Invalid UTF-8 text") != std::string::npos;
  };
  auto live = sheet_table::live_sheet_of(conn, "h3");
  ASSERT_FALSE(live);
  EXPECT_TRUE(refused(live.error())) << live.error().message;
  auto all = sheet_table::names(conn);
  ASSERT_FALSE(all);
  EXPECT_TRUE(refused(all.error())) << all.error().message;
  // The bad id, bound as raw bytes, still finds the row; what is refused is the name it leads to.
  auto one = sheet_table::name(conn, std::string("L\xFF"));
  ASSERT_FALSE(one);
  EXPECT_TRUE(refused(one.error())) << one.error().message;
  auto ids = sheet_table::live_sheet_ids(conn);
  ASSERT_FALSE(ids);
  EXPECT_TRUE(refused(ids.error())) << ids.error().message;
  // The other way round: the lookup by the bad name has to match first, and then the id it would
  // return is refused. An unmatched name would be a success without a value and fail the
  // assertion.
  auto named = sheet_table::id_named(conn, std::string("N\xFE"));
  ASSERT_FALSE(named);
  EXPECT_TRUE(refused(named.error())) << named.error().message;
  // promoted() reads lookup tables only, so the bad sheet has to be made one before that read can
  // meet it.
  ASSERT_TRUE(conn.execute("UPDATE worksheets SET is_lookup_table = 1 WHERE content_hash = 'h3'"));
  auto promoted = sheet_table::promoted(conn);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(refused(promoted.error())) << promoted.error().message;
}

// Sheet 1 with rows r1, r2 and columns a, b; sheet 2 with row q1 and column
// c. Every cell but (r2, b) is stored.
class CellTableTest : public ::testing::Test {
 protected:
  CellTableTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
    // Cell (r1, a) is the only one with a tree, so a lost or misplaced tree is easy to see.
    // Leaving (r2, b) out gives the tests an empty cell whose row and column both exist.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES"
        " ('1', 'One', 'custom', 'x', 'x'), ('2', 'Two', 'custom', 'x', 'x');"
        "INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('a', '1', 0), ('b', '1', 1), ('c', '2', 0);"
        "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('r1', '1', 0), ('r2', '1', 1), ('q1', '2', 0);"
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES"
        " ('1', 'r1', 'a', 'x', X'01'), ('1', 'r1', 'b', '=2', NULL), ('1', 'r2', 'a', 'y', NULL),"
        " ('2', 'q1', 'c', 'z', NULL)"));
  }
  // Renders the whole table, so a write to the wrong cell shows as well as a missing one.
  // "1r1a=x:X'01'" is sheet 1, row r1, column a, raw x and the tree's bytes. Without quote() a
  // NULL tree would make the joined text NULL, and group_concat would then leave that cell out
  // without a sign.
  std::string cells() {
    auto v = conn.query_scalar<std::string>(
        "SELECT group_concat(t, ',') FROM (SELECT worksheet_id || row_id || col_id || '=' || raw || ':' ||"
        " quote(ast_blob) AS t FROM worksheet_cells ORDER BY 1)");
    return v ? *v : v.error().message;
  }
  TempDir dir_;
  sql::Connection conn;
};

TEST_F(CellTableTest, ReadsAnswerForTheCellRowAndColumnNamed) {
  auto raw = [](const std::optional<std::string>& r) { return r ? *r : std::string("none"); };
  // Takes a function that accepts a visitor, so the row walk and the column walk share one way of
  // collecting. The key is the column id in the one and the row id in the other. The result is
  // sorted, as the order of the visits is not under test.
  auto visited = [](auto each) {
    std::vector<std::string> seen;
    auto r = each([&](std::string key, std::string raw) { seen.push_back(key + "=" + raw); });
    if (!r) return "error: " + r.error().message;
    std::sort(seen.begin(), seen.end());
    std::string out;
    for (const auto& s : seen) out += s + ";";
    return out;
  };
  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string want;
  };
  // Row r1 and column a exist on sheet 1, so the cases that name sheet 2 with them fail if a
  // statement leaves the sheet out of its condition. "b==2;" is column b with the raw "=2".
  const std::vector<Case> cases = {
      {"raw", [&] { return shown<std::optional<std::string>>(cell_table::raw_at(conn, "1", "r1", "b"), raw); }, "=2"},
      {"raw of an empty cell",
       [&] { return shown<std::optional<std::string>>(cell_table::raw_at(conn, "1", "r2", "b"), raw); }, "none"},
      {"raw on another sheet",
       [&] { return shown<std::optional<std::string>>(cell_table::raw_at(conn, "2", "r1", "a"), raw); }, "none"},
      {"row", [&] { return visited([&](auto v) { return cell_table::each_in_row(conn, "1", "r1", v); }); },
       "a=x;b==2;"},
      {"row off its sheet",
       [&] { return visited([&](auto v) { return cell_table::each_in_row(conn, "2", "r1", v); }); }, ""},
      {"column", [&] { return visited([&](auto v) { return cell_table::each_in_column(conn, "1", "a", v); }); },
       "r1=x;r2=y;"},
      {"column off its sheet",
       [&] { return visited([&](auto v) { return cell_table::each_in_column(conn, "2", "a", v); }); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.want) << c.what;
}

// First a delete that names a stored row and column under the wrong sheet, which must change
// nothing, then the same row and column under the right one.
TEST_F(CellTableTest, WritesTouchTheNamedCellOnly) {
  const std::string before = cells();
  auto gone = cell_table::remove(conn, "2", "r1", "a");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 0);
  EXPECT_EQ(cells(), before);
  auto removed = cell_table::remove(conn, "1", "r1", "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(cells(), "1r1b==2:NULL,1r2a=y:NULL,2q1c=z:NULL");
}

// Many cells at once: more keys than one statement takes, given out of key
// order, with keys of cells not stored among them.
TEST_F(CellTableTest, RemovingManyDeletesTheListedCellsOnly) {
  // Rows m0 to m1199 on sheet 2, each with one cell in column c. The position is i + 1 because q1
  // already holds position 0.
  std::string rows = "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('m0', '2', 1)";
  std::string stored = "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('2', 'm0', 'c', 'v')";
  for (int i = 1; i < 1200; ++i) {
    rows += fmt::format(", ('m{}', '2', {})", i, i + 1);
    stored += fmt::format(", ('2', 'm{}', 'c', 'v')", i);
  }
  ASSERT_TRUE(conn.execute_batch(rows + ";" + stored));
  // Every cell of sheet 2 but m7, newest row first, and 1/r1/b; two keys
  // name no stored cell.
  std::vector<std::string> ids;
  // Counts down so that the keys arrive out of order, and leaves m7 out as the cell that has to
  // survive: 1199 ids in all.
  for (int i = 1199; i >= 0; --i) {
    if (i != 7) ids.push_back(fmt::format("m{}", i));
  }
  std::vector<cell_table::CellIds> keys;
  // The ids are complete before the first key is built, so their strings no longer move while the
  // keys are made from them.
  for (const std::string& id : ids) keys.push_back({"2", id, "c"});
  keys.push_back({"2", "q1", "c"});
  keys.push_back({"1", "r1", "b"});
  keys.push_back({"1", "r2", "b"});
  keys.push_back({"2", "m7", "a"});
  auto removed = cell_table::remove_all(conn, keys);
  ASSERT_TRUE(removed) << removed.error().message;
  // The 1199 m cells, plus q1/c and r1/b. The keys for r2/b and m7/a name no stored cell and are
  // not counted, so this is a count of rows deleted, not of keys given.
  EXPECT_EQ(*removed, 1199 + 2);
  EXPECT_EQ(cells(), "1r1a=x:X'01',1r2a=y:NULL,2m7c=v:NULL");
  // An empty list is a valid request and deletes nothing; it must not turn into a statement
  // without a condition.
  auto none = cell_table::remove_all(conn, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // One key alone (an undo of one cell) takes the one-cell delete.
  const std::vector<cell_table::CellIds> one{{"1", "r2", "a"}};
  auto single = cell_table::remove_all(conn, one);
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(*single, 1);
  EXPECT_EQ(cells(), "1r1a=x:X'01',2m7c=v:NULL");
  // Row and column are swapped here: both ids exist on sheet 1, but not in these roles.
  // value_or(-1) keeps an error from passing as the wanted 0.
  const std::vector<cell_table::CellIds> unstored{{"1", "a", "r1"}};
  EXPECT_EQ(cell_table::remove_all(conn, unstored).value_or(-1), 0);
}

TEST_F(CellTableTest, WritingARawStoresItAndItsTreeOnTheNamedCellOnly) {
  // The second byte is zero, so a tree handled as a C string would come back one byte short
  // instead of as X'0700'.
  const std::vector<std::uint8_t> tree = {0x07, 0x00};
  // The view only points into tree, which therefore has to outlive the cases that carry it.
  const sql::BlobView tree_view{std::span<const std::uint8_t>(tree)};
  struct Case {
    const char* what;
    const char* sheet;
    const char* row;
    const char* col;
    const char* raw;
    std::optional<sql::BlobView> blob;
    std::string want;
  };
  // The cases run in this order on one table, so each expected text includes the effects of those
  // before it: the =3 written by the second is still there in the third.
  const std::vector<Case> cases = {
      // A stored cell: raw and tree replaced, an old tree dropped.
      {"replaces", "1", "r1", "a", "w", std::nullopt,
       "1r1a=w:NULL,1r1b==2:NULL,1r2a=y:NULL,2q1c=z:NULL"},
      {"replaces with a tree", "1", "r1", "b", "=3", tree_view,
       "1r1a=w:NULL,1r1b==3:X'0700',1r2a=y:NULL,2q1c=z:NULL"},
      // An empty cell: stored anew.
      {"creates", "1", "r2", "b", "=4", tree_view,
       "1r1a=w:NULL,1r1b==3:X'0700',1r2a=y:NULL,1r2b==4:X'0700',2q1c=z:NULL"},
  };
  for (const Case& c : cases) {
    auto r = cell_table::write_raw_with_blob(conn, c.sheet, c.row, c.col, c.raw, c.blob);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    // Replacing a stored cell and creating a new one both report one row changed, so the count
    // does not tell the caller which of the two happened.
    EXPECT_EQ(*r, 1) << c.what;
    EXPECT_EQ(cells(), c.want) << c.what;
  }
}

// Every stored cell a statement answers, as sheet|row|col|raw|tree or a
// shorter run of its columns, sorted.
using Bound = std::variant<std::string, std::int64_t>;
// Runs a statement's text as it stands, with the given values bound in order, and renders the rows
// it answers. Failing to prepare, bind or step gives an "error: ..." text instead. Used to check
// the shared SQL texts themselves, apart from the functions that wrap them.
std::string answered(sql::Connection& conn, std::string_view text, const std::vector<Bound>& binds) {
  auto st = conn.prepare_cached(text);
  if (!st) return "error: " + st.error().message;
  for (std::size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers its parameters from 1, so binds[0] goes to parameter 1.
    const int at = static_cast<int>(i) + 1;
    auto b = std::holds_alternative<std::string>(binds[i]) ? st->bind(at, std::get<std::string>(binds[i]))
                                                           : st->bind(at, std::get<std::int64_t>(binds[i]));
    if (!b) return "error: " + b.error().message;
  }
  std::vector<std::string> rows;
  for (;;) {
    auto has = st->step();
    if (!has) return "error: " + has.error().message;
    if (!*has) break;
    std::string row;
    for (int c = 0; c < st->column_count(); ++c) {
      if (c > 0) row += "|";
      // The type decides how the value is read: NULL and blobs are handled first, and a blob shows
      // just its size, so a tree X'01' prints as "blob1". Everything else is read as text.
      switch (st->column_type(c)) {
        case sql::Type::Null: row += "NULL"; break;
        case sql::Type::Blob: row += "blob" + std::to_string(st->blob_at(c).size()); break;
        default: row += std::string(st->text_at(c));
      }
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + ";";
  return out;
}

TEST_F(CellTableTest, TheSolversReadsAnswerForTheCellsNamed) {
  using namespace cell_table;
  // Row ids are compared as text: r1 < r2 < r3.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('r3', '1', 2);"
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('1', 'r3', 'a', 'w')"));
  // Looks up by row and column without the sheet, which is enough because no row id in this test
  // is used on two sheets. A failed lookup gives -1 and so a range or bound that makes the case
  // fail.
  auto rowid_of = [&](const char* row, const char* col) {
    return conn.query_scalar<std::int64_t>("SELECT rowid FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                           std::string_view(row), std::string_view(col)).value_or(-1);
  };
  const std::int64_t r1b = rowid_of("r1", "b");
  const std::int64_t r2a = rowid_of("r2", "a");
  struct Case {
    const char* what;
    std::string_view text;
    std::vector<Bound> binds;
    std::string want;
  };
  // A statement for three keys, so it takes nine values, each key as sheet, row, column. It lives
  // in a named string because the cases hold views of their text.
  const std::string keys = cells_at_keys_sql(3);
  // In a range of rows the lower bound is kept and the upper one is not: from r2 to r3 answers r2
  // alone. A rowid range keeps both ends. In "ids not crossed" each id exists, but only the triple
  // 1/r2/a is a stored cell; matching sheets, rows and columns as separate sets would also let
  // 1/r1/a and 2/q1/c through.
  const std::vector<Case> cases = {
      {"one cell", kRawAndTreeAtSql, {"1", "r1", "a"}, "x|blob1;"},
      {"one cell without a tree", kRawAndTreeAtSql, {"1", "r1", "b"}, "=2|NULL;"},
      {"one cell off its sheet", kRawAndTreeAtSql, {"2", "r1", "a"}, ""},
      {"column", kColumnCellsSql, {"1", "a"}, "r1|x|blob1;r2|y|NULL;r3|w|NULL;"},
      {"column off its sheet", kColumnCellsSql, {"2", "a"}, ""},
      {"column, no bound", column_cells_in_range_sql(false, false), {"1", "a"}, "r1|x|blob1;r2|y|NULL;r3|w|NULL;"},
      {"column from a row", column_cells_in_range_sql(true, false), {"1", "a", "r2"}, "r2|y|NULL;r3|w|NULL;"},
      {"column before a row", column_cells_in_range_sql(false, true), {"1", "a", "r2"}, "r1|x|blob1;"},
      {"column between rows", column_cells_in_range_sql(true, true), {"1", "a", "r2", "r3"}, "r2|y|NULL;"},
      {"sheet by table scan", kSheetCellsByTableScanSql, {"1"}, "r1|a|x|blob1;r1|b|=2|NULL;r2|a|y|NULL;r3|a|w|NULL;"},
      {"sheet by index", kSheetCellsByIndexSql, {"1"}, "r1|a|x|blob1;r1|b|=2|NULL;r2|a|y|NULL;r3|a|w|NULL;"},
      {"other sheet by table scan", kSheetCellsByTableScanSql, {"2"}, "q1|c|z|NULL;"},
      {"sheet in a rowid range, both ends kept", kSheetCellsInRowidRangeSql, {"1", r1b, r2a},
       "r1|b|=2|NULL;r2|a|y|NULL;"},
      {"sheet in a rowid range of another sheet", kSheetCellsInRowidRangeSql, {"2", r1b, r2a}, ""},
      {"cells at keys, an empty one skipped", keys,
       {"1", "r1", "a", "1", "r2", "b", "2", "q1", "c"}, "1|r1|a|x|blob1;2|q1|c|z|NULL;"},
      {"cells at keys, ids not crossed", keys,
       {"1", "q1", "c", "2", "r1", "a", "1", "r2", "a"}, "1|r2|a|y|NULL;"},
  };
  for (const Case& c : cases) EXPECT_EQ(answered(conn, c.text, c.binds), c.want) << c.what;
  // Three parameters a key, however many keys.
  for (std::size_t n : {1u, 2u, 5u}) {
    const std::string text = cells_at_keys_sql(n);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '?')), 3 * n) << text;
  }
}

// The typed reads the application's stores call: each answers for the sheet,
// row or column it names, in the order it promises (r0 is stored last, so
// only ORDER BY puts it first), with every column where it belongs.
TEST_F(CellTableTest, TypedReadsAnswerForWhatTheyName) {
  using namespace cell_table;
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('r0', '1', 2);"
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES"
      " ('1', 'r0', 'b', 'w', X'0203'), ('1', 'r2', 'b', '', NULL)"));
  auto tree = [](const std::optional<std::vector<std::uint8_t>>& t) {
    return t ? "blob" + std::to_string(t->size()) : std::string("NULL");
  };
  // Sorting is left off for reads that promise key order, so that a wrong order fails, and is on
  // for those where the test fixes just the set of cells.
  auto listed = [](std::vector<std::string> rows, bool sort) {
    if (sort) std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& r : rows) out += r + ";";
    return out;
  };
  auto sheet_cells = [&](std::string_view sheet) {
    auto r = sheet_cells_in_key_order(conn, sheet);
    if (!r) return "error: " + r.error().message;
    std::vector<std::string> rows;
    for (const auto& c : *r) rows.push_back(c.row_id + "|" + c.col_id + "|" + c.raw + "|" + tree(c.ast_blob));
    return listed(rows, false);
  };
  // The visitor is handed views, so it copies each part into a string of its own before it
  // returns.
  auto texts = [&](std::string_view sheet) {
    std::vector<std::string> rows;
    auto r = each_sheet_text_in_key_order(conn, sheet, [&](std::string_view row, std::string_view col,
                                                           std::string_view raw) -> Result<void> {
      rows.push_back(std::string(row) + "|" + std::string(col) + "|" + std::string(raw));
      return {};
    });
    return r ? listed(rows, false) : "error: " + r.error().message;
  };
  auto trees = [&](std::string_view sheet) {
    auto r = sheet_trees(conn, sheet);
    if (!r) return "error: " + r.error().message;
    std::vector<std::string> rows;
    for (const auto& c : *r) rows.push_back(c.row_id + "|" + c.col_id + "|" + tree(c.ast_blob));
    return listed(rows, true);
  };
  // No sheet means all sheets. What counts as a formula cell here is having a tree, not a raw that
  // starts with '=': r0/b with the raw "w" is listed, and r1/b with "=2" and no tree is not.
  auto formulas = [&](std::optional<std::string_view> sheet) {
    auto r = formula_cells(conn, sheet);
    if (!r) return "error: " + r.error().message;
    std::vector<std::string> rows;
    for (const auto& c : *r)
      rows.push_back(c.sheet_id + "|" + c.row_id + "|" + c.col_id + "|" + c.raw + "|" + tree(c.ast_blob));
    return listed(rows, true);
  };
  auto of_row = [&](std::string_view row) {
    auto r = cells_of_row(conn, row);
    if (!r) return "error: " + r.error().message;
    std::vector<std::string> rows;
    for (const auto& c : *r)
      rows.push_back(c.sheet_id + "|" + c.row_id + "|" + c.col_id + "|" + c.raw + "|" + tree(c.ast_blob));
    return listed(rows, true);
  };
  auto ids = [&](Result<std::vector<std::string>> r) { return r ? listed(*r, true) : "error: " + r.error().message; };
  // Column b has three stored cells, but the one in r2 holds an empty text and is passed over,
  // whereas rows_with_cell_in_column still counts it.
  auto non_empty = [&](std::string_view sheet, std::string_view col) {
    std::vector<std::string> rows;
    auto r = each_non_empty_in_column(conn, sheet, col, [&](std::string_view row, std::string_view raw) {
      rows.push_back(std::string(row) + "=" + std::string(raw));
    });
    return r ? listed(rows, true) : "error: " + r.error().message;
  };
  auto formulas_in = [&](std::string_view sheet, std::string_view col) {
    std::vector<std::string> rows;
    auto r = each_formula_in_column(conn, sheet, col,
                                    [&](std::string row, std::string raw, const sql::Blob& t) -> Result<void> {
                                      rows.push_back(row + "=" + raw + "|" + tree(t));
                                      return {};
                                    });
    return r ? listed(rows, true) : "error: " + r.error().message;
  };
  auto in_columns = [&](std::string_view sheet, std::vector<std::string> cols) {
    std::vector<std::string> rows;
    auto r = each_in_columns(conn, sheet, cols, [&](std::string row, std::string col, std::string raw) {
      rows.push_back(row + "|" + col + "|" + raw);
    });
    return r ? listed(rows, true) : "error: " + r.error().message;
  };
  // Table order is rowid order: sorted here, so only which cells and what
  // each carries are compared; "blob" marks a tree handed over as bytes.
  auto table_order = [&](std::string_view sheet) {
    std::vector<std::string> rows;
    // QW_ASSIGN_OR_RETURN leaves the visitor with the error when a read fails. The tree is taken
    // twice, in place as bytes and as a copy, and printed as "blob2/blob2", so the two ways have
    // to agree. tree_bytes() is asked for only after tree_is_blob() has said yes.
    auto r = each_sheet_cell_in_table_order(conn, sheet, [&](const TableOrderCell& c) -> Result<void> {
      QW_ASSIGN_OR_RETURN(auto raw, c.raw());
      QW_ASSIGN_OR_RETURN(auto copied, c.tree());
      const std::string bytes = c.tree_is_blob() ? "blob" + std::to_string(c.tree_bytes().size()) : "NULL";
      rows.push_back(std::string(c.row_id()) + "|" + std::string(c.col_id()) + "|" + raw + "|" + bytes + "/" +
                     tree(copied));
      return {};
    });
    if (!r) return "error: " + r.error().message;
    // The walk's own value is false when it stopped early; the prefix makes that visible, so a
    // partial list cannot pass for a full one.
    return (*r ? "" : "stopped: ") + listed(rows, true);
  };
  // The answers are plain strings here, so all the reads are made while the table below is being
  // filled, before the first comparison. That works because none of them changes the data.
  struct Case {
    const char* what;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"sheet cells in table order", table_order("1"),
       "r0|b|w|blob2/blob2;r1|a|x|blob1/blob1;r1|b|=2|NULL/NULL;r2|a|y|NULL/NULL;r2|b||NULL/NULL;"},
      {"other sheet's cells in table order", table_order("2"), "q1|c|z|NULL/NULL;"},
      {"cells in one column", in_columns("1", {"a"}), "r1|a|x;r2|a|y;"},
      {"cells in two columns", in_columns("1", {"b", "a"}), "r0|b|w;r1|a|x;r1|b|=2;r2|a|y;r2|b|;"},
      {"no cells of a column off its sheet", in_columns("2", {"a", "b"}), ""},
      {"sheet cells in key order", sheet_cells("1"), "r0|b|w|blob2;r1|a|x|blob1;r1|b|=2|NULL;r2|a|y|NULL;r2|b||NULL;"},
      {"other sheet's cells", sheet_cells("2"), "q1|c|z|NULL;"},
      {"sheet texts in key order", texts("1"), "r0|b|w;r1|a|x;r1|b|=2;r2|a|y;r2|b|;"},
      {"sheet trees", trees("1"), "r0|b|blob2;r1|a|blob1;"},
      {"no trees on the other sheet", trees("2"), ""},
      {"formula cells of one sheet", formulas("1"), "1|r0|b|w|blob2;1|r1|a|x|blob1;"},
      {"formula cells of every sheet", formulas(std::nullopt), "1|r0|b|w|blob2;1|r1|a|x|blob1;"},
      {"cells of a row", of_row("r1"), "1|r1|a|x|blob1;1|r1|b|=2|NULL;"},
      {"rows with a cell in a column", ids(rows_with_cell_in_column(conn, "1", "b")), "r0;r1;r2;"},
      {"rows with a raw in a column", ids(rows_with_raw_in_column(conn, "1", "a", "y")), "r2;"},
      {"no rows with the raw off its sheet", ids(rows_with_raw_in_column(conn, "2", "a", "y")), ""},
      {"non-empty cells of a column", non_empty("1", "b"), "r0=w;r1==2;"},
      {"formulas of a column", formulas_in("1", "b"), "r0=w|blob2;"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A cell whose row id is not text ends the table-order walk with false, so the
// caller reads the sheet in key order instead.
TEST_F(CellTableTest, TheTableOrderWalkStopsAtAnIdThatIsNotText) {
  using namespace cell_table;
  // The row id X'07' is stored as a blob, which SQLite does not convert to text. Its cell is
  // stored after q1's, so the walk meets the good cell first.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (X'07', '2', 1);"
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES ('2', X'07', 'c', 'n', NULL)"));
  int visited = 0;
  auto r = each_sheet_cell_in_table_order(conn, "2", [&](const TableOrderCell&) -> Result<void> {
    ++visited;
    return {};
  });
  ASSERT_TRUE(r) << r.error().message;
  // Stopping is not an error: the Result holds a value and that value is false. Cells already
  // handed on, here the one of q1, are not taken back, so a caller that starts again in key order
  // has to drop them first.
  EXPECT_FALSE(*r);
  EXPECT_EQ(visited, 1);  // q1, stored first
}

// The search scan hands on the cells `matches` keeps in key order and stops
// when `keep` says so; the rowid span is the table's lowest and highest.
TEST_F(CellTableTest, SearchScanKeepsMatchesInKeyOrderAndStopsWhenAsked) {
  using namespace cell_table;
  // The first function rejects the raw "x", which removes 1/r1/a. The second stores the cell
  // before it answers whether to go on, so the cell on which it says stop is kept: with at_most 2
  // it stores two and then returns false.
  auto scan = [&](std::optional<std::string_view> sheet, std::size_t at_most) {
    std::vector<std::string> kept;
    auto r = search_scan(
        conn, sheet, [](const std::string& raw) { return raw != "x"; },
        [&](SearchCell c) {
          kept.push_back(c.sheet_id + "/" + c.row_id + "/" + c.col_id + "=" + c.raw);
          return kept.size() < at_most;
        });
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& k : kept) out += k + ";";
    return out;
  };
  EXPECT_EQ(scan(std::nullopt, 10), "1/r1/b==2;1/r2/a=y;2/q1/c=z;");
  EXPECT_EQ(scan(std::nullopt, 2), "1/r1/b==2;1/r2/a=y;");
  EXPECT_EQ(scan(std::string_view("2"), 10), "2/q1/c=z;");

  auto lowest = conn.query_scalar<std::int64_t>("SELECT min(rowid) FROM worksheet_cells");
  auto highest = conn.query_scalar<std::int64_t>("SELECT max(rowid) FROM worksheet_cells");
  ASSERT_TRUE(lowest && highest);
  // Two layers again: the Result for failure and the optional for an empty table, hence the double
  // dereference below. Once all cells are deleted the read still succeeds, without a value.
  auto span = rowid_span(conn);
  ASSERT_TRUE(span) << span.error().message;
  ASSERT_TRUE(span->has_value());
  EXPECT_EQ(**span, std::pair(*lowest, *highest));
  ASSERT_TRUE(conn.execute("DELETE FROM worksheet_cells"));
  span = rowid_span(conn);
  ASSERT_TRUE(span) << span.error().message;
  EXPECT_FALSE(span->has_value());
}

// The cells of some rows: only the rows (and columns, when given) named, on
// the sheet named; a raw stored as another type fails for that cell alone.
TEST_F(CellTableTest, CellsOfRowsAnswerForTheRowsAndColumnsNamed) {
  using namespace cell_table;
  // Makes the raw of r2/a '=' followed by FF, which is not UTF-8, while its row, column and tree
  // stay readable.
  ASSERT_TRUE(
      conn.execute("UPDATE worksheet_cells SET raw = CAST(X'3DFF' AS TEXT) WHERE row_id = 'r2' AND col_id = 'a'"));
  // No column list means all columns. The span handed on points into this lambda's own copy of the
  // list, which lives until the call returns. The raw reaches the visitor as a Result, so the bad
  // cell prints as "failed" and the walk carries on with the others.
  auto of_rows = [&](std::string_view sheet, std::vector<std::string_view> rows,
                     std::optional<std::vector<std::string_view>> cols) {
    std::vector<std::string> seen;
    auto r = each_cell_of_rows(
        conn, sheet, rows, cols ? std::optional(std::span<const std::string_view>(*cols)) : std::nullopt,
        [&](std::string_view row, std::string_view col, Result<std::string> raw, std::optional<sql::Blob> tree) {
          seen.push_back(std::string(row) + "|" + std::string(col) + "|" + (raw ? *raw : "failed") + "|" +
                         (tree ? "blob" + std::to_string(tree->size()) : std::string("NULL")));
        });
    return r ? sorted_rows(std::move(seen)) : "error: " + r.error().message;
  };
  struct Case {
    const char* what;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"every column of one row", of_rows("1", {"r1"}, std::nullopt), "r1|a|x|blob1;r1|b|=2|NULL;"},
      {"two rows", of_rows("1", {"r2", "r1"}, std::nullopt), "r1|a|x|blob1;r1|b|=2|NULL;r2|a|failed|NULL;"},
      {"one column of two rows", of_rows("1", {"r1", "r2"}, std::vector<std::string_view>{"b"}),
       "r1|b|=2|NULL;"},
      {"two columns of one row", of_rows("1", {"r1"}, std::vector<std::string_view>{"b", "a"}),
       "r1|a|x|blob1;r1|b|=2|NULL;"},
      {"a row off its sheet", of_rows("2", {"r1", "q1"}, std::nullopt), "q1|c|z|NULL;"},
      {"a column off its sheet", of_rows("1", {"r1"}, std::vector<std::string_view>{"c"}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The search's statements keep the raws the test passes: a substring byte
// for byte, with the ASCII letters folded (LIKE, or instr when the pattern
// holds a NUL), LIKE's own characters taken literally, or the caller's SQL
// function; each within the sheet, limit or rowid range asked.
TEST_F(CellTableTest, SearchStatementsKeepTheRawsTheTestPasses) {
  using namespace cell_table;
  // The raws are picked to separate the tests. 'X%_\y' has a capital X and the characters LIKE
  // treats specially, 'xa' a small x on sheet 2, and X'41004200' is A, NUL, B, NUL, which C-string
  // handling would cut after the A.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheet_columns (id, worksheet_id, position) VALUES ('d', '2', 1);"
      "INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES ('q2', '2', 1);"
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
      " ('1', 'r2', 'b', 'X%_\\y'), ('2', 'q1', 'd', 'xa');"
      "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('2', 'q2', 'c', CAST(X'41004200' AS TEXT))"));
  // The function the by_function test calls: raws ending in "z".
  ASSERT_EQ(sqlite3_create_function_v2(
                conn.handle(), kSearchRegexFunction, 1, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                  // The text is asked for before its length, the order SQLite wants, so that the
                  // byte count belongs to the UTF-8 form. Building the view with that length keeps
                  // a NUL inside the raw from ending it. A NULL value gives an empty view and the
                  // answer 0.
                  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
                  const std::string_view v = t ? std::string_view(t, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
                                               : std::string_view();
                  sqlite3_result_int(ctx, v.ends_with("z") ? 1 : 0);
                },
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto key = [](const SearchKey& k) { return std::string(k.sheet) + "/" + std::string(k.row) + "/" + std::string(k.col); };
  auto matching = [&](const RawTest& test, std::int64_t limit, std::optional<std::string_view> sheet) {
    auto r = search_matching(conn, test, limit, sheet);
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& c : *r) out += c.sheet_id + "/" + c.row_id + "/" + c.col_id + ";";
    return out;
  };
  // Each row the prefix reads, marked + when the test passed; stops after `stop` rows.
  auto prefix = [&](const RawTest& test, std::int64_t rows, std::optional<std::string_view> sheet, std::size_t stop) {
    std::string out;
    std::size_t seen = 0;
    // Returning false ends the read, but the current row has been written out by then: with stop 2
    // the second row gives ++seen < stop as 2 < 2, so two rows show.
    auto r = search_prefix(conn, test, rows, sheet, [&](const SearchRow& row) -> Result<bool> {
      QW_ASSIGN_OR_RETURN(auto passed, row.passed());
      QW_ASSIGN_OR_RETURN(auto k, row.key());
      out += key(k) + (passed ? "+;" : "-;");
      return ++seen < stop;
    });
    return r ? out : "error: " + r.error().message;
  };
  auto rest = [&](const RawTest& test, std::optional<std::string> sheet,
                  std::optional<std::pair<std::int64_t, std::int64_t>> range) {
    // Whether there is a rowid range is settled when the statement is prepared, and the range
    // itself is given to each run, so the two have to agree; both come from the same optional
    // here.
    auto scan = SearchRest::prepare(conn, test, std::move(sheet), range.has_value());
    if (!scan) return "error: " + scan.error().message;
    std::vector<std::string> seen;
    // Run twice: each run binds afresh and answers the same.
    for (int i = 0; i < 2; ++i) {
      auto r = scan->run(range, [&](const SearchRow& row) -> Result<void> {
        QW_ASSIGN_OR_RETURN(auto k, row.key());
        QW_ASSIGN_OR_RETURN(auto raw, row.raw());
        if (i == 0) seen.push_back(key(k) + "=" + std::string(raw));
        return {};
      });
      if (!r) return "error: " + r.error().message;
    }
    return sorted_rows(std::move(seen));
  };
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "B".
  const std::string nul("B\0", 2);
  auto rowid_of = [&](const char* row, const char* col) {
    return conn.query_scalar<std::int64_t>("SELECT rowid FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                           std::string_view(row), std::string_view(col)).value_or(-1);
  };
  // From r1/b to the later q1/d in stored order. r1/a was stored before r1/b and falls outside,
  // which is why its matching "x" is missing from the rowid range case.
  const auto from_r1b = std::pair(rowid_of("r1", "b"), rowid_of("q1", "d"));
  struct Case {
    const char* what;
    std::string got, want;
  };
  // Taken as wildcards, "%_" would match far more than 1/r2/b. The limit case has three matches
  // and keeps the first two in key order. A prefix counts rows read, not rows passed: four rows of
  // sheet 1 are shown although just one carries a plus.
  const std::vector<Case> cases = {
      {"folded", matching(RawTest::holding("X", false), 10, std::nullopt), "1/r1/a;1/r2/b;2/q1/d;"},
      {"byte for byte", matching(RawTest::holding("X", true), 10, std::nullopt), "1/r2/b;"},
      {"LIKE's characters taken literally", matching(RawTest::holding("%_\\", false), 10, std::nullopt), "1/r2/b;"},
      {"a NUL in the pattern", matching(RawTest::holding(nul, false), 10, std::nullopt), "2/q2/c;"},
      {"the caller's function", matching(RawTest::by_function(), 10, std::nullopt), "2/q1/c;"},
      {"one sheet", matching(RawTest::holding("x", false), 10, std::string_view("2")), "2/q1/d;"},
      {"at most the limit", matching(RawTest::holding("x", false), 2, std::nullopt), "1/r1/a;1/r2/b;"},
      {"prefix in key order", prefix(RawTest::holding("x", true), 4, std::nullopt, 10),
       "1/r1/a+;1/r1/b-;1/r2/a-;1/r2/b-;"},
      {"prefix of one sheet", prefix(RawTest::holding("a", true), 10, std::string_view("2"), 10),
       "2/q1/c-;2/q1/d+;2/q2/c-;"},
      {"prefix stopped by its visitor", prefix(RawTest::holding("x", true), 10, std::nullopt, 2), "1/r1/a+;1/r1/b-;"},
      {"prefix through the function", prefix(RawTest::by_function(), 1, std::nullopt, 10), "1/r1/a-;"},
      {"rest of every sheet", rest(RawTest::holding("x", false), std::nullopt, std::nullopt),
       std::string("1/r1/a=x;1/r2/b=X%_\\y;2/q1/d=xa;")},
      {"rest of one sheet", rest(RawTest::holding("X", true), std::string("1"), std::nullopt), "1/r2/b=X%_\\y;"},
      {"rest in a rowid range", rest(RawTest::holding("x", false), std::nullopt, from_r1b), "1/r2/b=X%_\\y;2/q1/d=xa;"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Checks the bound against SQLite's own max(rowid), first on a table with a gap and then on an
// empty one.
TEST_F(CellTableTest, RowidBoundIsTheLargestRowidOrZero) {
  // A gap below the largest: neither the count nor the smallest answers.
  ASSERT_TRUE(conn.execute("DELETE FROM worksheet_cells WHERE row_id = 'r1' AND col_id = 'b'"));
  auto largest = conn.query_scalar<std::int64_t>("SELECT max(rowid) FROM worksheet_cells");
  ASSERT_TRUE(largest);
  auto bound = cell_table::rowid_bound(conn);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(*bound, *largest);
  // On an empty table max(rowid) is NULL, and rowid_bound turns that into 0, while rowid_span
  // reports the same state as a missing value.
  ASSERT_TRUE(conn.execute("DELETE FROM worksheet_cells"));
  bound = cell_table::rowid_bound(conn);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(*bound, 0);
}

// Puts one bad raw into r1/b and reaches it by cell, by row and by column. The walk along the row
// fails although r1/a is good, unlike each_cell_of_rows, which fails that one cell and goes on.
TEST_F(CellTableTest, RawThatIsNotUtf8IsRefused) {
  ASSERT_TRUE(
      conn.execute("UPDATE worksheet_cells SET raw = CAST(X'3DFF' AS TEXT) WHERE row_id = 'r1' AND col_id = 'b'"));
  auto refused = [](const sql::Error& e) {
    return e.code == sql::Error::kColumnType && e.message.find("Invalid UTF-8 text") != std::string::npos &&
           e.message.find("raw") != std::string::npos;
  };
  auto one = cell_table::raw_at(conn, "1", "r1", "b");
  ASSERT_FALSE(one);
  EXPECT_TRUE(refused(one.error())) << one.error().message;
  auto row = cell_table::each_in_row(conn, "1", "r1", [](std::string, std::string) {});
  ASSERT_FALSE(row);
  EXPECT_TRUE(refused(row.error())) << row.error().message;
  auto col = cell_table::each_in_column(conn, "1", "b", [](std::string, std::string) {});
  ASSERT_FALSE(col);
  EXPECT_TRUE(refused(col.error())) << col.error().message;
}

}  // namespace
}  // namespace qw::cascade::record_ops::column_table
