// The inverse records stored with an agent's change set: the bytes the agent
// server writes, both layouts of a list (one record per step, one per
// command), the lenient shapes the reader accepts and the exact messages of
// what it refuses.
#include "quarrow/types/changeset_inverse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace qw::app::mcp {
namespace {

namespace inv = cascade::record_ops::inverse;
using cascade::lang::CellKey;
using cascade::record_ops::InverseOp;

// An accepted text gives `<read>`, so a case that should have been refused fails by comparing that
// word with the expected message, and `error()` is never asked of a result that holds a value.
std::string parse_error(std::string_view text) {
  auto r = parse_changeset_inverses(text);
  return r ? "<read>" : r.error().message;
}

// One side inverse inside an otherwise empty list.
std::string with_side(std::string_view side) {
  // The text in front of `side` is 35 characters long, so columns in the expected messages count
  // from there: `{"DeleteMarkup":["h"]}` closes its array at its own character 21 and is reported
  // at column 56. Changing this wrapper shifts the expected columns of the cases built on it.
  return R"([{"cell_inverse":[],"side_inverse":)" + std::string(side) + "}]";
}

// For texts that must be accepted and carry a side inverse. A function returning a value cannot
// use the fatal ASSERT macros, so a failure is recorded with EXPECT and the code goes on to a
// stand-by result.
SideInverse side_of(std::string_view side) {
  auto r = parse_changeset_inverses(with_side(side));
  EXPECT_TRUE(r) << r.error().message;
  if (!r || r->empty() || !r->front().side_inverse) return side::DeletePropertySchema{"<none>"};
  return *r->front().side_inverse;
}

// The same row as `kMarkupJson`, given by position, so the two must be changed together. The one
// `std::nullopt` is the wall thickness, written there as `null`.
MarkupRow markup() {
  return {"m1",
          "h1",
          2,
          "polyline",
          R"({"points":[[0,0],[1,1]]})",
          12.5,
          "m",
          2.4,
          std::nullopt,
          "2026-01-01 10:00:00",
          "2026-01-02 11:00:00"};
}

// `data` is a string that itself contains JSON, hence the escaped quotes. Members stand in the
// order the writer emits them, because this text is also spliced into the byte-for-byte
// expectation; its length also enters some of the expected error columns.
constexpr std::string_view kMarkupJson =
    R"({"id":"m1","contentHash":"h1","page":2,"type":"polyline","data":"{\"points\":[[0,0],[1,1]]}",)"
    R"("quantity":12.5,"unit":"m","markupHeight":2.4,"markupWallThickness":null,)"
    R"("createdAt":"2026-01-01 10:00:00","updatedAt":"2026-01-02 11:00:00"})";

// Output is compared with a literal text, not merely read back: a member renamed in both the
// writer and the reader would survive a round trip but could no longer read lists already stored.
TEST(ChangesetInverse, WrittenListRoundTripsByteForByte) {
  // One linked row with two cells, one with a blob and one without, so both the array of byte
  // numbers and `null` are written. The blob includes 0 and 255, the ends of the byte range.
  LinkedCascadeSnapshot linked{{{"lr1", "live1", "m1", std::nullopt, "linked", "engine.markup", 4, R"({"c":1})", 28}},
                               {{"live1", "lr1", "c1", "=2*3", std::vector<std::uint8_t>{81, 87, 65, 1, 0, 255}},
                                {"live1", "lr1", "c2", "x", std::nullopt}}};
  // The first record has two brackets, the second of them empty, and both must survive. It
  // restores one cell but lists two cells left, so those are written with their full keys as
  // `cells_left`. The others cover the remaining side inverses used here, a field with and without
  // an old value, a negative position, and a record with no side inverse.
  const std::vector<OpInverse> list = {
      {{{inv::SetCellRaw{{"s", "r", "c"}, "old"}, inv::Demote{"s"}}, {}},
       side::RestoreMarkup{markup(), linked},
       {CellLeft{{"s", "r", "c"}, "new"}, CellLeft{{"s", "r2", "c"}, std::nullopt}}},
      {{}, side::DeleteMarkup{"h1", "m2"}},
      {{}, side::RestoreField{"version", "h1", "status", base::json::parse(R"({"a":[1,"x"]})").value()}},
      {{}, side::RestoreField{"document", "d1", "status", std::nullopt}},
      {{}, side::DeletePropertySchema{"p1"}},
      {{{inv::CreateSheet{"s9"}}}, side::RestorePropertySchema{"p2", "Status", "select", {"a", "b"}, -1}},
      {{{inv::RenameSheet{"s", "Old"}}}, std::nullopt},
  };
  // Absent optionals inside a record's parts are written as `null`, and so is a missing
  // `side_inverse`, whereas a record without cells left has no `cells_left` member at all.
  const std::string want =
      R"([{"cell_inverse":[[{"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"r","col":"c"},"old_raw":"old"}},)"
      R"({"Demote":{"sheet":"s"}}],[]],"side_inverse":{"RestoreMarkup":{"row":)" +
      std::string(kMarkupJson) +
      R"(,"linked_cascade":{"rows":[{"id":"lr1","worksheet_id":"live1","markup_id":"m1","session_id":null,)"
      R"("link_mode":"linked","source":"engine.markup","position":4,"cell_format":"{\"c\":1}","height_px":28}],)"
      R"("cells":[{"worksheet_id":"live1","row_id":"lr1","col_id":"c1","raw":"=2*3","ast_blob":[81,87,65,1,0,255]},)"
      R"({"worksheet_id":"live1","row_id":"lr1","col_id":"c2","raw":"x","ast_blob":null}]}}},)"
      R"("cells_left":[{"cell":{"sheet_id":"s","row_id":"r","col":"c"},"raw":"new"},)"
      R"({"cell":{"sheet_id":"s","row_id":"r2","col":"c"},"raw":null}]},)"
      R"({"cell_inverse":[],"side_inverse":{"DeleteMarkup":{"content_hash":"h1","markup_id":"m2"}}},)"
      R"({"cell_inverse":[],"side_inverse":{"RestoreField":{"scope":"version","target_id":"h1","key":"status",)"
      R"("old_value":{"a":[1,"x"]}}}},)"
      R"({"cell_inverse":[],"side_inverse":{"RestoreField":{"scope":"document","target_id":"d1","key":"status",)"
      R"("old_value":null}}},)"
      R"({"cell_inverse":[],"side_inverse":{"DeletePropertySchema":{"schema_id":"p1"}}},)"
      R"({"cell_inverse":[[{"CreateSheet":{"sheet_id":"s9"}}]],"side_inverse":{"RestorePropertySchema":)"
      R"({"id":"p2","label":"Status","schema_type":"select","options":["a","b"],"position":-1}}},)"
      R"({"cell_inverse":[[{"RenameSheet":{"sheet":"s","old_name":"Old"}}]],"side_inverse":null}])";
  EXPECT_EQ(changeset_inverses_to_json(list), want);
  // Reads the literal, not the writer's output, so the reader is still checked on its own when the
  // comparison above fails.
  auto back = parse_changeset_inverses(want);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, list);
}

