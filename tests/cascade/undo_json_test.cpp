// Stored JSON of the undo journal's inverse steps and snapshots: the exact
// bytes the writer produces, both forms the reader accepts, and the messages
// (with line and column) of what it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "cascade/record_ops/inverse.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace inv = inverse;
using lang::ColumnSource;
using lang::RowSource;
using lang::WrapMode;

std::string read_error(std::string_view text) {
  auto r = inverse_op_from_json(text);
  if (r) return "<read>";
  return r.error().message;
}

RowSnapshot markup_row() {
  RowSnapshot r;
  r.id = "r2";
  r.source = RowSource::EngineMarkup;
  r.markup_id = "m1";
  r.cells = {{"c1", "7"}};
  r.link_mode = "linked";
  r.height_px = 30;
  r.ast_blobs = {{"c1", {81, 87, 65, 1}}};
  return r;
}
constexpr std::string_view kMarkupRowObj =
    R"({"id":"r2","source":"engine.markup","markup_id":"m1","session_id":null,"cells":{"c1":"7"},)"
    R"("link_mode":"linked","cell_format":null,"height_px":30,"ast_blobs":{"c1":[81,87,65,1]}})";
constexpr std::string_view kMarkupRowArr =
    R"(["r2","engine.markup","m1",null,{"c1":"7"},"linked",null,30,{"c1":[81,87,65,1]}])";

ColumnSnapshot length_column() {
  ColumnSnapshot c;
  c.id = "c2";
  c.source = ColumnSource::engine("Length");
  c.label = "Len";
  c.format = "0.00";
  c.decimals = 2;
  c.cells = {{"r1", "5"}};
  c.width_px = 120;
  c.wrap_mode = WrapMode::Wrap;
  return c;
}

SheetSnapshot costs_sheet() {
  SheetSnapshot s;
  s.name = "Costs";
  s.kind = "custom";
  s.is_lookup_table = true;
  SheetSnapshotColumn k;
  k.id = "k";
  k.label = "Key";
  k.is_key = true;
  k.wrap_mode = WrapMode::NoWrap;
  s.columns.push_back(k);
  SheetSnapshotRow r;
  r.id = "r1";
  r.cell_format = R"({"k":{"bold":true}})";
  r.cells = {{"k", "A"}};
  s.rows.push_back(r);
  return s;
}

struct RoundTrip {
  std::string name;
  std::string object_form;  // exactly as written
  std::string array_form;   // the same step with its body as an array ("" when it has none)
  InverseOp want;
};

