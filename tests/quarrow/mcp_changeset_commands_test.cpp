// The change-set command parser and the markup record reader: what each kind
// accepts, and the reason the first failing field gives.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "quarrow/mcp/changeset_commands.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

// Feeds JSON text through the change-set readers and compares either the typed command or the
// exact error that comes back. Text first becomes a json::Value here; a text that is not JSON is
// recorded as a failure of its own and a default Value goes on, so a typo in a case is not
// mistaken for a refusal. From there the Value goes to the copying parser, the taking parser or
// the markup record reader, each with the element index that its errors must carry. The tests
// share only these helpers and constant texts, so they can run in any order.
json::Value cmdparse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Goes through the copying reader, parse_changeset_command. The index affects only the error
// prefix these tests look at, so cases that expect success leave it at 0.
QwResult<ChangesetCommand> cmdparse(std::string_view text, std::size_t index = 0) {
  return parse_changeset_command(cmdparse_json(text), index);
}

// The reason of a refused element, with the prefix checked.
std::string cmdparse_reason(std::string_view text, std::size_t index = 0) {
  auto r = cmdparse(text, index);
  // Stands in for a reason when the element was accepted. It matches none of the expected texts,
  // so a case that should be refused but parses fails its comparison with a readable value.
  if (r) return "<parsed>";
  // The checks here are EXPECT and not ASSERT because gtest's fatal assertions return without a
  // value, which does not compile in a function that returns a string.
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  const std::string prefix = "command #" + std::to_string(index) + ": ";
  const std::string& d = r.error().detail();
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  // With index 4 the detail must begin "command #4: ", and the rest is what the caller compares.
  EXPECT_EQ(d.rfind(prefix, 0), 0u) << d;
  return d.substr(prefix.size());
}

// The position of each element is its expected variant index, so the list has to follow the order
// of the alternatives in ChangesetCommand. A new kind goes in at its own place, not simply at the
// end. Several elements also sit on a limit: position 4294967295 and page 2147483647 are the
// largest values accepted, and an empty `rows` array is allowed for markups.bulkUpdate.
TEST(ChangesetCommandParse, EveryKindParsesInTagOrder) {
  const std::string_view elements[] = {
      R"({"kind":"worksheets.create","sheetId":"s","name":"N"})",
      R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"r","colId":"c","raw":"1"})",
      R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowHandle":"h","colId":"c","raw":"x"}]})",
      R"({"kind":"worksheets.addColumn","sheetId":"s","position":2,"colId":"c","label":"L"})",
      R"({"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":["a","b"]})",
      R"({"kind":"worksheets.deleteRows","sheetId":"s","positions":[3,3,1]})",
      R"({"kind":"worksheets.deleteColumn","sheetId":"s","position":1})",
      R"({"kind":"markups.create","markupId":"m","contentHash":"h","markupType":"area","data":"{\"a\":1}"})",
      R"({"kind":"markups.update","markupId":"m","contentHash":"h","markupType":"area","data":"{\"a\":1}"})",
      R"({"kind":"markups.delete","contentHash":"h","markupId":"m"})",
      R"({"kind":"markups.bulkUpdate","rows":[]})",
      R"({"kind":"fields.set","scope":"document","targetId":"d","key":"k","value":"v"})",
      R"({"kind":"documents.ingest","path":"/p.pdf"})",
      R"({"kind":"sources.add","path":"/p","sourceKind":"folder"})",
      R"({"kind":"versions.link","sourceHash":"a","targetHash":"b"})",
      R"({"kind":"worksheets.promote","sheetId":"s"})",
      R"({"kind":"worksheets.demote","sheetId":"s"})",
      R"({"kind":"worksheets.setKeyColumn","sheetId":"s","keyColId":"c"})",
      R"({"kind":"worksheets.setColumnDefaultFormula","sheetId":"s","colId":"c"})",
      R"({"kind":"worksheets.renameColumn","sheetId":"s","colId":"c","newName":"n"})",
      R"({"kind":"worksheets.renameSheet","sheetId":"s","newName":"n"})",
      R"({"kind":"worksheets.deleteSheet","sheetId":"s"})",
      R"({"kind":"worksheets.moveColumn","sheetId":"s","colId":"c","position":4294967295})",
      R"({"kind":"pageScales.set","contentHash":"h","page":2147483647,"ratio":2,"scaleUnit":"m"})",
      R"({"kind":"propertySchemas.create","schemaId":"p","label":"L","schemaType":"select","options":["a"]})",
      R"({"kind":"propertySchemas.update","schemaId":"p","label":"L","schemaType":"text"})",
      R"({"kind":"propertySchemas.delete","schemaId":"p"})",
  };
  // Stops the build when a kind is added or removed without changing this list, so the loop below
  // cannot quietly skip one.
  static_assert(std::size(elements) == kChangesetCommandKindCount);
  for (std::size_t tag = 0; tag < std::size(elements); ++tag) {
    auto c = cmdparse(elements[tag]);
    // Fatal, because the next lines dereference c. The streamed message is evaluated only when the
    // assertion fails, so c.error() is not touched on a parsed command.
    ASSERT_TRUE(c) << elements[tag] << ": " << c.error().message();
    EXPECT_EQ(c->index(), tag) << elements[tag];
    // Checks the way back as well: the name derived from the parsed command must equal the `kind`
    // that was sent, which ties the tag order to the name table. The temporary Value lives until
    // the comparison is done.
    EXPECT_EQ(command_kind(*c), cmdparse_json(elements[tag]).find("kind")->as_string());
  }
}

