// The stored records of a change set: the inverse text's edge cases as
// golden texts, the pre-image of a deleted markup's live rows read from a
// real project file, and the log row's summaries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "quarrow/mcp/changeset_records.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::mcp {
namespace mcp_changeset_records_test {

namespace inv = cascade::record_ops::inverse;
using cascade::lang::CellKey;
using cascade::record_ops::InverseOp;
using cascade::record_ops::RowSnapshot;
using TwoText = base::json::TwoLevel<std::string>;
using TwoInt = base::json::TwoLevel<std::int32_t>;

// With "m1" and "h1" this is the row that kStoredMarkupJson spells out, so a changed value here
// must be changed there too. The last optional stays empty to cover a null in the text.
MarkupRow stored_markup(std::string id, std::string hash) {
  return {std::move(id), std::move(hash), 1, "area", R"({"p":[]})", 3.0, "m2", 2.0, std::nullopt, "c", "u"};
}
// Compared as text, so key order and number form count: the whole-valued quantity is written 3.0,
// not 3. The markup's data is itself JSON text held in a string, so its quotes are escaped once
// more. The same text serves as the row of a RestoreMarkup inverse and as the pre-image column.
constexpr std::string_view kStoredMarkupJson =
    R"({"id":"m1","contentHash":"h1","page":1,"type":"area","data":"{\"p\":[]}","quantity":3.0,"unit":"m2",)"
    R"("markupHeight":2.0,"markupWallThickness":null,"createdAt":"c","updatedAt":"u"})";

// Present without a value: the attribute had none before the change.
template <class T>
base::json::TwoLevel<T> was_none() {
  // The outer level says whether the key is there at all, the inner one whether it holds a value.
  // Filling the outer level with an empty inner one writes null, while a default TwoLevel leaves
  // the key out of the text.
  base::json::TwoLevel<T> v;
  v.emplace(std::nullopt);
  return v;
}

// Puts all the given steps in one bracket, which is why the golden texts show two opening square
// brackets after cell_inverse. A default OpInverse has no bracket and writes [] there instead.
OpInverse cells_only(std::vector<InverseOp> bracket) { return {{std::move(bracket)}, std::nullopt}; }

// --------------------------------------------------------- inverse text

TEST(McpChangesetRecords, InverseEdgeCasesWriteTheirGoldenTextsAndReadBack) {
  // Each text is that of one op alone; the loop adds the array around it.
  struct Case {
    const char* name;
    OpInverse op;
    std::string text;
  } cases[] = {
      {"a step that changed nothing", {}, R"({"cell_inverse":[],"side_inverse":null})"},
      {"a created markup",
       {{}, side::DeleteMarkup{"h1", "m9"}},
       R"({"cell_inverse":[],"side_inverse":{"DeleteMarkup":{"content_hash":"h1","markup_id":"m9"}}})"},
      {"a replaced markup",
       {{}, side::RestoreMarkup{stored_markup("m1", "h1"), {}}},
       R"({"cell_inverse":[],"side_inverse":{"RestoreMarkup":{"row":)" + std::string(kStoredMarkupJson) +
           R"(,"linked_cascade":{"rows":[],"cells":[]}}}})"},
      {"format only, which was empty",
       cells_only({inv::UpdateColumnMetadata{"c1", TwoText{}, std::nullopt, was_none<std::string>(), TwoInt{}}}),
       R"({"cell_inverse":[[{"UpdateColumnMetadata":{"col_id":"c1","old_is_key":null,"old_format":null}}]],)"
       R"("side_inverse":null})"},
      {"every metadata member",
       cells_only({inv::UpdateColumnMetadata{"c1", TwoText{"=[A]*2"}, true, TwoText{"0.00"}, was_none<std::int32_t>()}}),
       R"({"cell_inverse":[[{"UpdateColumnMetadata":{"col_id":"c1","old_default_formula":"=[A]*2",)"
       R"("old_is_key":true,"old_format":"0.00","old_decimals":null}}]],"side_inverse":null})"},
      {"a width that was not pinned",
       cells_only({inv::SetColumnWidth{"c1", std::nullopt}}),
       R"({"cell_inverse":[[{"SetColumnWidth":{"col_id":"c1","old_width":null}}]],"side_inverse":null})"},
      {"extrusion floats",
       cells_only({inv::SetMarkupExtrusion{"m1", std::nullopt, 0.25}, inv::SetMarkupExtrusion{"m2", 3.0, 1e21}}),
       R"({"cell_inverse":[[{"SetMarkupExtrusion":{"markup_id":"m1","old_height":null,"old_wall_thickness":0.25}},)"
       R"({"SetMarkupExtrusion":{"markup_id":"m2","old_height":3.0,"old_wall_thickness":1e+21}}]],)"
       R"("side_inverse":null})"},
  };
  // Every case runs both ways: the writer must give the text exactly, and the reader must give
  // back an equal op. The second check catches a member that is written but lost in reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "[" + c.text + "]";
    EXPECT_EQ(changeset_inverses_to_json({c.op}), text);
    auto back = parse_changeset_inverses(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, std::vector<OpInverse>{c.op});
  }
}

