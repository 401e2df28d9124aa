// Record, enum and tagged-union reading as the command bridge does it: the
// argument is a generic value, read into the typed record.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

namespace json = qw::base::json;

namespace {

struct XlsxExportRequest {
  std::vector<std::string> worksheet_ids;
  std::string path;
  friend bool operator==(const XlsxExportRequest&, const XlsxExportRequest&) = default;
};
// The tag argument just selects the overload for this type. Field order is also element order in
// the array form, so swapping the entries would break [["a","b"],"/tmp/x.xlsx"].
constexpr auto json_record(json::tag_t<XlsxExportRequest>) {
  return json::record("XlsxExportRequest",
                      json::field("worksheetIds", &XlsxExportRequest::worksheet_ids, "Sheets to export."),
                      json::field("path", &XlsxExportRequest::path, "Destination file."));
}

struct Numbers {
  double f = 0;
  std::uint32_t u = 0;
  std::int32_t i = 0;
  std::int64_t l = 0;
  std::optional<std::uint32_t> o;
  std::vector<std::uint8_t> bytes;
};
// The defaulted mark lets a text such as {"u":7} leave the others out. The optional o may be
// missing from an object without it, but in an array its place must be filled.
constexpr auto json_record(json::tag_t<Numbers>) {
  return json::record("Numbers", json::field("f", &Numbers::f, json::defaulted),
                      json::field("u", &Numbers::u, json::defaulted), json::field("i", &Numbers::i, json::defaulted),
                      json::field("l", &Numbers::l, json::defaulted), json::field("o", &Numbers::o),
                      json::field("bytes", &Numbers::bytes, json::defaulted));
}

enum class RowSource { User, EngineMarkup };
// Wire names are independent of the enumerator names: "user" reads and "User" is refused. Error
// messages list them in this order.
constexpr auto json_enum(json::tag_t<RowSource>) {
  return json::enumeration<RowSource>({{RowSource::User, "user"}, {RowSource::EngineMarkup, "engine.markup"}});
}
// Three names, against two above, since the message changes with the count: "`user` or
// `engine.markup`" for two, "one of `red`, `green`, `blue`" for three.
enum class Color { Red, Green, Blue };
constexpr auto json_enum(json::tag_t<Color>) {
  return json::enumeration<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}});
}

// An internally tagged union built from the library's building blocks: tag `kind`
// anywhere among the members, or the array form [tag, fields...].
struct Circle {
  double r = 0;
};
// Unlike a plain record, a variant_record is reported as a "struct variant", as in "struct variant
// Shape::Rect with 2 elements".
constexpr auto json_record(json::tag_t<Circle>) {
  return json::variant_record("Shape::Circle", json::field("r", &Circle::r));
}
struct Rect {
  double w = 0;
  double h = 0;
};
constexpr auto json_record(json::tag_t<Rect>) {
  return json::variant_record("Shape::Rect", json::field("w", &Rect::w), json::field("h", &Rect::h));
}
// Both payloads exist side by side, and which says whose values count: 0 for circle, 1 for rect.
// Reading fills the chosen one and leaves the other alone.
struct Shape {
  std::size_t which = 0;
  Circle circle;
  Rect rect;
};
// A name's position is its which value, so the order must agree with the which == 0 tests in the
// reader and the writer.
constexpr std::string_view kShapeNames[] = {"circle", "rect"};

