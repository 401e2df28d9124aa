// The CSV export: field forms per dialect, the file layout, the atomic write,
// and the whole export of a sheet from a project file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

std::string slurp_export(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sheet's export as the command's task runs it, on the project's path.
QwResult<void> csv_export_now(state::AppState& app, const std::string& sheet_id, const std::string& dest,
                              const CsvExportOptions& options) {
  return export_worksheet_csv(app, app.project_path(), sheet_id, dest, options.dialect, options.write_bom);
}

std::vector<std::string> export_dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CsvExportFields, TextAndDialectGiveTheField) {
  struct Case {
    const char* text;
    CsvDialect dialect;
    const char* field;
  };
  const Case cases[] = {
      {"1234.56", CsvDialect::English, "1234.56"},
      {"1234.56", CsvDialect::European, "1234,56"},
      {".5", CsvDialect::European, ",5"},
      {"12.", CsvDialect::European, "12,"},
      {"1,5", CsvDialect::European, "1,5"},          // no quoting for a comma in a European file
      {"1,5", CsvDialect::English, "\"1,5\""},
      {"a;b", CsvDialect::European, "\"a;b\""},
      {"a;b", CsvDialect::English, "a;b"},
      {"1,234.56", CsvDialect::European, "1,234.56"},
      {"1e5", CsvDialect::European, "1e5"},
      {"1.2.3", CsvDialect::European, "1.2.3"},
      {".", CsvDialect::European, "."},
      {"6\" pipe", CsvDialect::English, "\"6\"\" pipe\""},
      {"a\nb", CsvDialect::English, "\"a\nb\""},
      {"a\rb", CsvDialect::European, "\"a\rb\""},
      {" x\t", CsvDialect::English, " x\t"},
      {"", CsvDialect::English, ""},
      // Plain numbers in the dialect's own mark are numbers, not formulas.
      {"-5", CsvDialect::English, "-5"},
      {"-5", CsvDialect::European, "-5"},
      {"-0.5", CsvDialect::English, "-0.5"},
      {"-0.5", CsvDialect::European, "-0,5"},
      {"+3", CsvDialect::English, "+3"},
      // Whatever a spreadsheet would evaluate stays guarded.
      {"-", CsvDialect::English, "\"=\"\"-\"\"\""},
      {"-1e5", CsvDialect::English, "\"=\"\"-1e5\"\"\""},
      {"=SUM(A1)", CsvDialect::English, "\"=\"\"=SUM(A1)\"\"\""},
      {"=A1*2", CsvDialect::European, "\"=\"\"=A1*2\"\"\""},
      {"+1\"x", CsvDialect::English, "\"=\"\"+1\"\"\"\"x\"\"\""},
      {"@cmd", CsvDialect::English, "\"=\"\"@cmd\"\"\""},
      {"-1,5", CsvDialect::English, "\"=\"\"-1,5\"\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.dialect == CsvDialect::English ? " en" : " eu"));
    const std::vector<std::string> one{c.text};
    EXPECT_EQ(csv_export_row_fields(one, c.dialect), std::vector<std::string>{c.field});
    // The file writer puts the same field, and a header label is quoted
    // without being localised.
    spreadsheet::SheetExportRead sheet;
    db::WorksheetColumn col;
    col.id = "c";
    col.label = c.text;
    sheet.columns.push_back(col);
    sheet.layout = cascade::engine::SheetLayout({"r"}, {"c"});
    sheet.cells = {{cascade::lang::CellKey("s", "r", "c"), cascade::lang::CellValue::empty(), c.text}};
    EXPECT_EQ(build_csv_export(sheet, c.dialect, false), quote_csv_field(c.text, c.dialect) + "\n" + c.field + "\n");
  }
}

TEST(CsvExportFields, OptionsReader) {
  auto obj = base::json::from_text<CsvExportOptions>(R"({"writeBom":false,"dialect":"european","x":1})");
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->dialect, CsvDialect::European);
  EXPECT_FALSE(obj->write_bom);
  auto arr = base::json::from_text<CsvExportOptions>(R"(["english",true])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->write_bom);
  auto short_array = base::json::from_text<CsvExportOptions>(R"(["english"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct CsvExportOptions with 2 elements"), std::string::npos)
      << short_array.error().message;
  auto missing = base::json::from_text<CsvExportOptions>(R"({"dialect":"english"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `writeBom`"), std::string::npos);
}