// Shows what the parser leaves alone or settles without an error: empty strings, repeated
// positions, competing row fields and missing values. Whether a sheet or row exists is not asked
// at this stage, as there is no database here.
TEST(ChangesetCommandParse, FieldsAreCopiedAsSent) {
  auto del = cmdparse(R"({"kind":"worksheets.deleteRows","sheetId":"","positions":[3,3,1]})");
  ASSERT_TRUE(del);
  // The positions stay in sent order with the duplicate 3, neither sorted nor merged, and the
  // empty sheetId passes because only its type is checked. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<cmd::WorksheetsDeleteRows>(*del), (cmd::WorksheetsDeleteRows{"", {3, 3, 1}}));

  auto ins = cmdparse(R"({"kind":"worksheets.insertRows","sheetId":"s","position":3,"rowHandle":"h",
                          "rowHandles":["x"]})");
  ASSERT_TRUE(ins);
  // With both fields present the single `rowHandle` wins and becomes a list of one; "x" from
  // `rowHandles` is dropped without an error.
  EXPECT_EQ(std::get<cmd::WorksheetsInsertRows>(*ins), (cmd::WorksheetsInsertRows{"s", 3, {"h"}}));

  // Page 0 is valid here, while worksheet positions start at 1. The ratio is sent as the integer 2
  // and must arrive as the double 2.0, so a whole number need not be written with a decimal point.
  auto scale = cmdparse(R"({"kind":"pageScales.set","contentHash":"h","page":0,"ratio":2,"scaleUnit":"m"})");
  ASSERT_TRUE(scale);
  EXPECT_EQ(std::get<cmd::PageScalesSet>(*scale).ratio, 2.0);

  // A rowId that is not a string is passed over; two strings: rowId wins.
  auto by_handle = cmdparse(R"({"kind":"worksheets.setCell","sheetId":"s","rowId":5,"rowHandle":"r1","colId":"c",
                               "raw":""})");
  ASSERT_TRUE(by_handle);
  // The reference records which field it came from, so a handle "r1" and an id "r1" are different
  // values. The empty `raw` is accepted too: it is a string, and only a missing or non-string one
  // is refused.
  EXPECT_EQ(std::get<cmd::WorksheetsSetCell>(*by_handle).row, RowRef::handle("r1"));
  auto by_id = cmdparse(R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"a","rowHandle":"b","colId":"c",
                            "raw":""})");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(std::get<cmd::WorksheetsSetCell>(*by_id).row, RowRef::id("a"));

  // null and absent values are the same none.
  auto with_null = cmdparse(R"({"kind":"fields.set","scope":"s","targetId":"t","key":"k","value":null})");
  auto without = cmdparse(R"({"kind":"fields.set","scope":"s","targetId":"t","key":"k"})");
  ASSERT_TRUE(with_null && without);
  // Compares the whole commands, so code that receives one cannot tell an explicit null from a
  // field that was left out.
  EXPECT_EQ(*with_null, *without);
  EXPECT_FALSE(std::get<cmd::FieldsSet>(*without).value.has_value());
  auto value = cmdparse(R"({"kind":"fields.set","scope":"s","targetId":"t","key":"k","value":{"b":[1,2.5]}})");
  ASSERT_TRUE(value);
  // A structured value is kept as JSON and not turned into text: the nested array survives, with 1
  // still written as an integer beside 2.5.
  EXPECT_EQ(json::to_string(*std::get<cmd::FieldsSet>(*value).value), R"({"b":[1,2.5]})");
}

