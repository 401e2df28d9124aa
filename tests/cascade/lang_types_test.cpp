/*
 * Pins how cell values, cell keys, change records and column sources behave as C++ values and as
 * JSON text. Written output is compared as exact text, so a change of spacing, field order or
 * number format fails a test. Several tests loop over a table of inputs and expected results and
 * print the failing row. Readers are checked from both sides: what they accept, including
 * alternative shapes of the same value, and the exact message they give when they refuse. The
 * tests share no state, so they can run in any order.
 */
#include "cascade/lang/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/json/cursor.hpp"
#include "base/json/value.hpp"

namespace qw::cascade::lang {
namespace {

// Starts from an empty string because write_json appends to its first argument. The overload is
// picked by the type of v, so one helper serves keys, values, enums and records alike.
template <class T>
std::string json_of(const T& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// The rows sit on the edges of the number format. A whole number keeps ".0" (3.0, never 3), 1e15
// is still written out in full while 1e16 turns to an exponent with a "+", and on the small side
// 1e-5 is written out while 1e-6 is not. JSON has no spelling for NaN or the infinities, so they
// become null.
TEST(CellValueJsonTest, NumbersFollowTheFloatRule) {
  struct Case {
    double value;
    std::string_view json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {3.0, R"({"kind":"Number","value":3.0})"},
      {0.1, R"({"kind":"Number","value":0.1})"},
      {250.0, R"({"kind":"Number","value":250.0})"},
      {12.34, R"({"kind":"Number","value":12.34})"},
      {1e15, R"({"kind":"Number","value":1000000000000000.0})"},
      {1e16, R"({"kind":"Number","value":1e+16})"},
      {2.5e20, R"({"kind":"Number","value":2.5e+20})"},
      {1e-5, R"({"kind":"Number","value":0.00001})"},
      {1e-6, R"({"kind":"Number","value":1e-6})"},
      {1.5e-7, R"({"kind":"Number","value":1.5e-7})"},
      {-0.0, R"({"kind":"Number","value":-0.0})"},
      {0.0, R"({"kind":"Number","value":0.0})"},
      {-42.5, R"({"kind":"Number","value":-42.5})"},
      {1.7976931348623157e308, R"({"kind":"Number","value":1.7976931348623157e+308})"},
      {std::nan(""), R"({"kind":"Number","value":null})"},
      {inf, R"({"kind":"Number","value":null})"},
      {-inf, R"({"kind":"Number","value":null})"},
  };
  for (const Case& c : cases) {
    // Comparing text rather than numbers is what tells -0.0 from 0.0, which are equal as doubles.
    // The streamed value names the failing row.
    EXPECT_EQ(json_of(CellValue::number(c.value)), c.json) << c.value;
  }
}

// An empty cell has no "value" member at all, while an error nests a second tagged object. Within
// that object a Cycle has no "detail", but a Ref without one still writes "detail":null.
TEST(CellValueJsonTest, EveryVariant) {
  struct Case {
    CellValue value;
    std::string_view json;
  };
  const std::vector<Case> cases = {
      {CellValue::empty(), R"({"kind":"Empty"})"},
      {CellValue::text(""), R"({"kind":"Text","value":""})"},
      {CellValue::text("a\"b\\c\nd\te\r\b\f"), R"({"kind":"Text","value":"a\"b\\c\nd\te\r\b\f"})"},
      {CellValue::text("\x01\x1f/\x7f é ß 漢"), "{\"kind\":\"Text\",\"value\":\"\\u0001\\u001f/\x7f é ß 漢\"}"},
      {CellValue::boolean(true), R"({"kind":"Bool","value":true})"},
      {CellValue::boolean(false), R"({"kind":"Bool","value":false})"},
      {CellValue::error(FormulaError::cycle()), R"({"kind":"Error","value":{"kind":"Cycle"}})"},
      {CellValue::error(FormulaError::ref()), R"({"kind":"Error","value":{"kind":"Ref","detail":null}})"},
      {CellValue::error(FormulaError::name("bad")), R"({"kind":"Error","value":{"kind":"Name","detail":"bad"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_of(c.value), c.json);
  // An empty cell and a cell holding empty text are different values, so code may not use one for
  // the other.
  EXPECT_NE(CellValue::empty(), CellValue::text(""));
}

// Every kind against every other: equal only to a value of its own kind
// and payload; copies and assignments, across kinds too, keep what they
// were given and leave their source as it was.
TEST(CellValueTest, EqualityCopiesAndAssignments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Entries must be pairwise different, because the loop below expects equality only where i == j.
  // That is why NaN, unequal even to itself, is tested apart. The two value errors differ in
  // nothing but their message, which shows that the message takes part in the comparison.
  const std::vector<CellValue> values = {
      CellValue::number(0),
      CellValue::number(2.5),
      CellValue::text(""),
      CellValue::text("short"),
      CellValue::text(std::string(14, 'x')),  // the longest kept in place
      CellValue::text(std::string(15, 'x')),
      CellValue::text(std::string(100, 'x')),
      CellValue::boolean(false),
      CellValue::boolean(true),
      CellValue::error(FormulaError::ref()),
      CellValue::error(FormulaError::value("one message")),
      CellValue::error(FormulaError::value("another message")),
      CellValue::empty(),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each pair is compared in both orders, so an asymmetric comparison would fail too.
    for (std::size_t j = 0; j < values.size(); ++j) EXPECT_EQ(values[i] == values[j], i == j) << i << " " << j;
  }
  EXPECT_NE(CellValue::number(nan), CellValue::number(nan));
  // Lengths on both sides of the in-place limit, 14 and 15, must read back the same, as must the
  // empty text.
  for (std::size_t n : {0, 1, 14, 15, 300}) EXPECT_EQ(CellValue::text(std::string(n, 'z')).as_text(), std::string(n, 'z'));

  // Each target starts as a full copy of another entry, so assignment has to replace a live
  // payload: a number over a 100-character text, a long text over a Bool, an error over another
  // error. Because from is compared after the assignment, a copy that disturbed its source would
  // be noticed as well.
  for (const CellValue& from : values) {
    for (const CellValue& onto : values) {
      CellValue copied = onto;
      copied = from;
      EXPECT_EQ(copied, from);
      // The move takes from a fresh copy because the entries are const, and std::move on a const
      // object would fall back to copying. Only the target is checked, and nothing is assumed
      // about the moved-from source.
      CellValue source = from;
      CellValue moved = onto;
      moved = std::move(source);
      EXPECT_EQ(moved, from);
    }
    CellValue constructed(from);
    EXPECT_EQ(constructed, from);
    // Assigning through a reference gives a self-assignment without the compiler warning about it.
    // An assignment that released its old payload before copying would lose the text here.
    CellValue& self = constructed;
    constructed = self;
    EXPECT_EQ(constructed, from);
  }
  // A copy keeps the text: the original going away leaves it whole.
  auto original = std::make_unique<CellValue>(CellValue::text(std::string(64, 'y')));
  // 64 characters are past the in-place limit, so the text lies outside the object itself. A copy
  // that merely borrowed it would dangle after the reset.
  const CellValue copy = *original;
  original.reset();
  EXPECT_EQ(copy.as_text(), std::string(64, 'y'));
}

// Accessors don't convert: the number 1 is not readable as text, nor the text "1" as a number.
// Callers must check the kind first or be ready for std::bad_variant_access. The casts to void
// discard results that are never produced.
TEST(CellValueTest, TheWrongAccessorThrows) {
  EXPECT_THROW((void)CellValue::number(1).as_text(), std::bad_variant_access);
  EXPECT_THROW((void)CellValue::text("1").as_number(), std::bad_variant_access);
  EXPECT_THROW((void)CellValue::empty().as_bool(), std::bad_variant_access);
  EXPECT_THROW((void)CellValue::boolean(true).as_error(), std::bad_variant_access);
  EXPECT_EQ(CellValue::error(FormulaError::na()).as_error().kind(), FormulaError::Kind::NA);
}

// The optional raw text is written as null when absent, so the member is present either way. A
// snapshot carries no cause.
TEST(ChangeRecordJsonTest, ExportedChangeAndSnapshot) {
  const CellKey key("s1", "r1", "c1");
  EXPECT_EQ(json_of(key), R"({"sheet_id":"s1","row_id":"r1","col":"c1"})");
  EXPECT_EQ(json_of(ExportedChange{key, CellValue::number(2), ChangeCause::Propagation, std::nullopt}),
            R"({"key":{"sheet_id":"s1","row_id":"r1","col":"c1"},"value":{"kind":"Number","value":2.0},"cause":"Propagation","raw":null})");
  // The value and the raw text are independent: an empty value can travel with a formula.
  EXPECT_EQ(json_of(ExportedChange{key, CellValue::empty(), ChangeCause::UserEdit, "=A1+1"}),
            R"({"key":{"sheet_id":"s1","row_id":"r1","col":"c1"},"value":{"kind":"Empty"},"cause":"UserEdit","raw":"=A1+1"})");
  EXPECT_EQ(json_of(CellSnapshot{key, CellValue::text("x"), "x"}),
            R"({"key":{"sheet_id":"s1","row_id":"r1","col":"c1"},"value":{"kind":"Text","value":"x"},"raw":"x"})");
}

TEST(ChangeRecordJsonTest, WritingOnlyAppendsToTheOutput) {
  // Once the output has room, writing never reallocates it: every byte is
  // appended in place (the writers format numbers in stack buffers).
  const ExportedChange change{CellKey("sheet-000000000000000000000000000001", "row-0000000000000000000000000000001",
                                      "col-0000000000000000000000000000001"),
                              CellValue::error(FormulaError::value("a long message that is not small")),
                              ChangeCause::Propagation, std::string(100, 'r')};
  std::string out;
  // The three writes together stay well below 4096 bytes, so growth is never needed for honest
  // reasons.
  out.reserve(4096);
  const char* data = out.data();
  write_json(out, change);
  write_json(out, CellValue::number(1.0 / 3.0));
  write_json(out, CellValue::text(std::string(300, 'x')));
  // An unchanged address also rules out a writer that builds a new string and moves it into out,
  // which a check of the contents alone would miss.
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.capacity(), 4096u);
}

// The stored form is the bare word and the JSON form is the same word in quotes. The stored
// readers match exactly: other capitals, added quotes or empty text give nullopt rather than a
// default.
TEST(PlainEnumTest, NamesAndStoredTexts) {
  EXPECT_EQ(json_of(RowSource::User), R"("user")");
  EXPECT_EQ(json_of(RowSource::EngineMarkup), R"("engine.markup")");
  EXPECT_EQ(json_of(WrapMode::NoWrap), R"("nowrap")");
  EXPECT_EQ(json_of(WrapMode::Wrap), R"("wrap")");
  EXPECT_EQ(json_of(ChangeCause::UserEdit), R"("UserEdit")");
  EXPECT_EQ(json_of(ChangeCause::Propagation), R"("Propagation")");

  EXPECT_EQ(row_source_from_stored("user"), RowSource::User);
  EXPECT_EQ(row_source_from_stored("engine.markup"), RowSource::EngineMarkup);
  EXPECT_EQ(row_source_from_stored("User"), std::nullopt);
  EXPECT_EQ(row_source_from_stored("\"user\""), std::nullopt);
  EXPECT_EQ(wrap_mode_from_stored("nowrap"), WrapMode::NoWrap);
  EXPECT_EQ(wrap_mode_from_stored("wrap"), WrapMode::Wrap);
  EXPECT_EQ(wrap_mode_from_stored("Wrap"), std::nullopt);
  EXPECT_EQ(wrap_mode_from_stored(""), std::nullopt);
}

// A plain enum is accepted in two JSON shapes, a string or an object whose single key is the name
// and whose value is null. Blanks around the document are allowed. A non-null payload such as
// {"wrap":1}, or anything after the value, is refused.
TEST(PlainEnumTest, JsonReaders) {
  EXPECT_EQ(row_source_from_json(R"("engine.markup")"), RowSource::EngineMarkup);
  EXPECT_EQ(row_source_from_json(R"( {"user":null} )"), RowSource::User);
  EXPECT_EQ(wrap_mode_from_json(R"("wrap")"), WrapMode::Wrap);
  EXPECT_EQ(wrap_mode_from_json(R"({"nowrap":null})"), WrapMode::NoWrap);
  EXPECT_FALSE(row_source_from_json(R"("engine")").has_value());
  EXPECT_FALSE(wrap_mode_from_json(R"("WRAP")").has_value());
  EXPECT_FALSE(wrap_mode_from_json(R"({"wrap":1})").has_value());
  EXPECT_FALSE(wrap_mode_from_json(R"("wrap" x)").has_value());
}

TEST(CellKeyTest, EqualityHashAndReader) {
  const CellKey a("s", "r", "c");
  EXPECT_EQ(a, CellKey("s", "r", "c"));
  EXPECT_NE(a, CellKey("s", "r", "d"));
  // Both keys join to "abcx", so this fails if the parts are compared as one run of text instead
  // of field by field.
  EXPECT_NE(CellKey("ab", "c", "x"), CellKey("a", "bc", "x"));
  // Three keys go in and two remain, which needs equal keys to hash alike as well as compare
  // equal.
  std::unordered_set<CellKey, CellKeyHash> set{a, CellKey("s", "r", "c"), CellKey("s", "r2", "c")};
  EXPECT_EQ(set.size(), 2u);

  // Object fields may come in any order and unknown ones are skipped, nested values included. The
  // array form goes by position instead: sheet, row, column, and exactly three elements.
  EXPECT_EQ(cell_key_from_json(R"({"col":"c","row_id":"r","extra":[1,{}],"sheet_id":"s"})"), a);
  EXPECT_EQ(cell_key_from_json(R"(["s","r","c"])"), a);
  const auto missing = cell_key_from_json(R"({"sheet_id":"s","row_id":"r"})");
  ASSERT_FALSE(missing.has_value());
  // Column 29 is the closing brace, since only there is it certain that the field won't come.
  EXPECT_EQ(missing.error().message, "missing field `col` at line 1 column 29");
  const auto dup = cell_key_from_json(R"({"sheet_id":"s","sheet_id":"t","row_id":"r","col":"c"})");
  ASSERT_FALSE(dup.has_value());
  // The first 26 characters are the message up to the closing backtick, which leaves the position
  // out of the comparison.
  EXPECT_EQ(dup.error().message.substr(0, 26), "duplicate field `sheet_id`");
  EXPECT_FALSE(cell_key_from_json(R"(["s","r"])").has_value());
  EXPECT_FALSE(cell_key_from_json(R"(["s","r","c","d"])").has_value());
  EXPECT_FALSE(cell_key_from_json(R"({"sheet_id":1,"row_id":"r","col":"c"})").has_value());
}

// The payload member is named by kind: "var" for engine, "name" for engine_tag, none for user. The
// kind comes first in the output, and quotes inside a name are escaped.
TEST(ColumnSourceTest, WritesTheStoredText) {
  EXPECT_EQ(column_source_to_text(ColumnSource::user()), R"({"kind":"user"})");
  EXPECT_EQ(column_source_to_text(ColumnSource::engine("Length")), R"({"kind":"engine","var":"Length"})");
  EXPECT_EQ(column_source_to_text(ColumnSource::engine_tag("Wall \"A\"")),
            R"({"kind":"engine_tag","name":"Wall \"A\""})");
}

// Since "kind" may come after its payload, the reader can't know which field matters until the
// object ends. Fields that don't belong to the kind are ignored, even "var" on a user source. In
// the array form the kind must come first.
TEST(ColumnSourceTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    ColumnSource expected;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"user"})", ColumnSource::user()},
      {R"(  {"kind":"user","var":"x","anything":[1,2,{"a":null}]} )", ColumnSource::user()},
      {R"({"var":"Count","kind":"engine"})", ColumnSource::engine("Count")},
      {R"({"kind":"engine","var":"Area","name":"ignored","x":1})", ColumnSource::engine("Area")},
      {R"({"name":"Door","kind":"engine_tag"})", ColumnSource::engine_tag("Door")},
      {R"(["engine","Length"])", ColumnSource::engine("Length")},
      {R"(["engine_tag","Wall"])", ColumnSource::engine_tag("Wall")},
      {R"(["user"])", ColumnSource::user()},
      {"\n\t{\"kind\" : \"engine\" , \"var\" : \"\\u00e9\"}\r\n", ColumnSource::engine("é")},
  };
  for (const Case& c : cases) {
    const auto got = column_source_from_text(c.text);
    // The error is read only when the assertion fails, so it is never asked of a successful
    // result. Stopping here also keeps the dereference below from touching a missing value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  // The user column's text round-trips byte for byte.
  const std::string user = R"({"kind":"user"})";
  EXPECT_EQ(column_source_to_text(*column_source_from_text(user)), user);
  // Here the trip runs the other way, from value to text and back to an equal value.
  for (const ColumnSource& s : {ColumnSource::engine("Length"), ColumnSource::engine_tag("T")}) {
    EXPECT_EQ(column_source_from_text(column_source_to_text(s)), s);
  }
}

