// Snapshots captured before a delete hold everything the delete removes: a
// column's settings, width and wrap, a row's identity, link mode, cell format
// and height, every cell's raw text and AST blob; and the stored JSON of a
// captured snapshot reads back to the same snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/captures.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::cascade::record_ops {

// Failures show the snapshots as their stored JSON.
void PrintTo(const SheetSnapshot& s, std::ostream* os) { *os << base::json::to_string(s); }
void PrintTo(const RowSnapshot& s, std::ostream* os) { *os << base::json::to_string(s); }
void PrintTo(const ColumnSnapshot& s, std::ostream* os) { *os << base::json::to_string(s); }

namespace {

namespace sql = base::sql;
using lang::ColumnSource;
using lang::RowSource;
using lang::WrapMode;
using ::testing::StartsWith;

using Blob = std::vector<std::uint8_t>;
const Blob kBlobA{81, 87, 65, 1, 123, 125};
const Blob kBlobB{81, 87, 65, 1, 0, 255};

// Sheet "s": columns qty (user, key, formatted, pinned width, wrapping) and len
// (engine "Length"); rows u1 (plain user row with a cell format and a pinned
// height), lm (a linked user row of markup m1) and em (an engine row of
// markup m2). Cells with and without blobs, plus one whose row is not on the
// sheet.
class UndoCaptureTest : public ::testing::Test {
 protected:
  UndoCaptureTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_TRUE(register_sheet(conn, eng, "s", "Costs", "custom", {}, true));
    ASSERT_TRUE(conn.execute_batch("UPDATE worksheets SET created_at = '2020-02-02 02:02:02' WHERE id = 's'"));
    ASSERT_TRUE(record_column_with_id(conn, eng, "s", 1, "qty", ColumnSource::user()));
    ASSERT_TRUE(record_column_with_id(conn, eng, "s", 2, "len", ColumnSource::engine("Length")));
    ASSERT_TRUE(update_column_name(conn, eng, "s", "qty", "Qty"));
    ASSERT_TRUE(
        conn.execute("UPDATE worksheet_columns SET is_key = 1, default_formula = '=1', format = '0.00', decimals = 2,"
                     " width_px = 140, wrap_mode = 'wrap' WHERE id = 'qty'"));
    ASSERT_TRUE(record_row_with_id(conn, eng, "s", 1, "u1", RowSource::User, {}, {}));
    ASSERT_TRUE(record_row_with_id(conn, eng, "s", 2, "lm", RowSource::User, {}, {}));
    ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET markup_id = 'm1', link_mode = 'linked' WHERE id = 'lm'"));
    ASSERT_TRUE(record_row_with_id(conn, eng, "s", 3, "em", RowSource::EngineMarkup, "m2", {}));
    ASSERT_TRUE(conn.execute(R"(UPDATE worksheet_rows SET cell_format = '{"qty":{"bold":true}}', height_px = 40)"
                             " WHERE id = 'u1'"));
    ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET height_px = 0 WHERE id = 'em'"));
    ASSERT_TRUE(
        conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)"
                     " VALUES ('s', 'u1', 'qty', '=len*2', ?1), ('s', 'u1', 'len', '3', NULL),"
                     " ('s', 'lm', 'qty', '', NULL), ('s', 'em', 'len', '=1+1', ?2)",
                     kBlobA, kBlobB));
    ASSERT_TRUE(register_sheet(conn, eng, "t", "Other", "custom", {}, false));
    ASSERT_TRUE(record_column_with_id(conn, eng, "t", 1, "tc", ColumnSource::user()));
    ASSERT_TRUE(record_row_with_id(conn, eng, "t", 1, "tr", RowSource::User, {}, {}));
    // A cell of sheet s whose row lives on another sheet is not part of s.
    ASSERT_TRUE(
        conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)"
                     " VALUES ('s', 'tr', 'qty', 'stray', ?1)",
                     kBlobA));
  }

  SheetSnapshot want_sheet() const {
    SheetSnapshotColumn qty;
    qty.id = "qty";
    qty.label = "Qty";
    qty.default_formula = "=1";
    qty.is_key = true;
    qty.format = "0.00";
    qty.decimals = 2;
    qty.position = 0;
    qty.width_px = 140;
    qty.wrap_mode = WrapMode::Wrap;
    SheetSnapshotColumn len;
    len.id = "len";
    len.source = ColumnSource::engine("Length");
    len.label = "Length";  // an engine column is labelled after what it projects
    len.position = 1;
    len.wrap_mode = WrapMode::NoWrap;
    SheetSnapshotRow u1{"u1",
                        0,
                        RowSource::User,
                        {},
                        {},
                        {},
                        R"({"qty":{"bold":true}})",
                        {{"qty", "=len*2"}, {"len", "3"}},
                        40,
                        {{"qty", kBlobA}}};
    SheetSnapshotRow lm{"lm", 1, RowSource::User, "m1", {}, "linked", {}, {{"qty", ""}}, {}, {}};
    SheetSnapshotRow em{"em",     2,  RowSource::EngineMarkup, "m2", {},
                        "linked", {}, {{"len", "=1+1"}},       0,    {{"len", kBlobB}}};
    return {"Costs", "custom", std::nullopt, true, {qty, len}, {u1, lm, em}, "2020-02-02 02:02:02"};
  }

  test_support::TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
};

