// The CSV import commit end to end: a file becomes a new worksheet in one
// undo step, or nothing changes.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/csv/csv.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::commands {
namespace {

class CsvImportCommit : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("11", "Über");
    sheet("3", "12");  // a sheet whose name is the id the next import takes
    column("c3", "3", "Keep", R"({"kind":"user"})", 1);
    user_row("k1", "3", 1);
    cell("3", "k1", "c3", "kept");
    csv = write_csv("in.csv", "Item;Qty;When\nPipe;1.234,56;05.01.2024\nValve;abc\n;007;\n");
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    app.set_project_path((dir_.path() / "p.qw").string());
  }

  std::string write_csv(const char* name, const std::string& bytes) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  CsvImportOptions options(std::string name) const {
    return {std::move(name), CsvEncoding::Utf8, CsvDelimiter::Semicolon, true,
            {{"Item", CsvColType::String, {}, {}},
             {"Qty", CsvColType::Number, CsvDialect::European, {}},
             {"When", CsvColType::Date, {}, "DD.MM.YYYY"}}};
  }

  // Each (row position, column label, raw) of a sheet, in order.
  std::vector<std::string> contents(const std::string& sheet_id) {
    std::vector<std::string> out;
    for (auto& line : dump("SELECT r.position || ':' || c.label || '=' || x.raw FROM worksheet_cells x "
                "JOIN worksheet_rows r ON r.id = x.row_id JOIN worksheet_columns c ON c.id = x.col_id "
                "WHERE x.worksheet_id = '" + sheet_id + "' ORDER BY r.position, c.position"))
      out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  std::size_t depth() { return state::undo_depth(app).value_or(999); }

  std::string csv;
  state::AppState app;
};

