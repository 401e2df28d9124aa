// Strict reading of stored JSON text: duplicate members, trailing text, the
// nesting limit, and messages that end with their line and column.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

namespace json = qw::base::json;

namespace {

struct Request {
  std::vector<std::string> worksheet_ids;
  std::string path;
};
constexpr auto json_record(json::tag_t<Request>) {
  return json::record("Request", json::field("worksheetIds", &Request::worksheet_ids),
                      json::field("path", &Request::path));
}

// An enumeration of records tagged by its one key, as the undo journal stores them.
struct SetRowHeight {
  std::string row_id;
  std::optional<std::uint32_t> old_height;
};
// An object may leave the optional old_height out, but the array form needs an element for it, so
// ["r1"] fails with length 1.
constexpr auto json_record(json::tag_t<SetRowHeight>) {
  return json::variant_record("Op::SetRowHeight", json::field("row_id", &SetRowHeight::row_id),
                              json::field("old_height", &SetRowHeight::old_height));
}
struct Demote {
  std::string sheet_id;
};
constexpr auto json_record(json::tag_t<Demote>) {
  return json::variant_record("Op::Demote", json::field("sheet_id", &Demote::sheet_id));
}
// The payload that was filled is told by which: 0 for set_row_height, 1 for demote, following the
// order of kOpNames.
struct Op {
  std::size_t which = 0;
  SetRowHeight set_row_height;
  Demote demote;
};
constexpr std::string_view kOpNames[] = {"SetRowHeight", "Demote"};

// The head reads the variant's name and reports the form it met, the payload reads as a record of
// its own, and the tail expects the closing brace. The && leaves the tail out when the payload
// failed, so the payload's error stands.
bool read_json(json::Cursor& cur, Op& out) {
  json::VariantForm form{};
  if (!json::read_variant_head(cur, kOpNames, out.which, form)) return false;
  // A plain string such as "Demote" names a variant but brings no payload, and both variants need
  // one.
  if (form == json::VariantForm::Bare) return cur.invalid_type_found("unit variant", "struct variant");
  const bool ok = out.which == 0 ? json::read(cur, out.set_row_height) : json::read(cur, out.demote);
  return ok && json::read_variant_tail(cur);
}

template <class T>
std::string error_of(std::string_view text) {
  const auto r = json::from_text<T>(text);
  return r ? std::string("<ok>") : r.error().message;
}

TEST(JsonStored, SyntaxMessagesWithPositions) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"@", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {R"("ab\"c)", "EOF while parsing a string at line 1 column 6"},
      {std::string("\"a\\n\x01\""),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"\"\\n\xC3(\"", "invalid unicode code point at line 1 column 6"},
      // Well-formed in shape but not UTF-8: an overlong form, an encoded
      // surrogate, a code point above U+10FFFF.
      {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {R"("abc\)", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n1,\n  2 x]", "expected `,` or `]` at line 3 column 5"},
  };
  for (const auto& c : cases) {
    const auto r = json::parse(c.text);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c.message) << c.text;
  }
}

