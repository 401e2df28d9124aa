// The readers of the records the user interface sends: input (as a parsed
// command argument) to record or exact message, per record family; and the
// byte-exact round trip of the records that are both read and written.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/worksheet_edits.hpp"

namespace qw::app {
namespace {

namespace json = base::json;
using cascade::lang::ColumnSource;
using cascade::lang::ShiftRefItem;
using cascade::lang::WrapMode;
using commands::MarkupChange;
using commands::MeasurementEntry;

// Reads `text` the way a command argument arrives: parsed into a generic
// value first.
template <class T>
std::expected<T, std::string> records_read_argument(std::string_view text) {
  // The third argument builds the error returned on failure, with `_` standing for the failed
  // call's error. The "not JSON: " prefix keeps a typo in a test literal from passing as a refusal
  // by the record's reader.
  QW_ASSIGN_OR_RETURN(auto value, json::parse(text), "not JSON: " + _.message);
  // The reader's message passes through with nothing added, because expect_refusals compares it
  // whole.
  QW_ASSIGN_OR_RETURN(auto read, json::from_value<T>(value), _.message);
  return read;
}

// A refusal case: the input and the reader's whole message.
struct Refusal {
  // Both members are views, so a text built at run time must outlive the expect_refusals call that
  // reads it.
  std::string_view text;
  std::string_view message;
};

// T appears only in the body and cannot be deduced from the cases, so each call has to name the
// record type.
template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    const auto got = records_read_argument<T>(c.text);
    // ASSERT leaves this helper at the first text that is wrongly accepted, so error() is not read
    // on a success. The remaining cases of that list are skipped, but the calling test carries on
    // with its next statement.
    ASSERT_FALSE(got.has_value()) << c.text;
    // Equality rather than a substring search: the wording, the quoted value and the named type
    // are all part of what is tested.
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

// A braced list gives the compiler nothing to deduce T from, so callers spell it out. T needs
// operator==, since whole records are compared.
template <class T>
void expect_reads(const std::vector<std::pair<std::string_view, T>>& cases) {
  for (const auto& [text, expected] : cases) {
    const auto got = records_read_argument<T>(text);
    // This has to come before the dereference below, and it prints the reader's message when a
    // text is refused.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, expected) << text;
  }
}

// ------------------------------------------------------------ saved media

TEST(RecordReaders, SavedStampsAndSignatures) {
  // The values stand in declaration order, the same order the array form uses. `config` is a
  // string that happens to hold JSON text, so it stays unparsed. The object case also carries an
  // unknown key `extra` with an array value, which the reader must skip.
  const db::SavedStamp stamp{"s", "h", "Approved", "{}", "t"};
  expect_reads<db::SavedStamp>({
      {R"({"id":"s","contentHash":"h","label":"Approved","config":"{}","createdAt":"t","extra":[1]})", stamp},
      {R"(["s","h","Approved","{}","t"])", stamp},
  });
  expect_reads<db::SavedSignature>({{R"(["g","h","Me","t"])", db::SavedSignature{"g", "h", "Me", "t"}}});
  // With several fields absent, only the first in declaration order is named: `{"createdAt":"t"}`
  // lacks four and reports `id`. Short and long arrays have different messages: four values name
  // the struct and its five elements, while six say only that fewer were expected.
  expect_refusals<db::SavedStamp>({
      {R"({"id":"s","contentHash":"h","label":"A","createdAt":"t"})", "missing field `config`"},
      {R"({"createdAt":"t"})", "missing field `id`"},
      {R"(["s","h","A","{}"])", "invalid length 4, expected struct SavedStamp with 5 elements"},
      {R"(["s","h","A","{}","t","u"])", "invalid length 6, expected fewer elements in array"},
      {R"({"id":"s","contentHash":"h","label":3,"config":"{}","createdAt":"t"})",
       "invalid type: integer `3`, expected a string"},
      {R"("s")", "invalid type: string \"s\", expected struct SavedStamp"},
  });
  // The same length rules with four fields: three values are too few, five too many. A bare number
  // is refused by naming the struct, as a bare string is for a stamp.
  expect_refusals<db::SavedSignature>({
      {R"(["g","h","Me"])", "invalid length 3, expected struct SavedSignature with 4 elements"},
      {R"(["g","h","Me","t","u"])", "invalid length 5, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct SavedSignature"},
  });
}

// ------------------------------------------------------- worksheet edits

TEST(RecordReaders, SizingUpdates) {
  // Null, an absent key and a misspelled key all give nullopt: `widthpx` differs in case, so it is
  // skipped as unknown and its 90 is lost without an error. A width of 0 is a real value, distinct
  // from nullopt, and 4294967295 is the largest that fits.
  expect_reads<ColumnWidthUpdate>({
      {R"({"columnId":"c","widthPx":null})", {"c", std::nullopt}},
      {R"({"columnId":"c"})", {"c", std::nullopt}},
      {R"({"columnId":"c","widthpx":90})", {"c", std::nullopt}},
      {R"(["c",200])", {"c", 200u}},
      {R"({"widthPx":200,"columnId":"c"})", {"c", 200u}},
      {R"(["c",null])", {"c", std::nullopt}},
      {R"({"columnId":"c","widthPx":0})", {"c", 0u}},
      {R"({"columnId":"c","widthPx":4294967295})", {"c", 4294967295u}},
  });
  // An optional field may be left out of an object but not out of an array, so `["c"]` fails where
  // `{"columnId":"c"}` reads. The values -1 and 4294967296 lie one step outside the range and give
  // "invalid value"; 200.5 is the wrong kind of number and gives "invalid type".
  expect_refusals<ColumnWidthUpdate>({
      {R"(["c"])", "invalid length 1, expected struct ColumnWidthUpdate with 2 elements"},
      {R"(["c",1,2])", "invalid length 3, expected fewer elements in array"},
      {R"({"columnId":"c","widthPx":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"columnId":"c","widthPx":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"columnId":"c","widthPx":200.5})", "invalid type: floating point `200.5`, expected u32"},
      {R"({"widthPx":1})", "missing field `columnId`"},
  });
  // Same shape as the column width: the height is optional, and null in the array form keeps its
  // place.
  expect_reads<RowHeightUpdate>({
      {R"({"rowId":"r","heightPx":24})", {"r", 24u}},
      {R"(["r",null])", {"r", std::nullopt}},
  });
  expect_refusals<RowHeightUpdate>({
      {R"(["r"])", "invalid length 1, expected struct RowHeightUpdate with 2 elements"},
      {R"({"rowId":"r","heightPx":-3})", "invalid value: integer `-3`, expected u32"},
  });
  // The mode is written as a lower-case word and sits in the array form as a plain string.
  expect_reads<ColumnWrapUpdate>({
      {R"({"columnId":"c","wrapMode":"wrap"})", {"c", WrapMode::Wrap}},
      {R"(["c","nowrap"])", {"c", WrapMode::NoWrap}},
  });
  // Unlike the width and height, the wrap mode is required, so leaving it out is an error instead
  // of nullopt. Variant names are matched by exact case, so `Wrap` is unknown.
  expect_refusals<ColumnWrapUpdate>({
      {R"({"columnId":"c"})", "missing field `wrapMode`"},
      {R"({"columnId":"c","wrapMode":"Wrap"})", "unknown variant `Wrap`, expected `nowrap` or `wrap`"},
      {R"(["c"])", "invalid length 1, expected struct ColumnWrapUpdate with 2 elements"},
  });
}

// The result holds either the full vector or one message, so a caller has no partly read batch to
// apply.
TEST(RecordReaders, BatchesReadWholeOrNotAtAll) {
  const auto empty = records_read_argument<std::vector<ColumnWidthUpdate>>("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto two = records_read_argument<std::vector<ColumnWidthUpdate>>(R"([{"columnId":"a"},["b",5]])");
  ASSERT_TRUE(two.has_value()) << two.error();
  // Each element picks its own form, so an object and an array may stand in one batch, and their
  // order is kept.
  EXPECT_EQ(*two, (std::vector<ColumnWidthUpdate>{{"a", std::nullopt}, {"b", 5u}}));
  // Two good elements come before the bad one, which shows that what was already read is dropped.
  const auto third_bad =
      records_read_argument<std::vector<ColumnWidthUpdate>>(R"([{"columnId":"a"},{"columnId":"b"},{"widthPx":1}])");
  ASSERT_FALSE(third_bad.has_value());
  // The message is the element's own and does not say which position failed.
  EXPECT_EQ(third_bad.error(), "missing field `columnId`");
  // A single record is not taken as a batch of one.
  EXPECT_FALSE(records_read_argument<std::vector<ColumnWidthUpdate>>(R"({"columnId":"a"})").has_value());
}

TEST(RecordReaders, RangeEditsAndShiftItems) {
  // `col` is an unsigned 32-bit number, so 4294967295 reads as it stands. `raw` is kept as text,
  // with its leading equals sign.
  expect_reads<RangeEdit>({
      {R"({"rowId":"r","col":2,"raw":"=A1"})", {"r", 2u, "=A1"}},
      {R"(["r",4294967295,"x"])", {"r", 4294967295u, "x"}},
  });
  // The first case lacks both `col` and `raw` and reports `col`, which is declared earlier.
  expect_refusals<RangeEdit>({
      {R"({"rowId":"r"})", "missing field `col`"},
      {R"({"rowId":"r","col":-1,"raw":""})", "invalid value: integer `-1`, expected u32"},
      {R"(["r",1])", "invalid length 2, expected struct RangeEdit with 3 elements"},
  });
  // The offsets are signed, so -3 reads where an unsigned field such as `col` would refuse it.
  const auto item = records_read_argument<ShiftRefItem>(R"({"raw":"=A1","dr":-3,"dc":0})");
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->raw, "=A1");
  EXPECT_EQ(item->dr, -3);
  EXPECT_EQ(item->dc, 0);
  // 2147483648 is one more than the largest signed 32-bit value, 2147483647, so it is refused and
  // not wrapped to a negative offset.
  expect_refusals<ShiftRefItem>({
      {R"({"raw":"=A1","dr":2147483648,"dc":0})", "invalid value: integer `2147483648`, expected i32"},
      {R"(["=A1",1])", "invalid length 2, expected struct ShiftRefItem with 3 elements"},
  });
}

TEST(RecordReaders, WorksheetColumnArgument) {
  // The nine values follow the order the array form needs: id, worksheetId, label, source,
  // defaultFormula, isKey, format, decimals, position.
  const db::WorksheetColumn bare{"c", "s", std::nullopt, ColumnSource::user(), std::nullopt, false,
                                 std::nullopt, std::nullopt, 3};
  // The object may leave out label, defaultFormula, format and decimals, while the array must
  // write null for each; both give `bare`. The nested source picks its form independently, so
  // `["user"]` and `{"kind":"user"}` are equal, and an object source may sit inside an array
  // column.
  expect_reads<db::WorksheetColumn>({
      {R"({"id":"c","worksheetId":"s","source":{"kind":"user"},"isKey":false,"position":3})", bare},
      {R"(["c","s",null,["user"],null,false,null,null,3])", bare},
      {R"(["c","s","Qty",{"kind":"engine","var":"Count"},"=1",true,"n",2,0])",
       db::WorksheetColumn{"c", "s", "Qty", ColumnSource::engine("Count"), "=1", true, "n", 2, 0}},
  });
  // The flag and the position are required, but the second case lacks both `id` and `position` and
  // reports only `id`. For a tagged value the length leaves out the tag: `["user",1]` has one
  // element after it where the user kind takes none, hence "invalid length 1".
  expect_refusals<db::WorksheetColumn>({
      {R"({"id":"c","worksheetId":"s","source":{"kind":"user"},"position":3})", "missing field `isKey`"},
      {R"({"worksheetId":"s","source":{"kind":"user"},"isKey":false})", "missing field `id`"},
      {R"(["c","s",null,["user"],null,false,null,null])",
       "invalid length 8, expected struct WorksheetColumn with 9 elements"},
      {R"({"id":"c","worksheetId":"s","source":["user",1],"isKey":false,"position":3})",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"id":"c","worksheetId":"s","source":{"kind":"user"},"isKey":false,"position":3,"decimals":2.5})",
       "invalid type: floating point `2.5`, expected i32"},
  });
}