TEST_F(CsvImportCommit, ChecksComeInOrderAndChangeNothing) {
  const std::string gone = (dir_.path() / "gone.csv").string();
  struct Case {
    std::string path;
    CsvImportOptions options;
    std::string message;
  };
  CsvImportOptions no_columns = options(" ");
  no_columns.columns.clear();
  const Case cases[] = {
      {gone, no_columns, "Invalid argument: CSV import: at least one column required"},
      {gone, options(" \u00A0"), "Invalid argument: CSV import: worksheet name required"},
      {gone, options(" sum "), "Sheet name collides with a builtin function: sum"},
      {gone, options("New"), "IO error: read " + gone + ": No such file or directory (os error 2)"},
      {csv, options("\u00FCBER"), "Sheet name already in use: \u00FCBER"},  // full case mapping
      {csv, options("\u00FCber"), "Sheet name already in use: \u00FCber"},
      {csv, options(" 12 "), "Sheet name already in use: 12"},
  };
  const auto before = dump("SELECT id, name FROM worksheets ORDER BY id");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = csv_import(app, c.path, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(dump("SELECT id, name FROM worksheets ORDER BY id"), before);
  EXPECT_EQ(depth(), 0u);
}

TEST_F(CsvImportCommit, ImportsNormalisedCellsAsOneUndoStep) {
  const auto world = app.world_epoch();
  const auto shape = app.shape_epoch();
  auto sheet = csv_import(app, csv, options("  Pipes  "));
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(sheet->id, "12");
  EXPECT_EQ(sheet->name, "Pipes");
  EXPECT_EQ(sheet->kind, "custom");
  EXPECT_EQ(contents("12"), (std::vector<std::string>{"0:Item=Pipe", "0:Qty=1234.56", "0:When=05.01.2024",
                                                      "1:Item=Valve", "1:Qty=abc", "2:Qty=007"}));
  EXPECT_EQ(dump("SELECT label, format FROM worksheet_columns WHERE worksheet_id = '12' ORDER BY position"),
            (std::vector<std::string>{"Item|NULL|", "Qty|number|", "When|date|"}));
  EXPECT_EQ(app.world_epoch(), world + 1);
  EXPECT_EQ(app.shape_epoch(), shape + 1);
  EXPECT_EQ(depth(), 1u);
  // The one entry's inverse takes the whole sheet out again.
  auto top = app.with_spreadsheet([](const state::Spreadsheet& ss) -> QwResult<cascade::UndoEntry> {
    return ss.undo.undo_stack().back();
  });
  ASSERT_TRUE(top);
  bool removes_sheet = false;
  for (const auto& op : top->ops)
    if (const auto* c = std::get_if<cascade::record_ops::inverse::CreateSheet>(&op)) removes_sheet |= c->sheet_id == "12";
  EXPECT_TRUE(removes_sheet);

  // The same file again under another name gives an equal sheet.
  auto again = csv_import(app, csv, options("Pipes 2"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(contents(again->id), contents("12"));
  EXPECT_EQ(contents("3"), std::vector<std::string>{"1:Keep=kept"});
}

TEST_F(CsvImportCommit, AFailedImportLeavesNoTrace) {
  exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON worksheet_rows WHEN NEW.worksheet_id = '12' "
       "BEGIN SELECT RAISE(ABORT, 'no rows today'); END");
  const auto before = dump("SELECT id, name FROM worksheets ORDER BY id");
  const auto world = app.world_epoch();
  auto r = csv_import(app, csv, options("Pipes"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Invalid argument: cannot import the CSV file: "))
      << r.error().message();
  EXPECT_EQ(dump("SELECT id, name FROM worksheets ORDER BY id"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = '12'"), 0);
  EXPECT_EQ(contents("3"), std::vector<std::string>{"1:Keep=kept"});
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(app.world_epoch(), world);
}

TEST_F(CsvImportCommit, ExportThenImportKeepsRawTexts) {
  ASSERT_TRUE(csv_import(app, csv, options("Pipes")));
  const std::string out = (dir_.path() / "out.csv").string();
  ASSERT_TRUE(export_worksheet_csv(app, app.project_path(), "12", out, CsvDialect::English, true));
  CsvImportOptions back = options("Back");
  back.encoding = CsvEncoding::Utf8Bom;
  back.delimiter = CsvDelimiter::Comma;
  back.columns[1].decimal_style.reset();
  auto sheet = csv_import(app, out, back);
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(contents(sheet->id), contents("12"));
}

// A commit that draws its rows one or two at a time stores what one that
// takes the whole file at once stores: the header skipped once, ragged and
// empty fields, normalised numbers, one undo entry that takes it all out.
TEST_F(CsvImportCommit, ACommitInBatchesStoresWhatOneBatchStores) {
  const std::string path = write_csv(
      "batches.csv", "Item;Qty;When\nPipe;1.234,56;05.01.2024\nValve;abc\n;007;\nCap;2,5;x;extra\n\"a;b\";;\nEnd\n");
  std::vector<std::vector<std::string>> files;
  int n = 0;
  for (const std::size_t cells : {kCsvImportBatchCells, std::size_t{3}, std::size_t{6}, std::size_t{1}}) {
    SCOPED_TRACE(cells);
    auto sheet = csv_import(app, path, options("Batch " + std::to_string(n++)), cells);
    ASSERT_TRUE(sheet) << sheet.error().message();
    std::vector<std::string> file = contents(sheet->id);
    for (auto& line : dump("SELECT kind, generation FROM worksheets WHERE id = '" + sheet->id + "'"))
      file.push_back(line);
    file.push_back(
        std::to_string(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '" + sheet->id + "'")));
    files.push_back(file);
    // The row ids ascend in sheet order, as one insert of every row draws them.
    const auto ids = dump("SELECT id FROM worksheet_rows WHERE worksheet_id = '" + sheet->id + "' ORDER BY position");
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
  EXPECT_EQ(files[0], (std::vector<std::string>{"0:Item=Pipe", "0:Qty=1234.56", "0:When=05.01.2024", "1:Item=Valve",
                                                "1:Qty=abc", "2:Qty=007", "3:Item=Cap", "3:Qty=2.5", "3:When=x",
                                                "4:Item=a;b", "5:Item=End", "custom|1|", "6"}));
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i], files[0]) << i;
  EXPECT_EQ(depth(), 4u);
  // Each import is one step back.
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE name LIKE 'Batch %'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id <> '3'"), 0);
}

// A row the file refuses in the last batch, after the earlier batches were
// written, refuses the whole import: no sheet, no rows, no undo step.
TEST_F(CsvImportCommit, ARowRefusedInTheLastBatchRefusesTheWholeImport) {
  exec(
      "CREATE TRIGGER refuse_last BEFORE INSERT ON worksheet_rows WHEN NEW.worksheet_id = '12' "
      "AND NEW.position = 2 BEGIN SELECT RAISE(ABORT, 'not this row'); END");
  const auto sheets = dump("SELECT id, name, generation FROM worksheets ORDER BY id");
  const auto rows = dump("SELECT id, worksheet_id, position FROM worksheet_rows ORDER BY id");
  const auto cells = dump("SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells ORDER BY 1, 2, 3");
  const auto world = app.world_epoch();
  auto r = csv_import(app, csv, options("Pipes"), 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Invalid argument: cannot import the CSV file: ")) << r.error().message();
  EXPECT_EQ(dump("SELECT id, name, generation FROM worksheets ORDER BY id"), sheets);
  EXPECT_EQ(dump("SELECT id, worksheet_id, position FROM worksheet_rows ORDER BY id"), rows);
  EXPECT_EQ(dump("SELECT worksheet_id, row_id, col_id, raw FROM worksheet_cells ORDER BY 1, 2, 3"), cells);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = '12'"), 0);
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(app.world_epoch(), world);
  // Without the refusal the same import goes through.
  exec("DROP TRIGGER refuse_last");
  auto again = csv_import(app, csv, options("Pipes"), 3);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, "12");
  EXPECT_EQ(contents("12").size(), 6u);
}

// The file drawn a batch at a time gives the records that the whole decoded
// text gives, across the pieces it is read in (quoted line breaks, UTF-16
// and the last short batch included), and nothing after the last.
TEST_F(CsvImportCommit, TheFileDrawnInBatchesGivesTheWholeTextsRecords) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20) / 2; ++i) {
    text += "r" + std::to_string(i) + ",\"q\r\n" + std::to_string(i) + "\",\u00e9" + (i % 7 == 0 ? "\r\n" : "\n");
  }
  const std::string utf8 = write_csv("big8.csv", text);
  // Byte by byte as UTF-16 units: what it decodes to is what counts.
  std::string wide = "\xff\xfe";
  for (const char b : text) {
    wide += b;
    wide += '\0';
  }
  const std::string utf16 = write_csv("big16.csv", wide);
  struct Case {
    std::string path;
    const std::string& bytes;
    CsvEncoding encoding;
    std::size_t batch;
  };
  for (const Case& c : {Case{utf8, text, CsvEncoding::Utf8, 1000}, Case{utf16, wide, CsvEncoding::Utf16Le, 4097},
                        Case{utf8, text, CsvEncoding::Utf8, std::size_t{1} << 20}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.batch));
    const auto whole =
        base::csv::read_csv_records(base::csv::decode_csv_with_encoding(c.bytes, c.encoding), CsvDelimiter::Comma);
    auto file = CsvFileRecords::open(c.path, c.encoding, CsvDelimiter::Comma);
    ASSERT_TRUE(file) << file.error().message();
    std::vector<base::csv::CsvRecord> all, batch;
    for (;;) {
      ASSERT_TRUE(file->next(c.batch, batch));
      if (batch.empty()) break;
      ASSERT_LE(batch.size(), c.batch);
      if (batch.size() < c.batch) {
        EXPECT_EQ(all.size() + batch.size(), whole.size());
      }
      all.insert(all.end(), batch.begin(), batch.end());
    }
    EXPECT_TRUE(all == whole) << all.size() << " records against " << whole.size();
    ASSERT_TRUE(file->next(c.batch, batch));
    EXPECT_TRUE(batch.empty());
  }
}

// One entry of a zip archive as text; empty when it cannot be read.
std::string zip_entry(const std::string& archive, const char* entry) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(z, entry, 0); f != nullptr) {
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

// Every field of a text column stays text through the commit, the solve and
// the workbook: the codes the preview keeps for their leading zeros, the
// other numbers and booleans of that column, and a column the preview read as
// numbers but the user commits as text. A number column's 007 is read as the
// user typed it.
TEST_F(CsvImportCommit, EveryFieldOfATextColumnStaysText) {
  const std::string path =
      write_csv("codes.csv", "Code,Qty,Size\n007,007,1.5\n12,3,2\n-0012,4,40\nA7,5,\nTRUE,6,7\n");
  auto preview = csv_import_preview(path);
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->columns.size(), 3u);
  EXPECT_EQ(preview->columns[0].status, ColumnStatus::NeedsAttention);
  EXPECT_EQ(preview->columns[2].detected_type, CsvColType::Number);
  CsvImportOptions opts{"Codes", preview->encoding, preview->delimiter, preview->has_header_guess, {}};
  for (const CsvColumnPreview& c : preview->columns)
    opts.columns.push_back({c.header, c.detected_type, c.decimal_style, c.date_format});
  opts.columns[1] = {"Qty", CsvColType::Number, CsvDialect::English, {}};
  opts.columns[2] = {"Size", CsvColType::String, {}, {}};
  auto sheet = csv_import(app, path, opts);
  ASSERT_TRUE(sheet) << sheet.error().message();

  auto cells = app.with_db([&](base::sql::Connection& conn) {
    return spreadsheet::solve_sheet_snapshot(conn, sheet->id, nullptr, false);
  });
  ASSERT_TRUE(cells) << cells.error().message();
  std::map<std::string, std::string> shown;  // raw -> value as read
  for (const auto& c : *cells) {
    shown[c.raw] = c.value.is_text() ? "text " + std::string(c.value.as_text())
                                     : (c.value.is_number() ? "number " + std::to_string(c.value.as_number()) : "?");
  }
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"=\"007\"", "text 007"},
                                                       {"=\"-0012\"", "text -0012"},
                                                       {"=\"12\"", "text 12"},
                                                       {"A7", "text A7"},
                                                       {"=\"TRUE\"", "text TRUE"},
                                                       {"007", "number 7.000000"},
                                                       {"3", "number 3.000000"},
                                                       {"4", "number 4.000000"},
                                                       {"5", "number 5.000000"},
                                                       {"6", "number 6.000000"},
                                                       {"=\"1.5\"", "text 1.5"},
                                                       {"=\"2\"", "text 2"},
                                                       {"=\"40\"", "text 40"},
                                                       {"=\"7\"", "text 7"}}));

  const std::string dest = (dir_.path() / "codes.xlsx").string();
  ASSERT_TRUE(export_xlsx(app, (dir_.path() / "p.qw").string(), XlsxExportRequest{{sheet->id}, dest}));
  const std::string xml = zip_entry(dest, "xl/worksheets/sheet1.xml");
  // A2 holds the text 007 (as the result of its text formula), B2 the number 7.
  EXPECT_NE(xml.find(R"(<c r="A2" t="str"><f>"007"</f><v>007</v></c>)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<c r="B2"><v>7</v></c>)"), std::string::npos) << xml;
}