// One refused element and the reason expected after the "command #N: " prefix. Both views point at
// string literals, which outlive the test.
struct ReasonCase {
  std::string_view element;
  std::string_view reason;
};

// Most elements have one fault, which pins the wording. Those with two pin the order of the
// checks: worksheets.create with a null `sheetId` and a numeric `name` must report `sheetId`, so
// moving a check in the parser changes the result here.
TEST(ChangesetCommandParse, RefusalsNameTheFirstFailingField) {
  // Numbers are tried on both sides of their limits. A position of 4294967296 is one above the
  // largest accepted, and 2.0 is refused although its value is whole. A page has two reasons: -1
  // and 2147483648 are integers outside the range and get "within range", while 1.5, a missing
  // page and 9223372036854775808, one more than a signed 64-bit integer holds, get the shorter
  // text. A present but null `position` is still checked and refused, even with valid `positions`
  // beside it.
  const ReasonCase cases[] = {
      {R"("worksheets.create")", "missing `kind`"},
      {R"([{"kind":"worksheets.create"}])", "missing `kind`"},
      {R"({"sheetId":"s"})", "missing `kind`"},
      {R"({"kind":3})", "missing `kind`"},
      {R"({"kind":"Worksheets.Create"})", "unknown command kind: Worksheets.Create"},
      {R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"r","raw":"1"})",
       "worksheets.setCell requires string `colId`"},
      {R"({"kind":"worksheets.setCell","sheetId":"s","rowId":7,"colId":"c","raw":"1"})",
       "worksheets.setCell requires `rowId` or `rowHandle`"},
      {R"({"kind":"worksheets.create","sheetId":null,"name":5})", "worksheets.create requires string `sheetId`"},
      {R"({"kind":"worksheets.create","sheetId":"s","name":5})", "worksheets.create requires string `name`"},
      // A new sheet's id is read back whole everywhere: a NUL in it is refused.
      {R"({"kind":"worksheets.create","sheetId":"s\u0000t","name":"N"})", "worksheets.create `sheetId` holds a NUL byte"},
      {R"({"kind":"worksheets.addColumn","sheetId":"s","position":0,"colId":"c"})",
       "worksheets.addColumn requires positive integer `position`"},
      {R"({"kind":"worksheets.addColumn","sheetId":"s","position":4294967296,"colId":"c"})",
       "worksheets.addColumn requires positive integer `position`"},
      {R"({"kind":"worksheets.addColumn","sheetId":"s","position":2.0,"colId":"c"})",
       "worksheets.addColumn requires positive integer `position`"},
      {R"({"kind":"worksheets.addColumn","sheetId":"s","position":-1,"colId":"c"})",
       "worksheets.addColumn requires positive integer `position`"},
      {R"({"kind":"worksheets.addColumn","sheetId":"s","position":1,"colId":"c","label":3})",
       "worksheets.addColumn requires string `label`"},
      {R"({"kind":"worksheets.insertRows","sheetId":"s","position":1})",
       "worksheets.insertRows requires `rowHandle` or `rowHandles`"},
      {R"({"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":[]})",
       "worksheets.insertRows requires at least one handle"},
      {R"({"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":["a",1]})",
       "worksheets.insertRows requires string row handles"},
      {R"({"kind":"worksheets.deleteRows","sheetId":"s","position":null,"positions":[1,2]})",
       "worksheets.deleteRows requires positive integer `position`"},
      {R"({"kind":"worksheets.deleteRows","sheetId":"s"})", "worksheets.deleteRows requires `position` or `positions`"},
      {R"({"kind":"worksheets.deleteRows","sheetId":"s","positions":[]})",
       "worksheets.deleteRows requires at least one position"},
      {R"({"kind":"worksheets.deleteRows","sheetId":"s","positions":[1,0]})",
       "worksheets.deleteRows requires positive integer positions"},
      {R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":{}})", "bulkSetCells requires `cells` array"},
      {R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowId":"r","colId":"c","raw":"1"},"x"]})",
       "worksheets.bulkSetCells requires `rowId` or `rowHandle`"},
      {R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowId":"r","colId":"c"}]})",
       "worksheets.bulkSetCells requires string `raw`"},
      {R"({"kind":"markups.bulkUpdate","rows":{}})", "markups.bulkUpdate requires `rows` array"},
      {R"({"kind":"markups.bulkUpdate","rows":[{"markupId":"m","contentHash":"h","markupType":"a","data":"{}"}]})",
       "markup `data` is empty (`{}`) \xE2\x80\x94 send the geometry object, not an empty blob"},
      {R"({"kind":"pageScales.set","contentHash":"h","page":-1,"ratio":1,"scaleUnit":"m"})",
       "pageScales.set requires non-negative integer `page` within range"},
      {R"({"kind":"pageScales.set","contentHash":"h","page":2147483648,"ratio":1,"scaleUnit":"m"})",
       "pageScales.set requires non-negative integer `page` within range"},
      {R"({"kind":"pageScales.set","contentHash":"h","page":1.5,"ratio":1,"scaleUnit":"m"})",
       "pageScales.set requires non-negative integer `page`"},
      {R"({"kind":"pageScales.set","contentHash":"h","page":9223372036854775808,"ratio":1,"scaleUnit":"m"})",
       "pageScales.set requires non-negative integer `page`"},
      {R"({"kind":"pageScales.set","contentHash":"h","ratio":1,"scaleUnit":"m"})",
       "pageScales.set requires non-negative integer `page`"},
      {R"({"kind":"pageScales.set","contentHash":"h","page":1,"ratio":"2","scaleUnit":"m"})",
       "pageScales.set requires number `ratio`"},
      {R"({"kind":"propertySchemas.create","schemaId":"p","label":"L","schemaType":"t","options":[1]})",
       "propertySchemas.create `options` must be an array of strings"},
      {R"({"kind":"propertySchemas.update","schemaId":"p","label":"L","schemaType":"t","options":"a"})",
       "propertySchemas.update `options` must be an array of strings"},
      {R"({"kind":"worksheets.promote","sheetId":"s","keyColId":1})", "worksheets.promote requires string `keyColId`"},
  };
  // Index 4 is used so that a parser which ignored its index and wrote 0 would fail the prefix
  // check in cmdparse_reason.
  for (const ReasonCase& c : cases) EXPECT_EQ(cmdparse_reason(c.element, 4), c.reason) << c.element;
}

