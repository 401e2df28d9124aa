// The exported workbook recomputed by an office suite (LibreOffice Calc,
// headless) gives the values the program shows, for the formulas whose
// references name no cell any more (a sheet or a row gone, a cell written
// past its sheet's end), for a criteria function over an error, and for a
// text literal that no workbook formula can carry. The suite is a test dependency: without it the test fails, it
// never skips.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarrow/commands/xlsx.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/office_suite.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/xlsx_cells.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

// A cell's value as text, its type kept apart: "n:3", "e:#REF!", "s:ab".
std::string shown(const test_support::XlsxCell& c) {
  const std::string type = c.type == "str" || c.type == "inlineStr" ? "s" : c.type;
  return type + ":" + c.value.value_or("");
}

// Sheet Src (Qty, Rate over two rows) stays; sheet Data was deleted, so
// the formulas name it in the form the program prints for a gone sheet.
// Calc holds one formula per row in its column F; column A holds numbers
// for the home-sheet references.
class XlsxOffice : public test_support::WorksheetProject {
 protected:
  struct Case {
    std::string raw;
    std::string program;  // the value the program computes, as shown()
    std::string b = {};   // the row's column B, none when empty
  };

  void SetUp() override {
    WorksheetProject::SetUp();
    const std::string user = R"({"kind":"user"})";
    sheet("src", "Src");
    column("sq", "src", "Qty", user, 0);
    column("sr", "src", "Rate", user, 1);
    for (int r = 0; r < 2; ++r) {
      user_row("s" + std::to_string(r), "src", r);
      cell("src", "s" + std::to_string(r), "sq", std::to_string(r + 1));
      cell("src", "s" + std::to_string(r), "sr", std::to_string(10 * (r + 1)));
    }
    sheet("calc", "Calc");
    column("ca", "calc", "A", user, 0);
    column("cb", "calc", "B", user, 1);
    column("cf", "calc", "F", user, 2);
    project_path_ = (dir_.path() / "p.qw").string();
    app.set_db(test_support::open_connection(project_path_));
    app.set_project_path(project_path_);
  }

  std::string project_path_;
  state::AppState app;
};

TEST_F(XlsxOffice, ReferencesToWhatIsGoneRecomputeAsTheProgramComputes) {
  const std::vector<Case> cases = {
      // A sheet gone.
      {"=COUNT(Data!#REF!:#REF!)+1", "e:#REF!"},
      {"=MAX(Data!#REF!:#REF!)", "e:#REF!"},
      {"=Data!#REF!*2+$A$1", "e:#REF!"},
      {"=IFERROR(Data!#REF!*2, -1)", "n:-1"},
      {"=ISBLANK(Data!#REF!)", "b:0"},
      // A row gone, a single cell's or a range's corner.
      {"=5-A#REF!", "e:#REF!"},
      {"=A#REF!", "e:#REF!"},
      {"=COUNT(A#REF!)+1", "e:#REF!"},
      {"=SUM(Src!A#REF!:B2)", "e:#REF!"},
      {"=MATCH(1, Src!A#REF!:A2, 0)", "e:#REF!"},
      {"=IFERROR(VLOOKUP(1, Src!A#REF!:B2, 2, FALSE), 7)", "n:7"},
      // Cells written past their sheet's end.
      {"=Src!B7+1", "e:#NAME?"},
      {"=B40+1", "e:#NAME?"},
      {"=IFERROR(Src!B7, 5)", "n:5"},
      {"=COUNT(Src!B7)+1", "n:1"},
      // A text literal with a character no XML document can carry.
      {"=LEN(\"a\uFFFEb\")", "n:3"},
      // An error in a criteria function's tested cells ends the program's
      // function; a workbook's passes over it.
      {"=SUMIF([:B], \">0\", [:A])", "e:#DIV/0!", "=1/0"},
      {"=COUNTIF([:B], \">0\")+1", "e:#DIV/0!"},
      // References that stand keep computing.
      {"=SUM(Src!A1:B2)+A1", "n:34"},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string row = "c" + std::to_string(k);
    user_row(row, "calc", static_cast<int>(k));
    cell("calc", row, "ca", "1");
    if (!cases[k].b.empty()) cell("calc", row, "cb", cases[k].b);
    cell("calc", row, "cf", cases[k].raw);
  }
  const fs::path dest = dir_.path() / "gone.xlsx";
  const auto exported = export_xlsx(app, project_path_, XlsxExportRequest{{"calc", "src"}, dest.string()});
  ASSERT_TRUE(exported) << exported.error().message();

  auto recomputed = test_support::office::recompute({dest.string()});
  ASSERT_TRUE(recomputed) << recomputed.error();
  const auto ours = test_support::read_xlsx_book(dest.string());
  const auto& office = recomputed->front();
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(office.empty()) << "the office suite's copy does not read back";
  ASSERT_EQ(ours.front().name, "Calc");
  ASSERT_EQ(office.front().name, "Calc");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::pair<std::uint32_t, std::uint32_t> at{static_cast<std::uint32_t>(k + 2), 2};
    const auto mine = ours.front().cells.find(at);
    const auto theirs = office.front().cells.find(at);
    ASSERT_NE(mine, ours.front().cells.end()) << cases[k].raw;
    ASSERT_NE(theirs, office.front().cells.end()) << cases[k].raw;
    // The cached result is the program's value; the suite's is its own.
    EXPECT_EQ(shown(mine->second), cases[k].program) << cases[k].raw;
    EXPECT_EQ(shown(theirs->second), cases[k].program)
        << cases[k].raw << " written as " << mine->second.formula.value_or("(a value)");
  }
}

}  // namespace
}  // namespace qw::app::commands