// A header that repeats a name is flagged by the preview and refused by the
// commit by its name, before anything is read or written.
TEST_F(CsvImportCommit, ARepeatedHeaderIsRefusedByName) {
  const std::string path = write_csv("dup.csv", "Item,Qty,Qty\nPipe,1,2\n");
  auto preview = csv_import_preview(path);
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->columns.size(), 3u);
  EXPECT_EQ(preview->columns[2].status, ColumnStatus::Ambiguous);
  EXPECT_NE(preview->columns[2].warning.find("\"Qty\""), std::string::npos) << preview->columns[2].warning;

  CsvImportOptions opts{"Dup", CsvEncoding::Utf8, CsvDelimiter::Comma, true,
                        {{"Item", CsvColType::String, {}, {}},
                         {"Qty", CsvColType::Number, CsvDialect::English, {}},
                         {" qty", CsvColType::Number, CsvDialect::English, {}}}};
  const auto before = dump("SELECT id, name FROM worksheets ORDER BY id");
  auto r = csv_import(app, path, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "COLUMN_NAME_COLLISION");
  EXPECT_EQ(r.error().message(), "Column name already in use:  qty");
  EXPECT_EQ(dump("SELECT id, name FROM worksheets ORDER BY id"), before);
  EXPECT_EQ(depth(), 0u);
}

}  // namespace
}  // namespace qw::app::commands