// Records that each restore one cell, or take back one row insert, of one
// sheet stand together in one element per run; what a record's cells were
// left with stands aligned with the cells it restores. Anything else, or a
// list of cells left that does not follow them, is written whole.
TEST(ChangesetInverse, RunsAndAlignedRawsLeftWriteCompactlyAndReadBackAsTheRecords) {
  // Builds a record restoring one cell. When `old` is empty the raw is stored as "" with the flag
  // after it set to true, which keeps a cell that had no raw apart from one whose raw was the
  // empty string: the first is written `[0,null]`, the second `[0,""]`.
  auto write = [](std::string sheet, std::string row, std::string col, std::optional<std::string> old,
                  std::optional<std::string> left) {
    CellKey cell(sheet, row, col);
    return OpInverse{{{inv::SetCellRaw{cell, old.value_or(""), !old, {}}}}, std::nullopt, {CellLeft{cell, left}}};
  };
  auto insert = [](std::string sheet, std::uint32_t position, std::string row) {
    return OpInverse{{{inv::InsertRow{sheet, position, row}}}, std::nullopt};
  };
  // An old tree has no place in a run, whose cells hold just a column number and a raw, so this
  // record must be written whole even though it restores a single cell.
  inv::SetCellRaw with_tree{{"s", "b", "d"}, "=2", false, {}};
  with_tree.old_ast_blob.emplace(std::vector<std::uint8_t>{1, 2});
  // A row insert that also carries artifacts left. It has to stay out of a `row_inserts` run,
  // whose entries hold only position and row id, or `left` would be lost.
  OpInverse last = insert("s", 6, "c");
  last.left.emplace(ArtifactsLeft{{SheetLeft{"s", "S"}}, {}, {}});
  // Order matters, since runs are formed from neighbours. The inserts split where the sheet
  // changes from `s` to `t`, and so do the writes. After the runs come records that must stay
  // whole: one with an old tree, one restoring three values to two cells, one whose cell left is a
  // different cell, one with no cells left, and the insert with artifacts.
  const std::vector<OpInverse> list = {
      insert("s", 4, "a"),
      insert("s", 5, "b"),
      insert("t", 1, "z"),
      write("s", "a", "c", std::nullopt, "v2"),
      write("s", "a", "d", "old", std::nullopt),
      write("s", "b", "c", "", "x"),
      write("s", "a", "c", "v1", "v2"),
      write("t", "z", "c", std::nullopt, "w"),
      {{{with_tree}}, std::nullopt, {CellLeft{{"s", "b", "d"}, "=3"}}},
      {{{inv::SetCellRaw{{"s", "a", "c"}, "p"}, inv::SetCellRaw{{"s", "b", "c"}, "q"},
         inv::SetCellRaw{{"s", "a", "c"}, "r"}}},
       std::nullopt,
       {CellLeft{{"s", "a", "c"}, "L1"}, CellLeft{{"s", "b", "c"}, std::nullopt}}},
      {{{inv::SetCellRaw{{"s", "a", "c"}, ""}}}, std::nullopt, {CellLeft{{"s", "a", "d"}, "m"}}},
      {{{inv::SetCellRaw{{"s", "a", "c"}, "old"}}}, std::nullopt},
      last,
  };
  // In a cell run the first number of each pair is a zero-based index into `cols`, and `raws_left`
  // follows the cells in order. Row `a` appears twice because the run returns to it after `b`;
  // merging the two would change the order of the records. In the record restoring `a`, `b`, `a`
  // again, `raws_left` has two entries, `L1` and `null`, one for each distinct cell in order of
  // first appearance.
  const std::string want =
      R"([{"row_inserts":{"sheet":"s","rows":[[4,"a"],[5,"b"]]}},{"row_inserts":{"sheet":"t","rows":[[1,"z"]]}},)"
      R"({"cell_writes":{"sheet_id":"s","rows":[["a",[0,null],[1,"old"]],["b",[0,""]],["a",[0,"v1"]]],)"
      R"("cols":["c","d"],"raws_left":["v2",null,"x","v2"]}},)"
      R"({"cell_writes":{"sheet_id":"t","rows":[["z",[0,null]]],"cols":["c"],"raws_left":["w"]}},)"
      R"({"cell_inverse":[[{"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"b","col":"d"},"old_raw":"=2",)"
      R"("old_ast_blob":[1,2]}}]],"side_inverse":null,"raws_left":["=3"]},)"
      R"({"cell_inverse":[[{"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"a","col":"c"},"old_raw":"p"}},)"
      R"({"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"b","col":"c"},"old_raw":"q"}},)"
      R"({"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"a","col":"c"},"old_raw":"r"}}]],"side_inverse":null,)"
      R"("raws_left":["L1",null]},)"
      R"({"cell_inverse":[[{"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"a","col":"c"},"old_raw":""}}]],)"
      R"("side_inverse":null,"cells_left":[{"cell":{"sheet_id":"s","row_id":"a","col":"d"},"raw":"m"}]},)"
      R"({"cell_inverse":[[{"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"a","col":"c"},"old_raw":"old"}}]],)"
      R"("side_inverse":null},)"
      R"({"cell_inverse":[[{"InsertRow":{"sheet":"s","position":6,"row_id":"c"}}]],"side_inverse":null,)"
      R"("left":{"sheets":[{"id":"s","name":"S"}],"columns":[],"markups":[]}}])";
  EXPECT_EQ(changeset_inverses_to_json(list), want);
  auto back = parse_changeset_inverses(want);
  ASSERT_TRUE(back) << back.error().message;
  // Equality with the original list shows that runs are expanded back into single records in their
  // old order, with each raw left joined to its cell key again.
  EXPECT_EQ(*back, list);
  // The runs' members in another order, with white space, read the same.
  auto reordered = parse_changeset_inverses(
      R"([ {"cell_writes": {"raws_left": ["v2", null], "cols": ["c", "d"], "rows": [["a", [0, null], [1, "old"]]],)"
      R"( "sheet_id": "s"}}, {"row_inserts": {"rows": [[4, "a"]], "sheet": "s"}} ])");
  ASSERT_TRUE(reordered) << reordered.error().message;
  // The cell run yields two records and the row run one. Here `raws_left` comes before `rows` and
  // `cols`, so raws can be matched to cells only after the whole run has been read.
  EXPECT_EQ(*reordered, (std::vector<OpInverse>{list[3], list[4], list[0]}));
}