TEST(ChangesetCommandParse, ErrorCarriesTheElementIndex) {
  auto r = cmdparse(R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"r","raw":"1"})", 2);
  ASSERT_FALSE(r);
  // Compares the complete error, kind and text together, where the table above goes through a
  // helper that strips the prefix.
  EXPECT_EQ(r.error(), QwError::InvalidArgument("command #2: worksheets.setCell requires string `colId`"));
}

// The reader that takes the element apart reads what the copying reader
// reads, refusals included, whatever the element's shape.
TEST(ChangesetCommandParse, TakingAnElementGivesWhatReadingItGives) {
  // Mixes accepted and refused shapes. The long strings matter because moving text that is stored
  // on the heap differs from copying short text held in place. In some bulkSetCells elements the
  // first cell is good and the second is not, so the refusal comes after part of the element has
  // already been read.
  const std::string_view elements[] = {
      R"({"kind":"worksheets.create","sheetId":"s","name":"a name longer than the short-text buffer"})",
      R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"a","rowHandle":"b","colId":"c","raw":"=SUM([:A]) + 1"})",
      R"({"kind":"worksheets.setCell","sheetId":"s","rowId":5,"rowHandle":"r1","colId":"c","raw":""})",
      R"({"kind":"worksheets.bulkSetCells","sheetId":"sheet","cells":[
           {"rowHandle":"h0","colId":"k0","raw":"=ROUND([C]*1.08, 2) and then some"},
           {"rowId":"0f3c7e2a-5d41-4b8e-9a6f-2c1d0e9b8a77","rowHandle":"h1","colId":"k1","raw":"2"},
           {"rowId":7,"rowHandle":"h2","colId":"k2","raw":""}]})",
      R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowId":"r","colId":"c","raw":"1"},
           {"rowId":"r","colId":"c"},{"rowId":"r","colId":"c","raw":"3"}]})",
      R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[{"rowId":"r","colId":"c","raw":"1"},"x"]})",
      R"({"kind":"worksheets.bulkSetCells","sheetId":"s","cells":[]})",
      R"({"kind":"worksheets.addColumn","sheetId":"s","position":2,"colId":"c","label":"a label of some length"})",
      R"({"kind":"worksheets.addColumn","sheetId":"s","position":2,"colId":"c","label":3})",
      R"({"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":["a","b"]})",
      R"({"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandle":"h","rowHandles":["x"]})",
      R"({"kind":"markups.create","markupId":"m","contentHash":"h","markupType":"area","data":"{\"a\":1}"})",
      R"({"kind":"fields.set","scope":"document","targetId":"d","key":"k","value":{"b":[1,2.5]}})",
      R"({"kind":"worksheets.promote","sheetId":"s","keyColId":"k"})",
      R"({"kind":"worksheets.setColumnDefaultFormula","sheetId":"s","colId":"c","formula":"=[A]*2"})",
      R"({"kind":"worksheets.renameColumn","sheetId":"s","colId":"c","newName":"n"})",
      R"({"kind":"propertySchemas.create","schemaId":"p","label":"L","schemaType":"select","options":["a","b"]})",
      R"({"kind":"worksheets.create","sheetId":"s","name":5})",
      R"({"kind":"Worksheets.Create"})",
      R"({"sheetId":"s"})",
  };
  for (const std::string_view element : elements) {
    // Each reader gets a Value parsed afresh from the text. The taking reader may move strings out
    // of its argument, so sharing one Value could leave the other reader with emptied fields.
    auto read = parse_changeset_command(cmdparse_json(element), 3);
    auto taken = take_changeset_command(cmdparse_json(element), 3);
    // When only one reader accepts, this line reports it and both blocks below are skipped, so
    // neither value nor error is read from a result that lacks it.
    EXPECT_EQ(read.has_value(), taken.has_value()) << element;
    if (read && taken) {
      EXPECT_EQ(*taken, *read) << element;
    }
    if (!read && !taken) {
      // The errors must match in full, including index 3 in the prefix, so callers can switch
      // between the two readers without a change in messages.
      EXPECT_EQ(taken.error(), read.error()) << element;
    }
  }
}