// The payload's type is unknown until the tag is read, yet the tag may come after the payload's
// members. The object form therefore finds and reads the tag, then rewinds; the array form has its
// tag in front and needs one pass.
bool read_json(json::Cursor& cur, Shape& out) {
  const int c = cur.peek_byte();
  if (c == '{') {
    if (!cur.enter_object()) return false;
    json::Cursor::Mark tag_at{};
    bool found = false;
    // The cursor is back at the first member after the search, and tag_at holds the tag's place.
    // In {"w":2,"kind":"rect","h":3} the mark taken next stands before w.
    if (!json::find_member(cur, "kind", tag_at, found)) return false;
    if (!found) return cur.missing_field("kind");
    const auto body = cur.mark();
    cur.reset(tag_at);
    if (!json::read_variant_tag(cur, kShapeNames, out.which)) return false;
    // Without this second reset, reading would go on after the tag and miss the members in front
    // of it.
    cur.reset(body);
    return out.which == 0 ? json::read_record_members(cur, out.circle, "kind")
                          : json::read_record_members(cur, out.rect, "kind");
  }
  if (c == '[') {
    if (!cur.enter_array()) return false;
    // The flag is handed on to read_record_elements, which continues in the same array after the
    // tag. The tag is not counted there: ["rect",1] reports length 1.
    bool first = true;
    const json::Next n = cur.next_element(first);
    if (n == json::Next::Fail) return false;
    if (n == json::Next::End) return cur.missing_field("kind");
    if (!json::read_variant_tag(cur, kShapeNames, out.which)) return false;
    return out.which == 0 ? json::read_record_elements(cur, out.circle, first)
                          : json::read_record_elements(cur, out.rect, first);
  }
  return cur.invalid_type("internally tagged enum Shape");
}

// The tag goes first, whatever order was read. The comma needs no condition because both records
// have at least one field. s.which must be 0 or 1, as it indexes kShapeNames.
void write_json(std::string& out, const Shape& s) {
  out += R"({"kind":)";
  json::write_string(out, kShapeNames[s.which]);
  out += ',';
  if (s.which == 0) json::write_record_members(out, s.circle);
  else json::write_record_members(out, s.rect);
  out += '}';
}

// An adjacently tagged union from the same building blocks: `kind` and `value` in
// either order; a variant without payload has no `value`.
struct Cell {
  std::size_t which = 0;  // 0 Number, 1 Text, 2 Empty
  double number = 0;
  std::string text;
};
constexpr std::string_view kCellKinds[] = {"Number", "Text", "Empty"};

// Both members are located before either is read, so their order in the text does not matter. The
// cursor then moves by marks: to the tag, to the value whose type the tag decides, and back to the
// start to leave the object.
bool read_json(json::Cursor& cur, Cell& out) {
  if (cur.peek_byte() != '{') return cur.invalid_type("adjacently tagged enum Cell");
  if (!cur.enter_object()) return false;
  const auto start = cur.mark();
  json::Cursor::Mark tag{};
  json::Cursor::Mark value{};
  bool has_tag = false;
  bool has_value = false;
  if (!json::find_member(cur, "kind", tag, has_tag)) return false;
  if (!has_tag) return cur.missing_field("kind");
  // This search covers the whole object again, so a value in front of kind is found, as in
  // {"value":"x","kind":"Text"}.
  if (!json::find_member(cur, "value", value, has_value)) return false;
  cur.reset(tag);
  if (!json::read_variant_tag(cur, kCellKinds, out.which)) return false;
  // For Empty, a value member that is present anyway is not read as payload; the final skip passes
  // over it.
  if (out.which != 2) {
    if (!has_value) {
      // Skipping to the end first puts the error on the closing brace: {"kind":"Number"} reports
      // column 17, its last byte.
      cur.reset(start);
      return json::skip_members(cur) && cur.missing_field("value");
    }
    cur.reset(value);
    if (!(out.which == 0 ? json::read(cur, out.number) : json::read(cur, out.text))) return false;
  }
  // The cursor may stand anywhere in the object by now. Restarting and skipping the members takes
  // it past the closing brace, where an enclosing list looks for its next element.
  cur.reset(start);
  return json::skip_members(cur);
}

// Empty is written without a value member, and a NaN number is written as null.
void write_json(std::string& out, const Cell& c) {
  out += R"({"kind":)";
  json::write_string(out, kCellKinds[c.which]);
  if (c.which != 2) {
    out += R"(,"value":)";
    if (c.which == 0) json::write_f64(out, c.number);
    else json::write_string(out, c.text);
  }
  out += '}';
}