TEST(ChangesetInverse, OnePerStepAndOnePerCommandBothRead) {
  // The agent server writes one record per step applied ...
  auto per_step = parse_changeset_inverses(
      R"([{"cell_inverse":[[{"InsertRow":{"sheet":"s","position":1,"row_id":"a"}}]],"side_inverse":null},)"
      R"( {"cell_inverse":[[{"SetCellRaw":{"cell":{"sheet_id":"s","row_id":"a","col":"c"},"old_raw":""}}]]},)"
      R"( {"cell_inverse":[],"side_inverse":{"DeleteMarkup":["h","m"]}}])");
  ASSERT_TRUE(per_step) << per_step.error().message;
  ASSERT_EQ(per_step->size(), 3u);
  // This record left out `side_inverse`, which is allowed, while `cell_inverse` is required.
  EXPECT_EQ((*per_step)[1].cell_inverse, (std::vector<std::vector<InverseOp>>{{inv::SetCellRaw{{"s", "a", "c"}, ""}}}));
  // The text gave the body as an array, so the values are taken by position: content hash first,
  // then markup id.
  EXPECT_EQ((*per_step)[2].side_inverse, SideInverse(side::DeleteMarkup{"h", "m"}));
  // ... and a record may hold every bracket of a command, newest first.
  auto per_command = parse_changeset_inverses(
      "[\n  {\"cell_inverse\": [\n    [{\"SetCellRaw\": [[\"s\",\"a\",\"c\"], \"\"]}],\n"
      "    [{\"InsertRow\": [\"s\", 1, \"a\"]}]\n  ]}\n]\n\t ");
  ASSERT_TRUE(per_command) << per_command.error().message;
  ASSERT_EQ(per_command->size(), 1u);
  // Two brackets must come back as two inner lists in the order written. Flattening them, or
  // sorting them, would lose which steps belong together and the order for undoing them. The
  // operations and the cell key are in array form here, and line breaks around and after the list
  // are accepted.
  EXPECT_EQ(
      per_command->front().cell_inverse,
      (std::vector<std::vector<InverseOp>>{{inv::SetCellRaw{{"s", "a", "c"}, ""}}, {inv::InsertRow{"s", 1, "a"}}}));
  EXPECT_EQ(per_command->front().side_inverse, std::nullopt);
}

