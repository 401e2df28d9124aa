// Test support: two sheets for tests of what formulas name. Data holds Qty
// (1, 2, 3) and Rate (10, 20, 30) in columns A and B over three rows; Calc
// holds the given number of columns K0, K1, ... over three rows, empty.
// `apply` runs an agent change set of the given commands; `value` and `shown`
// read a cell of Calc as a cold solve of the file computes and shows it.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::test_support {

class DataCalcApp : public WsApp {
 protected:
  explicit DataCalcApp(int calc_columns) : calc_columns_(calc_columns) {}

  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    sheet("data", "Data");
    column("dq", "data", "Qty", kUserSource, 0);
    column("dr", "data", "Rate", kUserSource, 1);
    sheet("calc", "Calc");
    for (int i = 0; i < calc_columns_; ++i)
      column(fmt::format("k{}", i), "calc", fmt::format("K{}", i), kUserSource, i);
    for (int i = 1; i <= 3; ++i) {
      user_row(fmt::format("d{}", i), "data", i - 1);
      user_row(fmt::format("c{}", i), "calc", i - 1);
      apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"data","rowId":"d{0}","colId":"dq","raw":"{0}"}},
                {{"kind":"worksheets.setCell","sheetId":"data","rowId":"d{0}","colId":"dr","raw":"{1}"}}])",
                        i, i * 10),
            "setup");
    }
    hydrate("data");
    hydrate("calc");
  }

  void apply(std::string_view commands, std::string_view what = "test") {
    auto out = app::mcp::apply_changeset(conn, changeset_commands_of(commands), what, std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
  }

  // Every cell's value of `sheet`, by "row/col".
  std::map<std::string, std::string> values_of(const std::string& sheet) {
    std::map<std::string, std::string> out;
    auto file = app::spreadsheet::solve_sheet_snapshot(conn, sheet, nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return out;
    for (const cascade::lang::CellSnapshot& s : *file) out[s.key.row_id + "/" + s.key.col] = value_text(s.value);
    return out;
  }
  std::string value(const std::string& row, const std::string& col) {
    auto all = values_of("calc");
    auto it = all.find(row + "/" + col);
    return it == all.end() ? "(none)" : it->second;
  }
  // The text the grid shows for Calc's cell.
  std::string shown(const std::string& row, const std::string& col) {
    auto raw = conn.query_optional<std::string>(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = 'calc' AND row_id = ?1 AND col_id = ?2",
        [](const base::sql::Statement& st) { return st.get<std::string>(0); }, row, col);
    EXPECT_TRUE(raw);
    if (!raw || !*raw) return "(none)";
    auto blobs = app::spreadsheet::SheetFormulaBlobs::read(conn, "calc");
    if (!blobs) return "(blobs)";
    app::spreadsheet::FormulaTexts texts(conn);
    auto text = texts.shown("calc", **raw, blobs->find(row, col));
    return text ? *text : "(shown)";
  }

 private:
  int calc_columns_;
};

}  // namespace qw::test_support