// The two inputs differ only in three metadata keys, left out in one and null in the other. Absent
// means the change did not touch the attribute, null that it had no value before, so merging them
// would make a revert clear attributes the change never set. Neither input has a side_inverse key.
TEST(McpChangesetRecords, AReaderKeepsAbsentAndNullMetadataApartAndReadsAMissingSideAsNull) {
  auto absent = parse_changeset_inverses(R"([{"cell_inverse":[[{"UpdateColumnMetadata":{"col_id":"c","old_is_key":null}}]]}])");
  auto null = parse_changeset_inverses(
      R"([{"cell_inverse":[[{"UpdateColumnMetadata":{"col_id":"c","old_is_key":null,"old_default_formula":null,)"
      R"("old_format":null,"old_decimals":null}}]]}])");
  ASSERT_TRUE(absent) << absent.error().message;
  ASSERT_TRUE(null) << null.error().message;
  // The empty braces are absent attributes. old_is_key has a single optional level, so its null
  // reads as nullopt here and in the other input alike.
  EXPECT_EQ(*absent, std::vector<OpInverse>{cells_only({inv::UpdateColumnMetadata{"c", {}, std::nullopt, {}, {}}})});
  EXPECT_EQ(*null, std::vector<OpInverse>{cells_only({inv::UpdateColumnMetadata{
                       "c", was_none<std::string>(), std::nullopt, was_none<std::string>(), was_none<std::int32_t>()}})});
  EXPECT_EQ(absent->front().side_inverse, std::nullopt);
}

// A deleted row is stored as a two-element array, its position first and its snapshot second, such
// as [3, {"id":"r1", ...}]. One snapshot carries cells and the other a markup id, so that both
// members are seen to survive.
TEST(McpChangesetRecords, DeletedRowsAreStoredAsPositionSnapshotPairs) {
  RowSnapshot first;
  first.id = "r1";
  first.cells = {{"c1", "1"}};
  RowSnapshot second;
  second.id = "r2";
  second.markup_id = "m1";
  const std::string text =
      changeset_inverses_to_json({cells_only({inv::DeleteRows{"s", {{3, first}, {4, second}}}})});
  // Kept in a variable because rows and pairs below refer into it.
  auto value = base::json::parse(text).value();
  // The path goes down through the first op, its first bracket and that bracket's first step to
  // the DeleteRows member.
  const base::json::Value& rows =
      *value.as_array()[0].find("cell_inverse")->as_array()[0].as_array()[0].find("DeleteRows");
  EXPECT_EQ(rows.find("sheet")->as_string(), "s");
  const auto& pairs = rows.find("snapshots")->as_array();
  ASSERT_EQ(pairs.size(), 2u);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(pairs[i].is_array());
    ASSERT_EQ(pairs[i].as_array().size(), 2u);
    // The positions given were 3 and 4, so entry 0 must hold 3 and entry 1 must hold 4.
    EXPECT_EQ(pairs[i].as_array()[0].as_number(), base::json::Number::from_u64(3 + i));
    EXPECT_EQ(pairs[i].as_array()[1].find("id")->as_string(), i == 0 ? "r1" : "r2");
  }
  EXPECT_EQ(pairs[0].as_array()[1].find("cells")->find("c1")->as_string(), "1");
  EXPECT_EQ(pairs[1].as_array()[1].find("markup_id")->as_string(), "m1");
  EXPECT_EQ(parse_changeset_inverses(text).value(),
            std::vector<OpInverse>{cells_only({inv::DeleteRows{"s", {{3, first}, {4, second}}}})});
}