// Goes through a generic value, so the messages carry no line or column, unlike those of
// from_text. The text must be well-formed JSON, because the parsed value is used right after the
// check.
template <class T>
std::expected<T, json::Error> arg(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return json::from_value<T>(*v);
}

template <class T>
std::string arg_error(std::string_view text) {
  auto r = arg<T>(text);
  return r ? std::string("<ok>") : r.error().message;
}

TEST(JsonRecordRead, ObjectAndArrayForms) {
  const XlsxExportRequest want{{"a", "b"}, "/tmp/x.xlsx"};
  EXPECT_EQ(arg<XlsxExportRequest>(R"({"worksheetIds":["a","b"],"path":"/tmp/x.xlsx"})").value(), want);
  EXPECT_EQ(arg<XlsxExportRequest>(R"({"path":"/tmp/x.xlsx","worksheetIds":["a","b"]})").value(), want);
  EXPECT_EQ(arg<XlsxExportRequest>(R"({"worksheetIds":["a","b"],"path":"/tmp/x.xlsx","extra":{"k":[1,null]}})")
                .value(),
            want);
  EXPECT_EQ(arg<XlsxExportRequest>(R"([["a","b"],"/tmp/x.xlsx"])").value(), want);
}

TEST(JsonRecordRead, Messages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Too few elements report the count found and the count wanted; too many report that fewer were
  // expected. With several fields missing, the first declared is named: {} complains of
  // worksheetIds, not path.
  const Case cases[] = {
      {R"([["a"]])", "invalid length 1, expected struct XlsxExportRequest with 2 elements"},
      {R"([])", "invalid length 0, expected struct XlsxExportRequest with 2 elements"},
      {R"([["a"],"p",3])", "invalid length 3, expected fewer elements in array"},
      {R"({"worksheetIds":[]})", "missing field `path`"},
      {R"({})", "missing field `worksheetIds`"},
      {R"({"other":1})", "missing field `worksheetIds`"},
      {R"("x")", R"(invalid type: string "x", expected struct XlsxExportRequest)"},
      {R"(null)", "invalid type: null, expected struct XlsxExportRequest"},
      {R"(3)", "invalid type: integer `3`, expected struct XlsxExportRequest"},
      {R"({"worksheetIds":"a","path":"p"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"worksheetIds":[1],"path":"p"})", "invalid type: integer `1`, expected a string"},
      {R"({"worksheetIds":[],"path":true})", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_error<XlsxExportRequest>(c.text), c.message) << c.text;
}

TEST(JsonRecordRead, NumberRules) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: reads
  };
  // "Invalid type" means the wrong kind, "invalid value" an integer out of range. The written form
  // decides the kind, so 2.0 is refused as a u32. 9223372036854775808 is still an integer, too
  // large for i64, while 18446744073709551616 exceeds 64 unsigned bits, becomes floating point and
  // so gets the type message.
  const Case cases[] = {
      {R"({"f":2})", nullptr},
      {R"({"f":-2.5e-3})", nullptr},
      {R"({"f":null})", "invalid type: null, expected f64"},
      {R"({"f":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"u":4294967295})", nullptr},
      {R"({"u":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"u":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"u":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"u":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"u":[]})", "invalid type: sequence, expected u32"},
      {R"({"u":{}})", "invalid type: map, expected u32"},
      {R"({"i":-2147483648})", nullptr},
      {R"({"i":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"l":-9223372036854775808})", nullptr},
      {R"({"l":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"l":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {R"({"o":null})", nullptr},
      {R"({"o":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"bytes":[0,255]})", nullptr},
      {R"({"bytes":[0,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"bytes":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"bytes":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"bytes":"AAE="})", R"(invalid type: string "AAE=", expected a sequence)"},
  };
  for (const auto& c : cases) {
    const auto r = arg<Numbers>(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
    } else {
      EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c.message) << c.text;
    }
  }
  const auto n = arg<Numbers>(R"({"f":2,"u":7,"bytes":[0,255]})").value();
  EXPECT_EQ(n.f, 2.0);
  EXPECT_EQ(n.u, 7u);
  EXPECT_FALSE(n.o.has_value());
  EXPECT_EQ(n.bytes, (std::vector<std::uint8_t>{0, 255}));
}