TEST(ChangesetInverse, LenientShapes) {
  // An empty list holds no records. The `{{}}` in the lines below is different: a list with one
  // default record.
  EXPECT_EQ(parse_changeset_inverses("[]").value(), std::vector<OpInverse>{});
  EXPECT_EQ(parse_changeset_inverses(R"([{"cell_inverse":[]}])").value(), (std::vector<OpInverse>{{}}));
  // The record itself in array form: its cell inverse, then its side inverse.
  EXPECT_EQ(parse_changeset_inverses(R"([[[],null]])").value(), (std::vector<OpInverse>{{}}));
  // An unknown member is skipped whatever its value, even when it appears twice. Repeating a known
  // one such as `cell_inverse` is an error, as the malformed cases show.
  EXPECT_EQ(parse_changeset_inverses(R"([{"x":{"y":[true]},"cell_inverse":[],"x":1}])").value(),
            (std::vector<OpInverse>{{}}));
  // Linked cascade missing: empty; in the array form it may be left off.
  EXPECT_EQ(side_of(R"({"RestoreMarkup":{"row":)" + std::string(kMarkupJson) + "}}"),
            SideInverse(side::RestoreMarkup{markup(), {}}));
  // Leaving the second element off is accepted here, but an explicit `null` for the linked cascade
  // is refused in the malformed cases.
  EXPECT_EQ(side_of(R"({"RestoreMarkup":[)" + std::string(kMarkupJson) + "]}"),
            SideInverse(side::RestoreMarkup{markup(), {}}));
  // Markup row: optional members missing read as null; a snake_case key names
  // no field and is skipped.
  auto sparse = std::get<side::RestoreMarkup>(
      side_of(R"({"RestoreMarkup":{"row":{"id":"m","contentHash":"h","page":-1,"type":"t","data":"{}",)"
              R"("createdAt":"a","updatedAt":"b","content_hash":"ignored"}}})"));
  // The hash stays `h`, so the snake_case member did not overwrite it, and a negative page is read
  // as it stands.
  EXPECT_EQ(sparse.row,
            (MarkupRow{"m", "h", -1, "t", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a", "b"}));
  // old_value: null and missing give none; 0, "", [] and {} are values.
  for (std::string_view v : {R"("old_value":null,)", ""}) {
    auto f = std::get<side::RestoreField>(
        side_of(R"({"RestoreField":{)" + std::string(v) + R"("scope":"document","target_id":"d","key":"k"}})"));
    EXPECT_EQ(f.old_value, std::nullopt);
  }
  // These are easily mistaken for "nothing" by a check on emptiness or truth. Were they read as no
  // value, undoing would clear the field instead of restoring what it held.
  for (std::string_view v : {"0", R"("")", "[]", "{}"}) {
    auto f = std::get<side::RestoreField>(side_of(R"({"RestoreField":["version","h","k",)" + std::string(v) + "]}"));
    EXPECT_EQ(f.old_value, base::json::parse(v).value()) << v;
  }
  // Linked rows and cells: negative positions, missing and null optionals, whole bytes.
  auto linked = std::get<side::RestoreMarkup>(side_of(
      R"({"RestoreMarkup":{"row":)" + std::string(kMarkupJson) +
      R"(,"linked_cascade":{"rows":[{"id":"r","worksheet_id":"w","source":"user","position":-3,"height_px":null}],)"
      R"("cells":[["w","r","c","=1",[0,255]]]}}})"));
  // Fatal on purpose, because the next check indexes the first row.
  ASSERT_EQ(linked.linked_cascade.rows.size(), 1u);
  // `markup_id`, `session_id`, `link_mode` and `cell_format` are missing from the text and
  // `height_px` is `null`; all five must read as empty.
  EXPECT_EQ(linked.linked_cascade.rows[0], (LinkedRowSnapshot{"r", "w", std::nullopt, std::nullopt, std::nullopt,
                                                              "user", -3, std::nullopt, std::nullopt}));
  EXPECT_EQ(linked.linked_cascade.cells.at(0).ast_blob, (std::vector<std::uint8_t>{0, 255}));
}

// One refused input. `name` only labels a failure; `message` is compared whole, including line and
// column.
struct Malformed {
  std::string name;
  std::string text;
  std::string message;
};

TEST(ChangesetInverse, MalformedInputsGiveExactMessages) {
  const std::string markup_json(kMarkupJson);
  // Swaps one member's value in the full markup row. The value is taken to end at the next `,"`,
  // which holds for `data` because the commas inside it are followed by digits or brackets. `key`
  // must be present and must not be the last member, as the search for the end would then find
  // nothing and the closing brace would be cut off too.
  auto markup_with = [&](std::string_view key, std::string_view value) {
    std::string m = markup_json;
    const std::string k = "\"" + std::string(key) + "\":";
    const auto at = m.find(k) + k.size();
    const auto end = m.find(",\"", at);
    return with_side(R"({"RestoreMarkup":{"row":)" + m.replace(at, end - at, value) + "}}");
  };
  // `position` is inserted as a bare JSON token, so `3.0` arrives as a floating point number and
  // is refused even though it is whole.
  auto linked_row_with = [](std::string_view position) {
    return with_side(
        R"({"RestoreMarkup":[["m","h",1,"t","{}",null,null,null,null,"a","b"],)"
        R"({"rows":[["r","w",null,null,null,"user",)" +
        std::string(position) + R"(,null,null]],"cells":[]}]})");
  };
  // `bytes` is the complete JSON value for the blob, brackets or quotes included, so a value that
  // is no array can be tried as well.
  auto blob = [](std::string_view bytes) {
    return with_side(
        R"({"RestoreMarkup":[["m","h",1,"t","{}",null,null,null,null,"a","b"],{"rows":[],"cells":[["w","r","c","",)" +
        std::string(bytes) + "]]}]}");
  };
  // Columns show how far reading had got. A missing field is reported at the closing brace:
  // `[{"side_inverse":null}` is 22 characters. A duplicate is reported at the end of the second
  // key, column 34, and surplus input at its first character, as in `[] []` at column 4. Values
  // sit just past their limits: 2147483648 is one above the largest i32, 256 one above the largest
  // byte. In the last case the same cell is restored twice and counts once, so two raws left are
  // one too many.
  const std::vector<Malformed> cases = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"object in place of the list", R"({"cell_inverse":[]})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"trailing text", "[] []", "trailing characters at line 1 column 4"},
      {"side inverse only", R"([{"side_inverse":null}])", "missing field `cell_inverse` at line 1 column 22"},
      {"cell inverse twice", R"([{"cell_inverse":[],"cell_inverse":[]}])",
       "duplicate field `cell_inverse` at line 1 column 34"},
      {"record array too short", "[[[]]]",
       "invalid length 1, expected struct OpInverse with 2 elements at line 1 column 5"},
      {"record of wrong type", "[null]", "invalid type: null, expected struct OpInverse at line 1 column 5"},
      {"delete markup one element", with_side(R"({"DeleteMarkup":["h"]})"),
       "invalid length 1, expected struct variant SideInverse::DeleteMarkup with 2 elements at line 1 column 56"},
      {"delete markup three elements", with_side(R"({"DeleteMarkup":["h","m","x"]})"),
       "trailing characters at line 1 column 61"},
      {"bare variant name", with_side(R"("DeleteMarkup")"),
       "invalid type: unit variant, expected struct variant at line 1 column 49"},
      {"variant name case", with_side(R"({"deleteMarkup":["h","m"]})"),
       "unknown variant `deleteMarkup`, expected one of `RestoreMarkup`, `DeleteMarkup`, `RestoreField`, "
       "`DeletePropertySchema`, `RestorePropertySchema`, `RestorePageScale`, `Irreversible` at line 1 column 50"},
      {"two variants", with_side(R"({"DeleteMarkup":["h","m"],"DeletePropertySchema":["p"]})"),
       "expected value at line 1 column 60"},
      {"side inverse body of wrong type", with_side(R"({"DeletePropertySchema":"p"})"),
       "invalid type: string \"p\", expected struct variant SideInverse::DeletePropertySchema at line 1 column 62"},
      {"linked cascade null", with_side(R"({"RestoreMarkup":{"row":)" + markup_json + R"(,"linked_cascade":null}})"),
       "invalid type: null, expected struct LinkedCascadeSnapshot at line 1 column 315"},
      {"restore field three elements", with_side(R"({"RestoreField":["document","d","k"]})"),
       "invalid length 3, expected struct variant SideInverse::RestoreField with 4 elements at line 1 column 71"},
      {"property schema options not strings", with_side(R"({"RestorePropertySchema":["p","l","text",[1],0]})"),
       "invalid type: integer `1`, expected a string at line 1 column 78"},
      {"markup data as object", markup_with("data", "{}"), "invalid type: map, expected a string at line 1 column 123"},
      {"markup page fraction", markup_with("page", "1.5"),
       "invalid type: floating point `1.5`, expected i32 at line 1 column 99"},
      {"markup page too large", markup_with("page", "2147483648"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 106"},
      {"markup snake_case key",
       with_side(R"({"RestoreMarkup":{"row":{"id":"m","content_hash":"h","page":1,)"
                 R"("type":"t","data":"","createdAt":"a","updatedAt":"b"}}})"),
       "missing field `contentHash` at line 1 column 150"},
      {"markup array of seven", with_side(R"({"RestoreMarkup":[["m","h",1,"t","{}",null,null]]})"),
       "invalid length 7, expected struct MarkupRow with 11 elements at line 1 column 83"},
      {"linked row position fraction", linked_row_with("3.0"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 145"},
      {"ast blob byte too large", blob("[256]"), "invalid value: integer `256`, expected u8 at line 1 column 142"},
      {"ast blob byte negative", blob("[-1]"), "invalid value: integer `-1`, expected u8 at line 1 column 141"},
      {"ast blob as string", blob(R"("QWA")"),
       "invalid type: string \"QWA\", expected a sequence at line 1 column 143"},
      {"inner step malformed", R"([{"cell_inverse":[[{"Demote":{}}]]}])", "missing field `sheet` at line 1 column 31"},
      {"cell run short of raws left",
       R"([{"cell_writes":{"sheet_id":"s","rows":[["a",[0,null],[0,"x"]]],"cols":["c"],"raws_left":["v"]}}])",
       "a cell run holds 1 raws left for 2 cells at line 1 column 95"},
      {"cell run column past its columns",
       R"([{"cell_writes":{"sheet_id":"s","rows":[["a",[1,null]]],"cols":["c"],"raws_left":["v"]}}])",
       "a cell run names column 1 of 1 at line 1 column 87"},
      {"cell run row without its id", R"([{"cell_writes":{"sheet_id":"s","rows":[[]],"cols":[],"raws_left":[]}}])",
       "a row of a cell run starts with its row id at line 1 column 42"},
      {"cell run cell of three",
       R"([{"cell_writes":{"sheet_id":"s","rows":[["a",[0,null,1]]],"cols":["c"],"raws_left":["v"]}}])",
       "trailing characters at line 1 column 54"},
      {"row run without its sheet", R"([{"row_inserts":{"rows":[]}}])", "missing field `sheet` at line 1 column 27"},
      {"run with a second member", R"([{"row_inserts":{"sheet":"s","rows":[]},"cell_inverse":[]}])",
       "a run of records holds one member, not `cell_inverse` at line 1 column 54"},
      {"raws left beside cells left",
       R"([{"cell_inverse":[[{"SetCellRaw":[["s","a","c"],""]}]],"cells_left":[[["s","a","c"],"v"]],"raws_left":["v"]}])",
       "a record holds both `cells_left` and `raws_left` at line 1 column 108"},
      {"raws left not one per cell restored",
       R"([{"cell_inverse":[[{"SetCellRaw":[["s","a","c"],""]},{"SetCellRaw":[["s","a","c"],"x"]}]],"raws_left":["v",null]}])",
       "a record holds 2 raws left for the 1 cells it restores at line 1 column 113"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, and since the check below is not fatal, the remaining cases
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

TEST(ChangesetInverse, DepthLimitReachesIntoFieldValues) {
  // The list, the record, the side inverse and its body take four levels.
  auto field_nested = [](int depth) {
    // The value is `depth` empty arrays inside one another, so its nesting adds directly to the
    // levels around it.
    return with_side(R"({"RestoreField":{"scope":"document","target_id":"d","key":"k","old_value":)" +
                     std::string(depth, '[') + std::string(depth, ']') + "}}");
  };
  // With the four outer levels, 123 makes 127 levels, the deepest accepted; 124 makes 128 and is
  // refused. The limit therefore counts the whole text, not each field value afresh.
  EXPECT_TRUE(parse_changeset_inverses(field_nested(123)));
  // 109 characters stand before the value, so column 233 is its 124th opening bracket: reading
  // stops at the bracket that goes too deep, before any closing one.
  EXPECT_EQ(parse_error(field_nested(124)), "recursion limit exceeded at line 1 column 233");
}

}  // namespace
}  // namespace qw::app::mcp