TEST(JsonStored, ValuesThatRead) {
  EXPECT_EQ(json::to_string(json::parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n ").value()), R"({"a":[1,2]})");
  // The first two escapes form one code point, 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // takes four bytes in UTF-8. The escaped slash comes out plain.
  EXPECT_EQ(json::parse(R"("\uD83D\uDE00\u00e9\/")").value().as_string(), "\xF0\x9F\x98\x80\xC3\xA9/");
  // A number too small for a double reads as zero, whereas 1e400 is refused as out of range.
  EXPECT_EQ(json::parse("1e-400").value().as_f64(), 0.0);
  EXPECT_EQ(json::parse(R"("a\"b\\c\n\u0041\u00e9 long enough to leave the first word")").value().as_string(),
            "a\"b\\c\nA\xC3\xA9 long enough to leave the first word");
  EXPECT_EQ(json::parse("\"caf\xC3\xA9 \xE2\x80\x93 plain UTF-8 text past eight bytes\"").value().as_string(),
            "caf\xC3\xA9 \xE2\x80\x93 plain UTF-8 text past eight bytes");
}

TEST(JsonStored, StringsRoundTrip) {
  // Random texts of ASCII (control characters included), two-, three- and
  // four-byte characters, in runs of every length around the word size.
  std::mt19937 rng(7);
  // The NUL needs its length given, or the string would end before it and be empty. The last part
  // has 17 bytes, which makes runs longer than an eight-byte word. The fixed seed gives the same
  // texts in every run.
  const std::string parts[] = {"a", "\"",   "\\",       "\n",           std::string("\0", 1), "\x1f",
                               "/", "\x7f", "\xC3\xA9", "\xE2\x80\x93", "\xF0\x9F\x98\x80",   "plain-run-of-text"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += parts[rng() % std::size(parts)];
    std::string json_text;
    json::write_string(json_text, text);
    const auto back = json::parse(json_text);
    ASSERT_TRUE(back.has_value()) << json_text;
    ASSERT_EQ(back->as_string(), text);
    // The same text with every character escaped as \uXXXX (pairs beyond the BMP).
    std::string escaped = "\"";
    // Decodes one character per round: the lead byte gives the length and the top bits, and each
    // later byte adds six. E2 80 93 goes from 0x2 to 0x80 to 0x2013. Malformed input needs no
    // branch because the parts are valid UTF-8.
    for (std::size_t k = 0; k < text.size();) {
      const auto c = static_cast<unsigned char>(text[k]);
      std::uint32_t cp;
      int len;
      if (c < 0x80) { cp = c; len = 1; }
      else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
      else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
      else { cp = c & 0x07; len = 4; }
      for (int j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(text[k + j]) & 0x3F);
      k += static_cast<std::size_t>(len);
      // The longest output, a surrogate pair, takes twelve characters and the terminating zero.
      char buf[16];
      if (cp >= 0x10000) {
        // Less 0x10000, the value has at most 20 bits, split ten and ten. 0x1F600 leaves 0xF600,
        // which gives D83D and DE00. One half is printed with upper-case hex digits and the other
        // with lower-case ones, so the parser meets both.
        const std::uint32_t v = cp - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04X\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      }
      escaped += buf;
    }
    escaped += '"';
    const auto back2 = json::parse(escaped);
    ASSERT_TRUE(back2.has_value()) << escaped;
    ASSERT_EQ(back2->as_string(), text);
  }
}

TEST(JsonStored, RecordRules) {
  struct Case {
    std::string text;
    const char* message;
  };
  // A duplicate is reported at the end of the second key, a missing field at the closing brace,
  // since it could still come until then. Surplus array elements count as trailing characters
  // here, where a read from a generic value reports an invalid length.
  const Case cases[] = {
      {R"({"path":"a","path":"b","worksheetIds":[]})", "duplicate field `path` at line 1 column 18"},
      {R"({"worksheetIds":[],"path":"a"} x)", "trailing characters at line 1 column 32"},
      {R"({"worksheetIds":[],"path":"a"}{})", "trailing characters at line 1 column 31"},
      {R"([[],"a","b"])", "trailing characters at line 1 column 9"},
      {R"([[],"a",])", "trailing comma at line 1 column 9"},
      {R"([[]])", "invalid length 1, expected struct Request with 2 elements at line 1 column 4"},
      {R"({"worksheetIds":[]})", "missing field `path` at line 1 column 19"},
      {"{\n  \"worksheetIds\": [],\n  \"path\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 11"},
      {R"({"worksheetIds":[],"path":"a","x":{"y":1,"y":2}})", "<ok>"},  // unknown keys may repeat
      {R"({"worksheetIds":[],"path":"a","x":[1,}]})", "expected value at line 1 column 38"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Request>(c.text), c.message) << c.text;
}

TEST(JsonStored, TaggedRecordEnumeration) {
  const auto op = json::from_text<Op>(R"({"SetRowHeight":["r1",24]})").value();
  EXPECT_EQ(op.which, 0u);
  EXPECT_EQ(op.set_row_height.row_id, "r1");
  EXPECT_EQ(op.set_row_height.old_height, 24u);
  EXPECT_FALSE(json::from_text<Op>(R"({"SetRowHeight":{"row_id":"r1"}})").value().set_row_height.old_height);

  struct Case {
    const char* text;
    const char* message;
  };
  // The rows mix the payload's own rules with those of the one-key object around it. In
  // {"Demote":{"sheet_id":"s"},"x":1} the tail meets a comma instead of the brace, and the column
  // stays at 26, the payload's last byte. The bare "Demote" is refused after its name was read, at
  // column 8.
  const Case cases[] = {
      {R"({"SetRowHeight":["r1"]})",
       "invalid length 1, expected struct variant Op::SetRowHeight with 2 elements at line 1 column 22"},
      {R"("Demote")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"({"Demote":{"sheet_id":"s"},"x":1})", "expected value at line 1 column 26"},
      {R"({"Demote":{"sheet_id":"s"})", "EOF while parsing an object at line 1 column 26"},
      {R"({"Rename":{}})", "unknown variant `Rename`, expected `SetRowHeight` or `Demote` at line 1 column 9"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"SetRowHeight":{"row_id":"r","old_height":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"SetRowHeight":{"row_id":"r","old_height":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"({"SetRowHeight":{"row_id":"r","old_height":24.5}})",
       "invalid type: floating point `24.5`, expected u32 at line 1 column 47"},
      {R"({"SetRowHeight":{"row_id":"r","row_id":"s"}})", "duplicate field `row_id` at line 1 column 38"},
      {R"({"SetRowHeight":{"old_height":1}})", "missing field `row_id` at line 1 column 32"},
      {R"({"SetRowHeight":5})", "invalid type: integer `5`, expected struct variant Op::SetRowHeight at line 1 column 17"},
      {R"({"SetRowHeight":["r1",24,1]})", "trailing characters at line 1 column 26"},
      {R"({"SetRowHeight":["r1",24,]})", "trailing comma at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Op>(c.text), c.message) << c.text;
}

std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }
// Each level adds the five bytes {"a": and the innermost value is 1, so level k opens at column 5
// * (k - 1) + 1.
std::string nested_objects(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R"({"a":)";
  return out + "1" + std::string(n, '}');
}

TEST(JsonStored, NestingLimit) {
  // 127 open at once read; the 128th fails where it opens.
  EXPECT_TRUE(json::parse(nested_arrays(127)).has_value());
  EXPECT_EQ(json::parse(nested_arrays(128)).error().message, "recursion limit exceeded at line 1 column 128");
  // A second brace cannot be a key, so this text fails before it gets deep. The brackets on the
  // next line do get deep and stop at 128, however long the text is.
  EXPECT_EQ(json::parse(std::string(100000, '{')).error().message, "key must be a string at line 1 column 2");
  EXPECT_EQ(json::parse(std::string(100000, '[')).error().message, "recursion limit exceeded at line 1 column 128");
  // Objects count on their own path through the reader, to the same limit.
  EXPECT_TRUE(json::parse(nested_objects(127)).has_value());
  // The 128th object opens at 127 * 5 + 1 = 636.
  EXPECT_EQ(json::parse(nested_objects(128)).error().message, "recursion limit exceeded at line 1 column 636");

  // Inside a skipped member the limit counts the record's own object.
  const std::string prefix = R"({"worksheetIds":[],"path":"a","junk":)";
  // The record's brace is level one, so 126 arrays make 127 levels and read, while 127 arrays make
  // 128. The failing bracket is the 127th after the prefix, hence the column below.
  EXPECT_EQ(error_of<Request>(prefix + nested_arrays(126) + "}"), "<ok>");
  EXPECT_EQ(error_of<Request>(prefix + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));

  // A list of records: 127 nested arrays fail for their shape, 128 for depth.
  const auto shape = json::from_text<std::vector<Op>>(nested_arrays(127));
  ASSERT_FALSE(shape.has_value());
  // The outer list is accepted; its first element is an array where an Op must be a string or an
  // object, so the error is at column 2.
  EXPECT_EQ(shape.error().message, "expected value at line 1 column 2");
  // The same wrong shape stands at column 2 here, but the depth error is the one reported. In the
  // next text the leading 5 is wrong too; the outer bracket and 127 more reach the limit at column
  // 3 + 127 = 130.
  EXPECT_EQ(json::from_text<std::vector<Op>>(nested_arrays(128)).error().message,
            "recursion limit exceeded at line 1 column 128");
  // Depth is judged before shape, wherever the deep part stands.
  EXPECT_EQ(json::from_text<std::vector<Op>>("[5," + nested_arrays(128) + "]").error().message,
            "recursion limit exceeded at line 1 column 130");
  // Brackets inside strings do not count.
  EXPECT_EQ(error_of<Request>(R"({"worksheetIds":[],"path":")" + std::string(200, '[') + "\"}"), "<ok>");
}

TEST(JsonStored, FailedReadHandsOutNothing) {
  // The second element fails: no partial list comes back.
  const auto r = json::from_text<std::vector<Request>>(R"([{"worksheetIds":[],"path":"a"},{"path":"b"}])");
  ASSERT_FALSE(r.has_value());
  // The first record spans columns 2 to 31 and reads well. The second ends at 44, where its
  // missing field is noticed, and the error takes the place of the whole list.
  EXPECT_EQ(r.error().message, "missing field `worksheetIds` at line 1 column 44");
}

}  // namespace