TEST(JsonRecordRead, DefaultedFieldsMayBeLeftOffTheArrayEnd) {
  // Five elements for six fields: bytes is left off and stays empty. With two elements, i and l
  // are passed over as defaulted and reading stops at o, the fifth field, so the message says
  // length 4, not 2.
  const auto n = arg<Numbers>(R"([1.5,3,-4,5,null])").value();
  EXPECT_EQ(n.f, 1.5);
  EXPECT_EQ(n.u, 3u);
  EXPECT_EQ(n.i, -4);
  EXPECT_TRUE(n.bytes.empty());
  // The optional `o` is positional: its element is needed even when null.
  EXPECT_EQ(arg_error<Numbers>(R"([1.5,3])"), "invalid length 4, expected struct Numbers with 6 elements");
}

struct WithOptional {
  std::string a;
  std::optional<std::string> b;
};
constexpr auto json_record(json::tag_t<WithOptional>) {
  return json::record("WithOptional", json::field("a", &WithOptional::a), json::field("b", &WithOptional::b));
}

// A missing key and an explicit null both give an empty optional, so the difference is lost on
// reading; writing puts null.
TEST(JsonRecordRead, OptionalFields) {
  EXPECT_FALSE(arg<WithOptional>(R"({"a":"x"})").value().b.has_value());
  EXPECT_FALSE(arg<WithOptional>(R"({"a":"x","b":null})").value().b.has_value());
  EXPECT_EQ(arg<WithOptional>(R"({"a":"x","b":"y"})").value().b, "y");
  EXPECT_EQ(arg<WithOptional>(R"(["x",null])").value().a, "x");
  EXPECT_EQ(arg_error<WithOptional>(R"(["x"])"), "invalid length 1, expected struct WithOptional with 2 elements");
  EXPECT_EQ(json::to_string(WithOptional{"x", std::nullopt}), R"({"a":"x","b":null})");
}