// ------------------------------------------------------ pre-image capture

class McpLinkedCaptureTest : public test_support::ProjectDbTest {
 protected:
  // The base set-up comes first because the helpers and exec need its project. Records are then
  // added before those that name them: document, version, live sheet, columns.
  void SetUp() override {
    ProjectDbTest::SetUp();
    add_document("d", "D");
    add_version("h1", "d", 1);
    exec("INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
         "VALUES ('live1', 'Markups', 'live', 'h1', 'c', 'u')");
    exec("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES "
         "('c1', 'live1', 'A', 0), ('c2', 'live1', 'B', 1)");
  }
  // ASSERT_TRUE needs a function returning void, and its failure leaves only this helper, not the
  // test that called it. The message therefore carries the statement, to tell which one failed.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn().execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
};

// Markup m1 has three linked rows, added as zr, ar, empty with positions 5, 2, 7. The expected
// order is that of insertion, so sorting by id (ar, empty, zr) or by position (ar, zr, empty)
// would both fail here.
TEST_F(McpLinkedCaptureTest, LinkedRowsComeInDatabaseOrderWithTheirCellsAfterThem) {
  // Inserted out of id order: the capture keeps the database's order.
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position, cell_format, height_px) "
       "VALUES ('zr', 'live1', 'm1', 'linked', 'engine.markup', 5, '{\"c1\":{}}', 30), "
       "       ('ar', 'live1', 'm1', 'linked', 'user', 2, NULL, NULL), "
       "       ('other', 'live1', 'm2', 'linked', 'engine.markup', 0, NULL, NULL), "
       "       ('empty', 'live1', 'm1', 'linked', 'engine.markup', 7, NULL, NULL)");
  // The table's checks would refuse a detached row that still names a markup. They are lifted for
  // this one insert, to show that the capture goes by link mode and not by markup id alone.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position) "
       "VALUES ('loose', 'live1', 'm1', 'detached', 'user', 9)");
  exec("PRAGMA ignore_check_constraints = OFF");
  // The 0 inside and the 255 show that the blob is taken by its length as raw bytes; read as
  // zero-terminated text it would end after two.
  const base::sql::Blob tree = {81, 87, 0, 255};
  // The cells of other and loose hold 'no' and must not turn up in the snapshot. The spaces around
  // "spaced" would show any trimming.
  exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES "
       "('live1', 'zr', 'c2', '=1+1', ?1), ('live1', 'zr', 'c1', '  spaced ', NULL), ('live1', 'ar', 'c1', 'x', NULL), "
       "('live1', 'other', 'c1', 'no', NULL), ('live1', 'loose', 'c1', 'no', NULL)",
       tree);

  auto snapshot = capture_linked_cascade(conn(), "m1");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->rows,
            (std::vector<LinkedRowSnapshot>{
                {"zr", "live1", "m1", std::nullopt, "linked", "engine.markup", 5, R"({"c1":{}})", 30},
                {"ar", "live1", "m1", std::nullopt, "linked", "user", 2, std::nullopt, std::nullopt},
                {"empty", "live1", "m1", std::nullopt, "linked", "engine.markup", 7, std::nullopt, std::nullopt}}));
  // Stops the test here on a wrong count, since the lines below index the cells. Two belong to zr,
  // one to ar and none to empty.
  ASSERT_EQ(snapshot->cells.size(), 3u);
  // Each row's cells in the database's order; the raw text unchanged.
  EXPECT_EQ(snapshot->cells[0].row_id, "zr");
  EXPECT_EQ(snapshot->cells[1].row_id, "zr");
  // The test does not fix which of zr's two cells comes first, so they are told apart by column
  // before being compared.
  const LinkedCellSnapshot& with_tree = snapshot->cells[0].col_id == "c2" ? snapshot->cells[0] : snapshot->cells[1];
  const LinkedCellSnapshot& plain = snapshot->cells[0].col_id == "c2" ? snapshot->cells[1] : snapshot->cells[0];
  EXPECT_EQ(with_tree, (LinkedCellSnapshot{"live1", "zr", "c2", "=1+1", std::vector<std::uint8_t>{81, 87, 0, 255}}));
  EXPECT_EQ(plain, (LinkedCellSnapshot{"live1", "zr", "c1", "  spaced ", std::nullopt}));
  EXPECT_EQ(snapshot->cells[2], (LinkedCellSnapshot{"live1", "ar", "c1", "x", std::nullopt}));

  // A markup without linked rows gives an empty snapshot, not an error.
  EXPECT_EQ(capture_linked_cascade(conn(), "m-none").value(), LinkedCascadeSnapshot{});
}

