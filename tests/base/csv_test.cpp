#include "base/csv/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace qw::base::csv {
namespace {

using namespace std::string_literals;
using Records = std::vector<CsvRecord>;

TEST(CsvDecode, DetectsEncodingFirstMatchWins) {
  struct Case {
    std::string bytes;
    CsvEncoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"", CsvEncoding::Utf8, ""},
      {"\xEF\xBB\xBF" "a,b", CsvEncoding::Utf8Bom, "a,b"},
      {"\xEF\xBB\xBF\xE9", CsvEncoding::Utf8Bom, "\uFFFD"},
      {"\xFF\xFE", CsvEncoding::Utf16Le, ""},
      {"\xFE\xFF", CsvEncoding::Utf16Be, ""},
      {"\xFF\xFE" "a\0;\0"s, CsvEncoding::Utf16Le, "a;"},
      {"\xFE\xFF\0a\0;"s, CsvEncoding::Utf16Be, "a;"},
      {"\xFF\xFE\0\0a\0\0\0"s, CsvEncoding::Utf16Le, "\0a\0"s},  // a UTF-32 mark reads as UTF-16
      {"a\0b\0"s, CsvEncoding::Utf8, "a\0b\0"s},                  // no zero-byte guessing
      {"\xC3\xA9", CsvEncoding::Utf8, "\u00E9"},
      {"\xE9", CsvEncoding::Windows1252, "\u00E9"},
      {"x\x80y", CsvEncoding::Windows1252, "x\u20ACy"},
      {"\xC3\xA9\xE9", CsvEncoding::Windows1252, "\u00C3\u00A9\u00E9"},
      {"ab\xE2\x82", CsvEncoding::Windows1252, "ab\u00E2\u201A"},  // a whole file's cut sequence is invalid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const DecodedCsv d = decode_csv_bytes(c.bytes);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.text, c.text);
  }
}

TEST(CsvDecode, SequenceCutByTheHeadCountsAsValid) {
  // The euro sign E2 82 AC with the head cut after one and after two bytes.
  EXPECT_EQ(decode_csv_bytes("ab\xE2", true).encoding, CsvEncoding::Utf8);
  const DecodedCsv two = decode_csv_bytes("ab\xE2\x82", true);
  EXPECT_EQ(two.encoding, CsvEncoding::Utf8);
  EXPECT_EQ(two.text, "ab");
  EXPECT_EQ(decode_csv_bytes("ab\xF0\x9F\x98", true).encoding, CsvEncoding::Utf8);
  // Not a sequence start, or a bad second byte: still invalid.
  EXPECT_EQ(decode_csv_bytes("ab\x82", true).encoding, CsvEncoding::Windows1252);
  EXPECT_EQ(decode_csv_bytes("ab\xE0\x80", true).encoding, CsvEncoding::Windows1252);
  EXPECT_EQ(decode_csv_bytes("a\xE9z\xE2", true).encoding, CsvEncoding::Windows1252);

  // A character straddling byte 65,536 of a real file.
  std::string file(65535, 'a');
  file += "\xE2\x82\xAC,b\n";
  const DecodedCsv head = decode_csv_bytes(std::string_view(file).substr(0, 65536), true);
  EXPECT_EQ(head.encoding, CsvEncoding::Utf8);
  EXPECT_EQ(head.text.size(), 65535u);
}

TEST(CsvDecode, ConfirmedEncodings) {
  struct Case {
    std::string bytes;
    CsvEncoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF\xC3\xA9", CsvEncoding::Utf8, "\uFEFF\u00E9"},
      {"\xC3\xA9\xFF", CsvEncoding::Utf8, "\u00E9\uFFFD"},
      {"\xEF\xBB\xBF\xC3\xA9", CsvEncoding::Utf8Bom, "\u00E9"},
      {"\xC3\xA9", CsvEncoding::Utf8Bom, "\u00E9"},
      {"\xEF\xBB", CsvEncoding::Utf8Bom, "\uFFFD"},
      {"\xFF\xFE" "a\0"s, CsvEncoding::Utf16Le, "a"},
      {"a\0"s, CsvEncoding::Utf16Le, "a"},
      {"\xFE\xFF\0a"s, CsvEncoding::Utf16Be, "a"},
      {"\xE9\x80", CsvEncoding::Windows1252, "\u00E9\u20AC"},
      {"\xEF\xBB\xBF\xC3\xA9", CsvEncoding::Windows1252, "\u00E9"},
      {"\xFF\xFE" "a\0"s, CsvEncoding::Windows1252, "a"},
      {"\xFE\xFF\0a"s, CsvEncoding::Windows1252, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_csv_with_encoding(c.bytes, c.encoding), c.text);
  }
}

