// A reference cycle through a keyed lookup, alone or read through a scoped
// aggregate, on every road that solves a project file: a sheet alone, the
// sheets of one read in turn (as the exports solve them), and the desktop's
// snapshot of a newly opened project. Each gives each cell the same value,
// whichever cell it entered the cycle at.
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

// Prices (promoted on Code, priced in Price) with the codes and prices given,
// and sheets of one column (`id`1, `id`2, ... by the first letter of `id`).
class CycleRoads : public test_support::WorksheetProject {
 protected:
  void prices(const std::vector<std::array<const char*, 2>>& rows) {
    const char* user = R"({"kind":"user"})";
    sheet("prices", "Prices");
    exec("UPDATE worksheets SET is_lookup_table = 1 WHERE id = 'prices'");
    column("pc", "prices", "Code", user, 1);
    column("pp", "prices", "Price", user, 2);
    exec("UPDATE worksheet_columns SET is_key = 1 WHERE id = 'pc'");
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::string row = "p" + std::to_string(r + 1);
      user_row(row, "prices", static_cast<int>(r) + 1);
      cell("prices", row, "pc", rows[r][0]);
      cell("prices", row, "pp", rows[r][1]);
    }
  }

  void one_column(const std::string& id, const std::string& name, const std::string& col, const std::string& label,
                  const std::vector<const char*>& raws) {
    sheet(id, name);
    column(col, id, label, R"({"kind":"user"})", 1);
    for (std::size_t r = 0; r < raws.size(); ++r) {
      const std::string row = id.substr(0, 1) + std::to_string(r + 1);
      user_row(row, id, static_cast<int>(r) + 1);
      cell(id, row, col, raws[r]);
    }
  }

  // Each sheet alone, the sheets of one read in turn (in each rotation of
  // `sheets`) and the desktop on a newly opened project, in the same orders:
  // every cell shows what `want` holds for it ("sheet/row/column").
  void expect_every_road(const std::map<std::string, std::string>& want, const std::vector<const char*>& sheets) {
    // Named in each message: a streamed read may hand cells over on a thread
    // of its own, where the traces are not seen.
    std::string road;
    auto expect_wanted = [&](std::string_view sheet, std::string_view row, std::string_view col, const CellValue& v) {
      const std::string key = fmt::format("{}/{}/{}", sheet, row, col);
      const auto it = want.find(key);
      ASSERT_NE(it, want.end()) << key << " on " << road;
      EXPECT_EQ(shown(v), it->second) << key << " on " << road;
    };
    std::vector<std::vector<const char*>> orders;
    for (std::size_t first = 0; first < sheets.size(); ++first) {
      std::vector<const char*> order;
      for (std::size_t i = 0; i < sheets.size(); ++i) order.push_back(sheets[(first + i) % sheets.size()]);
      orders.push_back(std::move(order));
    }
    for (const bool key_batches_only : {true, false}) {
      const char* reads = key_batches_only ? "key batches" : "faster roads";
      for (const char* id : sheets) {
        road = fmt::format("{}, {} alone", reads, id);
        auto cells = solve_sheet_snapshot(conn, id, nullptr, true, key_batches_only);
        ASSERT_TRUE(cells) << cells.error().message();
        const std::string prefix = std::string(id) + "/";
        std::size_t wanted = 0;
        for (const auto& [key, value] : want) wanted += key.starts_with(prefix) ? 1 : 0;
        EXPECT_EQ(cells->size(), wanted);
        for (const auto& c : *cells) expect_wanted(c.key.sheet_id, c.key.row_id, c.key.col, c.value);
      }
      for (const auto& order : orders) {
        road = fmt::format("{}, one read, {} first", reads, order.front());
        SheetSnapshots solves(conn, nullptr, key_batches_only);
        for (const char* id : order) {
          auto streamed =
              solves.stream(id, true, [&](SnapshotCell&& c) { expect_wanted(id, c.row_id, c.col_id, c.value); });
          ASSERT_TRUE(streamed) << streamed.error().message();
        }
      }
    }
    for (const auto& order : orders) {
      road = fmt::format("the desktop, {} first", order.front());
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
};

// Prices: P1 5, P2 7, and a third key that sums Take's Qty. Take: Qty is
// Prices.Price("P2"), then 3. Calc: the total of Take's Qty, and a lookup of
// P1 over the key column that holds the cycle.
TEST_F(CycleRoads, EveryRoadGivesEachCellTheSameValue) {
  prices({{{"P1", "5"}, {"P2", "7"}, {"=SUM(Take![:Qty])", "9"}}});
  one_column("take", "Take", "tq", "Qty", {"=Prices.Price(\"P2\")", "3"});
  one_column("calc", "Calc", "cx", "X", {"=SUM(Take![:Qty])", "=Prices.Price(\"P1\")"});
  expect_every_road(
      {
          {"prices/p1/pc", "P1"},      {"prices/p1/pp", "5"}, {"prices/p2/pc", "P2"},      {"prices/p2/pp", "7"},
          {"prices/p3/pc", "#CYCLE!"}, {"prices/p3/pp", "9"}, {"take/t1/tq", "#CYCLE!"},  {"take/t2/tq", "3"},
          {"calc/c1/cx", "#CYCLE!"},   {"calc/c2/cx", "5"},
      },
      {"prices", "take", "calc"});
}

// The same cycle closed by a scoped kernel over the project's Qty columns
// (Take's alone): Calc's kernel of the same text, a plain scoped total and a
// kernel of another text read Take's first Qty, #CYCLE! on every road.
TEST_F(CycleRoads, AScopedKernelOverACyclesCellsIsTheSameOnEveryRoad) {
  prices({{{"P1", "5"}, {"P2", "7"}, {"=SUM.project([:Qty]*1)", "9"}}});
  one_column("take", "Take", "tq", "Qty", {"=Prices.Price(\"P2\")", "3"});
  one_column("calc", "Calc", "cx", "X",
             {"=SUM.project([:Qty]*1)", "=SUM.project([:Qty])", "=AVERAGE.project([:Qty]*2)", "=Prices.Price(\"P1\")"});
  expect_every_road(
      {
          {"prices/p1/pc", "P1"},      {"prices/p1/pp", "5"},       {"prices/p2/pc", "P2"},
          {"prices/p2/pp", "7"},       {"prices/p3/pc", "#CYCLE!"}, {"prices/p3/pp", "9"},
          {"take/t1/tq", "#CYCLE!"},   {"take/t2/tq", "3"},         {"calc/c1/cx", "#CYCLE!"},
          {"calc/c2/cx", "#CYCLE!"},   {"calc/c3/cx", "#CYCLE!"},   {"calc/c4/cx", "5"},
      },
      {"prices", "take", "calc"});
}

// A scoped lookup: Loop's kernel prices Take's codes in Prices, whose P1 price
// catches what Loop gives while the cycle is open (IFERROR). Calc's kernel of
// the same text reads P1's price: #CYCLE! on every road.
TEST_F(CycleRoads, AScopedLookupOverACyclesCellsIsTheSameOnEveryRoad) {
  prices({{{"P1", "=IFERROR(SUM(Loop![:L]),5)"}, {"P2", "7"}}});
  sheet("take", "Take");
  column("tc", "take", "Code", R"({"kind":"user"})", 1);
  column("tq", "take", "Qty", R"({"kind":"user"})", 2);
  user_row("t1", "take", 1);
  cell("take", "t1", "tc", "P1");
  cell("take", "t1", "tq", "2");
  one_column("loop", "Loop", "lx", "L", {"=SUM.project(Prices.Price([:Code])*[:Qty])"});
  one_column("calc", "Calc", "cx", "X", {"=SUM.project(Prices.Price([:Code])*[:Qty])"});
  expect_every_road(
      {
          {"prices/p1/pc", "P1"},
          {"prices/p1/pp", "#CYCLE!"},
          {"prices/p2/pc", "P2"},
          {"prices/p2/pp", "7"},
          {"take/t1/tc", "P1"},
          {"take/t1/tq", "2"},
          {"loop/l1/lx", "#CYCLE!"},
          {"calc/c1/cx", "#CYCLE!"},
      },
      {"prices", "take", "loop", "calc"});
}

}  // namespace
}  // namespace qw::app::spreadsheet