TEST(CsvExportFile, HeaderGridAndLineEnds) {
  spreadsheet::SheetExportRead sheet;
  for (const char* id : {"c1", "c2", "c3"}) {
    db::WorksheetColumn col;
    col.id = id;
    sheet.columns.push_back(col);
  }
  sheet.columns[0].label = "Item";
  sheet.columns[2].label = "6\" pipe";
  sheet.layout = cascade::engine::SheetLayout({"r1", "r2", "r3"}, {"c1", "c2", "c3"});
  using cascade::lang::CellKey;
  using cascade::lang::CellValue;
  sheet.cells = {
      {CellKey("s", "r3", "c3"), CellValue::number(2), "=A1*2"},
      {CellKey("s", "r1", "c2"), CellValue::number(1234.56), "1234.56"},
      {CellKey("s", "r1", "c1"), CellValue::text("a;b"), "a;b"},
      {CellKey("s", "rX", "c1"), CellValue::text("gone"), "gone"},  // not in the layout
  };
  EXPECT_EQ(build_csv_export(sheet, CsvDialect::European, false),
            "Item;;\"6\"\" pipe\"\n\"a;b\";1234,56;\n;;\n;;\"=\"\"=A1*2\"\"\"\n");
  EXPECT_EQ(build_csv_export(sheet, CsvDialect::English, true),
            "\xEF\xBB\xBFItem,,\"6\"\" pipe\"\na;b,1234.56,\n,,\n,,\"=\"\"=A1*2\"\"\"\n");

  sheet.layout = cascade::engine::SheetLayout({}, {"c1", "c2", "c3"});
  sheet.columns[0].label.reset();
  sheet.columns[2].label.reset();
  EXPECT_EQ(build_csv_export(sheet, CsvDialect::English, true), "\xEF\xBB\xBF,,\n");
}

TEST(ExportWrite, ReplacesTheFileAndLeavesNoTemporary) {
  test_support::TempDir dir;
  const std::string dest = (dir.path() / "out.csv").string();
  ASSERT_TRUE(write_export_atomic(dest, "first\n"));
  ASSERT_TRUE(write_export_atomic(dest, "second\n"));
  EXPECT_EQ(slurp_export(dest), "second\n");
  EXPECT_EQ(export_dir_entries(dir.path()), std::vector<std::string>{"out.csv"});
}