// ------------------------------------------------------------- markups

constexpr std::string_view kGoodMarkup =
    R"({"markupId":"m1","contentHash":"h1","markupType":"area","data":"{\"type\": \"polygon\", \"points\": []}")";

// kGoodMarkup ends without its closing brace so that members can be added before it is closed
// here. Pass bare members without a leading comma: "page":3 gives the good record followed by
// ,"page":3}. An empty argument just closes the record.
std::string markup_with(std::string_view extra) {
  std::string s(kGoodMarkup);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The `data` text has spaces after its colons, and they must still be there in the result. The
// reader therefore parses `data` only to check it and stores the string that was sent, not a
// rewritten form.
TEST(ChangesetMarkupReader, ReadsTheRecordAndKeepsDataAsSent) {
  auto m = read_markup_record(cmdparse_json(markup_with(R"("page":3,"height":2,"wallThickness":0.25,
                                                             "createdAt":"c","updatedAt":"u")")),
                              0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (MarkupRow{"m1", "h1", 3, "area", R"({"type": "polygon", "points": []})", std::nullopt, std::nullopt,
                           2.0, 0.25, "c", "u"}));

  // A `createdAt` that is not a string counts as not sent and is no reason to refuse the record,
  // unlike a bad `page`. Leaving out `page` gives page 0.
  auto defaults = read_markup_record(cmdparse_json(markup_with(R"("createdAt":5)")), 0);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->page, 0);
  // Not sent: left for the change set to stamp with its own time.
  EXPECT_EQ(defaults->created_at, "");
  EXPECT_EQ(defaults->updated_at, "");
}

// A height that is unusable is dropped and the record is still accepted, so the loop asserts
// success before it looks at the value. Zero counts as unusable, the string "2" is not converted,
// and the integer 2 is stored as 2.0.
TEST(ChangesetMarkupReader, ExtrusionKeepsOnlyPositiveFiniteNumbers) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {R"("height":0)", std::nullopt},   {R"("height":-2)", std::nullopt}, {R"("height":"2")", std::nullopt},
      {R"("height":null)", std::nullopt}, {R"("height":2)", 2.0},        {R"("height":0.5)", 0.5},
  };
  for (const auto& [extra, want] : cases) {
    auto m = read_markup_record(cmdparse_json(markup_with(extra)), 0);
    ASSERT_TRUE(m) << extra;
    EXPECT_EQ(m->markup_height, want) << extra;
  }
}