TEST(JsonEnumRead, WireNamesAndMessages) {
  EXPECT_EQ(arg<RowSource>(R"("engine.markup")").value(), RowSource::EngineMarkup);
  // A variant without payload may also be an object whose one key is its name and whose value is
  // null. A payload of 1, an empty object and a second key are refused below.
  EXPECT_EQ(arg<RowSource>(R"({"user":null})").value(), RowSource::User);
  EXPECT_EQ(arg_error<RowSource>(R"("User")"), "unknown variant `User`, expected `user` or `engine.markup`");
  EXPECT_EQ(arg_error<Color>(R"("pink")"), "unknown variant `pink`, expected one of `red`, `green`, `blue`");
  EXPECT_EQ(arg_error<RowSource>(R"({"user":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(arg_error<RowSource>(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(arg_error<RowSource>(R"({"user":null,"x":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(arg_error<RowSource>(R"(1)"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(json::to_string(RowSource::EngineMarkup), R"("engine.markup")");
}

TEST(JsonTaggedUnion, InternallyTaggedFromBuildingBlocks) {
  auto s = arg<Shape>(R"({"w":2,"kind":"rect","h":3,"note":[1]})").value();
  EXPECT_EQ(s.which, 1u);
  EXPECT_EQ(s.rect.w, 2.0);
  EXPECT_EQ(s.rect.h, 3.0);
  // The array form has no field names, so 1.5 goes to r by position.
  s = arg<Shape>(R"(["circle",1.5])").value();
  EXPECT_EQ(s.which, 0u);
  EXPECT_EQ(s.circle.r, 1.5);
  EXPECT_EQ(json::to_string(s), R"({"kind":"circle","r":1.5})");

  EXPECT_EQ(arg_error<Shape>(R"({"r":1})"), "missing field `kind`");
  EXPECT_EQ(arg_error<Shape>(R"([])"), "missing field `kind`");
  EXPECT_EQ(arg_error<Shape>(R"({"kind":"rect","w":1})"), "missing field `h`");
  EXPECT_EQ(arg_error<Shape>(R"({"kind":3})"), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(arg_error<Shape>(R"({"kind":"oval"})"), "unknown variant `oval`, expected `circle` or `rect`");
  EXPECT_EQ(arg_error<Shape>(R"(["rect",1])"), "invalid length 1, expected struct variant Shape::Rect with 2 elements");
  EXPECT_EQ(arg_error<Shape>(R"(null)"), "invalid type: null, expected internally tagged enum Shape");
}

TEST(JsonRecordRead, MapsAndTuples) {
  using Map = std::map<std::string, std::vector<double>>;
  // std::map sorts its keys, so b is read first but a is written first. The 1 is written as 1.0
  // because the elements are doubles.
  const auto m = arg<Map>(R"({"b":[1,2.5],"a":[]})").value();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("b"), (std::vector<double>{1, 2.5}));
  EXPECT_EQ(json::to_string(m), R"({"a":[],"b":[1.0,2.5]})");
  EXPECT_EQ(arg_error<Map>(R"([1])"), "invalid type: sequence, expected a map");
  // The outer parentheses keep the macro from splitting its arguments at the comma in the template
  // argument list.
  EXPECT_EQ((arg<std::unordered_map<std::string, int>>(R"({"k":-3})").value().at("k")), -3);

  using Pair = std::pair<std::uint32_t, RowSource>;
  EXPECT_EQ(arg<Pair>(R"([4,"engine.markup"])").value(), (Pair{4, RowSource::EngineMarkup}));
  EXPECT_EQ(arg_error<Pair>(R"([4])"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(arg_error<Pair>(R"([4,"user",1])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(arg_error<Pair>(R"({"a":1})"), "invalid type: map, expected a tuple of size 2");
}

TEST(JsonRecordRead, FieldDeclarationsAreListable) {
  std::vector<std::string> names;
  // The lambda takes auto because descriptor types may differ between fields. Joining name,
  // presence and doc into one string lets a single comparison cover content and order.
  json::for_each_field<XlsxExportRequest>([&](const auto& f) {
    names.push_back(std::string(f.name) + (f.presence == json::Presence::Required ? "!" : "?") + ":" +
                    std::string(f.doc));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"worksheetIds!:Sheets to export.", "path!:Destination file."}));
}

TEST(JsonValue, ObjectEditing) {
  json::Object o{{"b", 1}, {"a", "x"}};
  o["c"] = json::Value(true);
  // The key exists already, so its string is replaced and no second entry appears.
  o.insert_or_assign("a", json::Value(nullptr));
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("zz"));
  EXPECT_EQ(json::to_string(json::Value(o)), R"({"a":null,"c":true})");
  const json::Value v(json::Array{json::Value(1.5), json::Value("s"), json::Value(o)});
  const json::Value copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(copy.as_array()[2].find("c")->as_bool(), true);
  EXPECT_THROW((void)v.as_string(), std::logic_error);
}

TEST(JsonTaggedUnion, AdjacentlyTaggedFromBuildingBlocks) {
  auto c = arg<Cell>(R"({"value":"x","kind":"Text"})").value();
  EXPECT_EQ(c.which, 1u);
  EXPECT_EQ(c.text, "x");
  EXPECT_EQ(json::to_string(c), R"({"kind":"Text","value":"x"})");
  c = json::from_text<Cell>(R"({"kind":"Empty"})").value();
  EXPECT_EQ(json::to_string(c), R"({"kind":"Empty"})");
  EXPECT_EQ(json::to_string(Cell{0, std::nan(""), {}}), R"({"kind":"Number","value":null})");
  EXPECT_EQ(json::from_text<Cell>(R"({"kind":"Number"})").error().message,
            "missing field `value` at line 1 column 17");
  // The column is that of the value's last byte, the closing quote. In the next case the repeated
  // kind is reported where its key ends, at 33.
  EXPECT_EQ(json::from_text<Cell>(R"({"kind":"Number","value":"1"})").error().message,
            R"(invalid type: string "1", expected f64 at line 1 column 28)");
  EXPECT_EQ(json::from_text<Cell>(R"({"kind":"Number","value":1,"kind":"Text"})").error().message,
            "duplicate field `kind` at line 1 column 33");
  // What follows the object is read on after it.
  EXPECT_EQ(json::from_text<std::vector<Cell>>(R"([{"kind":"Number","value":2},{"kind":"Empty"}])").value().size(), 2u);
}

TEST(JsonValue, KeysSortedLastDuplicateWins) {
  // The generic value keeps the second b, 2.5, where a typed read of a repeated field fails.
  // Nested objects are sorted too: z is read before y and written after it.
  const auto v = json::parse(R"({"b":1,"a":{"z":true,"y":null},"b":2.5,"c":[1,-1,"x"]})").value();
  EXPECT_EQ(json::to_string(v), R"({"a":{"y":null,"z":true},"b":2.5,"c":[1,-1,"x"]})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_f64(), 2.5);
  EXPECT_EQ(v.find("nope"), nullptr);
  // Keys compare by bytes: upper case before lower case, ASCII before UTF-8.
  EXPECT_EQ(json::to_string(json::parse("{\"\xC3\xA9\":1,\"b\":2,\"B\":3}").value()),
            "{\"B\":3,\"b\":2,\"\xC3\xA9\":1}");
  // Numbers keep their kind through a round trip.
  EXPECT_EQ(json::to_string(json::parse("[0,-0,1.0,1e2,18446744073709551615,-9223372036854775808]").value()),
            "[0,-0.0,1.0,100.0,18446744073709551615,-9223372036854775808]");
}

TEST(JsonValue, TypedRoundTrip) {
  const XlsxExportRequest req{{"s1"}, "C:\\out\\a.xlsx"};
  // Sorted keys put path before worksheetIds although it is declared second. Reading back goes by
  // name, so the order does no harm.
  const json::Value v = json::to_value(req);
  EXPECT_EQ(json::to_string(v), R"({"path":"C:\\out\\a.xlsx","worksheetIds":["s1"]})");
  EXPECT_EQ(json::from_value<XlsxExportRequest>(v).value(), req);
}

}  // namespace

// JSON -0 reads as floating point, yet an integer reader takes it as 0, from
// text and from a generic value; other floating-point forms stay refused.
TEST(JsonIntegers, MinusZeroIsTheIntegerZero) {
  namespace json = qw::base::json;
  EXPECT_EQ(json::from_text<std::int32_t>("-0").value(), 0);
  EXPECT_EQ(json::from_text<std::uint64_t>(" -0 ").value(), 0u);
  EXPECT_EQ(json::from_value<std::int64_t>(json::parse("-0").value()).value(), 0);
  EXPECT_EQ(json::from_value<std::uint32_t>(json::parse("-0").value()).value(), 0u);
  for (const char* text : {"0.0", "-0.5", "1e0", "-0.0e1x"}) {
    EXPECT_FALSE(json::from_text<std::int32_t>(text).has_value()) << text;
  }
  // Searching backwards from position 0 can match at the front alone, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(json::from_text<std::int32_t>("-0.0").error().message.rfind("invalid type: floating point", 0), 0u);
  // Since -0.0 == 0 holds, signbit is needed to see that the sign survived.
  const double d = json::from_text<double>("-0").value();
  EXPECT_TRUE(d == 0 && std::signbit(d));
}