TEST(CsvSniff, CountsTiesAndTheTenLineWindow) {
  struct Case {
    std::string text;
    SniffedDelimiter want;
  };
  const std::string ten_plain = "x\nx\nx\nx\nx\nx\nx\nx\nx\nx\n";
  const Case cases[] = {
      {"", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},
      {"abc\ndef", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},
      {"a,b;c\n,;\n,;", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},               // 3 and 3
      {"a\tb\tc,d,e;f\n\t\t\t,,,", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},   // 5 tabs, 5 commas, 1 ;
      {"a;b;c\n;;\n,,,", {CsvDelimiter::Semicolon, ColumnStatus::Resolved}},           // 4 and 3
      {"a\tb\n\t", {CsvDelimiter::Tab, ColumnStatus::Resolved}},
      {"a;b\t\tc", {CsvDelimiter::Tab, ColumnStatus::Resolved}},
      {"a;b\tc", {CsvDelimiter::Semicolon, ColumnStatus::Ambiguous}},                  // semicolon before tab
      {"\"a,b\";c", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},                   // quotes not considered
      {ten_plain + "a;b;c;d", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},         // line 11 ignored
      {"\n\n\n\n\n\n\n\n\n\na;b", {CsvDelimiter::Comma, ColumnStatus::Ambiguous}},     // empty lines count
      {"x\nx\nx\nx\nx\nx\nx\nx\nx\na;b", {CsvDelimiter::Semicolon, ColumnStatus::Resolved}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sniff_csv_delimiter(c.text), c.want);
  }
}