// The first two `raw` cases show that presence alone triggers the refusal, since null is enough,
// and that `raw` is reported ahead of `quantity`. These two checks guard against fields that
// belong elsewhere, so they apply even when the rest of the record is good.
TEST(ChangesetMarkupReader, ChecksRunInOrder) {
  const std::string kRaw =
      "markups carry geometry in `data` (a JSON object string), not `raw` \xE2\x80\x94 `raw` is the "
      "worksheets.setCell field";
  const std::string kDerived =
      "markups omit `quantity`/`unit` \xE2\x80\x94 they are DERIVED from the geometry + page scale; send only the "
      "geometry in `data`";
  const std::string kNoData =
      R"(markups require `data` (the geometry as a JSON object string, e.g. {"type":"polygon","points":[...]}); )"
      "did you put it in `raw`?";
  const std::string kNotObject = "markup `data` must be a JSON OBJECT (the geometry blob), not an array/string/number";
  const std::string kEmpty = "markup `data` is empty (`{}`) \xE2\x80\x94 send the geometry object, not an empty blob";
  // The two page texts separate a whole number outside 0 to 2147483647 from something that is not
  // an integer at all. So -1 gets the first, while 1.0 and "1" get the second.
  const std::string kRange = "markup `page` must be a non-negative integer within range";
  const std::string kPlain = "markup `page` must be a non-negative integer";
  // The pairs own their strings because markup_with returns temporaries; a string_view to one
  // would dangle once this initializer ends. `data` has to be a string whose content is an object:
  // a bare object counts as no `data`, "[1]" parses but has the wrong type, and " {} " is
  // recognised as empty despite the spaces around it.
  const std::pair<std::string, std::string> cases[] = {
      {markup_with(R"("raw":null)"), kRaw},
      {markup_with(R"("raw":"x","quantity":1)"), kRaw},
      {markup_with(R"("unit":"m")"), kDerived},
      {markup_with(R"("quantity":null)"), kDerived},
      {R"({"markupId":"m","contentHash":"h","data":"{\"a\":1}"})", "markup requires string `markupType`"},
      {R"({"markupId":"m","contentHash":"h","markupType":"a","data":{"a":1}})", kNoData},
      {R"({"markupId":"m","contentHash":"h","markupType":"a","data":"[1]"})", kNotObject},
      {R"({"markupId":"m","contentHash":"h","markupType":"a","data":"\"s\""})", kNotObject},
      {R"({"markupId":"m","contentHash":"h","markupType":"a","data":" {} "})", kEmpty},
      {markup_with(R"("page":-1)"), kRange},
      {markup_with(R"("page":2147483648)"), kRange},
      {markup_with(R"("page":1.0)"), kPlain},
      {markup_with(R"("page":"1")"), kPlain},
      {R"({"contentHash":"h","markupType":"a","data":"{\"a\":1}"})", "markup requires string `markupId`"},
      {R"({"markupId":"m","markupType":"a","data":"{\"a\":1}"})", "markup requires string `contentHash`"},
  };
  for (const auto& [text, reason] : cases) {
    auto m = read_markup_record(cmdparse_json(text), 7);
    ASSERT_FALSE(m) << text;
    // The reader adds the command prefix itself, so it is compared here with index 7 and no parser
    // in between.
    EXPECT_EQ(m.error(), QwError::InvalidArgument("command #7: " + reason)) << text;
  }
  // The largest page accepted, one below the 2147483648 refused in the table, which fixes the
  // limit from both sides.
  auto page_max = read_markup_record(cmdparse_json(markup_with(R"("page":2147483647)")), 0);
  ASSERT_TRUE(page_max);
  EXPECT_EQ(page_max->page, 2147483647);

  // Text after the object: the reader's own error follows the fixed words.
  auto trailing = read_markup_record(
      cmdparse_json(R"({"markupId":"m","contentHash":"h","markupType":"a","data":"{\"a\":1} x"})"), 0);
  ASSERT_FALSE(trailing);
  const std::string head = "command #0: markup `data` must be a JSON object string: ";
  // Only the fixed beginning is compared, because what follows is the JSON parser's own message
  // and may be reworded. The size check after it makes sure that some detail does follow.
  EXPECT_EQ(trailing.error().detail().rfind(head, 0), 0u) << trailing.error().detail();
  EXPECT_GT(trailing.error().detail().size(), head.size());
}

