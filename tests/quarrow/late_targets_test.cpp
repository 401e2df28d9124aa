// A formula typed while a sheet it names does not exist yet waits; when a
// sheet takes that name, by being made or renamed, the formula reads as if
// typed then, its other references (its own sheet's cells, the sheets it
// already named) standing where they stood. The cell and a column default of
// the same text agree, through the desktop's commands and an agent's.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::late_targets_test {
namespace {

namespace lang = cascade::lang;

using test_support::json_text;
using test_support::value_text;

// Data holds Qty (1, 2, 3) and Rate (10, 20, 30); Calc holds A (1, 2, 3) and
// B (100, 200, 300), the cell under test in C and the default of the same
// text in D, over three rows.
class LateTargets : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    sheet("data", "Data");
    column("dq", "data", "Qty", test_support::kUserSource, 0);
    column("dr", "data", "Rate", test_support::kUserSource, 1);
    sheet("calc", "Calc");
    const char* const labels[] = {"A", "B", "Cell", "Def"};
    const char* const ids[] = {"ca", "cb", "cell", "def"};
    for (int i = 0; i < 4; ++i) column(ids[i], "calc", labels[i], test_support::kUserSource, i);
    std::string set = "[";
    for (int i = 1; i <= 3; ++i) {
      user_row(fmt::format("d{}", i), "data", i - 1);
      user_row(fmt::format("c{}", i), "calc", i - 1);
      set += fmt::format(R"({0}{{"kind":"worksheets.setCell","sheetId":"data","rowId":"d{1}","colId":"dq","raw":"{1}"}},
                {{"kind":"worksheets.setCell","sheetId":"data","rowId":"d{1}","colId":"dr","raw":"{2}"}},
                {{"kind":"worksheets.setCell","sheetId":"calc","rowId":"c{1}","colId":"ca","raw":"{1}"}},
                {{"kind":"worksheets.setCell","sheetId":"calc","rowId":"c{1}","colId":"cb","raw":"{3}"}})",
                         i > 1 ? "," : "", i, i * 10, i * 100);
    }
    apply(set + "]", "setup");
    hydrate("data");
    hydrate("calc");
  }

  void apply(std::string_view commands, std::string_view what = "test") {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), what, std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
  }
  // The text typed in the cell and set as the default.
  void type(std::string_view text) {
    apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"cell","raw":{0}}},
          {{"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"def","formula":{0}}}])",
                      json_text(text)),
          "typed");
  }
  void rename(bool by_desk, const std::string& sheet, const std::string& name) {
    if (by_desk) {
      auto r = commands::worksheets_rename(app, sheet, name);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      apply(fmt::format(R"([{{"kind":"worksheets.renameSheet","sheetId":"{}","newName":"{}"}}])", sheet, name));
      hydrate(sheet);
    }
  }
  std::string value(const std::string& row, const std::string& col) {
    auto file = spreadsheet::solve_sheet_snapshot(conn, "calc", nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return "(unsolved)";
    for (const lang::CellSnapshot& s : *file) {
      if (s.key.row_id == row && s.key.col == col) return value_text(s.value);
    }
    return "(none)";
  }
};

struct RenameCase {
  const char* text;
  const char* want;
};

// Data renamed Late: what named Data follows it, what waited for Late binds
// to it, and the cells of the formula's own sheet stay where they were.
TEST_F(LateTargets, RenameToAWaitedNameBindsWithTheOwnSheetsCellsKept) {
  const RenameCase cases[] = {
      {"=B2+Late!B1", "210"},
      {"=Late!B1+A3", "13"},
      {"=(MIN(Data!A2:B3,AVERAGE(Data![:Qty],A3))-(SUM(Late!B1:B3)-Late!B1))", "-48"},
      {"=SUM(B1:B3)-SUM(Late![:Rate])", "540"},
      {"=Data!A2+Late!B1+A3", "15"},
      {"=MIN(Data!A2:B3,B1)+Late!B1", "12"},
  };
  for (const bool by_desk : {true, false}) {
    for (const RenameCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} by the {}", c.text, by_desk ? "desktop" : "agent"));
      type(c.text);
      EXPECT_EQ(value("c1", "cell"), "#NAME?");
      rename(by_desk, "data", "Late");
      EXPECT_EQ(value("c1", "cell"), c.want);
      EXPECT_EQ(value("c1", "def"), c.want);
      rename(by_desk, "data", "Data");
    }
  }
}

}  // namespace
}  // namespace qw::app::late_targets_test