TEST(CsvRead, RecordsFieldsAndQuoting) {
  struct Case {
    std::string text;
    CsvDelimiter delimiter;
    Records want;
  };
  const Case cases[] = {
      {"", CsvDelimiter::Comma, {}},
      {"a,b\n1,2,3", CsvDelimiter::Comma, {{"a", "b"}, {"1", "2", "3"}}},
      {"a,b\n1,2,3\n", CsvDelimiter::Comma, {{"a", "b"}, {"1", "2", "3"}}},
      {"a\r\nb\rc\nd", CsvDelimiter::Comma, {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"a\n\n\r\n\rb\n", CsvDelimiter::Comma, {{"a"}, {"b"}}},
      {"\"x \"\"y\"\"\"", CsvDelimiter::Comma, {{"x \"y\""}}},
      {" a , b ", CsvDelimiter::Comma, {{" a ", " b "}}},
      {"a\"b,c", CsvDelimiter::Comma, {{"a\"b", "c"}}},
      {"\"a,b\nc\",d", CsvDelimiter::Comma, {{"a,b\nc", "d"}}},
      {"\"a\r\nb\"", CsvDelimiter::Comma, {{"a\r\nb"}}},
      {"\"ab\"cd,e", CsvDelimiter::Comma, {{"abcd", "e"}}},
      {"\"open", CsvDelimiter::Comma, {{"open"}}},
      {"a,\n,", CsvDelimiter::Comma, {{"a", ""}, {"", ""}}},
      {"a,", CsvDelimiter::Comma, {{"a", ""}}},
      {"\"\"\n\"\",\"\"", CsvDelimiter::Comma, {{""}, {"", ""}}},
      {" \n", CsvDelimiter::Comma, {{" "}}},
      {"a;b,c\n", CsvDelimiter::Semicolon, {{"a", "b,c"}}},
      {"a\tb;c", CsvDelimiter::Tab, {{"a", "b;c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_csv_records(c.text, c.delimiter), c.want);
  }
}

// Text that arrives in pieces splits into the records of the whole text,
// wherever the pieces are cut; counting only, it counts them all.
TEST(CsvRead, SplittingInPiecesGivesTheRecordsOfTheWhole) {
  const std::string texts[] = {
      "a,b\n1,2,3",        "a\r\nb\rc\nd",       "a\n\n\r\n\rb\n",     "\"x \"\"y\"\"\"", "\"a,b\nc\",d\r\n",
      "\"ab\"cd,e",        "\"open",              "a,\n,",              "a,",                  "\"\"\n\"\",\"\"",
      " \n",              "\"\"\"\"\",x\n\"q\"\"\"", "\r\n\"a\"\r\n\r\nb,\"\"",
  };
  for (const std::string& text : texts) {
    const Records whole = read_csv_records(text, CsvDelimiter::Comma);
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
        SCOPED_TRACE(testing::Message() << text << " cut at " << cut1 << ", " << cut2);
        Records got;
        CsvRecordSplitter splitter(CsvDelimiter::Comma);
        const CsvRecordSplitter::Sink keep = [&](CsvRecord&& r) { got.push_back(std::move(r)); };
        splitter.feed(std::string_view(text).substr(0, cut1), keep);
        splitter.feed(std::string_view(text).substr(cut1, cut2 - cut1), keep);
        splitter.feed(std::string_view(text).substr(cut2), keep);
        splitter.finish(keep);
        ASSERT_EQ(got, whole);
        EXPECT_EQ(splitter.records(), whole.size());
      }
    }
    // Counting from the first record on: nothing is handed on, all counted.
    CsvRecordSplitter counter(CsvDelimiter::Comma);
    counter.count_only();
    const CsvRecordSplitter::Sink none = [](CsvRecord&&) { FAIL() << "a record was handed on"; };
    counter.feed(text, none);
    counter.finish(none);
    EXPECT_EQ(counter.records(), whole.size()) << text;
  }
}

// A splitter with bounds keeps the first fields of a record and the first
// bytes of a field (never half a character), and reports the first field
// past the character bound from its first watched record on, wherever the
// text is cut in pieces and whether records are kept or only counted.
TEST(CsvRead, BoundsKeepTheFirstFieldsAndBytesAndFindTheFirstLongField) {
  const auto bounded = [](std::size_t fields, std::size_t bytes, std::size_t chars = SIZE_MAX,
                          std::uint64_t watch_from = 0) {
    CsvSplitBounds b;
    b.fields = fields;
    b.field_bytes = bytes;
    b.field_chars = chars;
    b.watch_from = watch_from;
    return b;
  };
  struct Case {
    std::string text;
    CsvSplitBounds bounds;
    Records kept;
    bool cut;
    std::optional<CsvFieldAt> long_field;
  };
  const Case cases[] = {
      {"a,b,c,d\nx\n", bounded(2, SIZE_MAX), {{"a", "b"}, {"x"}}, false, {}},
      {"a,b\n", bounded(2, SIZE_MAX), {{"a", "b"}}, false, {}},
      {"abcdef,\"gh\"\"ijk\"\n12,3", bounded(SIZE_MAX, 3), {{"abc", "gh\""}, {"12", "3"}}, true, {}},
      {"abc,de\n", bounded(SIZE_MAX, 3), {{"abc", "de"}}, false, {}},
      {"1,\"never closed, and on", bounded(SIZE_MAX, 4), {{"1", "neve"}}, true, {}},
      // a\xC3\xA9 is three bytes: a cut inside the next character drops it.
      {"a\xC3\xA9\xE2\x82\xAC\n", bounded(SIZE_MAX, 4), {{"a\xC3\xA9"}}, true, {}},
      {"a\xC3\xA9\xE2\x82\xAC\n", bounded(SIZE_MAX, 2), {{"a"}}, true, {}},
      {"a\xC3\xA9\xE2\x82\xAC\n", bounded(SIZE_MAX, 6), {{"a\xC3\xA9\xE2\x82\xAC"}}, false, {}},
      // Characters, not bytes, are what a field may hold too many of.
      {"ab,\xC3\xA9\xE2\x82\xACx\nabcd,e", bounded(SIZE_MAX, SIZE_MAX, 3),
       {{"ab", "\xC3\xA9\xE2\x82\xACx"}, {"abcd", "e"}}, false, CsvFieldAt{1, 0}},
      {"ab,\"x\"\"yz\"\nq", bounded(SIZE_MAX, SIZE_MAX, 3), {{"ab", "x\"yz"}, {"q"}}, false, CsvFieldAt{0, 1}},
      {"abcd\nab,abcd", bounded(SIZE_MAX, SIZE_MAX, 3, 1), {{"abcd"}, {"ab", "abcd"}}, false, CsvFieldAt{1, 1}},
      // A field past the kept ones is never reported.
      {"ab,abcd\n", bounded(1, SIZE_MAX, 3), {{"ab"}}, false, {}},
      {"abc\n", bounded(SIZE_MAX, SIZE_MAX, 3), {{"abc"}}, false, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.text << " cut at " << cut);
      Records got;
      CsvRecordSplitter splitter(CsvDelimiter::Comma, c.bounds);
      const CsvRecordSplitter::Sink keep = [&](CsvRecord&& r) { got.push_back(std::move(r)); };
      splitter.feed(std::string_view(c.text).substr(0, cut), keep);
      splitter.feed(std::string_view(c.text).substr(cut), keep);
      splitter.finish(keep);
      ASSERT_EQ(got, c.kept);
      EXPECT_EQ(splitter.cut(), c.cut);
      EXPECT_EQ(splitter.long_field(), c.long_field);
    }
    CsvRecordSplitter counter(CsvDelimiter::Comma, c.bounds);
    counter.count_only();
    const CsvRecordSplitter::Sink none = [](CsvRecord&&) {};
    counter.feed(c.text, none);
    counter.finish(none);
    EXPECT_FALSE(counter.cut()) << c.text;
    EXPECT_EQ(counter.long_field(), c.long_field) << c.text;
    EXPECT_EQ(counter.records(), c.kept.size()) << c.text;
  }
}

// The fields of the record under way are counted as they end, kept or not.
TEST(CsvRead, TheRecordUnderWayCountsItsFields) {
  CsvSplitBounds bounds;
  bounds.fields = 2;
  CsvRecordSplitter splitter(CsvDelimiter::Comma, bounds);
  const CsvRecordSplitter::Sink none = [](CsvRecord&&) {};
  splitter.feed("a,b,c,d,e", none);
  EXPECT_EQ(splitter.record_fields(), 4u);
  splitter.feed("\nx,", none);
  EXPECT_EQ(splitter.record_fields(), 1u);
}

// Bytes decoded in pieces give the text of the whole, for every encoding and
// every cut: sequences, surrogate pairs and marks cut by a piece's end.
TEST(CsvDecode, DecodingInPiecesGivesTheTextOfTheWhole) {
  const std::string inputs[] = {
      "",
      "a,b\n\xC3\xA9,\xE2\x82\xAC\n\xF0\x9F\x98\x80",
      "\xEF\xBB\xBF\xE2\x82\xAC\xE2\x82,x\xC3",
      "\xFF\xFE" "A\0\x3D\xD8\x00\xDE,\0\xFF\xFE\x3D\xD8z",
      "\xFE\xFF\0A\xD8\x3D\xDE\x00\xFE\xFF\xDE",
      "caf\xE9,\x80\x9F\n",
      "\xEF\xBB",
      "\xFF",
  };
  for (const std::string& in : inputs) {
    for (const CsvEncoding e : {CsvEncoding::Utf8, CsvEncoding::Utf8Bom, CsvEncoding::Utf16Le, CsvEncoding::Utf16Be,
                                CsvEncoding::Windows1252}) {
      const std::string whole = decode_csv_with_encoding(in, e);
      for (std::size_t cut1 = 0; cut1 <= in.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= in.size(); ++cut2) {
          SCOPED_TRACE(testing::Message() << "encoding " << int(e) << " input of " << in.size() << " bytes cut at "
                                          << cut1 << ", " << cut2);
          CsvChunkDecoder decoder(e);
          std::string got;
          decoder.decode(std::string_view(in).substr(0, cut1), false, got);
          decoder.decode(std::string_view(in).substr(cut1, cut2 - cut1), false, got);
          decoder.decode(std::string_view(in).substr(cut2), true, got);
          ASSERT_EQ(got, whole);
        }
      }
    }
    // The UTF-8 check in pieces agrees with the check of the whole.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      Utf8PieceCheck check;
      check.feed(std::string_view(in).substr(0, cut), false);
      check.feed(std::string_view(in).substr(cut), true);
      EXPECT_EQ(check.valid(), unicode::is_valid_utf8(in))
          << cut;
    }
  }
}

