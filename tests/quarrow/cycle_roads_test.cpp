// A reference cycle through a keyed lookup, on every road that solves a
// project file: a sheet alone, the sheets of one read in turn (as the
// exports solve them), and the desktop's snapshot of a newly opened project.
// Each gives each cell the same value, whichever cell it entered the cycle at.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::spreadsheet {
namespace {

using cascade::lang::CellValue;

std::string shown(const CellValue& v) {
  if (v.is_error()) return std::string(v.as_error().display());
  if (v.is_number()) return fmt::format("{}", v.as_number());
  if (v.is_text()) return std::string(v.as_text());
  return "";
}

// Prices (promoted on Code): P1 5, P2 7, and a third key that sums Take's
// Qty. Take: Qty is Prices.Price("P2"), then 3. Calc: the total of Take's
// Qty, and a lookup of P1 over the key column that holds the cycle.
class CycleRoads : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    const char* user = R"({"kind":"user"})";
    sheet("prices", "Prices");
    exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 'prices'");
    column("pc", "prices", "Code", user, 1);
    column("pp", "prices", "Price", user, 2);
    exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'pc'");
    const char* prices[][3] = {{"p1", "P1", "5"}, {"p2", "P2", "7"}, {"p3", "=SUM(Take![:Qty])", "9"}};
    for (int r = 0; r < 3; ++r) {
      user_row(prices[r][0], "prices", r + 1);
      cell("prices", prices[r][0], "pc", prices[r][1]);
      cell("prices", prices[r][0], "pp", prices[r][2]);
    }
    two_cells("take", "Take", "tq", "Qty", {"=Prices.Price(\"P2\")", "3"});
    two_cells("calc", "Calc", "cx", "X", {"=SUM(Take![:Qty])", "=Prices.Price(\"P1\")"});
  }

  // A sheet of one column and two rows, `id`1 and `id`2 (first letter).
  void two_cells(const std::string& id, const std::string& name, const std::string& col, const std::string& label,
                 const std::array<const char*, 2>& raws) {
    sheet(id, name);
    column(col, id, label, R"({"kind":"user"})", 1);
    for (int r = 0; r < 2; ++r) {
      const std::string row = id.substr(0, 1) + std::to_string(r + 1);
      user_row(row, id, r + 1);
      cell(id, row, col, raws[r]);
    }
  }

  const std::map<std::string, std::string> want = {
      {"prices/p1/pc", "P1"},      {"prices/p1/pp", "5"}, {"prices/p2/pc", "P2"},      {"prices/p2/pp", "7"},
      {"prices/p3/pc", "#CYCLE!"}, {"prices/p3/pp", "9"}, {"take/t1/tq", "#CYCLE!"},  {"take/t2/tq", "3"},
      {"calc/c1/cx", "#CYCLE!"},   {"calc/c2/cx", "5"},
  };
  void expect_wanted(std::string_view sheet, std::string_view row, std::string_view col, const CellValue& v) {
    const std::string key = fmt::format("{}/{}/{}", sheet, row, col);
    const auto it = want.find(key);
    ASSERT_NE(it, want.end()) << key;
    EXPECT_EQ(shown(v), it->second) << key;
  }
};

TEST_F(CycleRoads, EveryRoadGivesEachCellTheSameValue) {
  const std::vector<std::vector<const char*>> orders = {
      {"prices", "take", "calc"}, {"take", "calc", "prices"}, {"calc", "prices", "take"}};
  for (const bool key_batches_only : {true, false}) {
    SCOPED_TRACE(key_batches_only ? "key batches" : "faster roads");
    for (const char* id : orders.front()) {
      SCOPED_TRACE(fmt::format("{} alone", id));
      auto cells = solve_sheet_snapshot(conn, id, nullptr, true, key_batches_only);
      ASSERT_TRUE(cells) << cells.error().message();
      EXPECT_EQ(cells->size(), id == std::string_view("prices") ? 6u : 2u);
      for (const auto& c : *cells) expect_wanted(c.key.sheet_id, c.key.row_id, c.key.col, c.value);
    }
    for (const auto& order : orders) {
      SCOPED_TRACE(fmt::format("one read, {} first", order.front()));
      SheetSnapshots solves(conn, nullptr, key_batches_only);
      for (const char* id : order) {
        auto streamed = solves.stream(id, true, [&](SnapshotCell&& c) { expect_wanted(id, c.row_id, c.col_id, c.value); });
        ASSERT_TRUE(streamed) << streamed.error().message();
      }
    }
  }
  for (const auto& order : orders) {
    SCOPED_TRACE(fmt::format("the desktop, {} first", order.front()));
    state::AppState app;
    const std::string path = (dir_.path() / "p.qw").string();
    app.set_db(test_support::open_connection(path));
    app.set_project_path(path);
    for (const char* id : order) {
      auto cells = formula_snapshot_sheet_cells(app, id);
      ASSERT_TRUE(cells) << cells.error().message();
      for (const auto& c : *cells) expect_wanted(c.key.sheet_id, c.key.row_id, c.key.col, c.value);
    }
  }
}

}  // namespace
}  // namespace qw::app::spreadsheet