TEST_F(UndoCaptureTest, SheetSnapshotHoldsFormatsSizesLinksAndBlobs) {
  auto snap = capture_sheet_snapshot(conn, "s", "Costs", "custom", {}, true);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(*snap, want_sheet());
}

TEST_F(UndoCaptureTest, CapturedSnapshotsReadBackFromTheirStoredJson) {
  const InverseOp sheet =
      inverse::DeleteSheet{"s", capture_sheet_snapshot(conn, "s", "Costs", "custom", {}, true).value()};
  const InverseOp row = inverse::DeleteRow{"s", 1, capture_row_snapshot(eng, conn, "s", 1).value()};
  const InverseOp col = inverse::DeleteColumn{"s", 1, capture_column_snapshot(conn, "s", 1).value()};
  for (const auto& op : {sheet, row, col}) {
    const std::string text = inverse_op_to_json(op);
    auto back = inverse_op_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, op) << text;
  }
}

// The count of decimals is carried as stored, signed: a negative count that
// a preset or a metadata update left, zero, and none.
TEST_F(UndoCaptureTest, DecimalsAreCapturedAsStored) {
  for (const std::optional<std::int32_t> decimals : {std::optional<std::int32_t>(-1), std::optional<std::int32_t>(0),
                                                     std::optional<std::int32_t>()}) {
    SCOPED_TRACE(decimals ? std::to_string(*decimals) : "NULL");
    ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET decimals = ?1 WHERE id = 'qty'", decimals));
    auto col = capture_column_snapshot(conn, "s", 1);
    ASSERT_TRUE(col) << col.error().message();
    EXPECT_EQ(col->decimals, decimals);
    auto sheet = capture_sheet_snapshot(conn, "s", "Costs", "custom", {}, true);
    ASSERT_TRUE(sheet) << sheet.error().message();
    EXPECT_EQ(sheet->columns.at(0).decimals, decimals);
  }
}

