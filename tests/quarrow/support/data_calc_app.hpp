// Test support: two sheets for tests of what formulas name. Data holds Qty
// (1, 2, 3) and Rate (10, 20, 30) in columns A and B over three rows; Calc
// holds the given number of columns K0, K1, ... over three rows, empty.
// `apply` runs an agent change set of the given commands.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string_view>

#include "quarrow/mcp/changeset_apply.hpp"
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

 private:
  int calc_columns_;
};

}  // namespace qw::test_support
