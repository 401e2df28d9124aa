// A reference to what does not exist yet binds when its target appears and
// is gone once that target is deleted; taking back what made or deleted its
// target gives it back waiting, as typed. Each case pairs a cell with a
// column default of the same text and drives the desktop's and the agent's
// own commands on one file.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "base/threads.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/support/data_calc_app.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::late_labels_test {
namespace {

namespace lang = cascade::lang;

using test_support::json_text;
using test_support::value_text;

enum class By { Desktop, Agent };

// Data holds Qty (1, 2, 3) and Rate (10, 20, 30) over three rows; Calc holds
// the cell under test in K0 of its first row and the default in K2.
class LateLabels : public test_support::DataCalcApp {
 protected:
  LateLabels() : DataCalcApp(3) {}
  // The cell in K0 of Calc's first row and the default of K2, both `text`.
  // The default is set by `by`'s own command.
  void type(std::string_view text, By by = By::Agent) {
    apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"k0","raw":{}}}])",
                      json_text(text)),
          "typed");
    if (by == By::Agent) {
      apply(
          fmt::format(R"([{{"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"k2","formula":{}}}])",
                      json_text(text)),
          "typed");
      return;
    }
    test_support::EventRecorder events;
    base::TaskPool pool{1, base::kBigStackBytes, "qw-late-labels"};
    const spreadsheet::SolveApp solve{&app, &events, &pool};
    auto r = commands::worksheets_set_column_default_formula(solve, "calc", "k2", std::string(text));
    ASSERT_TRUE(r) << r.error().message();
    pool.wait_idle();
  }
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    for (const std::string& line : dump(sql)) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  std::vector<std::string> rows_of(const std::string& sheet) {
    return ids(fmt::format("SELECT id FROM worksheet_rows WHERE worksheet_id = '{}' ORDER BY position", sheet));
  }
  void add_column(By by, const std::string& sheet, const std::string& id, const std::string& label,
                  std::int32_t position) {
    if (by == By::Agent) {
      apply(fmt::format(R"([{{"kind":"worksheets.addColumn","sheetId":"{}","position":{},"colId":"{}","label":"{}"}}])",
                        sheet, position + 1, id, label));
    } else {
      db::WorksheetColumn col;
      col.id = id;
      col.worksheet_id = sheet;
      col.label = label;
      col.position = position;
      auto r = commands::worksheet_columns_upsert(app, col);
      ASSERT_TRUE(r) << r.error().message();
    }
    hydrate(sheet);
  }
  void delete_column(By by, const std::string& sheet, const std::string& id, std::int32_t position) {
    if (by == By::Agent) {
      apply(fmt::format(R"([{{"kind":"worksheets.deleteColumn","sheetId":"{}","position":{}}}])", sheet, position + 1));
    } else {
      auto r = commands::worksheet_columns_delete(app, id);
      ASSERT_TRUE(r) << r.error().message();
    }
    hydrate(sheet);
  }
  void fill(const std::string& sheet, const std::string& col, int times) {
    const auto rows = rows_of(sheet);
    std::string set = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      set += fmt::format(R"({}{{"kind":"worksheets.setCell","sheetId":"{}","rowId":"{}","colId":"{}","raw":"{}"}})",
                         i ? "," : "", sheet, rows[i], col, (i + 1) * static_cast<std::size_t>(times));
    }
    apply(set + "]", "fill");
  }
  void undo() {
    auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
    ASSERT_TRUE(r) << r.error().message();
  }
  void revert(std::string_view what) {
    const auto seq = ids(fmt::format("SELECT seq FROM mcp_changeset_log WHERE description = '{}'", what));
    ASSERT_EQ(seq.size(), 1u) << what;
    auto r = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The sheet Late with K (x, y, z) and V (1, 2, 3), made by the agent's
  // change set "made" or by a CSV import.
  void make_late(bool import) {
    if (import) {
      const std::string path = (dir_.path() / "late.csv").string();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "K,V\nx,1\ny,2\nz,3\n";
      commands::CsvImportOptions options;
      options.name = "Late";
      options.has_header = true;
      options.columns = {{"K", commands::CsvColType::String, std::nullopt, std::nullopt},
                         {"V", commands::CsvColType::Number, base::csv::CsvDialect::English, std::nullopt}};
      auto r = commands::csv_import(app, path, options);
      ASSERT_TRUE(r) << r.error().message();
      return;
    }
    apply(R"([{"kind":"worksheets.create","sheetId":"late","name":"Late"},
              {"kind":"worksheets.addColumn","sheetId":"late","position":1,"colId":"lk","label":"K"},
              {"kind":"worksheets.addColumn","sheetId":"late","position":2,"colId":"lv","label":"V"},
              {"kind":"worksheets.insertRows","sheetId":"late","position":1,"rowHandles":["x","y","z"]},
              {"kind":"worksheets.setCell","sheetId":"late","rowHandle":"x","colId":"lk","raw":"x"},
              {"kind":"worksheets.setCell","sheetId":"late","rowHandle":"y","colId":"lk","raw":"y"},
              {"kind":"worksheets.setCell","sheetId":"late","rowHandle":"z","colId":"lk","raw":"z"},
              {"kind":"worksheets.setCell","sheetId":"late","rowHandle":"x","colId":"lv","raw":"1"},
              {"kind":"worksheets.setCell","sheetId":"late","rowHandle":"y","colId":"lv","raw":"2"},
              {"kind":"worksheets.setCell","sheetId":"late","rowHandle":"z","colId":"lv","raw":"3"}])",
          "made");
  }

  std::string default_text() {
    const auto t = ids("SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = 'k2'");
    return t.empty() ? std::string() : t[0];
  }
  // The cell and the default (read in the same row) show
  // `text` and compute `want`.
  void expect_both(std::string_view text, std::string_view want, std::string_view when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(shown("c1", "k0"), text) << "the cell";
    EXPECT_EQ(value("c1", "k0"), want) << "the cell";
    EXPECT_EQ(default_text(), text) << "the default";
    EXPECT_EQ(value("c1", "k2"), want) << "the default";
  }
};

