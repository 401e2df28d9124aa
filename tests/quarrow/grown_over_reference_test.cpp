// A single cell written past the end of its sheet computes #NAME?. Once the
// sheet grows over it (a row or column added, by either program) it binds
// to the cell there, as the same text typed then does, as a column default
// and as a cell alike; the text stays as typed. Once what it bound is
// deleted it is gone: #REF!, shown in its "#REF!" form, and it stays so
// whatever grows after. Taking the growth back (an undo, a revert) gives
// both their name error and their typed text back.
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
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::grown_over_reference_test {
namespace {

namespace lang = cascade::lang;
using test_support::json_text;
using test_support::value_text;

enum class Road { Desktop, Agent };
enum class Axis { Rows, Columns };

struct Case {
  const char* text;
  bool on_data;      // the sheet that grows is Data (else the formula's own sheet, Calc)
  Axis axis;         // what grows
  const char* gone;  // the text both show once what they bound is deleted
};

// Data holds Qty and Rate over two rows; Calc holds U, the default's column,
// the cell's column and a scratch column over two rows.
const Case kCases[] = {
    {"=Data!C1", true, Axis::Columns, "=Data!#REF!"},
    {"=Data!A3", true, Axis::Rows, "=Data!A#REF!"},
    {"=Data!$B$3*2", true, Axis::Rows, "=Data!$B#REF!*2"},
    // Both parts past the end; only the columns grow over theirs.
    {"=1+Data!C3", true, Axis::Columns, "=1+Data!#REF!"},
    {"=E1", false, Axis::Columns, "=#REF!"},
    {"=SUM(A3,1)", false, Axis::Rows, "=SUM(A#REF!,1)"},
};

class GrownOver : public test_support::WsApp, public ::testing::WithParamInterface<std::tuple<std::size_t, Road>> {
 protected:
  const Case& c() const { return kCases[std::get<0>(GetParam())]; }
  Road road() const { return std::get<1>(GetParam()); }
  const char* grown_sheet() const { return c().on_data ? "data" : "calc"; }

  void SetUp() override {
    WsApp::SetUp();
    sheet("data", "Data");
    column("dq", "data", "Qty", test_support::kUserSource, 0);
    column("dr", "data", "Rate", test_support::kUserSource, 1);
    user_row("d1", "data", 0);
    user_row("d2", "data", 1);
    sheet("calc", "Calc");
    column("u", "calc", "U", test_support::kUserSource, 0);
    column("def", "calc", "Def", test_support::kUserSource, 1);
    column("cell", "calc", "Cell", test_support::kUserSource, 2);
    column("scratch", "calc", "Scratch", test_support::kUserSource, 3);
    user_row("c1", "calc", 0);
    user_row("c2", "calc", 1);
    apply(R"([{"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"dq","raw":"1"},
              {"kind":"worksheets.setCell","sheetId":"data","rowId":"d2","colId":"dr","raw":"20"},
              {"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"u","raw":"5"}])",
          "setup");
    exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = 'def'", std::string(c().text));
    set_cell("c1", "cell", c().text);
    hydrate("data");
    hydrate("calc");
  }

  void apply(std::string_view commands, std::string_view what = "test") {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), what, std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
  }
  void set_cell(std::string_view row, std::string_view col, std::string_view raw) {
    apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"calc","rowId":"{}","colId":"{}","raw":{}}}])", row,
                      col, json_text(raw)),
          "setup");
  }
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    for (const std::string& line : dump(sql)) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  std::size_t count(const char* table) {
    return ids(fmt::format("SELECT id FROM {} WHERE worksheet_id = '{}'", table, grown_sheet())).size();
  }

  // A new id for each column grown: an id deleted is never handed out again.
  std::string next_column_id() { return fmt::format("grown{}", ++grown_columns_); }
  int grown_columns_ = 0;

  // A row or column added at the end of the sheet that grows.
  void grow() {
    const bool rows = c().axis == Axis::Rows;
    const std::size_t n = count(rows ? "worksheet_rows" : "worksheet_columns");
    if (road() == Road::Agent) {
      apply(
          rows ? fmt::format(R"([{{"kind":"worksheets.insertRows","sheetId":"{}","position":{},"rowHandles":["h"]}}])",
                             grown_sheet(), n + 1)
               : fmt::format(
                     R"([{{"kind":"worksheets.addColumn","sheetId":"{}","position":{},"colId":"{}","label":"Grown"}}])",
                     grown_sheet(), n + 1, next_column_id()),
          "grow");
      hydrate("data");
      hydrate("calc");
      return;
    }
    if (rows) {
      auto r = commands::worksheet_rows_add(app, grown_sheet());
      ASSERT_TRUE(r) << r.error().message();
      return;
    }
    db::WorksheetColumn col;
    col.id = next_column_id();
    col.worksheet_id = grown_sheet();
    col.label = "Grown";
    col.position = static_cast<std::int32_t>(n);
    auto r = commands::worksheet_columns_upsert(app, col);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The last row or column of the sheet that grew deleted again.
  void shrink() {
    const bool rows = c().axis == Axis::Rows;
    const auto last = ids(fmt::format("SELECT id FROM {} WHERE worksheet_id = '{}' ORDER BY position",
                                      rows ? "worksheet_rows" : "worksheet_columns", grown_sheet()));
    ASSERT_FALSE(last.empty());
    if (road() == Road::Agent) {
      apply(rows ? fmt::format(R"([{{"kind":"worksheets.deleteRows","sheetId":"{}","positions":[{}]}}])", grown_sheet(),
                               last.size())
                 : fmt::format(R"([{{"kind":"worksheets.deleteColumn","sheetId":"{}","position":{}}}])", grown_sheet(),
                               last.size()));
      hydrate("data");
      hydrate("calc");
      return;
    }
    auto r =
        rows ? commands::worksheet_rows_delete(app, last.back()) : commands::worksheet_columns_delete(app, last.back());
    ASSERT_TRUE(r) << r.error().message();
  }
  // Takes the growth back: the desktop's undo, or the revert of the agent's change set.
  void take_back() {
    if (road() == Road::Desktop) {
      auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
      ASSERT_TRUE(r) << r.error().message();
      return;
    }
    const auto seq = ids("SELECT seq FROM mcp_changeset_log WHERE description = 'grow'");
    ASSERT_EQ(seq.size(), 1u);
    auto r = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
    ASSERT_TRUE(r) << r.error().message();
    hydrate("data");
    hydrate("calc");
  }

  std::string default_text() {
    const auto t = ids("SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = 'def'");
    return t.empty() ? std::string() : t[0];
  }
  std::string cell_text() {
    const auto raw = ids("SELECT raw FROM worksheet_cells WHERE row_id = 'c1' AND col_id = 'cell'");
    if (raw.empty()) return "(none)";
    auto blobs = spreadsheet::SheetFormulaBlobs::read(conn, "calc");
    if (!blobs) return "(blobs)";
    spreadsheet::FormulaTexts texts(conn);
    auto shown = texts.shown("calc", raw[0], blobs->find("c1", "cell"));
    return shown ? *shown : "(shown)";
  }
  std::map<std::string, std::string> row_one() {
    std::map<std::string, std::string> out;
    auto file = spreadsheet::solve_sheet_snapshot(conn, "calc", nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return out;
    for (const lang::CellSnapshot& s : *file) {
      if (s.key.row_id == "c1") out[s.key.col] = value_text(s.value);
    }
    return out;
  }
  // The default and the cell show `text` and compute what that text typed
  // now computes, which is no name error: the growth reached them.
  void expect_bound(const std::string& text, const char* when) {
    SCOPED_TRACE(fmt::format("{}: {}", when, c().text));
    EXPECT_EQ(default_text(), text);
    EXPECT_EQ(cell_text(), text);
    set_cell("c1", "scratch", text);
    const auto row = row_one();
    EXPECT_EQ(row.at("def"), row.at("scratch"));
    EXPECT_EQ(row.at("cell"), row.at("scratch"));
    EXPECT_NE(row.at("cell"), "#REF!");
  }
  // Both gone, shown alike in a "#REF!" form, which typed again is gone too.
  void expect_gone(const char* when) {
    SCOPED_TRACE(fmt::format("{}: {}", when, c().text));
    const auto row = row_one();
    EXPECT_EQ(row.at("def"), "#REF!");
    EXPECT_EQ(row.at("cell"), "#REF!");
    const std::string text = cell_text();
    EXPECT_EQ(default_text(), text);
    EXPECT_EQ(text, c().gone);
    set_cell("c1", "scratch", text);
    EXPECT_EQ(row_one().at("scratch"), "#REF!") << text << " typed again";
  }
  // The default and the cell compute `want` and show `text`; that text typed
  // again computes `want` too.
  void expect_both(const std::string& want, const std::string& text, const char* when) {
    SCOPED_TRACE(fmt::format("{}: {}", when, c().text));
    const auto row = row_one();
    EXPECT_EQ(row.at("def"), want);
    EXPECT_EQ(row.at("cell"), want);
    EXPECT_EQ(default_text(), text);
    EXPECT_EQ(cell_text(), text);
    set_cell("c1", "scratch", text);
    EXPECT_EQ(row_one().at("scratch"), want) << text << " typed again";
  }
};

std::string param_name(const ::testing::TestParamInfo<std::tuple<std::size_t, Road>>& info) {
  return fmt::format("{}{}", std::get<1>(info.param) == Road::Desktop ? "Desktop" : "Agent", std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Cases, GrownOver,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kCases)),
                                            ::testing::Values(Road::Desktop, Road::Agent)),
                         param_name);

