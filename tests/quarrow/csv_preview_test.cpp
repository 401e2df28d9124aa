/*
 * Checks how a CSV file on disk becomes a preview: its encoding, delimiter, header guess, inferred
 * columns, sample rows, record count and warnings. The first tests call the classifiers of single
 * values and the inference of one column directly; the later ones mostly write bytes to a
 * temporary file and run csv_import_preview on it. The columns expected there follow the same
 * value rules, so a changed rule can show up in several groups. Tests that pass their own
 * CsvPreviewBounds move the limits on columns and field length, which lets small files reach them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/declare.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

using test_support::TempDir;

// Binary mode keeps line ends, byte order marks and zero bytes exactly as given. The temporary
// stream is closed at the end of its statement, so the bytes are on file before the path is
// returned. The name is fixed, so a second call with the same directory replaces the first file.
std::string write_preview_file(const TempDir& dir, const std::string& bytes) {
  const std::string path = (dir.path() / "in.csv").string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A failed preview is recorded with EXPECT and answered with a default CsvPreview, because the
// ASSERT macros cannot be used in a function that returns a value. Callers therefore go on after a
// failure and should check sizes before they index.
CsvPreview preview_of(const std::string& bytes) {
  TempDir dir;
  auto p = csv_import_preview(write_preview_file(dir, bytes));
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : CsvPreview{};
}

TEST(CsvValueTests, NumberKinds) {
  struct Case {
    const char* value;
    NumberKind kind;
  };
  // One separator before exactly three digits could group thousands or mark decimals, so 1,234 and
  // 1.234 are Either. Any other digit count after it makes it a decimal mark (1,5 is European), a
  // repeated separator must be grouping (12,345,678 is English), and with both kinds the last one
  // is the decimal mark. Outer blanks are ignored, but a leading plus or a missing digit beside
  // the point is refused.
  const Case cases[] = {
      {"1,234.56", NumberKind::English},   {"1.234,56", NumberKind::European}, {"1,5", NumberKind::European},
      {"1.5", NumberKind::English},        {"1,234", NumberKind::Either},      {"1.234", NumberKind::Either},
      {"12,345,678", NumberKind::English}, {"1.234.567", NumberKind::European}, {"1234", NumberKind::Plain},
      {"-12", NumberKind::Plain},          {"1e5", NumberKind::Plain},         {" 7 ", NumberKind::Plain},
      {"+12", NumberKind::NotNumber},      {"1,23,4", NumberKind::NotNumber},  {"abc", NumberKind::NotNumber},
      {"", NumberKind::NotNumber},         {"1,234e3", NumberKind::Either},    {"-1.234,5", NumberKind::European},
      {"12.", NumberKind::NotNumber},      {".5", NumberKind::NotNumber},      {"1.2.3", NumberKind::NotNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(classify_number_text(c.value), c.kind);
  }
}

TEST(CsvValueTests, DateKindsAndLeadingZeros) {
  struct Case {
    const char* value;
    DateKind kind;
  };
  // Days are held to 1 to 31 without regard to the month, so 31/02/2024 still counts as day first.
  // Parts need their full width: 2024-01-5 is no date. With slashes, a number above 12 can only be
  // the day and settles the order; if both are above 12, as in 13/13/2024, nothing fits.
  const Case cases[] = {
      {"2024-01-05", DateKind::Iso},           {"2024-13-05", DateKind::NotDate},
      {"2024-+1-05", DateKind::Iso},           {"05.01.2024", DateKind::DottedDayFirst},
      {"32.01.2024", DateKind::NotDate},       {"25/12/2024", DateKind::SlashDayFirst},
      {"12/25/2024", DateKind::SlashMonthFirst}, {"05/01/2024", DateKind::SlashEither},
      {"31/02/2024", DateKind::SlashDayFirst}, {"13/13/2024", DateKind::NotDate},
      // 13 is the least number only a day can be; 12 either.
      {"13/01/2024", DateKind::SlashDayFirst}, {"01/13/2024", DateKind::SlashMonthFirst},
      {"12/01/2024", DateKind::SlashEither},   {"01/12/2024", DateKind::SlashEither},
      {"32/01/2024", DateKind::NotDate},       {"01/32/2024", DateKind::NotDate},
      {"05/00/2024", DateKind::NotDate},       {"00/05/2024", DateKind::NotDate},
      {" 2024-01-05 ", DateKind::Iso},         {"2024-01-5", DateKind::NotDate},
      {"05-01-2024", DateKind::NotDate},       {"05/01/24ab", DateKind::NotDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(classify_date_text(c.value), c.kind);
  }
  for (const char* yes : {"007", "00", "-0012", " 01 "}) EXPECT_TRUE(has_leading_zeros(yes)) << yes;
  // A lone zero, or a zero before a decimal mark, is an ordinary number. A minus sign is looked
  // past but a plus is not, so +007 is false here although the import's string column stores it as
  // text.
  for (const char* no : {"0", "0.5", "0,5", "-0", "+007", "0a"}) EXPECT_FALSE(has_leading_zeros(no)) << no;
}

TEST(CsvInference, ColumnsFromSampleValues) {
  struct Case {
    std::vector<std::string_view> values;
    CsvColType type;
    std::optional<CsvDialect> style;
    std::optional<std::string> format;
    ColumnStatus status;
    std::string warning;
  };
  const std::string either = "Could be English thousands (1,234) or European decimal (1,234) — pick a style.";
  // Each case is a rule for combining the values of one column. Blank values are left out, and a
  // column with nothing else is a string. One decisive value settles the undecided ones: 2.5 makes
  // 1,234 English, 2,5 makes it European. Two decisive values that disagree leave the column
  // ambiguous, with its type kept but no style or format. Plain numbers alone default to English,
  // and mixed date families or a single word fall back to string.
  const Case cases[] = {
      {{}, CsvColType::String, {}, {}, ColumnStatus::Resolved, ""},
      {{" ", "\t"}, CsvColType::String, {}, {}, ColumnStatus::Resolved, ""},
      {{"2024-01-05", "2024-12-31"}, CsvColType::Date, {}, "YYYY-MM-DD", ColumnStatus::Resolved, ""},
      {{"05.01.2024", ""}, CsvColType::Date, {}, "DD.MM.YYYY", ColumnStatus::Resolved, ""},
      {{"05/01/2024", "25/12/2024"}, CsvColType::Date, {}, "DD/MM/YYYY", ColumnStatus::Resolved, ""},
      {{"01/05/2024", "12/25/2024"}, CsvColType::Date, {}, "MM/DD/YYYY", ColumnStatus::Resolved, ""},
      {{"13/01/2024", "05/01/2024"}, CsvColType::Date, {}, "DD/MM/YYYY", ColumnStatus::Resolved, ""},
      {{"01/13/2024", "05/01/2024"}, CsvColType::Date, {}, "MM/DD/YYYY", ColumnStatus::Resolved, ""},
      {{"05/01/2024"}, CsvColType::Date, {}, {}, ColumnStatus::Ambiguous,
       "Slash dates: every value could be DD/MM or MM/DD — pick one."},
      {{"25/12/2024", "12/25/2024"}, CsvColType::Date, {}, {}, ColumnStatus::Ambiguous,
       "Slash dates conflict — some rows are clearly DD/MM, others clearly MM/DD."},
      {{"2024-01-05", "05.01.2024"}, CsvColType::String, {}, {}, ColumnStatus::Resolved, ""},
      {{"007", "12"}, CsvColType::String, {}, {}, ColumnStatus::NeedsAttention,
       "Leading zeros detected — kept as text to preserve SKU/parcel formatting."},
      {{"1,234", "5,678"}, CsvColType::Number, {}, {}, ColumnStatus::Ambiguous, either},
      {{"1,234", "5,678", "2.5"}, CsvColType::Number, CsvDialect::English, {}, ColumnStatus::Resolved, ""},
      {{"1,234", "5,678", "2,5"}, CsvColType::Number, CsvDialect::European, {}, ColumnStatus::Resolved, ""},
      {{"1,234.5", "1.234,5"}, CsvColType::Number, {}, {}, ColumnStatus::Ambiguous,
       "Mixed decimal styles — some rows are English (1,234.56), others European (1.234,56)."},
      {{"12", "-3", "1e5"}, CsvColType::Number, CsvDialect::English, {}, ColumnStatus::Resolved, ""},
      {{"12", "abc"}, CsvColType::String, {}, {}, ColumnStatus::Resolved, ""},
  };
  for (const auto& c : cases) {
    // The trace shows the last value, since several cases begin with the same one. The empty case
    // needs its own text because back() on an empty vector is undefined.
    SCOPED_TRACE(c.values.empty() ? std::string("<none>") : std::string(c.values.back()));
    const CsvColumnPreview got = infer_csv_column("C", c.values);
    EXPECT_EQ(got, (CsvColumnPreview{"C", c.type, c.style, c.format, c.status, c.warning}));
  }
}

TEST(CsvPreviewFile, FixturesGiveTheirPreviews) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string json;
  };
  const std::string win_warning = "File decoded as Windows-1252 — verify special characters are correct.";
  // These fixtures pin down the less obvious rules. The record count includes the header, so a
  // file with just a header has a total of 1 and no sample. The columns follow the data rather
  // than a longer header: A to E over a record of three fields gives three columns. An empty name
  // in the first record rules out a header, so Id,,X becomes a sample row and the columns are
  // called Col 1 to Col 3.
  const Case cases[] = {
      {"empty", "",
       R"({"encoding":"utf8","delimiter":"comma","delimiterStatus":"ambiguous","hasHeaderGuess":false,)"
       R"("columns":[],"sampleRows":[],"totalRows":0,"fileWarnings":[]})"},
      {"header only", "Name,Qty\n",
       R"({"encoding":"utf8","delimiter":"comma","delimiterStatus":"resolved","hasHeaderGuess":true,"columns":[)"
       R"({"header":"Name","detectedType":"string","decimalStyle":null,"dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"Qty","detectedType":"string","decimalStyle":null,"dateFormat":null,"status":"resolved","warning":""}],)"
       R"("sampleRows":[],"totalRows":1,"fileWarnings":[]})"},
      {"wide header", "A;B;C;D;E\n1;2;3\n",
       R"({"encoding":"utf8","delimiter":"semicolon","delimiterStatus":"resolved","hasHeaderGuess":true,"columns":[)"
       R"({"header":"A","detectedType":"number","decimalStyle":"english","dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"B","detectedType":"number","decimalStyle":"english","dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"C","detectedType":"number","decimalStyle":"english","dateFormat":null,"status":"resolved","warning":""}],)"
       R"("sampleRows":[["1","2","3"]],"totalRows":2,"fileWarnings":[]})"},
      {"no header, windows-1252", "caf\xE9\t1,5\t7\n",
       R"({"encoding":"windows1252","delimiter":"tab","delimiterStatus":"resolved","hasHeaderGuess":false,"columns":[)"
       R"({"header":"Col 1","detectedType":"string","decimalStyle":null,"dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"Col 2","detectedType":"number","decimalStyle":"european","dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"Col 3","detectedType":"number","decimalStyle":"english","dateFormat":null,"status":"resolved","warning":""}],)"
       R"("sampleRows":[["café","1,5","7"]],"totalRows":1,"fileWarnings":[")" +
           win_warning + R"("]})"},
      {"empty header name", "\xEF\xBB\xBFId,,X\n1,2\n",
       R"({"encoding":"utf8Bom","delimiter":"comma","delimiterStatus":"resolved","hasHeaderGuess":false,"columns":[)"
       R"({"header":"Col 1","detectedType":"string","decimalStyle":null,"dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"Col 2","detectedType":"number","decimalStyle":"english","dateFormat":null,"status":"resolved","warning":""},)"
       R"({"header":"Col 3","detectedType":"string","decimalStyle":null,"dateFormat":null,"status":"resolved","warning":""}],)"
       R"("sampleRows":[["Id","","X"],["1","2"]],"totalRows":2,"fileWarnings":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = write_preview_file(dir, c.bytes);
    auto p = csv_import_preview(path);
    ASSERT_TRUE(p) << p.error().message();
    // The path differs on every run, so it is put in here through the JSON writer, which also
    // escapes it. Dropping the first character of the case's text removes its opening brace and
    // joins the two parts into one object. Comparing whole text also checks the key names and
    // their order.
    std::string want = R"({"path":)";
    base::json::write(want, path);
    want += "," + c.json.substr(1);
    EXPECT_EQ(base::json::to_string(*p), want);
  }
}

TEST(CsvPreviewFile, HeaderNamesAndSampleWindow) {
  std::string text = "Name,Qty,Note\n";
  // Data records have five fields under three names, so the columns grow to five and the last two
  // get made-up names.
  for (int i = 1; i <= 60; ++i) text += "r" + std::to_string(i) + "," + std::to_string(i) + ",x,y,z\n";
  const CsvPreview p = preview_of(text);
  ASSERT_TRUE(p.has_header_guess);
  ASSERT_EQ(p.columns.size(), 5u);
  EXPECT_EQ(p.columns[0].header, "Name");
  EXPECT_EQ(p.columns[2].header, "Note");
  EXPECT_EQ(p.columns[3].header, "Col 4");
  EXPECT_EQ(p.columns[4].header, "Col 5");
  EXPECT_EQ(p.columns[1].detected_type, CsvColType::Number);
  // The sample holds the first 50 records after the header, r1 to r50, while the total counts all
  // 60 of them and the header: 61.
  EXPECT_EQ(p.sample_rows.size(), 50u);
  EXPECT_EQ(p.sample_rows.front()[0], "r1");
  EXPECT_EQ(p.sample_rows.back()[0], "r50");
  EXPECT_EQ(p.total_rows, 61u);

  // Rows past the window do not change a column: a text there leaves Qty a number.
  std::string late = "Qty\n";
  // Fifty ones fill the sample exactly, so abc is the first record that inference does not look
  // at. With the header that makes 52 records.
  for (int i = 0; i < 50; ++i) late += "1\n";
  late += "abc\n";
  const CsvPreview q = preview_of(late);
  EXPECT_EQ(q.columns.at(0).detected_type, CsvColType::Number);
  EXPECT_EQ(q.total_rows, 52u);
}

TEST(CsvPreviewFile, EncodingOfLargeFiles) {
  // A euro sign straddling byte 65,536 of a UTF-8 file: still utf8, and the
  // character reads whole (with fields shown whole that far).
  std::string across = "1;" + std::string(65533, 'a');
  // The text so far is 2 + 65,533 = 65,535 bytes, so the first byte of the euro sign is the last
  // of the first 65,536 and its other two come after. A check of that head alone would see a
  // broken character.
  across += "\xE2\x82\xAC;b\n";
  TempDir across_dir;
  // The second field is 65,533 + 3 = 65,536 bytes long; the limit of 1 << 20 bytes keeps it from
  // being cut, so its end can be compared.
  auto across_preview = csv_import_preview(write_preview_file(across_dir, across), {kCsvMaxColumns, 1 << 20});
  ASSERT_TRUE(across_preview) << across_preview.error().message();
  const CsvPreview& a = *across_preview;
  EXPECT_EQ(a.encoding, CsvEncoding::Utf8);
  EXPECT_TRUE(a.file_warnings.empty());
  ASSERT_EQ(a.sample_rows.size(), 1u);
  EXPECT_EQ(a.sample_rows[0][1].substr(65533), "\u20AC");

  // Clean head, a Windows-1252 byte further on: reported as windows1252 with
  // its warning, and the records carry the code page's character.
  std::string late = "Name;Qty\n";
  while (late.size() < 70000) late += "x;1\n";
  // The loop stops at 70,000 bytes or more, so this byte lies beyond the first 65,536. A lone 0xE9
  // before a semicolon is not valid UTF-8, which changes the answer for the whole file.
  late += "caf\xE9;2\n";
  const CsvPreview b = preview_of(late);
  EXPECT_EQ(b.encoding, CsvEncoding::Windows1252);
  EXPECT_EQ(b.file_warnings,
            std::vector<std::string>{"File decoded as Windows-1252 — verify special characters are correct."});
  EXPECT_EQ(b.delimiter, CsvDelimiter::Semicolon);

  // UTF-16 with its mark.
  std::string utf16 = "\xFF\xFE";
  // An ASCII character in little-endian UTF-16 is its own byte followed by a zero byte.
  for (const char ch : std::string("A,B\n1,2\n")) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
  const CsvPreview c = preview_of(utf16);
  EXPECT_EQ(c.encoding, CsvEncoding::Utf16Le);
  EXPECT_EQ(c.sample_rows, (std::vector<std::vector<std::string>>{{"1", "2"}}));
}

// A header that repeats a name under the sheet's label rule (letter case,
// runs of blanks and underscores) makes its column ambiguous, naming it; the
// first column of the name and every other column keep their inference.
TEST(CsvPreviewFile, RepeatedHeadersAreAmbiguous) {
  struct Case {
    std::string bytes;
    std::vector<bool> flagged;
  };
  // The first column of a name is never flagged, just the later ones. The case with Größe and
  // GRÖSSE needs full case folding, where ß equals ss; plain lower-casing would miss it. The last
  // case has no header, and the made-up names differ from each other, so equal values in the first
  // record do not count as repeats.
  const Case cases[] = {
      {"Item,Qty,Qty\nPipe,1,2\n", {false, false, true}},
      {"Item,qty,QTY,Qty\nPipe,1,2,3\n", {false, false, true, true}},
      {"Unit price,Unit_price,unit   price , Unit price\n1,2,3,4\n", {false, true, true, true}},
      {"Gr\u00F6\u00DFe,GR\u00D6SSE,Item\n1,2,x\n", {false, true, false}},
      {"Item,Qty,Cost\nPipe,1,2\n", {false, false, false}},
      {"1,1,1\n2,2,2\n", {false, false, false}},  // no header: Col 1, Col 2, Col 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const CsvPreview p = preview_of(c.bytes);
    ASSERT_EQ(p.columns.size(), c.flagged.size());
    for (std::size_t i = 0; i < c.flagged.size(); ++i) {
      SCOPED_TRACE(i);
      const CsvColumnPreview& col = p.columns[i];
      if (c.flagged[i]) {
        EXPECT_EQ(col.status, ColumnStatus::Ambiguous);
        EXPECT_EQ(col.warning,
                  "Header \"" + col.header + "\" repeats an earlier column's name — rename it before importing.");
      } else {
        EXPECT_EQ(col.status, ColumnStatus::Resolved);
        EXPECT_EQ(col.warning, "");
      }
    }
  }
  // The flag wins over the leading-zeros notice; the type stays as inferred.
  const CsvPreview z = preview_of("Code,Code\n007,007\n");
  // Both columns hold 007 and would ask for attention. The second shows the repeated name instead,
  // as a column has a single status and warning.
  ASSERT_EQ(z.columns.size(), 2u);
  EXPECT_EQ(z.columns[0].status, ColumnStatus::NeedsAttention);
  EXPECT_EQ(z.columns[1].status, ColumnStatus::Ambiguous);
  EXPECT_EQ(z.columns[1].detected_type, CsvColType::String);
  // A header formulas cannot name is flagged too, as the commit would refuse it.
  const CsvPreview b = preview_of("Item,Price [USD],a]b\nPipe,1,2\n");
  // Either bracket is enough, paired or not: Price [USD] and a]b are both flagged, though their
  // values alone would resolve.
  ASSERT_EQ(b.columns.size(), 3u);
  EXPECT_EQ(b.columns[0].status, ColumnStatus::Resolved);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(b.columns[i].status, ColumnStatus::Ambiguous) << i;
    EXPECT_EQ(b.columns[i].warning, "Header \"" + b.columns[i].header +
                                        "\" holds '[' or ']', which formulas cannot name — rename it before importing.");
  }
  // Empty headers, which the commit leaves unlabelled, repeat nothing.
  const std::vector<std::string_view> blanks = {"", "", "A", "a"};
  // Called directly because an empty name in a file's first record stops it from being taken as a
  // header, so a preview would not get this far. The last entry shows that the blanks do not upset
  // the match of a with A.
  EXPECT_EQ(repeated_csv_headers(blanks), (std::vector<bool>{false, false, false, true}));
}

// The file is read once in pieces and only the header and the sample are
// kept: a preview of a file of many pieces gives the records of the whole
// file decoded at once (its first ones as the sample, all of them counted),
// and is the preview of its first 51 records but for the count.
TEST(CsvPreviewFile, ALargeFileStreamsToTheSamePreview) {
  const auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (const char ch : ascii) {
      out.push_back(ch);
      out.push_back('\0');
    }
    return out;
  };
  std::string rows = "Name,Qty,When\n";
  std::string first51;
  // Grows the text to at least 2.5 MiB. The first field holds a comma and doubled quotes, and
  // every third record ends in CRLF, so a border between pieces can fall inside a quoted field, an
  // escaped quote or a line end. The first record's name field reads: item 0, "q".
  for (int i = 0; rows.size() < (5u << 20) / 2; ++i) {
    rows += "\"item " + std::to_string(i) + ", \"\"q\"\"\"," + std::to_string(i % 977) + ",2024-01-0" +
            std::to_string(1 + i % 9) + (i % 3 == 0 ? "\r\n" : "\n");
    // At i = 49 the text holds the header and 50 data records: the 51 that a preview with a header
    // keeps.
    if (i == 49) first51 = rows;
  }
  // A character after the first piece that is no UTF-8: the whole file reads
  // as Windows-1252, head included.
  std::string late_1252 = "N\xC3\x84me,Qty\n" + rows.substr(14) + "caf\xE9,2\n";
  // UTF-16 with a surrogate pair at each piece border it may meet.
  std::string utf16 = "\xFF\xFE" + utf16le("Name,Qty\n");
  while (utf16.size() < (3u << 20)) utf16 += utf16le("a") + "\x3D\xD8\x00\xDE" + utf16le(",1\n");
  struct Case {
    std::string name, bytes;
    CsvEncoding encoding;
  } cases[] = {
      {"utf8", rows, CsvEncoding::Utf8},
      {"late windows-1252", late_1252, CsvEncoding::Windows1252},
      {"utf8 with its mark", "\xEF\xBB\xBF" + rows, CsvEncoding::Utf8Bom},
      {"utf16", utf16, CsvEncoding::Utf16Le},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CsvPreview p = preview_of(c.bytes);
    EXPECT_EQ(p.encoding, c.encoding);
    // The reference result decodes and splits all the bytes in one go, using the delimiter the
    // preview found. The counts match directly because both include the header, while the sample
    // is compared from the second record on.
    const auto whole = base::csv::read_csv_records(base::csv::decode_csv_bytes(c.bytes).text, p.delimiter);
    EXPECT_EQ(p.total_rows, whole.size());
    ASSERT_TRUE(p.has_header_guess);
    ASSERT_EQ(p.sample_rows.size(), 50u);
    EXPECT_TRUE(std::equal(p.sample_rows.begin(), p.sample_rows.end(), whole.begin() + 1));
    EXPECT_EQ(p.columns.front().header, whole.front().front());
  }
  CsvPreview big = preview_of(rows);
  CsvPreview head = preview_of(first51);
  EXPECT_EQ(head.total_rows, 51u);
  EXPECT_GT(big.total_rows, 50000u);
  // The count and the path are the two fields that must differ: one file is far longer, and each
  // call to preview_of writes to its own directory. Once they are equal, any other difference
  // shows in the JSON.
  big.total_rows = head.total_rows;
  big.path = head.path;
  EXPECT_EQ(base::json::to_string(big), base::json::to_string(head));
}

// The shapes of a file picked by mistake (a one-line log, a minified
// document, a quote never closed), scaled down to bounds of 8 columns and 16
// bytes a field: a shown record past the columns is refused by its number, a
// long field is cut with a warning, and only shown records count.
TEST(CsvPreviewBounds, WideShownRecordsAreRefusedAndLongFieldsCut) {
  // The first number is the most columns, the second the most bytes shown of a field.
  const CsvPreviewBounds small{8, 16};
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Without a header the sample is the first 50 records; with one it is records 2 to 51. The cases
  // around records 50 and 51 depend on this row not being guessed as a header.
  const std::string narrow = "1,2,3,4,5,6,7,8\n";  // numbers: no header guess
  const std::string wide = "1,2,3,4,5,6,7,8,9\n";
  const std::string header = "A,B,C,D,E,F,G,H\n";
  struct Case {
    const char* name;
    std::string bytes;
    // The number counts from 1 and includes the header: a header, 49 narrow records and a wide one
    // give 51. No value means the preview must succeed, either because nothing is too wide or
    // because the wide record comes after the sample.
    std::optional<std::uint64_t> refused_record;
  } cases[] = {
      {"one line of many fields", repeat("abcdefgh,", 1000), 1},
      {"one line, no end", repeat("abcdefgh,", 8) + "x", 1},
      {"four rows, the third wide", narrow + narrow + repeat("ab,", 2000) + "\n" + narrow, 3},
      {"the header wide", repeat("Name,", 9) + "\n" + narrow, 1},
      {"the 50th record wide", repeat(narrow, 49) + wide, 50},
      {"the 51st record under a header, shown", header + repeat(narrow, 49) + wide, 51},
      {"the 51st record without a header, not shown", repeat(narrow, 50) + wide, std::nullopt},
      {"a record after the sample", header + repeat(narrow, 50) + wide, std::nullopt},
      {"as wide as a sheet takes", repeat(narrow, 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = csv_import_preview(write_preview_file(dir, c.bytes), small);
    if (!c.refused_record) {
      ASSERT_TRUE(p) << p.error().message();
      // A wide record outside the sample neither widens the columns nor leaves a warning.
      EXPECT_EQ(p->columns.size(), 8u);
      EXPECT_TRUE(p->file_warnings.empty());
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), "INVALID_ARGUMENT");
    EXPECT_EQ(p.error().message(), "Invalid argument: CSV file too wide to preview: record " +
                                       std::to_string(*c.refused_record) +
                                       " has more than 8 fields, the most columns a sheet takes");
  }
}

TEST(CsvPreviewBounds, LongFieldsAreShownCutToWholeCharacters) {
  const CsvPreviewBounds small{8, 16};
  const std::string warning =
      "Fields longer than 16 bytes are shown cut to their first 16 bytes; the import reads them whole.";
  // Twenty two-byte characters, 40 bytes in all, so an even offset into this string falls between
  // characters.
  std::string e_acute;
  for (int i = 0; i < 20; ++i) e_acute += "\xC3\xA9";
  // Fifty records without a header fill the sample, so whatever is appended is the first record
  // not shown.
  std::string not_shown;
  for (int i = 0; i < 50; ++i) not_shown += "1,2\n";
  struct Case {
    const char* name;
    std::string bytes;
    // The expected text can be longer than the limit, which applies to the file's own bytes. In
    // the Windows-1252 case 18 bytes are cut to 16, the last is dropped as a possible start of a
    // character, and the 15 left become 30 bytes of UTF-8.
    std::vector<std::string> first_row;
    std::string first_header;
    // Set when a shown field or a header name is cut. A field of exactly 16 bytes is whole and
    // gives no warning.
    bool warned;
  } cases[] = {
      {"a quote never closed", "1,\"" + std::string(100000, 'x'), {"1", std::string(16, 'x')}, "Col 1", true},
      {"exactly the bound", "1," + std::string(16, 'x') + "\n", {"1", std::string(16, 'x')}, "Col 1", false},
      // 16 bytes end inside the ninth character, which is left out.
      {"two-byte characters", "1,x" + e_acute + "\n", {"1", "x" + e_acute.substr(0, 14)}, "Col 1", true},
      // Windows-1252 is cut as read, back to what could end a UTF-8
      // character (0xE9 could open one), then decoded.
      {"windows-1252", "1," + std::string(18, '\xE9') + "\n", {"1", e_acute.substr(0, 30)}, "Col 1", true},
      {"a long header name", "Name," + std::string(20, 'N') + "\na,b\n", {"a", "b"}, "Name", true},
      {"cut only in a record not shown", not_shown + "1," + std::string(20, 'x') + "\n", {"1", "2"}, "Col 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = csv_import_preview(write_preview_file(dir, c.bytes), small);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_FALSE(p->sample_rows.empty());
    EXPECT_EQ(p->sample_rows.front(), c.first_row);
    EXPECT_EQ(p->columns.front().header, c.first_header);
    // Searched for rather than compared with the whole list, since the Windows-1252 case also
    // carries the warning about its encoding.
    const bool warned = std::find(p->file_warnings.begin(), p->file_warnings.end(), warning) != p->file_warnings.end();
    EXPECT_EQ(warned, c.warned);
  }
}

// The bound a preview takes without being told: the columns of a workbook.
TEST(CsvPreviewBounds, TheDefaultBoundIsAWorkbooksColumns) {
  // Builds one record of the given number of fields, at least one: the first x stands alone and
  // each further field adds a comma and an x.
  const auto line_of = [](std::size_t fields) {
    std::string out = "x";
    for (std::size_t i = 1; i < fields; ++i) out += ",x";
    return out + "\n";
  };
  TempDir dir;
  auto at = csv_import_preview(write_preview_file(dir, line_of(16384)));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->columns.size(), 16384u);
  // One field more than the accepted file is refused, which fixes the limit from both sides. This
  // write replaces the first file in the same directory, whose preview has already been taken.
  auto past = csv_import_preview(write_preview_file(dir, line_of(16385)));
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("record 1 has more than 16384 fields"), std::string::npos);
}

TEST(CsvPreviewFile, UnreadableFileIsIoWithPath) {
  TempDir dir;
  // The directory exists but this file is never written, so the open itself fails. The message
  // must carry the full path and the system's own text and number for a missing file.
  const std::string path = (dir.path() / "missing.csv").string();
  auto p = csv_import_preview(path);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "IO_ERROR");
  EXPECT_EQ(p.error().message(), "IO error: read " + path + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qw::app::commands