// A this-row label of the formula's own sheet binds to the column that takes
// it, so the column's delete leaves both forms gone, whatever column takes
// the label next.
class LabelMadeThenDeleted : public LateLabels, public ::testing::WithParamInterface<std::tuple<By, By>> {};

TEST_P(LabelMadeThenDeleted, LeavesTheCellGoneAsTheDefault) {
  const auto [adds, deletes] = GetParam();
  type("=[Price]*2");
  expect_both("=[Price]*2", "#NAME?", "typed");
  add_column(adds, "calc", "kp", "Price", 1);
  fill("calc", "kp", 100);
  expect_both("=[Price]*2", "200", "the column made");
  delete_column(deletes, "calc", "kp", 1);
  expect_both("=[#REF!]*2", "#REF!", "the column deleted");
  add_column(adds, "calc", "kq", "Price", 1);
  fill("calc", "kq", 7);
  expect_both("=[#REF!]*2", "#REF!", "another column takes the label");
}

INSTANTIATE_TEST_SUITE_P(Roads, LabelMadeThenDeleted,
                         ::testing::Combine(::testing::Values(By::Desktop, By::Agent),
                                            ::testing::Values(By::Desktop, By::Agent)),
                         [](const auto& info) {
                           auto name = [](By b) { return b == By::Desktop ? "Desktop" : "Agent"; };
                           return fmt::format("{}Adds{}Deletes", name(std::get<0>(info.param)),
                                              name(std::get<1>(info.param)));
                         });

// What made a target, or deleted the sheet of a label not there yet, taken
// back: both forms wait again as typed, and bind once the target comes.
enum class Back { DeleteDataUndone, ImportUndone, CreateReverted };

struct BackCase {
  const char* name;
  Back back;
  const char* text;
  bool grown = false;  // Data grew by a row first, and the desktop set the default
};

class TakenBack : public LateLabels, public ::testing::WithParamInterface<BackCase> {};

TEST_P(TakenBack, LeavesBothFormsWaitingAsTyped) {
  const BackCase& c = GetParam();
  type(c.text, c.grown ? By::Desktop : By::Agent);
  expect_both(c.text, "#NAME?", "typed");
  switch (c.back) {
    case Back::DeleteDataUndone: {
      if (c.grown) {
        apply(R"([{"kind":"worksheets.insertRows","sheetId":"data","position":2,"rowHandles":["t"]}])", "grow");
        revert("grow");
        hydrate("data");
        auto added = commands::worksheet_rows_add(app, "data");
        ASSERT_TRUE(added) << added.error().message();
      }
      auto r = commands::worksheets_delete(app, "data");
      ASSERT_TRUE(r) << r.error().message();
      undo();
      hydrate("data");
      break;
    }
    case Back::ImportUndone:
      make_late(true);
      EXPECT_NE(value("c1", "k0"), "#NAME?") << "bound once Late is made";
      undo();
      break;
    case Back::CreateReverted:
      make_late(false);
      EXPECT_NE(value("c1", "k0"), "#NAME?") << "bound once Late is made";
      revert("made");
      break;
  }
  expect_both(c.text, "#NAME?", "taken back");
  // What it waits for comes again: both bind to it.
  if (c.back == Back::DeleteDataUndone) {
    add_column(By::Agent, "data", "dp", "Price", 2);
    fill("data", "dp", 100);
    expect_both(c.text, c.grown ? "1000" : "600", "made again");
  } else {
    make_late(c.back == Back::CreateReverted);
    const std::string want = value("c1", "k0");
    EXPECT_NE(want, "#NAME?");
    expect_both(c.text, want, "made again");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, TakenBack,
    ::testing::Values(BackCase{"DeleteDataUndone", Back::DeleteDataUndone, "=SUM(Data![:Price])"},
                      BackCase{"GrownDeleteDataUndone", Back::DeleteDataUndone, "=SUM(Data![:Price])", true},
                      BackCase{"ImportUndone", Back::ImportUndone, "=COUNT(Late!B:B)+1"},
                      BackCase{"CreateReverted", Back::CreateReverted, "=(Late!$B$3-VLOOKUP(2,Data!A1:B3,2,FALSE))"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qw::app::late_labels_test
