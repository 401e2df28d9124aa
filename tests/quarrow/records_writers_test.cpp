// The written form of the bridge's output records: every key in declaration
// order, absent values as null, lists as arrays, the narrowed ids.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/project_records.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/types/imported_media.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app {
namespace {

namespace json = base::json;
using cascade::lang::CellKey;
using cascade::lang::CellValue;
using cascade::lang::ChangeCause;
using cascade::lang::ColumnSource;
using cascade::lang::ExportedChange;
using cascade::lang::RowSource;

// The stored numbers have 64 bits, but only the low 32 are sent, read as signed. Different stored
// ids can thus share one wire form: 42 and 4294967296 + 42 are both sent as 42.
TEST(RecordWriters, IdsAndTimesBeyond32BitsAreSentAsTheirLowBitsSigned) {
  struct Case {
    std::int64_t stored;
    std::string_view wire;
  };
  // The cases sit on the edges. 2147483647 is the last value sent unchanged; one more sets the
  // sign bit and gives -2147483648. 4294967295 has all 32 low bits set, which is -1, and
  // 4294967296 has none set, which is 0. A small negative number keeps its value.
  const std::vector<Case> cases = {
      {7, "7"},
      {2147483647, "2147483647"},
      {2147483648, "-2147483648"},
      {4294967295, "-1"},
      {4294967296, "0"},
      {4294967296 + 42, "42"},
      {-5, "-5"},
  };
  for (const Case& c : cases) {
    // A std::string is needed because the literals around it are joined with +, which would not
    // work on the view.
    const std::string w(c.wire);
    // The same number is used for the id and the time, so one case checks that both fields are
    // narrowed alike.
    EXPECT_EQ(json::to_string(db::IgnoredPath{c.stored, "s", "a/b", "file", c.stored}),
              R"({"id":)" + w + R"(,"sourceId":"s","relativePath":"a/b","kind":"file","createdAt":)" + w + "}")
        << c.stored;
    EXPECT_EQ(json::to_string(db::HiddenFolder{c.stored, "s", "a", c.stored}),
              R"({"id":)" + w + R"(,"sourceId":"s","relativePath":"a","createdAt":)" + w + "}")
        << c.stored;
    // Only the two ignore fields are set; the others keep their defaults, which this case does not
    // check.
    db::FileTreeNode ghost;
    ghost.is_ignored = true;
    ghost.ignored_path_id = c.stored;
    const std::string text = json::to_string(ghost);
    // The closing brace in the searched text makes sure the number ends there and that
    // ignoredPathId is the last key written.
    EXPECT_NE(text.find(R"("isIgnored":true,"ignoredPathId":)" + w + "}"), std::string::npos) << text;
  }
}

// The optional keys are kept in a list apart from the record, so nothing but this test ties their
// spelling to the real fields.
TEST(RecordWriters, FileTreeNodeMarksItsTwoOptionalKeysForTheBindings) {
  std::vector<std::string_view> names;
  // Collects the field names in the order the codec visits them.
  json::for_each_field<db::FileTreeNode>([&](const auto& f) { names.push_back(f.name); });
  // If a field is renamed but the list is not, its old key is no longer found here and the test
  // names it.
  for (std::string_view key : db::kFileTreeNodeOptionalKeys) {
    EXPECT_NE(std::find(names.begin(), names.end(), key), names.end()) << key;
  }
  // The search for the tail of a node's text in the test above relies on this order.
  EXPECT_EQ(names.back(), "ignoredPathId");
}

// Absent values are written as null under their own key, so a reader can count on every key being
// there.
TEST(RecordWriters, WorksheetRecordsWriteEveryKeyWithNulls) {
  const db::Worksheet custom{"2", "Takeoff", "custom", std::nullopt, "c", "u", false, std::nullopt};
  EXPECT_EQ(json::to_string(custom),
            R"({"id":"2","name":"Takeoff","kind":"custom","contentHash":null,"createdAt":"c","updatedAt":"u",)"
            R"("isLookupTable":false,"treeOrder":null})");
  const db::WorksheetColumn bare{"c1", "2", std::nullopt, ColumnSource::user(), std::nullopt, false,
                                 std::nullopt, std::nullopt, 0};
  EXPECT_EQ(json::to_string(bare),
            R"({"id":"c1","worksheetId":"2","label":null,"source":{"kind":"user"},"defaultFormula":null,)"
            R"("isKey":false,"format":null,"decimals":null,"position":0})");
  // The row's source is written as a plain word, whereas a column's source is an object with a
  // kind.
  const db::WorksheetRow user_row{"r", "2", std::nullopt, std::nullopt, std::nullopt, RowSource::User, 4,
                                  std::nullopt};
  EXPECT_EQ(json::to_string(user_row),
            R"({"id":"r","worksheetId":"2","markupId":null,"sessionId":null,"linkMode":null,"source":"user",)"
            R"("position":4,"cellFormat":null})");
  EXPECT_EQ(json::to_string(std::vector<db::WorksheetRowSizing>{}), "[]");
  // Two columns without a name give two equal entries, and neither is merged away. The raw string
  // needs the x delimiter because its text contains a closing parenthesis followed by a quote,
  // which would end a plain one.
  EXPECT_EQ(json::to_string(db::ColumnPresetApplyPreview{{"(unnamed)", "(unnamed)"}}),
            R"x({"userColumnsWithDataToDelete":["(unnamed)","(unnamed)"]})x");
  EXPECT_EQ(json::to_string(state::DuplicateKeyGroup{"A-1", {"r2", "r7"}}), R"({"key":"A-1","rowIds":["r2","r7"]})");
  // A sheet without columns keeps an empty list, not null.
  EXPECT_EQ(json::to_string(std::vector<PromotedSheetTarget>{{"Doors", {}}, {"Walls", {"Type", "Rate"}}}),
            R"([{"sheetName":"Doors","columns":[]},{"sheetName":"Walls","columns":["Type","Rate"]}])");
}

// JSON has no form for NaN or infinity, so both are sent as null and look the same as an absent
// quantity on the other side.
TEST(RecordWriters, MarkupRowWritesNonFiniteQuantitiesAsNullAndAllElevenKeys) {
  MarkupRow row{"m1", "h", 0, "polygon", R"({"points":[]})", std::numeric_limits<double>::quiet_NaN(), "m²",
                std::nullopt, std::nullopt, "t0", "t1"};
  const std::string expected =
      R"({"id":"m1","contentHash":"h","page":0,"type":"polygon","data":"{\"points\":[]}","quantity":null,)"
      R"("unit":"m²","markupHeight":null,"markupWallThickness":null,"createdAt":"t0","updatedAt":"t1"})";
  // The `data` text is a string, so its inner quotes are escaped, while the ² in the unit stays as
  // raw UTF-8.
  EXPECT_EQ(json::to_string(row), expected);
  row.quantity = std::numeric_limits<double>::infinity();
  // The same expected text is used again: infinity must not differ from NaN in the output.
  EXPECT_EQ(json::to_string(row), expected);
  // A finite whole quantity is written as 12.0, showing that null above came from the value and
  // not from the field.
  row.quantity = 12;
  row.markup_height = 2.5;
  EXPECT_EQ(json::to_string(std::vector<MarkupRow>{row}),
            R"([{"id":"m1","contentHash":"h","page":0,"type":"polygon","data":"{\"points\":[]}","quantity":12.0,)"
            R"("unit":"m²","markupHeight":2.5,"markupWallThickness":null,"createdAt":"t0","updatedAt":"t1"}])");
}

TEST(RecordWriters, ProjectFieldAndMediaRecords) {
  // The inner braces fill the meta record; the two empty ones are the sources and the file tree,
  // which must still be written as lists.
  commands::OpenProjectResult open{{"Tower", "/p/t.qw", "2026-01-02 03:04:05"}, {}, {}};
  EXPECT_EQ(json::to_string(open),
            R"({"meta":{"name":"Tower","filePath":"/p/t.qw","createdAt":"2026-01-02 03:04:05"},)"
            R"("sources":[],"fileTree":[]})");
  EXPECT_EQ(json::to_string(std::optional<commands::OpenProjectResult>{}), "null");
  // A schema without options writes an empty list, so the key is the same for text and select
  // types.
  EXPECT_EQ(json::to_string(db::PropertySchema{"p", "Phase", "text", {}, 0}),
            R"({"id":"p","label":"Phase","type":"text","options":[],"position":0})");
  EXPECT_EQ(json::to_string(db::FieldDefinition{"f", "discipline", "Discipline", "select", {"A", "S"}, 2, "version"}),
            R"({"id":"f","key":"discipline","label":"Discipline","type":"select","options":["A","S"],)"
            R"("position":2,"scope":"version"})");
  // Zero width and height are written as numbers, not as null.
  EXPECT_EQ(json::to_string(ImportedMedia{"ab", 0, 0, "image/svg+xml"}),
            R"({"contentHash":"ab","width":0,"height":0,"mimeType":"image/svg+xml"})");
  // The width is unsigned and keeps its full value. The narrowing of ids does not apply, or this
  // would be sent as -1.
  EXPECT_EQ(json::to_string(ImportedMedia{"cd", 4294967295u, 1, "image/png"}),
            R"({"contentHash":"cd","width":4294967295,"height":1,"mimeType":"image/png"})");
  EXPECT_EQ(json::to_string(std::vector<db::UserSettingEntry>{{"theme", "dark"}}),
            R"([{"key":"theme","value":"dark"}])");
  EXPECT_EQ(json::to_string(std::vector<db::SavedSignature>{{"g", "h", "Me", "t"}}),
            R"([{"id":"g","contentHash":"h","label":"Me","createdAt":"t"}])");
}

TEST(RecordWriters, MarkupCommandReplies) {
  // A fresh response has no sheet, empty lists and `changed` false; only the epoch is set, to show
  // its full range.
  commands::MarkupChangeResponse response;
  // The largest unsigned 64-bit value is written in full, so the epoch is not narrowed as the ids
  // are.
  response.world_epoch = 18446744073709551615u;
  EXPECT_EQ(json::to_string(response),
            R"({"sheetId":null,"rows":[],"columns":[],"cells":[],"worldEpoch":18446744073709551615,"changed":false})");
  response.sheet_id = "3";
  // The keys inside a cell's key are in snake case (`sheet_id`, `row_id`), unlike the camel case
  // around them. The value carries its kind beside the number, and 2 is written as 2.0.
  response.cells.push_back(ExportedChange{CellKey("3", "r", "c"), CellValue::number(2), ChangeCause::UserEdit, "=1+1"});
  response.changed = true;
  response.world_epoch = 9;
  EXPECT_EQ(json::to_string(response),
            R"({"sheetId":"3","rows":[],"columns":[],"cells":[{"key":{"sheet_id":"3","row_id":"r","col":"c"},)"
            R"("value":{"kind":"Number","value":2.0},"cause":"UserEdit","raw":"=1+1"}],"worldEpoch":9,"changed":true})");

  // Without dimensions the record still has all three keys, with null for the numbers and an empty
  // list.
  EXPECT_EQ(json::to_string(commands::MarkupMeasures{}), R"({"height":null,"wallThickness":null,"measures":[]})");
  EXPECT_EQ(json::to_string(commands::MarkupMeasures{2.4, std::nullopt, {{"Area", 12.5, "m²"}, {"Volume", 30, "m³"}}}),
            R"({"height":2.4,"wallThickness":null,"measures":[{"kind":"Area","quantity":12.5,"unit":"m²"},)"
            R"({"kind":"Volume","quantity":30.0,"unit":"m³"}]})");

  // The first four values are integers and stay so. The precision is a floating-point field, so 2
  // is written as 2.0, and the missing scale label as null.
  commands::ReconvertResponse reconvert{3, 3, 1, 7, {{"m", "h", 0.0254, "ft", 2, std::nullopt}}};
  EXPECT_EQ(json::to_string(reconvert),
            R"({"converted":3,"inspected":3,"scalesRelabeled":1,"worldEpoch":7,"relabeledOverrides":[)"
            R"({"markupId":"m","contentHash":"h","pdfPointToReal":0.0254,"unit":"ft","precision":2.0,)"
            R"("scaleLabel":null}]})");

  // The counts and the largest 32-bit position are written without a decimal, and a layer with no
  // markups keeps its count of 0.
  commands::LayersList layers{{{"Walls", 0, false, 0}, {"Doors", 2147483647, true, 12}}, 4};
  EXPECT_EQ(json::to_string(layers),
            R"({"layers":[{"name":"Walls","position":0,"visible":false,"count":0},)"
            R"({"name":"Doors","position":2147483647,"visible":true,"count":12}],"unassignedCount":4})");
  EXPECT_EQ(json::to_string(commands::LayerSweepResult{2, {"h1", "h2"}}),
            R"({"rowsChanged":2,"affectedHashes":["h1","h2"]})");
  // With nothing to report, `prior` is an empty list, so it can be read the same way as a filled
  // one.
  EXPECT_EQ(json::to_string(commands::PageScaleWriteReceipt{5, {}}), R"({"worldEpoch":5,"prior":[]})");
  // Prior scales keep their order and are written in full, each with its content hash, even when
  // they belong to one document.
  EXPECT_EQ(json::to_string(commands::PageScaleWriteReceipt{6, {{"h", 0, 48, "ft"}, {"h", 3, 100, "m"}}}),
            R"({"worldEpoch":6,"prior":[{"contentHash":"h","page":0,"ratio":48.0,"unit":"ft"},)"
            R"({"contentHash":"h","page":3,"ratio":100.0,"unit":"m"}]})");
}

}  // namespace
}  // namespace qw::app