// Covers both ways a record reaches the reader: as an entry of `rows`, and as fields lying next to
// `kind` in the same object.
TEST(ChangesetMarkupReader, CommandsUseTheReader) {
  auto bulk = cmdparse(
      R"({"kind":"markups.bulkUpdate","rows":[{"markupId":"a","contentHash":"h","markupType":"t","data":"{\"x\":1}"},
                                              {"markupId":"b","contentHash":"h","markupType":"t","data":"{\"y\":2}",
                                               "page":4}]})");
  ASSERT_TRUE(bulk);
  // A reference into the command held by bulk, so bulk must stay alive and unchanged while rows is
  // used.
  const auto& rows = std::get<cmd::MarkupsBulkUpdate>(*bulk).rows;
  // Fatal, because rows[1] below would be out of bounds with fewer rows. The second row is the one
  // examined: it shows that order is kept and that its `page` of 4 was read from its own record.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[1].page, 4);
  // The reason is the reader's own wording, without the command kind that other refusals start
  // with, and a null `unit` is enough to cause it. The prefix is expected once, so the command
  // parser must not add a second one around the reader's error.
  EXPECT_EQ(cmdparse_reason(R"({"kind":"markups.create","markupId":"m","contentHash":"h","markupType":"a",
                                 "data":"{\"a\":1}","unit":null})"),
            "markups omit `quantity`/`unit` \xE2\x80\x94 they are DERIVED from the geometry + page scale; send only "
            "the geometry in `data`");
}

}  // namespace
}  // namespace qw::app::mcp