TEST_F(UndoCaptureTest, RowAndColumnSnapshotsByLayoutPosition) {
  struct Case {
    std::uint32_t position;
    RowSnapshot want;
  };
  const std::vector<Case> rows = {
      {1,
       {"u1",
        RowSource::User,
        {},
        {},
        {{"qty", "=len*2"}, {"len", "3"}},
        std::nullopt,
        R"({"qty":{"bold":true}})",
        40,
        {{"qty", kBlobA}}}},
      {2, {"lm", RowSource::User, "m1", {}, {{"qty", ""}}, "linked", {}, {}, {}}},
      {3, {"em", RowSource::EngineMarkup, "m2", {}, {{"len", "=1+1"}}, "linked", {}, 0, {{"len", kBlobB}}}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.position);
    auto got = capture_row_snapshot(eng, conn, "s", c.position);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  auto qty = capture_column_snapshot(conn, "s", 1);
  ASSERT_TRUE(qty) << qty.error().message();
  ColumnSnapshot want;
  want.id = "qty";
  want.label = "Qty";
  want.default_formula = "=1";
  want.is_key = true;
  want.format = "0.00";
  want.decimals = 2;
  want.cells = {{"u1", "=len*2"}, {"lm", ""}, {"tr", "stray"}};
  want.width_px = 140;
  want.wrap_mode = WrapMode::Wrap;
  want.ast_blobs = {{"u1", kBlobA}, {"tr", kBlobA}};
  EXPECT_EQ(*qty, want);
  auto len = capture_column_snapshot(conn, "s", 2).value();
  EXPECT_EQ(len.source, ColumnSource::engine("Length"));
  EXPECT_EQ(len.width_px, std::nullopt);
  EXPECT_EQ(len.wrap_mode, WrapMode::NoWrap);
  EXPECT_EQ(len.ast_blobs, (AstBlobMap{{"em", kBlobB}}));
}

TEST_F(UndoCaptureTest, EngineRowWithoutStoredEntryKeepsLayoutAbsent) {
  eng.set_markup_rows("s", {"u1", "lm", "em", "projected"}, {{"projected", engine::RowProvenance::session("cs")}});
  auto got = capture_row_snapshot(eng, conn, "s", 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (RowSnapshot{"projected", RowSource::EngineMarkup, {}, "cs", {}, {}, {}, {}, {}}));
}

TEST_F(UndoCaptureTest, LayoutFailuresFailTheCaptureWithTheirName) {
  EXPECT_EQ(capture_row_snapshot(eng, conn, "s", 9).error().message(),
            "read_row_identity: position 9 out of engine layout for sheet s");
  ASSERT_TRUE(conn.execute("UPDATE worksheet_rows SET height_px = 5000000000 WHERE id = 'u1'"));
  EXPECT_THAT(capture_sheet_snapshot(conn, "s", "Costs", "custom", {}, true).error().message(),
              StartsWith("SQL error: capture_sheet_layout: Integer 5000000000 out of range"));
  EXPECT_THAT(capture_row_snapshot(eng, conn, "s", 1).error().message(),
              StartsWith("SQL error: capture_row_layout: Integer 5000000000 out of range"));
  ASSERT_TRUE(
      conn.execute_batch("PRAGMA ignore_check_constraints=ON;"
                         "UPDATE worksheet_columns SET wrap_mode = 'Wrap' WHERE id = 'qty';"
                         "PRAGMA ignore_check_constraints=OFF;"));
  EXPECT_EQ(capture_column_snapshot(conn, "s", 1).error().message(),
            "SQL error: capture_column_layout: invalid wrap_mode value in DB: Wrap");
  auto bare = sql::Connection::open_memory();
  ASSERT_TRUE(bare);
  RowSnapshot row;
  row.id = "u1";
  EXPECT_THAT(capture_row_layout(*bare, "s", row).error().message(),
              StartsWith("SQL error: capture_row_layout: no such table: worksheet_rows"));
}

// A row's snapshot is read in two statements, or for a large share of the
// sheet in one pass over its tables; with the switch on, in four. Every road
// gives the same snapshots, their maps in the same order, one at a time and
// many at once, and the same failure for a damaged row, text that is not
// UTF-8 included.
TEST_F(UndoCaptureTest, RowSnapshotsAndTheirFailuresAreTheSameOnEveryRoad) {
  eng.set_markup_rows("s", {"u1", "lm", "em", "projected"}, {{"projected", engine::RowProvenance::session("cs")}});
  struct Case {
    const char* what;
    const char* damage;  // to row u1
    const char* failure;  // in u1's capture; none when it reads
  };
  const std::vector<Case> cases = {
      {"intact", "", nullptr},
      {"height out of range", "UPDATE worksheet_rows SET height_px = 5000000000 WHERE id = 'u1'",
       "SQL error: capture_row_layout: Integer 5000000000 out of range"},
      {"cell format not UTF-8", "UPDATE worksheet_rows SET cell_format = CAST(X'7BFF' AS TEXT) WHERE id = 'u1'",
       "SQL error: capture_row_layout: Invalid UTF-8 text at index: 1, name: cell_format"},
      {"raw not UTF-8", "UPDATE worksheet_cells SET raw = CAST(X'33FF' AS TEXT) WHERE row_id = 'u1' AND col_id = 'len'",
       "SQL error: capture_row_cells collect: Invalid UTF-8 text at index: 1, name: raw"},
      {"blob stored as text", "UPDATE worksheet_cells SET ast_blob = 'x' WHERE row_id = 'u1' AND col_id = 'qty'",
       "SQL error: capture_row_layout: Invalid column type Text"},
      {"unknown source",
       "PRAGMA ignore_check_constraints=ON; UPDATE worksheet_rows SET source = 'odd' WHERE id = 'u1';"
       " PRAGMA ignore_check_constraints=OFF",
       "invalid row source: odd"},
  };
  auto shown = [](const RecordOpResult<RowSnapshot>& r) {
    return r ? base::json::to_string(*r) : "error: " + r.error().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn.execute_batch("SAVEPOINT damage"));
    ASSERT_TRUE(conn.execute_batch(c.damage));
    std::vector<std::string> seen[2];
    for (bool off : {true, false}) {
      BulkWriteOffScope road(off);
      auto& out = seen[off ? 0 : 1];
      for (std::uint32_t p = 1; p <= 4; ++p) out.push_back(shown(capture_row_snapshot(eng, conn, "s", p)));
      for (const auto& r : capture_row_snapshots(eng, conn, "s", {4, 2, 1, 3})) out.push_back(shown(r));
      for (const auto& r : capture_row_snapshots(eng, conn, "s", {3})) out.push_back(shown(r));
    }
    ASSERT_TRUE(conn.execute_batch("ROLLBACK TO damage; RELEASE damage"));
    EXPECT_EQ(seen[0], seen[1]);
    if (c.failure == nullptr) {
      EXPECT_THAT(seen[1][0], StartsWith("{"));
    } else {
      EXPECT_THAT(seen[1][0], StartsWith(std::string("error: ") + c.failure));
    }
    // Only u1 is damaged; the one-pass read of the others still stands.
    EXPECT_EQ(seen[1][6], seen[1][0]);
    EXPECT_EQ(seen[1][5], seen[1][1]);
    EXPECT_THAT(seen[1][5], StartsWith("{"));
  }
}

}  // namespace
}  // namespace qw::cascade::record_ops