// Positions count the last character consumed. A repeated key is reported right after its name: in
// the second "kind", column 21 is its closing quote. A missing field is reported at the closing
// bracket. Array lengths leave out the kind, so ["engine","a","b"] has length 2, and surplus
// elements are all counted before the refusal.
TEST(ColumnSourceTest, RefusesBadInputWithItsMessage) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {R"("user")", "invalid type: string \"user\", expected internally tagged enum ColumnSource at line 1 column 6"},
      {R"(42)", "invalid type: integer `42`, expected internally tagged enum ColumnSource at line 1 column 2"},
      {R"(null)", "invalid type: null, expected internally tagged enum ColumnSource at line 1 column 4"},
      {R"({"var":"x"})", "missing field `kind` at line 1 column 11"},
      {R"({"kind":"user","kind":"user"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Engine","var":"x"})",
       "unknown variant `Engine`, expected one of `engine`, `engine_tag`, `user` at line 1 column 16"},
      {R"({"kind":"engine"})", "missing field `var` at line 1 column 17"},
      {R"({"kind":"engine_tag","var":"x"})", "missing field `name` at line 1 column 31"},
      {R"({"kind":"engine","var":"x","var":"y"})", "duplicate field `var` at line 1 column 32"},
      {R"({"kind":"engine","var":3})", "invalid type: integer `3`, expected a string at line 1 column 24"},
      {R"(["engine"])",
       "invalid length 0, expected struct variant ColumnSource::Engine with 1 element at line 1 column 10"},
      {R"(["engine_tag"])",
       "invalid length 0, expected struct variant ColumnSource::EngineTag with 1 element at line 1 column 14"},
      {R"(["engine","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 18"},
      {R"(["engine_tag","a","b","c"])", "invalid length 3, expected 1 element in sequence at line 1 column 26"},
      {R"(["user","x"])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {R"(["user",1,2])", "invalid length 2, expected 0 elements in sequence at line 1 column 12"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"user"} x)", "trailing characters at line 1 column 17"},
      {R"({"kind":"user")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const Case& c : cases) {
    const auto got = column_source_from_text(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

TEST(ColumnSourceTest, FailedReadLeavesTheTargetUntouched) {
  // The kind is valid and "var" is skipped, so the read fails only at the end, for want of "name".
  // By then a reader that filled the target as it went would already have overwritten it.
  base::json::Cursor cur(R"({"kind":"engine_tag","var":"x"})");
  ColumnSource target = ColumnSource::engine("keep");
  EXPECT_FALSE(read_json(cur, target));
  EXPECT_EQ(target, ColumnSource::engine("keep"));
}

TEST(ColumnSourceTest, ReadsFromAParsedValue) {
  const auto v = base::json::parse(R"({"var":"Count","kind":"engine","z":1})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(column_source_from_value(*v), ColumnSource::engine("Count"));
  const auto bad = base::json::parse(R"({"kind":"engine"})");
  const auto got = column_source_from_value(*bad);
  ASSERT_FALSE(got.has_value());
  // A parsed value no longer knows where it stood in the text, so the same message comes without
  // line and column.
  EXPECT_EQ(got.error().message, "missing field `var`");
  // Argument values carry the same messages, without a position.
  for (const auto& [text, message] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"[]", "missing field `kind`"},
           {R"(["engine","a",true])", "invalid length 2, expected 1 element in sequence"},
           {R"(["user",null])", "invalid length 1, expected 0 elements in sequence"},
       }) {
    const auto value = base::json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    const auto read = column_source_from_value(*value);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

}  // namespace
}  // namespace qw::cascade::lang