// ---------------------------------------------------------------- markups

MarkupRow records_markup(std::string type = "polygon") {
  // The four empty values are quantity, unit, markupHeight and markupWallThickness. The rest must
  // stay equal to the row texts in the variants test below, which are compared with this record.
  return MarkupRow{"m1", "h", 2, std::move(type), "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   "t0", "t1"};
}

// Covers the three variants in object and array form. The tag may stand before or after the
// payload in an object, but must be the first element of an array.
TEST(RecordReaders, MarkupChangeVariantsAndTagPlacement) {
  // Leaves out the four optional keys, so reading it also shows that they default to nullopt.
  constexpr std::string_view kRow =
      R"({"id":"m1","contentHash":"h","page":2,"type":"polygon","data":"{}","createdAt":"t0","updatedAt":"t1"})";
  const MarkupChange save{MarkupChange::Save{records_markup()}};
  // The markup type is free text, so a kind the program does not list elsewhere is still kept as
  // written.
  MarkupRow measured = records_markup("custom-kind");
  // The matching text writes the quantity as the integer 12, which a floating-point field accepts.
  // The reverse does not hold: the refusal test shows 2.0 rejected for the integer page.
  measured.quantity = 12.0;
  // The concatenated strings are temporaries held only as views. They live until this whole call
  // ends, so the list must not be moved into a variable of its own. An unknown `note` with nested
  // content is skipped, and a bulk entry may be an object without its optional values or a full
  // three-element array.
  expect_reads<MarkupChange>({
      {std::string(R"({"kind":"save","markup":)") + std::string(kRow) + "}", save},
      {std::string(R"({"markup":)") + std::string(kRow) + R"(,"kind":"save","note":[1,{"a":2}]})", save},
      {std::string(R"(["save",)") + std::string(kRow) + "]", save},
      {R"(["save",["m1","h",2,"polygon","{}",null,null,null,null,"t0","t1"]])", save},
      {R"({"kind":"save","markup":{"id":"m1","contentHash":"h","page":2,"type":"custom-kind","data":"{}",)"
       R"("quantity":12,"createdAt":"t0","updatedAt":"t1"}})",
       MarkupChange{MarkupChange::Save{measured}}},
      {R"({"kind":"delete","id":"m1","contentHash":"h"})", MarkupChange{MarkupChange::Delete{"m1", "h"}}},
      {R"(["delete","m1","h"])", MarkupChange{MarkupChange::Delete{"m1", "h"}}},
      {R"({"kind":"bulk_measurements","contentHash":"h","entries":[{"markupId":"a"},["b",1.5,"m"]]})",
       MarkupChange{MarkupChange::BulkMeasurements{
           "h", {MeasurementEntry{"a", std::nullopt, std::nullopt}, MeasurementEntry{"b", 1.5, "m"}}}}},
  });
}

TEST(RecordReaders, MarkupChangeRefusals) {
  // Swaps one value in a valid row, so each refusal has a single cause. The value runs from after
  // `"member":` to the next comma or closing brace, which works because no value in the row
  // contains either. For `data`, the text `"d"` becomes `{"a":1}`. `member` must be a key of the
  // row, as the search result is used unchecked.
  auto save_with = [](std::string_view member, std::string_view value) {
    std::string row = R"({"id":"m1","contentHash":"h","page":2,"type":"t","data":"d","createdAt":"a","updatedAt":"b"})";
    const std::string key = "\"" + std::string(member) + "\":";
    const auto at = row.find(key);
    const auto end = row.find_first_of(",}", at + key.size());
    row.replace(at + key.size(), end - at - key.size(), value);
    return std::string(R"({"kind":"save","markup":)") + row + "}";
  };
  // These are named strings because the refusal cases below keep only views of them.
  const std::string data_object = save_with("data", R"({"a":1})");
  const std::string page_float = save_with("page", "2.0");
  const std::string page_wide = save_with("page", "3000000000");
  // The tag is resolved before the payload: `Save` fails as an unknown variant although its empty
  // markup would fail too. Array lengths leave out the tag, so `["delete","m1"]` has length 1 and
  // `["save"]` length 0. In the last case two nulls are missing, so "t0" lands in the eighth
  // place, markupHeight, and its type is refused before the short length is noticed.
  expect_refusals<MarkupChange>({
      {R"({"kind":"Save","markup":{}})", "unknown variant `Save`, expected one of `save`, `delete`, `bulk_measurements`"},
      {R"({"id":"m1","contentHash":"h"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"("save")", "invalid type: string \"save\", expected internally tagged enum MarkupChange"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["save"])", "invalid length 0, expected struct variant MarkupChange::Save with 1 element"},
      {R"(["delete","m1"])", "invalid length 1, expected struct variant MarkupChange::Delete with 2 elements"},
      {R"(["bulk_measurements"])",
       "invalid length 0, expected struct variant MarkupChange::BulkMeasurements with 2 elements"},
      {R"(["delete","m1","h","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"delete","id":"m1"})", "missing field `contentHash`"},
      {R"({"kind":"bulk_measurements","contentHash":"h","entries":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"bulk_measurements","contentHash":"h","entries":[["a",1,"m","x"]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"kind":"bulk_measurements","contentHash":"h","entries":[{"quantity":1}]})", "missing field `markupId`"},
      {data_object, "invalid type: map, expected a string"},
      {page_float, "invalid type: floating point `2.0`, expected i32"},
      {page_wide, "invalid value: integer `3000000000`, expected i32"},
      // The array form holds all eleven values, the optional ones as null.
      {R"(["save",["m1","h",2,"polygon","{}",null,null]])",
       "invalid length 7, expected struct MarkupRow with 11 elements"},
      {R"(["save",["m1","h",2,"polygon","{}",null,null,"t0","t1"]])", "invalid type: string \"t0\", expected f64"},
  });
}