std::vector<RoundTrip> every_variant() {
  using U = inv::UpdateColumnMetadata;
  U touched{"c1", {}, true, {}, {}};
  touched.old_default_formula.emplace(std::nullopt);
  touched.old_format.emplace("0.0");
  touched.old_decimals.emplace(3);
  const std::string row_obj(kMarkupRowObj), row_arr(kMarkupRowArr);
  return {
      {"SetCellRaw", R"({"SetCellRaw":{"cell":{"sheet_id":"s1","row_id":"r1","col":"c1"},"old_raw":"=A1+1"}})",
       R"({"SetCellRaw":[["s1","r1","c1"],"=A1+1"]})", inv::SetCellRaw{{"s1", "r1", "c1"}, "=A1+1"}},
      {"InsertRow", R"({"InsertRow":{"sheet":"s1","position":3,"row_id":"r9"}})", R"({"InsertRow":["s1",3,"r9"]})",
       inv::InsertRow{"s1", 3, "r9"}},
      {"DeleteRow", R"({"DeleteRow":{"sheet":"s1","position":2,"snapshot":)" + row_obj + "}}",
       R"({"DeleteRow":["s1",2,)" + row_arr + "]}", inv::DeleteRow{"s1", 2, markup_row()}},
      {"InsertRows", R"({"InsertRows":{"sheet":"s1","row_ids":["a","b"]}})", R"({"InsertRows":["s1",["a","b"]]})",
       inv::InsertRows{"s1", {"a", "b"}}},
      {"DeleteRows", R"({"DeleteRows":{"sheet":"s1","snapshots":[[1,)" + row_obj + "],[4," + row_obj + "]]}}",
       R"({"DeleteRows":["s1",[[1,)" + row_arr + "],[4," + row_arr + "]]]}",
       inv::DeleteRows{"s1", {{1, markup_row()}, {4, markup_row()}}}},
      {"InsertColumn", R"({"InsertColumn":{"sheet":"s1","position":1,"col_id":"c2"}})",
       R"({"InsertColumn":["s1",1,"c2"]})", inv::InsertColumn{"s1", 1, "c2"}},
      {"DeleteColumn",
       R"({"DeleteColumn":{"sheet":"s1","position":2,"snapshot":{"id":"c2","source":{"kind":"engine","var":"Length"},)"
       R"("name":"Len","default_formula":null,"is_key":false,"format":"0.00","decimals":2,"cells":{"r1":"5"},)"
       R"("width_px":120,"wrap_mode":"wrap","ast_blobs":{}}}})",
       R"({"DeleteColumn":["s1",2,["c2",{"kind":"engine","var":"Length"},"Len",null,false,"0.00",2,{"r1":"5"},)"
       R"(120,"wrap",{}]]})",
       inv::DeleteColumn{"s1", 2, length_column()}},
      {"RenameColumn", R"({"RenameColumn":{"sheet":"s1","col_id":"c1","old_name":"Qty"}})",
       R"({"RenameColumn":["s1","c1","Qty"]})", inv::RenameColumn{"s1", "c1", "Qty"}},
      {"RenameSheet", R"({"RenameSheet":{"sheet":"s1","old_name":"Old"}})", R"({"RenameSheet":["s1","Old"]})",
       inv::RenameSheet{"s1", "Old"}},
      {"Promote", R"({"Promote":{"sheet":"s1","key_col":"c1"}})", R"({"Promote":["s1","c1"]})",
       inv::Promote{"s1", "c1"}},
      {"Demote", R"({"Demote":{"sheet":"s1"}})", R"({"Demote":["s1"]})", inv::Demote{"s1"}},
      {"ChangeKeyColumn", R"({"ChangeKeyColumn":{"sheet":"s1","old_key_col":"c3"}})",
       R"({"ChangeKeyColumn":["s1","c3"]})", inv::ChangeKeyColumn{"s1", "c3"}},
      {"SetColumnWidth pinned", R"({"SetColumnWidth":{"col_id":"c1","old_width":80}})",
       R"({"SetColumnWidth":["c1",80]})", inv::SetColumnWidth{"c1", 80u}},
      {"SetColumnWidth automatic", R"({"SetColumnWidth":{"col_id":"c1","old_width":null}})",
       R"({"SetColumnWidth":["c1",null]})", inv::SetColumnWidth{"c1", std::nullopt}},
      {"SetColumnWrap", R"({"SetColumnWrap":{"col_id":"c1","old_wrap":"wrap"}})", R"({"SetColumnWrap":["c1","wrap"]})",
       inv::SetColumnWrap{"c1", WrapMode::Wrap}},
      {"SetRowHeight", R"({"SetRowHeight":{"row_id":"r1","old_height":24}})", R"({"SetRowHeight":["r1",24]})",
       inv::SetRowHeight{"r1", 24u}},
      {"CreateSheet", R"({"CreateSheet":{"sheet_id":"s2"}})", R"({"CreateSheet":["s2"]})", inv::CreateSheet{"s2"}},
      {"DeleteSheet",
       R"({"DeleteSheet":{"sheet_id":"s2","snapshot":{"name":"Costs","kind":"custom","content_hash":null,)"
       R"("is_lookup_table":true,"columns":[{"id":"k","position":0,"source":{"kind":"user"},"label":"Key",)"
       R"("default_formula":null,"is_key":true,"format":null,"decimals":null,"width_px":null,"wrap_mode":"nowrap"}],)"
       R"("rows":[{"id":"r1","position":0,"source":"user","markup_id":null,"session_id":null,"link_mode":null,)"
       R"("cell_format":"{\"k\":{\"bold\":true}}","cells":{"k":"A"},"height_px":null,"ast_blobs":{}}],)"
       R"("created_at":null}}})",
       R"({"DeleteSheet":["s2",["Costs","custom",null,true,[["k",0,{"kind":"user"},"Key",null,true,null,null,null,)"
       R"("nowrap"]],[["r1",0,"user",null,null,null,"{\"k\":{\"bold\":true}}",{"k":"A"},null,{}]]]]})",
       inv::DeleteSheet{"s2", costs_sheet()}},
      {"UpdateColumnMetadata touched",
       R"({"UpdateColumnMetadata":{"col_id":"c1","old_default_formula":null,"old_is_key":true,"old_format":"0.0",)"
       R"("old_decimals":3}})",
       R"({"UpdateColumnMetadata":["c1",null,true,"0.0",3]})", touched},
      {"UpdateColumnMetadata untouched", R"({"UpdateColumnMetadata":{"col_id":"c1","old_is_key":null}})", "",
       U{"c1", {}, {}, {}, {}}},
      {"MoveColumn", R"({"MoveColumn":{"sheet":"s1","col_id":"c1","old_position":4}})",
       R"({"MoveColumn":["s1","c1",4]})", inv::MoveColumn{"s1", "c1", 4}},
      {"SetMarkupExtrusion", R"({"SetMarkupExtrusion":{"markup_id":"m1","old_height":3.0,"old_wall_thickness":null}})",
       R"({"SetMarkupExtrusion":["m1",3.0,null]})", inv::SetMarkupExtrusion{"m1", 3.0, std::nullopt}},
  };
}