TEST(CsvHeaderGuess, NamesVersusNumbersAndBlanks) {
  struct Case {
    std::vector<std::string> record;
    bool header;
  };
  const Case cases[] = {
      {{"Name", "Qty"}, true},
      {{"Name", "12"}, false},
      {{"Name", "", "Qty"}, false},
      {{"Name", " \u00A0"}, false},
      {{"Width", "inf"}, false},
      {{"Width", "-Infinity"}, false},
      {{"Width", "NaN"}, false},
      {{"Item", "1e3"}, false},
      {{"Item", "1E-3"}, false},
      {{"Item", ".5"}, false},
      {{"Item", "5."}, false},
      {{"Item", "+5"}, false},
      {{"Name", " 12 "}, false},
      {{"Name", "-"}, true},
      {{"Name", "."}, true},
      {{"Name", "1e"}, true},
      {{"Name", "1,5"}, true},
      {{"Name", "infinit"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.empty() ? std::string("<none>") : c.record.back());
    EXPECT_EQ(guess_header_row(c.record), c.header);
  }
}

}  // namespace
}  // namespace qw::base::csv

namespace qw::base::csv {
namespace {

TEST(CsvNormalizeDecimal, StyleNumbersBecomePlainOthersStay) {
  struct Case {
    CsvDialect style;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {CsvDialect::European, "1.234,56", "1234.56"},
      {CsvDialect::European, "1,5e3", "1.5e3"},
      {CsvDialect::European, "-1.234.567,5E-2", "-1234567.5E-2"},
      {CsvDialect::European, "+12,5", "+12.5"},
      {CsvDialect::English, "1,234.56", "1234.56"},
      {CsvDialect::English, "-12,345", "-12345"},
      {CsvDialect::English, "12", "12"},
      {CsvDialect::English, "007", "007"},           // leading zero
      {CsvDialect::European, "01,5", "01,5"},        // two-digit first group: the zero stays text
      {CsvDialect::European, "-01,5", "-01,5"},
      {CsvDialect::English, "01.5", "01.5"},
      {CsvDialect::European, "0,5", "0.5"},          // a lone zero is no leading zero
      {CsvDialect::English, "0,123.5", "0123.5"},    // the zero test looks at the first group only
      {CsvDialect::English, "0.5", "0.5"},
      {CsvDialect::English, "12.", "12."},           // decimal mark at the end
      {CsvDialect::English, ".5", ".5"},             // empty integer part
      {CsvDialect::English, "1.2.3", "1.2.3"},
      {CsvDialect::European, "1.234.5", "1.234.5"},  // last group not three digits
      {CsvDialect::European, "1234.567", "1234.567"},// first group longer than three
      {CsvDialect::European, "abc", "abc"},
      {CsvDialect::European, " 1,5", " 1,5"},         // white space at an end
      {CsvDialect::European, "1,5 ", "1,5 "},
      {CsvDialect::English, "1e", "1e"},
      {CsvDialect::English, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_decimal_text(c.text, c.style), c.want);
  }
}

}  // namespace
}  // namespace qw::base::csv
