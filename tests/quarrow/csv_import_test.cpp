// Building the columns and rows of an imported sheet from the confirmed
// columns and the file's records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/csv/csv.hpp"
#include "base/json/codec.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"

namespace qw::app::commands {
namespace {

using Cells = cascade::verbs::RowCells;

// Ids count up from the given start and are stored as text, so start 7 gives 7, 8 and 9 in column
// order. A label keeps its surrounding blanks. The format is just number or date, without the
// decimal style or the date pattern, so csv_import_row_cells gets the columns beside the layouts.
TEST(CsvImportLayouts, ColumnsTakeConsecutiveIdsAndTheirFormat) {
  const std::vector<CsvImportColumn> cols = {
      {" Item ", CsvColType::String, {}, {}},
      {"Qty", CsvColType::Number, CsvDialect::European, {}},
      {"When", CsvColType::Date, {}, "DD.MM.YYYY"},
  };
  const auto layouts = csv_import_column_layouts(cols, 7);
  ASSERT_EQ(layouts.size(), 3u);
  const std::vector<std::string> ids = {layouts[0].id, layouts[1].id, layouts[2].id};
  EXPECT_EQ(ids, (std::vector<std::string>{"7", "8", "9"}));
  EXPECT_EQ(layouts[0].label, " Item ");
  EXPECT_EQ(layouts[0].format, std::nullopt);
  EXPECT_EQ(layouts[1].format, "number");
  EXPECT_EQ(layouts[2].format, "date");
  for (const auto& l : layouts) {
    EXPECT_EQ(l.source, cascade::lang::ColumnSource::user());
    EXPECT_EQ(l.default_formula, std::nullopt);
    EXPECT_EQ(l.decimals, std::nullopt);
  }
  // The third id is the start plus two: 4294967295 + 2 = 4294967297. Unsigned 32-bit arithmetic
  // would wrap to 1 and hand out a low id again.
  EXPECT_EQ(csv_import_column_layouts(cols, 4294967295u)[2].id, "4294967297");
}

TEST(CsvImportLayouts, RowsFromRecords) {
  const std::vector<CsvImportColumn> cols = {
      {"Item", CsvColType::String, {}, {}},
      {"Qty", CsvColType::Number, CsvDialect::European, {}},
      {"Raw", CsvColType::Number, {}, {}},
      {"When", CsvColType::Date, {}, "DD.MM.YYYY"},
  };
  const auto layouts = csv_import_column_layouts(cols, 1);
  const std::vector<base::csv::CsvRecord> records = {
      {"Item", "Qty", "Raw", "When"},
      {"Pipe", "1.234,56", "1.234,56", "05.01.2024", "extra"},
      {"", "abc", "", ""},
      {"007", "007"},
      {"", ""},
      {"1,234.5", "1,5e3"},
  };
  // Only Qty has a decimal style, so 1.234,56 becomes 1234.56 there and stays as written in Raw.
  // The fifth field, extra, has no column and is dropped. Empty fields and short records leave
  // cells out, yet the record of two empty fields still gives an empty row, so rows keep step with
  // records.
  EXPECT_EQ(csv_import_row_cells(records, true, layouts, cols),
            (std::vector<Cells>{
                {{"1", "Pipe"}, {"2", "1234.56"}, {"3", "1.234,56"}, {"4", "05.01.2024"}},
                {{"2", "abc"}},
                {{"1", "=\"007\""}, {"2", "007"}},
                {},
                {{"1", "1,234.5"}, {"2", "1.5e3"}},
            }));
  // Without a header the first record is data too.
  EXPECT_EQ(csv_import_row_cells(std::span(records).first(1), false, layouts, cols),
            (std::vector<Cells>{{{"1", "Item"}, {"2", "Qty"}, {"3", "Raw"}, {"4", "When"}}}));
  // A header alone gives no rows.
  EXPECT_TRUE(csv_import_row_cells(std::span(records).first(1), true, layouts, cols).empty());
  // No records at all is valid input even when a header is announced: the result is empty rather
  // than an error.
  EXPECT_TRUE(csv_import_row_cells({}, true, layouts, cols).empty());
}

// In a string column only a field with leading zeros, which the literal
// reading would turn into a number, is stored as a text formula.
TEST(CsvImportLayouts, LeadingZerosInAStringColumnStayText) {
  const std::vector<CsvImportColumn> cols = {{"Code", CsvColType::String, {}, {}}};
  const auto layouts = csv_import_column_layouts(cols, 1);
  struct Case {
    const char* field;
    const char* raw;
  };
  // Plain numbers such as 12 and 0.5 are wrapped as text here too, while A07 and 0,5 are stored as
  // they are. Blanks around a number stay inside the quotes.
  const Case cases[] = {
      {"007", "=\"007\""}, {"-0012", "=\"-0012\""}, {" 01 ", "=\" 01 \""}, {"00", "=\"00\""},
      {"0", "=\"0\""},      {"12", "=\"12\""},         {"0.5", "=\"0.5\""},    {"A07", "A07"},
      {"+007", "=\"+007\""}, {"0,5", "0,5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::vector<base::csv::CsvRecord> records = {{c.field}};
    EXPECT_EQ(csv_import_row_cells(records, false, layouts, cols), (std::vector<Cells>{{{"1", c.raw}}}));
  }
}

TEST(CsvImportOptionsReader, ObjectAndArrayForms) {
  // The object form goes by key: the unlisted key extra is ignored, and the first column may omit
  // dateFormat, which reads as no value.
  auto obj = base::json::from_text<CsvImportOptions>(
      R"({"name":"N","encoding":"windows1252","delimiter":"tab","hasHeader":true,"extra":0,)"
      R"("columns":[{"header":"A","colType":"number","decimalStyle":"european"},)"
      R"({"header":"B","colType":"date","decimalStyle":null,"dateFormat":"YYYY-MM-DD"}]})");
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->encoding, CsvEncoding::Windows1252);
  EXPECT_EQ(obj->delimiter, CsvDelimiter::Tab);
  ASSERT_EQ(obj->columns.size(), 2u);
  EXPECT_EQ(obj->columns[0].decimal_style, CsvDialect::European);
  EXPECT_EQ(obj->columns[0].date_format, std::nullopt);
  EXPECT_EQ(obj->columns[1].date_format, "YYYY-MM-DD");

  // The array form goes by position: name, encoding, delimiter, hasHeader, columns. Each column is
  // an array too, with null for an unset style or date format.
  auto arr = base::json::from_text<CsvImportOptions>(R"(["N","utf16Be","semicolon",false,[["A","string",null,null]]])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->encoding, CsvEncoding::Utf16Be);
  EXPECT_EQ(arr->columns.at(0).col_type, CsvColType::String);

  auto missing = base::json::from_text<CsvImportOptions>(R"({"name":"N","encoding":"utf8","delimiter":"comma","hasHeader":true})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `columns`"), std::string::npos) << missing.error().message;
  auto short_array = base::json::from_text<CsvImportOptions>(R"(["N","utf8"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct CsvImportOptions with 5 elements"), std::string::npos)
      << short_array.error().message;
  // Encoding names are matched by exact case: all five keys are present, and writing UTF8 for utf8
  // is enough to refuse the text.
  EXPECT_FALSE(base::json::from_text<CsvImportOptions>(
      R"({"name":"N","encoding":"UTF8","delimiter":"comma","hasHeader":true,"columns":[]})"));
}

}  // namespace
}  // namespace qw::app::commands