TEST(InverseOpJson, EveryVariantRoundTripsByteForByteInBothForms) {
  const auto cases = every_variant();
  std::vector<bool> seen(std::variant_size_v<InverseOp>, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = inverse_op_from_json(c.object_form);
    ASSERT_TRUE(obj) << obj.error().message;
    EXPECT_EQ(*obj, c.want);
    EXPECT_EQ(inverse_op_to_json(*obj), c.object_form);
    EXPECT_EQ(inverse_op_to_json(c.want), c.object_form);
    if (!c.array_form.empty()) {
      auto arr = inverse_op_from_json(c.array_form);
      ASSERT_TRUE(arr) << arr.error().message;
      EXPECT_EQ(*arr, c.want);
    }
    seen[c.want.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " not covered";
}

TEST(InverseOpJson, ListReadsInOrderWithWhiteSpaceAndFailsWhole) {
  auto list = inverse_ops_from_json(" [ {\"Demote\" : {\"sheet\":\"a\"}} ,\n\t{\"CreateSheet\":[\"b\"]} ]\r\n");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (std::vector<InverseOp>{inv::Demote{"a"}, inv::CreateSheet{"b"}}));
  EXPECT_EQ(inverse_ops_from_json("[]").value(), std::vector<InverseOp>{});
  EXPECT_EQ(inverse_ops_from_json(R"([{"Demote":["a"]})").error().message,
            "EOF while parsing a list at line 1 column 17");
  EXPECT_EQ(inverse_ops_from_json(R"({"Demote":["a"]})").error().message,
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(inverse_ops_from_json(R"([{"Demote":["a"]},{"Demote":["b"]},{"Demote":[]}])").error().message,
            "invalid length 0, expected struct variant InverseOp::Demote with 1 element at line 1 column 47");
}

TEST(InverseOpJson, LenientShapes) {
  // Unknown members are skipped (also when repeated), keys come in any order.
  EXPECT_EQ(inverse_op_from_json(R"({"Demote":{"note":[1,{"x":null}],"sheet":"s","note":2}})").value(),
            InverseOp(inv::Demote{"s"}));
  EXPECT_EQ(inverse_op_from_json(R"({"InsertRow":{"row_id":"r","position":0,"sheet":"s"}})").value(),
            InverseOp(inv::InsertRow{"s", 0, "r"}));
  // Optional fields missing: nothing; null and missing old_is_key alike.
  EXPECT_EQ(inverse_op_from_json(R"({"SetColumnWidth":{"col_id":"c"}})").value(),
            InverseOp(inv::SetColumnWidth{"c", std::nullopt}));
  EXPECT_EQ(inverse_op_from_json(R"({"SetMarkupExtrusion":{"markup_id":"m","old_height":3}})").value(),
            InverseOp(inv::SetMarkupExtrusion{"m", 3.0, std::nullopt}));
  EXPECT_EQ(inverse_op_from_json(R"({"UpdateColumnMetadata":{"col_id":"c"}})").value(),
            inverse_op_from_json(R"({"UpdateColumnMetadata":{"col_id":"c","old_is_key":null}})").value());
  // Two-level fields: null is "present without a value", missing is absent.
  auto fmt = std::get<inv::UpdateColumnMetadata>(
      inverse_op_from_json(R"({"UpdateColumnMetadata":{"col_id":"c","old_format":null}})").value());
  ASSERT_TRUE(fmt.old_format.has_value());
  EXPECT_FALSE(fmt.old_format->has_value());
  EXPECT_FALSE(fmt.old_default_formula.has_value());
  EXPECT_FALSE(fmt.old_decimals.has_value());
  EXPECT_EQ(inverse_op_to_json(fmt), R"({"UpdateColumnMetadata":{"col_id":"c","old_is_key":null,"old_format":null}})");
  // Array form with three elements: the trailing two-level fields are absent.
  auto three =
      std::get<inv::UpdateColumnMetadata>(inverse_op_from_json(R"({"UpdateColumnMetadata":["c",null,true]})").value());
  EXPECT_TRUE(three.old_default_formula.has_value() && !three.old_default_formula->has_value());
  EXPECT_EQ(three.old_is_key, true);
  EXPECT_FALSE(three.old_format.has_value());
  EXPECT_FALSE(three.old_decimals.has_value());
  // Wrap mode as a unit-variant object.
  EXPECT_EQ(inverse_op_from_json(R"({"SetColumnWrap":{"col_id":"c","old_wrap":{"wrap":null}}})").value(),
            InverseOp(inv::SetColumnWrap{"c", WrapMode::Wrap}));
  // Positions are not checked against any sheet.
  EXPECT_EQ(inverse_op_from_json(R"({"MoveColumn":["s","c",4294967295]})").value(),
            InverseOp(inv::MoveColumn{"s", "c", 4294967295u}));
}

struct Malformed {
  std::string name;
  std::string text;
  std::string message;
};

TEST(InverseOpJson, MalformedInputsGiveExactMessages) {
  const std::string all20 =
      "`SetCellRaw`, `InsertRow`, `DeleteRow`, `InsertRows`, `DeleteRows`, `InsertColumn`, `DeleteColumn`, "
      "`RenameColumn`, `RenameSheet`, `Promote`, `Demote`, `ChangeKeyColumn`, `SetColumnWidth`, `SetColumnWrap`, "
      "`SetRowHeight`, `CreateSheet`, `DeleteSheet`, `UpdateColumnMetadata`, `MoveColumn`, `SetMarkupExtrusion`";
  const std::vector<Malformed> cases = {
      {"missing first required", R"({"InsertRow":{"position":1}})", "missing field `sheet` at line 1 column 27"},
      {"missing later required", R"({"InsertRow":{"sheet":"s","row_id":"r"}})",
       "missing field `position` at line 1 column 39"},
      {"duplicate field", R"({"InsertRow":{"sheet":"s","sheet":"t"}})", "duplicate field `sheet` at line 1 column 33"},
      {"array too short", R"({"MoveColumn":["s","c"]})",
       "invalid length 2, expected struct variant InverseOp::MoveColumn with 3 elements at line 1 column 23"},
      {"array too long", R"({"MoveColumn":["s","c",1,2]})", "trailing characters at line 1 column 26"},
      {"trailing comma", R"({"MoveColumn":["s","c",1,]})", "trailing comma at line 1 column 26"},
      {"update metadata two elements", R"({"UpdateColumnMetadata":["c",null]})",
       "invalid length 2, expected struct variant InverseOp::UpdateColumnMetadata with 6 elements at line 1 "
       "column 34"},
      {"update metadata empty array", R"({"UpdateColumnMetadata":[]})",
       "invalid length 0, expected struct variant InverseOp::UpdateColumnMetadata with 6 elements at line 1 "
       "column 26"},
      {"unknown variant", R"({"demote":{"sheet":"s"}})",
       "unknown variant `demote`, expected one of " + all20 + " at line 1 column 9"},
      {"bare variant name", R"("Demote")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {"bare unknown name", R"("Nope")", "unknown variant `Nope`, expected one of " + all20 + " at line 1 column 6"},
      {"two variants", R"({"Demote":{"sheet":"s"},"CreateSheet":{"sheet_id":"x"}})",
       "expected value at line 1 column 23"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"number where a variant stands", "7", "expected value at line 1 column 1"},
      {"non-string variant key", R"({1:{}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"end inside head", "{", "EOF while parsing a value at line 1 column 1"},
      {"end after body", R"({"Demote":{"sheet":"s"})", "EOF while parsing an object at line 1 column 23"},
      {"end inside body", R"({"Demote":{"sheet":"s")", "EOF while parsing an object at line 1 column 22"},
      {"no colon", R"({"Demote" {"sheet":"s"}})", "expected `:` at line 1 column 11"},
      {"body of wrong type", R"({"MoveColumn":"x"})",
       "invalid type: string \"x\", expected struct variant InverseOp::MoveColumn at line 1 column 17"},
      {"u32 overflow", R"({"InsertRow":["s",4294967296,"r"]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"u32 negative", R"({"InsertRow":["s",-1,"r"]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"u32 with fraction", R"({"InsertRow":["s",2.0,"r"]})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {"u32 beyond u64", R"({"InsertRow":["s",18446744073709551616,"r"]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 38"},
      {"bool as 0", R"({"UpdateColumnMetadata":["c",null,0]})",
       "invalid type: integer `0`, expected a boolean at line 1 column 35"},
      {"bool as 1 in a snapshot",
       R"({"DeleteColumn":["s",1,{"id":"c","source":{"kind":"user"},"is_key":1,"cells":{}}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 68"},
      {"text as null", R"({"Demote":{"sheet":null}})", "invalid type: null, expected a string at line 1 column 23"},
      {"wrap mode misspelt", R"({"SetColumnWrap":["c","Wrap"]})",
       "unknown variant `Wrap`, expected `nowrap` or `wrap` at line 1 column 28"},
      {"pair not an array", R"({"DeleteRows":["s",[{}]]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 20"},
      {"pair too short", R"({"DeleteRows":["s",[[1]]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 23"},
      {"pair too long", R"({"DeleteRows":["s",[[1,{"id":"r","source":"user","cells":{}},2]]]})",
       "trailing characters at line 1 column 62"},
      {"row snapshot bad source", R"({"DeleteRow":["s",1,{"id":"r","source":"User","cells":{}}]})",
       "unknown variant `User`, expected `user` or `engine.markup` at line 1 column 45"},
      {"cell map value null", R"({"DeleteRow":["s",1,{"id":"r","source":"user","cells":{"c":null}}]})",
       "invalid type: null, expected a string at line 1 column 63"},
      {"cell map as array", R"({"DeleteRow":["s",1,{"id":"r","source":"user","cells":[]}]})",
       "invalid type: sequence, expected a map at line 1 column 54"},
      {"snapshot of wrong type", R"({"DeleteSheet":["s",null]})",
       "invalid type: null, expected struct SheetSnapshot at line 1 column 24"},
      {"trailing text", R"({"Demote":["s"]} x)", "trailing characters at line 1 column 18"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.message);
  }
}

// `depth` nested arrays inside a RenameSheet's unknown member (the step's
// own object and body add two levels).
std::string nested_in_step(int depth) {
  return R"({"RenameSheet":{"x":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"sheet":"s","old_name":"o"}})";
}

TEST(InverseOpJson, DepthLimitCountsEveryLevelOfTheText) {
  // 127 levels in all read; the 128th fails wherever it stands.
  EXPECT_TRUE(inverse_op_from_json(nested_in_step(125)));
  EXPECT_EQ(read_error(nested_in_step(126)), "recursion limit exceeded at line 1 column 146");
  auto deep_list = "[" + nested_in_step(125) + "]";
  EXPECT_EQ(inverse_ops_from_json(deep_list).error().message, "recursion limit exceeded at line 1 column 146");
}

TEST(InverseOpJson, TheFirstErrorInTheTextIsTheOneReported) {
  // A fault in the first step stops the read before a too deep second step.
  const std::string bad_then_deep = R"([{"Demote":{"sheet":1}},)" + nested_in_step(126) + "]";
  EXPECT_EQ(inverse_ops_from_json(bad_then_deep).error().message,
            "invalid type: integer `1`, expected a string at line 1 column 21");
  // Too deep first, a fault after it: depth is the first error.
  const std::string deep_then_bad = "[" + nested_in_step(126) + R"(,{"Demote":{"sheet":1}}])";
  EXPECT_EQ(inverse_ops_from_json(deep_then_bad).error().message, "recursion limit exceeded at line 1 column 146");
  // Inside one step: a missing field is found at the closing brace, after the
  // unknown member's nesting has been read.
  EXPECT_EQ(read_error(R"({"RenameSheet":{"sheet":7,"x":)" + std::string(130, '[') + std::string(130, ']') + "}}"),
            "invalid type: integer `7`, expected a string at line 1 column 25");
}

TEST(SnapshotJson, OlderEntriesWithoutLayoutMembersStillRead) {
  // As written before widths, wraps, heights, link modes and blobs were kept.
  auto row = json::from_text<SheetSnapshotRow>(R"(["r1",0,"user",null,null,null,null,{"c":"x"}])");
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->height_px, std::nullopt);
  EXPECT_TRUE(row->ast_blobs.empty());
  auto col = json::from_text<SheetSnapshotColumn>(R"({"id":"c","position":1,"source":{"kind":"user"},"is_key":false})");
  ASSERT_TRUE(col) << col.error().message;
  EXPECT_EQ(col->width_px, std::nullopt);
  EXPECT_EQ(col->wrap_mode, std::nullopt);
  EXPECT_EQ(col->label, std::nullopt);
  EXPECT_EQ(col->decimals, std::nullopt);
  auto one = json::from_text<RowSnapshot>(R"({"id":"r","source":{"engine.markup":null},"markup_id":"m","cells":{}})");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->source, RowSource::EngineMarkup);
  EXPECT_EQ(one->session_id, std::nullopt);
  EXPECT_EQ(one->link_mode, std::nullopt);
  auto colsnap = json::from_text<ColumnSnapshot>(
      R"(["c",{"kind":"engine_tag","name":"Zone"},null,"=1",true,null,-1,{"r":""}])");
  ASSERT_TRUE(colsnap) << colsnap.error().message;
  EXPECT_EQ(colsnap->source, ColumnSource::engine_tag("Zone"));
  EXPECT_EQ(colsnap->default_formula, "=1");
  EXPECT_EQ(colsnap->decimals, -1);
  EXPECT_EQ(colsnap->cells, (CellMap{{"r", ""}}));
  // A batch delete recorded before: five-element row snapshots.
  auto batch = inverse_op_from_json(R"({"DeleteRows":["s",[[1,["r","user",null,null,{"c":"x"}]]]]})");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(*batch, InverseOp(inv::DeleteRows{"s", {{1, RowSnapshot{"r", RowSource::User, {}, {}, {{"c", "x"}}}}}}));
  auto sheet = json::from_text<SheetSnapshot>(
      R"({"rows":[],"kind":"custom","columns":[],"name":"Empty","is_lookup_table":false,"content_hash":null})");
  ASSERT_TRUE(sheet) << sheet.error().message;
  EXPECT_EQ(*sheet, (SheetSnapshot{"Empty", "custom", std::nullopt, false, {}, {}}));
}

TEST(SnapshotJson, FieldRules) {
  // A repeated cell key keeps the later value.
  auto row = json::from_text<RowSnapshot>(R"({"id":"r","source":"user","cells":{"c":"1","c":"2"}})");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cells, (CellMap{{"c", "2"}}));
  // An extra key is skipped; an id given twice is refused.
  EXPECT_TRUE(json::from_text<RowSnapshot>(R"({"id":"r","zz":{},"source":"user","cells":{}})"));
  const std::vector<Malformed> cases = {
      {"row missing cells", R"({"id":"r","position":0,"source":"user"})", "missing field `cells` at line 1 column 39"},
      {"row id twice", R"({"id":"r","id":"s"})", "duplicate field `id` at line 1 column 14"},
      {"row array of 7", R"(["r",0,"user",null,null,null,null])",
       "invalid length 7, expected struct SheetSnapshotRow with 8 elements at line 1 column 34"},
      {"row array with a surplus element", R"(["r",0,"user",null,null,null,null,{},null,{},1])",
       "trailing characters at line 1 column 46"},
      {"row position too large", R"(["r",4294967296,"user",null,null,null,null,{}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"row of wrong type", "7", "invalid type: integer `7`, expected struct SheetSnapshotRow at line 1 column 1"},
      {"blob byte out of range", R"(["r",0,"user",null,null,null,null,{},null,{"c":[256]}])",
       "invalid value: integer `256`, expected u8 at line 1 column 51"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<SheetSnapshotRow>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(json::from_text<SheetSnapshotColumn>(R"({"id":"c","position":0,"source":{"kind":"user"}})").error().message,
            "missing field `is_key` at line 1 column 48");
  EXPECT_EQ(json::from_text<SheetSnapshot>("[\"n\",\"custom\",null,false,[]]").error().message,
            "invalid length 5, expected struct SheetSnapshot with 6 elements at line 1 column 28");
}

TEST(SnapshotJson, ShortArraysNameTheStoredFormsCount) {
  // The counts are those of the members every stored entry has; the layout
  // members added later do not change them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"DeleteRow":["s",1,["r","user",null,null]]})",
       "invalid length 4, expected struct RowSnapshot with 5 elements at line 1 column 42"},
      {R"({"DeleteColumn":["s",1,["c",{"kind":"user"},null,null,false,null,null]]})",
       "invalid length 7, expected struct ColumnSnapshot with 8 elements at line 1 column 70"},
      {R"({"DeleteSheet":["s",["n","custom",null,false,[["c",0,{"kind":"user"},null,null,false,null]],[]]]})",
       "invalid length 7, expected struct SheetSnapshotColumn with 8 elements at line 1 column 90"},
      {R"({"DeleteSheet":["s",["n","custom",null,false,[],[["r",0,"user",null,null,null,null]]]]})",
       "invalid length 7, expected struct SheetSnapshotRow with 8 elements at line 1 column 83"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = inverse_op_from_json(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(SnapshotJson, NegativeDecimalsRoundTrip) {
  ColumnSnapshot col;
  col.id = "c";
  col.decimals = -1;
  const InverseOp del = inv::DeleteColumn{"s", 1, col};
  auto back = inverse_op_from_json(inverse_op_to_json(del));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, del);
  inv::UpdateColumnMetadata meta{"c", {}, {}, {}, {}};
  meta.old_decimals.emplace(-3);
  auto meta_back = inverse_op_from_json(inverse_op_to_json(meta));
  ASSERT_TRUE(meta_back) << meta_back.error().message;
  EXPECT_EQ(*meta_back, InverseOp(meta));
}

}  // namespace
}  // namespace qw::cascade::record_ops
