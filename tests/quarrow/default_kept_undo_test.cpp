// A desktop undo entry kept across the agent's edits replays on a layout
// other than the one it was made on: the columns its steps put back or take
// out then move what a column default names, which must follow them as the
// same text in a cell does, through undo, redo and undo again.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/lang/types.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::default_kept_undo_test {
namespace {

namespace lang = cascade::lang;
using test_support::value_text;

// The desktop's edit, then the agent's, then the desktop's undo and redo.
struct Case {
  const char* name;
  const char* text;        // typed as E's default and as a cell of E
  const char* desk_sheet;  // the desktop deletes the column `desk_delete` of it, or inserts at `desk_insert`
  const char* desk_delete;
  int desk_insert;     // 0-based; used when `desk_delete` is null
  const char* agent;   // the agent's change set
  const char* undone;  // what both compute once the desktop's edit is undone
  const char* redone;  // and once it is done again; null when that takes the default's column
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Data: Qty (1, 2, 3), Rate (10, 20, 30), Code (x, y, z). E: A (1, 2), B (100, 200), Def, Cell.
const Case kCases[] = {
    // The undo puts Code back at its old position, now before Rate.
    {"ColumnBackBeforeWhatItNames", "=Data!B2", "data", "dc", 0,
     R"([{"kind":"worksheets.addColumn","sheetId":"data","position":2,"colId":"new","label":"New"}])", "20", "20"},
    {"RangeOverWhatComesBack", "=SUM(Data!A1:B3)", "data", "dc", 0,
     R"([{"kind":"worksheets.addColumn","sheetId":"data","position":1,"colId":"new","label":"New"}])", "66", "66"},
    // The undo takes out a column the desktop inserted, now before what the default names.
    {"InsertedColumnTakenOut", "=Data!A2", "data", nullptr, 3,
     R"([{"kind":"worksheets.moveColumn","sheetId":"data","colId":"desk","position":1}])", "2", "2"},
    // On the default's own sheet.
    {"OwnSheet", "=B1+A2", "e", "ex", 0,
     R"([{"kind":"worksheets.addColumn","sheetId":"e","position":1,"colId":"new","label":"New"}])", "102", "102"},
    // The undo puts back the default's own column, with what its default named.
    {"DefaultsColumnBack", "=Data!B2", "e", "ed", 0,
     R"([{"kind":"worksheets.addColumn","sheetId":"data","position":1,"colId":"new","label":"New"}])", "20", nullptr},
    {"DefaultsColumnBackOverOwnSheet", "=SUM(A1:B1)", "e", "ed", 0,
     R"([{"kind":"worksheets.addColumn","sheetId":"e","position":1,"colId":"new","label":"New"}])", "101", nullptr},
};

class DefaultKeptUndo : public test_support::WsApp, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("data", "Data");
    const char* dl[] = {"Qty", "Rate", "Code"};
    const char* di[] = {"dq", "dr", "dc"};
    for (int i = 0; i < 3; ++i) column(di[i], "data", dl[i], test_support::kUserSource, i);
    sheet("e", "E");
    const char* el[] = {"A", "B", "X", "Def", "Cell"};
    const char* ei[] = {"ea", "eb", "ex", "ed", "ec"};
    for (int i = 0; i < 5; ++i) column(ei[i], "e", el[i], test_support::kUserSource, i);
    std::string set = "[";
    const auto put = [&](const char* sheet, const std::string& row, const char* col, const std::string& raw) {
      if (set.size() > 1) set += ",";
      set += fmt::format(R"({{"kind":"worksheets.setCell","sheetId":"{}","rowId":"{}","colId":"{}","raw":"{}"}})",
                         sheet, row, col, raw);
    };
    for (int i = 1; i <= 3; ++i) {
      const std::string r = fmt::format("d{}", i);
      user_row(r, "data", i - 1);
      put("data", r, "dq", std::to_string(i));
      put("data", r, "dr", std::to_string(10 * i));
      put("data", r, "dc", std::string(1, static_cast<char>('w' + i)));
    }
    for (int i = 1; i <= 2; ++i) {
      const std::string r = fmt::format("e{}", i);
      user_row(r, "e", i - 1);
      put("e", r, "ea", std::to_string(i));
      put("e", r, "eb", std::to_string(100 * i));
    }
    apply(set + "]");
  }

  void apply(std::string_view commands) {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), "test", std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
    hydrate("data");
    hydrate("e");
  }

  // (default, cell) of row e1 as the file computes them, and the default's text.
  std::string seen() {
    std::string def = "(none)", cell = "(none)";
    auto file = spreadsheet::solve_sheet_snapshot(conn, "e", nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    for (const lang::CellSnapshot& c : file ? *file : std::vector<lang::CellSnapshot>{}) {
      if (c.key.row_id != "e1") continue;
      if (c.key.col == "ed") def = value_text(c.value);
      if (c.key.col == "ec") cell = value_text(c.value);
    }
    const auto text = dump("SELECT default_formula FROM worksheet_columns WHERE id = 'ed'");
    return fmt::format("default {}, cell {} (default text {})", def, cell, text.empty() ? "(gone)" : text[0]);
  }
  static std::string both(const char* value, const std::string& shown) {
    const std::string text = shown.substr(shown.find('('));
    return fmt::format("default {0}, cell {0} {1}", value, text);
  }

  void replay(spreadsheet::ReplayDirection d) {
    auto r = spreadsheet::run_undo_redo(app, d);
    ASSERT_TRUE(r) << r.error().message();
  }
};

INSTANTIATE_TEST_SUITE_P(Cases, DefaultKeptUndo, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_P(DefaultKeptUndo, TheDefaultFollowsWhatTheReplayedStepsMove) {
  const Case& c = GetParam();
  exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = 'ed'", c.text);
  apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"e","rowId":"e1","colId":"ec","raw":"{}"}}])", c.text));
  if (c.desk_delete != nullptr) {
    auto r = commands::worksheet_columns_delete(app, c.desk_delete);
    ASSERT_TRUE(r) << r.error().message();
  } else {
    db::WorksheetColumn col;
    col.id = "desk";
    col.worksheet_id = c.desk_sheet;
    col.label = "Desk";
    col.position = c.desk_insert;
    auto r = commands::worksheet_columns_upsert(app, col);
    ASSERT_TRUE(r) << r.error().message();
  }
  apply(c.agent);
  replay(spreadsheet::ReplayDirection::Undo);
  std::string now = seen();
  EXPECT_EQ(now, both(c.undone, now)) << "undone";
  replay(spreadsheet::ReplayDirection::Redo);
  now = seen();
  if (c.redone != nullptr) {
    EXPECT_EQ(now, both(c.redone, now)) << "redone";
  }
  replay(spreadsheet::ReplayDirection::Undo);
  now = seen();
  EXPECT_EQ(now, both(c.undone, now)) << "undone again";
}

}  // namespace
}  // namespace qw::app::default_kept_undo_test