// SQLite can store a value of another type than the column declares, so each damaging update
// succeeds and the fault shows only when the capture reads the value. It must then fail instead of
// converting the value or dropping it.
TEST_F(McpLinkedCaptureTest, AColumnOfAnotherTypeFailsTheCaptureAsDatabase) {
  exec("INSERT INTO worksheet_rows (id, worksheet_id, markup_id, link_mode, source, position) "
       "VALUES ('r', 'live1', 'm1', 'linked', 'engine.markup', 0)");
  exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('live1', 'r', 'c1', 'x')");
  struct Case {
    const char* name;
    const char* damage;
    const char* repair;
  } cases[] = {
      {"text position", "UPDATE worksheet_rows SET position = 'top'", "UPDATE worksheet_rows SET position = 0"},
      {"real height", "UPDATE worksheet_rows SET height_px = 1.5", "UPDATE worksheet_rows SET height_px = NULL"},
      {"text blob", "UPDATE worksheet_cells SET ast_blob = 'tree'", "UPDATE worksheet_cells SET ast_blob = NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.damage);
    auto r = capture_linked_cascade(conn(), "m1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    // Without the repair the next case would fail because of this one's damage. The capture that
    // succeeds afterwards shows that the damaged value alone was the cause.
    exec(c.repair);
    EXPECT_TRUE(capture_linked_cascade(conn(), "m1"));
  }
}

// ------------------------------------------------------------- summaries

TEST(McpChangesetRecords, CreatedArtifactsKeepStepOrderAndDuplicates) {
  using K = CreatedArtifact::Kind;
  // No artifacts gives no text at all, not an empty array.
  EXPECT_EQ(artifact_created_text({}), std::nullopt);
  // Rows are listed by the text they carry, so two rows both called "new" stay two entries.
  const std::vector<CreatedArtifact> created = {
      {K::Sheet, "12"}, {K::Column, "40"}, {K::Row, "new"}, {K::Row, "new"}, {K::Row, "say \"hi\""}};
  EXPECT_EQ(artifact_created_text(created),
            R"(["sheet:12","column:40","row:new","row:new","row:say \"hi\""])");
}

// Duplicates are dropped by the written text, not by the key: a/b, c, d and a, b/c, d are
// different cells, yet both spell cell:a/b/c/d and are listed once. The first appearance sets the
// place, so r2, r1, r2 gives r2, r1.
TEST(McpChangesetRecords, TouchedArtifactsListCellsThenMarkupsEachOnce) {
  struct Case {
    const char* name;
    std::vector<CellKey> cells;
    std::vector<std::string> markups;
    std::optional<std::string> text;
  } cases[] = {
      {"nothing touched", {}, {}, std::nullopt},
      {"a cell written twice", {{"s", "r", "c"}, {"s", "r", "c"}}, {}, R"(["cell:s/r/c"])"},
      {"cells then markups",
       {{"s", "r2", "c"}, {"s", "r1", "c"}, {"s", "r2", "c"}},
       {"m2", "m1", "m2"},
       R"(["cell:s/r2/c","cell:s/r1/c","markup:m2","markup:m1"])"},
      {"markups only", {}, {"m1"}, R"(["markup:m1"])"},
      {"cells whose ids spell the same text, and quotes",
       {{"a/b", "c", "d"}, {"a", "b/c", "d"}, {"q\"", "r", "c"}, {"q\"", "r", "c"}},
       {"m\"1", "m\"1"},
       R"(["cell:a/b/c/d","cell:q\"/r/c","markup:m\"1"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TouchedCells touched;
    // TouchedCells itself keeps repeated cells, so dropping them is left to artifact_touched_text.
    for (const cascade::lang::CellKey& k : c.cells) touched.add(k);
    EXPECT_EQ(artifact_touched_text(touched, c.markups), c.text);
  }
}

// The list keeps each text once; every entry comes back as it went in, in
// order, whichever texts it shares with the others.
TEST(McpChangesetRecords, TouchedCellsGiveBackEveryEntryInOrder) {
  const std::vector<cascade::lang::CellKey> cells = {
      {"s", "r1", "a"}, {"s", "r1", "b"}, {"s", "r2", "a"},  // a row's cells one after another
      {"s", "r1", "a"},                                      // a row met again, and a cell again
      {"t", "r2", "s"},                                      // another sheet; a column named as a sheet
      {"r2", "t", "r1"},                                     // each text in another part
      {"s", "", "a"},   {"s", "", "a"},                      // an empty row id, twice
  };
  TouchedCells touched;
  for (const cascade::lang::CellKey& k : cells) touched.add(k);
  // Counts entries, not distinct cells: the two repeated keys are included, which makes eight.
  ASSERT_EQ(touched.size(), cells.size());
  std::vector<cascade::lang::CellKey> seen;
  touched.for_each([&](std::string_view s, std::string_view r, std::string_view c) { seen.emplace_back(s, r, c); });
  EXPECT_EQ(seen, cells);
  // Taking the keys empties the list, so this has to follow the size and for_each checks.
  EXPECT_EQ(touched.take_keys(), cells);
  EXPECT_TRUE(touched.empty());
  // An emptied list can be filled again, and the new entry must not pick up texts from before.
  touched.add("u", "r9", "z");
  EXPECT_EQ(touched.take_keys(), (std::vector<cascade::lang::CellKey>{{"u", "r9", "z"}}));
}

// The first op whose side inverse concerns a markup decides, and later ones are ignored. A
// RestoreMarkup gives the row's JSON, id and hash; a DeleteMarkup gives id and hash only, as a
// created markup had no earlier row. Field and schema inverses are passed over.
TEST(McpChangesetRecords, TheFirstMarkupSideInverseGivesThePreimageColumns) {
  const MarkupRow old_row = stored_markup("m1", "h1");
  struct Case {
    const char* name;
    std::vector<OpInverse> ops;
    // In the order JSON, markup id, content hash, whereas DeleteMarkup takes the hash first:
    // {"h2", "m-new"} becomes {nullopt, "m-new", "h2"}. In the deleted case the linked row lr
    // stays out of the JSON, which holds the markup's own row only.
    MarkupPreimageColumns columns;
  } cases[] = {
      {"worksheet steps only", {cells_only({inv::Demote{"s"}}), {}}, {}},
      {"fields and schemas only",
       {{{}, side::RestoreField{"document", "d", "k", std::nullopt}}, {{}, side::DeletePropertySchema{"p"}},
        {{}, side::RestorePropertySchema{"p", "L", "text", {}, 0}}},
       {}},
      {"created, then another updated",
       {{}, {{}, side::DeleteMarkup{"h2", "m-new"}}, {{}, side::RestoreMarkup{old_row, {}}}},
       {std::nullopt, "m-new", "h2"}},
      {"deleted",
       {{{}, side::RestoreField{"version", "h1", "k", std::nullopt}},
        {{}, side::RestoreMarkup{old_row, {{{"lr", "live1", "m1", std::nullopt, "linked", "engine.markup", 0,
                                             std::nullopt, std::nullopt}},
                                           {}}}},
        {{}, side::DeleteMarkup{"h3", "m3"}}},
       {std::string(kStoredMarkupJson), "m1", "h1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markup_preimage_columns(c.ops), c.columns);
  }
}

}  // namespace mcp_changeset_records_test
}  // namespace qw::app::mcp