TEST(ExportWrite, FailuresKeepTheOldFileAndRemoveTheTemporary) {
  test_support::TempDir dir;
  // Parent checks touch nothing.
  auto none = write_export_atomic((dir.path() / "nope" / "out.csv").string(), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Invalid argument: parent directory does not exist: " + (dir.path() / "nope").string());
  auto root = write_export_atomic("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "IO error: export path is not a regular file: /");

  // A destination that cannot be replaced (a non-empty folder) is refused
  // before anything is written: no temporary file is left.
  const fs::path blocked = dir.path() / "blocked.csv";
  fs::create_directory(blocked);
  std::ofstream(blocked / "keep") << "old";
  auto r = write_export_atomic(blocked.string(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "IO_ERROR");
  EXPECT_EQ(r.error().message(), "IO error: export path is not a regular file: " + blocked.string());
  EXPECT_EQ(export_dir_entries(dir.path()), std::vector<std::string>{"blocked.csv"});
  EXPECT_EQ(slurp_export(blocked / "keep"), "old");

  // An unwritable folder: the temporary file cannot be created, the old file stays.
  if (::geteuid() != 0) {
    const fs::path ro = dir.path() / "ro";
    fs::create_directory(ro);
    std::ofstream(ro / "out.csv") << "old";
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    auto w = write_export_atomic((ro / "out.csv").string(), "new");
    fs::permissions(ro, fs::perms::owner_all);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("IO error: create tempfile " + (ro / ".out.csv.qw-export-").string()))
        << w.error().message();
    EXPECT_EQ(slurp_export(ro / "out.csv"), "old");
    EXPECT_EQ(export_dir_entries(ro), std::vector<std::string>{"out.csv"});
  }
}

class CsvExportSheet : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("1", "Take");
    column("10", "1", "Item", R"({"kind":"user"})", 1);
    column("11", "1", "Qty", R"({"kind":"user"})", 2);
    column("12", "1", "Twice", R"({"kind":"user"})", 3);
    exec("UPDATE worksheet_columns SET default_formula = '=[Qty]*2' WHERE id = '12'");
    user_row("r1", "1", 1);
    user_row("r2", "1", 2);
    cell("1", "r1", "10", "Pipe, 6\"");
    cell("1", "r1", "11", "2.5");
    cell("1", "r2", "10", "=1/0");
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    app.set_project_path((dir_.path() / "p.qw").string());
  }
  state::AppState app;
};

TEST_F(CsvExportSheet, WritesRawTextsOfTheSheetAndItsDefaults) {
  const std::string dest = (dir_.path() / "take.csv").string();
  ASSERT_TRUE(csv_export_now(app, "1", dest, CsvExportOptions{CsvDialect::European, false}));
  EXPECT_EQ(slurp_export(dest), "Item;Qty;Twice\n\"Pipe, 6\"\"\";2,5;\"=\"\"=[Qty]*2\"\"\"\n"
                                "\"=\"\"=1/0\"\"\";;\"=\"\"=[Qty]*2\"\"\"\n");
}

