// The cell store, the media store and the saved stamp and signature lists,
// on a real project file.
#include <gtest/gtest.h>

#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/db/documents/media.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/project_file.hpp"

namespace qw::app::db {
namespace {

using test_support::ProjectFile;

// Runs the cell, media and saved-list queries against a project file seeded with plain SQL and
// compares the decoded results. The cell tests share the rows that SetUp inserts through f, while
// the media store and saved-list tests each build their own ProjectFile. Writes to the media store
// go through written, which hands the callback its WriteTx; reads take the connection directly.
// Some tests then damage a row or drop a table, so that a read must report an error instead of a
// partial or empty result.
class CellStore : public ::testing::Test {
 protected:
  void SetUp() override {
    f.worksheet("w1", "custom");
    f.worksheet("w2", "custom");
    // The three w1 columns cover a default formula that is set, one that is empty and one that is
    // NULL.
    f.column("c1", "w1", "Qty", 0, "=1+1");
    f.column("c2", "w1", "Price", 1, "");
    f.column("c3", "w1", "Note", 2);
    f.column("c9", "w2", "Other", 0);
    // Row ids whose text order differs from their positions.
    f.row("r2", "w1", 0);
    // As text "r10" sorts before "r2", because '1' is less than '2', yet its position comes after.
    // A list ordered by position would therefore fail the order test.
    f.row("r10", "w1", 1);
    f.row("rx", "w2", 0);
    // No row is inserted for (r10, c1), while (r2, c3) holds an empty raw text, so absent and
    // empty cells can be told apart. The w2 cell must stay out of every w1 result.
    f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES "
           "('w1', 'r2', 'c1', '5', NULL), ('w1', 'r10', 'c2', '=A1', X'51574101'), "
           "('w1', 'r2', 'c3', '', NULL), ('w2', 'rx', 'c9', 'other', NULL)");
  }
  ProjectFile f;
};

TEST_F(CellStore, ReadCellRaw) {
  EXPECT_EQ(read_cell_raw(f.conn(), "w1", "r2", "c1").value(), std::optional<std::string>("5"));
  // A stored empty text comes back as a present value; only a cell without a row gives nullopt.
  EXPECT_EQ(read_cell_raw(f.conn(), "w1", "r2", "c3").value(), std::optional<std::string>(""));
  EXPECT_EQ(read_cell_raw(f.conn(), "w1", "r10", "c1").value(), std::nullopt);
  EXPECT_EQ(read_cell_raw(f.conn(), "w2", "r2", "c1").value(), std::nullopt);  // the sheet counts
}

TEST_F(CellStore, ListSheetCellsInIdTextOrder) {
  auto cells = list_sheet_cells(f.conn(), "w1");
  ASSERT_TRUE(cells.has_value());
  // Rows sort by row id and then by column id: r10 first, then c1 before c3 within r2. A NULL
  // ast_blob reads as nullopt, not as an empty vector.
  const std::vector<SheetCellRow> expected = {
      {"r10", "c2", "=A1", std::vector<std::uint8_t>{'Q', 'W', 'A', 1}},
      {"r2", "c1", "5", std::nullopt},
      {"r2", "c3", "", std::nullopt},
  };
  EXPECT_EQ(*cells, expected);
  // An unknown sheet is not an error; it has no cells.
  EXPECT_TRUE(list_sheet_cells(f.conn(), "nope")->empty());
  // An ast_blob that is not a blob fails the whole list.
  f.exec("UPDATE worksheet_cells SET ast_blob = 'text' WHERE row_id = 'r2' AND col_id = 'c3'");
  // The damaged cell is the last of three in list order, and the two good ones before it are not
  // returned either.
  auto bad = list_sheet_cells(f.conn(), "w1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

TEST_F(CellStore, DefaultFormulas) {
  EXPECT_EQ(read_column_default_formula(f.conn(), "c1").value(), std::optional<std::string>("=1+1"));
  EXPECT_EQ(read_column_default_formula(f.conn(), "c2").value(), std::nullopt);  // empty
  EXPECT_EQ(read_column_default_formula(f.conn(), "c3").value(), std::nullopt);  // NULL
  // An unknown column gives the same answer as a column without a default, so this result cannot
  // show whether the column exists.
  EXPECT_EQ(read_column_default_formula(f.conn(), "c404").value(), std::nullopt);
}

TEST_F(CellStore, DatabaseFailuresCarryTheDatabaseText) {
  f.exec("DROP TABLE worksheet_cells");
  auto r = read_cell_raw(f.conn(), "w1", "r2", "c1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_NE(r.error().detail().find("no such table"), std::string::npos);
  // rfind with position 0 can match only at the very start, so npos here means that the text does
  // not begin with the function's name.
  EXPECT_EQ(r.error().detail().rfind("read_cell_raw", 0), std::string::npos);  // no prefix
}

TEST(MediaKinds, MimeTexts) {
  const std::pair<MediaKind, const char*> table[] = {
      {MediaKind::Pdf, "application/pdf"}, {MediaKind::Png, "image/png"},     {MediaKind::Jpeg, "image/jpeg"},
      {MediaKind::Webp, "image/webp"},     {MediaKind::Svg, "image/svg+xml"},
  };
  // Each pair is checked in both directions, so the two mappings cannot drift apart for these
  // kinds.
  for (const auto& [kind, mime] : table) {
    EXPECT_EQ(mime_type(kind), mime);
    EXPECT_EQ(media_kind_from_mime(mime), kind);
  }
  // The lookup is case-sensitive, and a well-formed type outside the table gives nullopt.
  EXPECT_EQ(media_kind_from_mime("image/PNG"), std::nullopt);
  EXPECT_EQ(media_kind_from_mime("image/gif"), std::nullopt);
}

TEST(MediaStore, StoresOncePerHashAndReadsBack) {
  ProjectFile f;
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(
      test_support::written(
          f.conn(), [&](app::db::WriteTx& tx) { return store_media_blob(tx, "h1", MediaKind::Png, png, 640, 480); })
          .value(),
      true);
  // A second store of the hash changes nothing, whatever it names.
  const std::vector<std::uint8_t> other{1, 2, 3};
  // False means that the hash was already there; it is a successful result, not a failure.
  EXPECT_EQ(test_support::written(
                f.conn(), [&](app::db::WriteTx& tx) { return store_media_blob(tx, "h1", MediaKind::Svg, other, 1, 1); })
                .value(),
            false);
  auto blob = read_media_blob(f.conn(), "h1");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob, std::optional<MediaBlob>(MediaBlob{png, MediaKind::Png}));
  // The blob read back carries only bytes and kind, so the size and time are checked by SQL. A
  // time such as "2024-01-01 00:00:00" has 10 + 1 + 8 = 19 characters.
  auto row = f.conn().query_row<std::string>(
      "SELECT mime_type || ' ' || width || 'x' || height || ' ' || length(created_at) FROM media_blobs",
      [](const base::sql::Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(row.value(), "image/png 640x480 19");
  EXPECT_EQ(read_media_blob(f.conn(), "nope").value(), std::nullopt);
}

TEST(MediaStore, UnknownMimeTextFails) {
  ProjectFile f;
  // Inserted by SQL because store_media_blob takes a MediaKind and so offers no way to pass a free
  // mime text.
  f.exec("INSERT INTO media_blobs VALUES ('h2', 'Image/PNG', X'00', 1, 1, 'now')");
  auto r = read_media_blob(f.conn(), "h2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QwError::Database("media_blobs row for h2 has unknown mime_type Image/PNG"));
}

TEST(SavedMedia, ListsNewestFirstAndFailWhole) {
  ProjectFile f;
  f.exec("INSERT INTO media_blobs VALUES ('h', 'image/png', X'00', 1, 1, 'now')");
  // The older stamp goes in first, so plain insertion order would not pass for newest first.
  f.exec("INSERT INTO saved_stamps VALUES ('s1', 'h', 'Old', '{\"a\":1}', '2024-01-01 00:00:00'), "
         "('s2', 'h', 'New', '{}', '2025-01-01 00:00:00')");
  f.exec("INSERT INTO saved_signatures VALUES ('g1', 'h', 'Me', '2024-05-05 10:00:00')");
  auto stamps = list_saved_stamps(f.conn());
  ASSERT_TRUE(stamps.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*stamps, (std::vector<SavedStamp>{{"s2", "h", "New", "{}", "2025-01-01 00:00:00"},
                                              {"s1", "h", "Old", "{\"a\":1}", "2024-01-01 00:00:00"}}));
  EXPECT_EQ(list_saved_signatures(f.conn()).value(),
            (std::vector<SavedSignature>{{"g1", "h", "Me", "2024-05-05 10:00:00"}}));
  // The label becomes a blob in the older stamp, which is listed last; the good row ahead of it
  // does not save the list.
  f.exec("UPDATE saved_stamps SET label = X'00' WHERE id = 's1'");
  EXPECT_FALSE(list_saved_stamps(f.conn()).has_value());
}

}  // namespace
}  // namespace qw::app::db