// The all-or-nothing rule also holds for tagged changes: the first delete is complete, yet nothing
// of it is returned once the second fails.
TEST(RecordReaders, MarkupChangeBatchesReadWholeOrNotAtAll) {
  const auto empty = records_read_argument<std::vector<MarkupChange>>("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto bad = records_read_argument<std::vector<MarkupChange>>(
      R"([{"kind":"delete","id":"a","contentHash":"h"},{"kind":"delete","id":"b"}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "missing field `contentHash`");
}

// from_text reads without the generic value that the other readers here go through, so it meets
// `id` and `contentHash` before it knows which variant they belong to.
TEST(RecordReaders, MarkupChangeFromStoredTextFindsTheTagAnywhere) {
  // Straight from text, the tag may stand after the fields too.
  const auto late = json::from_text<MarkupChange>(R"({"id":"m","contentHash":"h","kind":"delete"})");
  ASSERT_TRUE(late.has_value()) << late.error().message;
  EXPECT_EQ(*late, (MarkupChange{MarkupChange::Delete{"m", "h"}}));
}

// ------------------------------------------------------------ page scales

TEST(RecordReaders, PageScalesAndSizes) {
  // The ratio is a floating-point field and takes 48 as well as 48.5.
  expect_reads<db::PageScale>({
      {R"({"contentHash":"h","page":1,"ratio":48,"unit":"ft"})", {"h", 1, 48.0, "ft"}},
      {R"(["h",1,48.5,"ft"])", {"h", 1, 48.5, "ft"}},
  });
  // The page is an integer field and refuses 1.0 even though its value is whole: the way a number
  // is written decides, not its value.
  expect_refusals<db::PageScale>({
      {R"({"contentHash":"h","page":1,"ratio":48})", "missing field `unit`"},
      {R"({"contentHash":"h","page":1.0,"ratio":48,"unit":"ft"})", "invalid type: floating point `1.0`, expected i32"},
      {R"(["h",1,48,"ft","x"])", "invalid length 5, expected fewer elements in array"},
      {R"(["h",1,48])", "invalid length 3, expected struct PageScale with 4 elements"},
  });
  // A patch entry without a scale, which an absent key and an explicit null must both produce.
  const db::PageScalePatchEntry removal{3, std::nullopt};
  // The array form needs the null in second place. A present scale may itself be an array, so
  // `[3,[96,"m"]]` nests one record in another.
  expect_reads<db::PageScalePatchEntry>({
      {R"({"page":3})", removal},
      {R"({"page":3,"scale":null})", removal},
      {R"([3,null])", removal},
      {R"([3,[96,"m"]])", {3, db::PageScaleValue{96, "m"}}},
  });
  // The second message names PageScaleValue, the inner record, because its error passes out
  // unchanged.
  expect_refusals<db::PageScalePatchEntry>({
      {R"([3])", "invalid length 1, expected struct PageScalePatchEntry with 2 elements"},
      {R"({"page":3,"scale":[96]})", "invalid length 1, expected struct PageScaleValue with 2 elements"},
  });
  // Page 3000000000 is beyond 32 signed bits, so this shows the field is 64 bits wide, unlike the
  // page of a PageScale or a markup.
  expect_reads<db::PageDimInput>({{R"([3000000000,612,792.5])", {3000000000, 612, 792.5}}});
  expect_refusals<db::PageDimInput>({
      {R"({"page":2.0,"pageW":1,"pageH":1})", "invalid type: floating point `2.0`, expected i64"},
      {R"([1,2])", "invalid length 2, expected struct PageDimInput with 3 elements"},
  });
}

// ------------------------------------------------------------ round trips

template <class T>
void expect_round_trip(std::string_view text) {
  // The text must already be in the writer's form: keys in declaration order, no spaces, empty
  // optionals written as null. Any other valid spelling would read well and still fail the
  // comparison.
  const auto read = json::from_text<T>(text);
  ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
  EXPECT_EQ(json::to_string(*read), text);
}

TEST(RecordReaders, RecordsReadAndWrittenRoundTripByteForByte) {
  expect_round_trip<db::SavedStamp>(
      R"({"id":"s","contentHash":"h","label":"Tab\t\"q\" é","config":"{\"border\":1}","createdAt":"2026"})");
  expect_round_trip<db::SavedSignature>(R"({"id":"g","contentHash":"h","label":"","createdAt":"t"})");
  // Nulls must be written back, not dropped, and the position is the largest signed 32-bit value.
  expect_round_trip<db::WorksheetColumn>(
      R"({"id":"c","worksheetId":"s","label":null,"source":{"kind":"engine_tag","name":"Door"},)"
      R"("defaultFormula":null,"isKey":false,"format":null,"decimals":-2,"position":2147483647})");
  // The two numbers fix how floating-point values are printed: 1e+16 keeps its exponent and plus
  // sign, while 0.00001 stays in plain decimals. The page is signed, so -1 survives.
  expect_round_trip<MarkupRow>(
      R"({"id":"m","contentHash":"h","page":-1,"type":"searchResult","data":"{\"meta\":{\"qw_layer\":\"A\"}}",)"
      R"("quantity":1e+16,"unit":"ft","markupHeight":0.00001,"markupWallThickness":null,"createdAt":"a",)"
      R"("updatedAt":"b"})");
  // A fraction is used because a whole ratio is written with a decimal: 48 would come back as
  // 48.0.
  expect_round_trip<db::PageScale>(R"({"contentHash":"h","page":0,"ratio":0.5,"unit":"in"})");
  expect_round_trip<ColumnWidthUpdate>(R"({"columnId":"c","widthPx":4294967295})");
}

}  // namespace
}  // namespace qw::app