TEST_F(CsvExportSheet, UnknownSheetWritesNothing) {
  const std::string dest = (dir_.path() / "none.csv").string();
  auto r = csv_export_now(app, "99", dest, CsvExportOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid argument: Worksheet 99 has no columns to export");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(CsvExportSheet, WithoutAProjectPathReadsOnTheProjectConnection) {
  app.set_project_path(std::nullopt);
  const std::string dest = (dir_.path() / "fallback.csv").string();
  ASSERT_TRUE(csv_export_now(app, "1", dest, CsvExportOptions{CsvDialect::English, false}));
  EXPECT_EQ(slurp_export(dest), "Item,Qty,Twice\n\"Pipe, 6\"\"\",2.5,\"=\"\"=[Qty]*2\"\"\"\n"
                                "\"=\"\"=1/0\"\"\",,\"=\"\"=[Qty]*2\"\"\"\n");
  app.set_db(std::nullopt);
  EXPECT_EQ(csv_export_now(app, "1", dest, CsvExportOptions{}).error().code(), "NO_PROJECT_OPEN");
}

// The end of the program stops an export wherever it is: before its read
// (the read's first statement is interrupted) and once its content is ready
// (the write stops before the rename). Either way the user's earlier file is
// left as it was and nothing is left beside it.
TEST_F(CsvExportSheet, TheEndOfTheProgramStopsTheExportAndKeepsTheEarlierFile) {
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  const std::string dest = (out / "take.csv").string();
  { std::ofstream(dest) << "earlier"; }
  enum class When { BeforeTheRead, ContentReady };
  for (When when : {When::BeforeTheRead, When::ContentReady}) {
    SCOPED_TRACE(static_cast<int>(when));
    state::AppState ending;  // the flag, once set, stays set
    ending.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    ending.set_project_path((dir_.path() / "p.qw").string());
    if (when == When::BeforeTheRead) ending.stop_long_work();
    bool midway = false;
    auto r = export_worksheet_csv(ending, ending.project_path(), "1", dest, CsvDialect::English, true, [&] {
      midway = true;
      ending.stop_long_work();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The export stopped: the program is closing.");
    EXPECT_EQ(midway, when == When::ContentReady);
    EXPECT_EQ(slurp_export(dest), "earlier");
    EXPECT_EQ(export_dir_entries(out), std::vector<std::string>{"take.csv"});
  }
  // The same program's next export, not ending, replaces the file.
  ASSERT_TRUE(csv_export_now(app, "1", dest, CsvExportOptions{CsvDialect::English, false}));
  EXPECT_NE(slurp_export(dest), "earlier");
}

// The read itself watches the flag: with it set, a sheet of some size is
// not read to its end, its statements are interrupted (SQLite looks at the
// flag every few hundred steps of a statement, so a sheet of two rows could
// be read whole).
TEST_F(CsvExportSheet, TheReadIsInterruptedOnceTheProgramEnds) {
  sheet("2", "Long");
  column("20", "2", "N", R"({"kind":"user"})", 1);
  for (int i = 0; i < 400; ++i) {
    user_row("n" + std::to_string(i), "2", i);
    cell("2", "n" + std::to_string(i), "20", std::to_string(i));
  }
  const std::atomic<bool> stop{true};
  for (const std::optional<std::string>& path : {app.project_path(), std::optional<std::string>()}) {
    auto grid = read_csv_export_grid(app, path, "2", &stop);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error().code(), "DATABASE_ERROR");
    EXPECT_NE(grid.error().message().find("interrupted"), std::string::npos) << grid.error().message();
  }
  // The project connection is left without the guard.
  auto whole = read_csv_export_grid(app, std::nullopt, "2");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->raws().back(), "399");
}

// The atomic write stops between its pieces and before its rename.
TEST(ExportWrite, ASetStopFlagKeepsTheOldFileAndRemovesTheTemporary) {
  test_support::TempDir dir;
  const std::string dest = (dir.path() / "out.csv").string();
  ASSERT_TRUE(write_export_atomic(dest, "old"));
  const std::atomic<bool> stop{true};
  for (const std::string& bytes : {std::string(), std::string("new"), std::string(9u << 20, 'x')}) {
    auto r = write_export_atomic(dest, bytes, &stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), export_stopped());
    EXPECT_EQ(slurp_export(dest), "old");
    EXPECT_EQ(export_dir_entries(dir.path()), std::vector<std::string>{"out.csv"});
  }
  bool filled = false;
  auto via = write_export_atomic_via(
      (dir.path() / ".out.csv.tmp").string(), dest,
      [&]() -> QwResult<void> {
        filled = true;
        return {};
      },
      &stop);
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error(), export_stopped());
  EXPECT_FALSE(filled);
  EXPECT_EQ(slurp_export(dest), "old");
  EXPECT_EQ(export_dir_entries(dir.path()), std::vector<std::string>{"out.csv"});
}

// A stop that comes once the file was filled and is on disk, before the
// rename, still keeps the earlier file: the last look at the flag is the
// one right before the rename.
TEST(ExportWrite, AStopAfterTheLastFillKeepsTheOldFile) {
  test_support::TempDir dir;
  const std::string dest = (dir.path() / "out.csv").string();
  ASSERT_TRUE(write_export_atomic(dest, "old"));
  const std::string temp = (dir.path() / ".out.csv.tmp").string();
  std::atomic<bool> stop{false};
  bool filled = false;
  auto via = write_export_atomic_via(
      temp, dest,
      [&]() -> QwResult<void> {
        std::ofstream(temp, std::ios::binary) << "new";
        filled = true;
        return {};
      },
      &stop, [&] { stop = true; });
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error(), export_stopped());
  EXPECT_TRUE(filled);
  EXPECT_EQ(slurp_export(dest), "old");
  EXPECT_EQ(export_dir_entries(dir.path()), std::vector<std::string>{"out.csv"});
}

}  // namespace
}  // namespace qw::app::commands