TEST_P(GrownOver, BindsWhenTheSheetGrowsAndIsGoneOnceWhatItBoundIsDeleted) {
  expect_both("#NAME?", c().text, "as typed");
  grow();
  expect_bound(c().text, "grown over");
  shrink();
  expect_gone("shrunk again");
  grow();
  expect_gone("grown again");
}

TEST_P(GrownOver, TakingTheGrowthBackGivesTheNameErrorBack) {
  grow();
  take_back();
  expect_both("#NAME?", c().text, "taken back");
  if (road() != Road::Desktop) return;
  auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Redo);
  ASSERT_TRUE(r) << r.error().message();
  expect_bound(c().text, "redone");
  shrink();
  expect_gone("redone, then shrunk");
}

// The desktop's undo of a delete grows the sheet back over a position typed
// since (by the agent, which leaves the desktop's entry on Data standing).
TEST_P(GrownOver, AnUndoThatGrowsTheSheetOverALaterFormulaBindsIt) {
  // Typed on the formula's own sheet, the agent's edit drops the entry.
  if (road() != Road::Desktop || !c().on_data) return;
  grow();
  shrink();
  exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = 'def'", std::string(c().text));
  set_cell("c1", "cell", c().text);
  hydrate("calc");
  expect_both("#NAME?", c().text, "typed again past the end");
  auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
  ASSERT_TRUE(r) << r.error().message();
  expect_bound(c().text, "grown over by the undo");
  shrink();
  expect_gone("shrunk again");
}

}  // namespace
}  // namespace qw::app::grown_over_reference_test
