// Formula texts after a column is deleted and a row inserted above, on two
// sheets: every road that shows or exports a formula (the cell's raw, the
// sheet snapshot, the agent's sheet read, the CSV and XLSX exports) names the
// cells the engine computes, and the text shown reads back as the stored tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/record_ops/flush.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/worksheets/cells.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/zip_entry.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app {
namespace {

namespace fs = std::filesystem;
namespace lang = cascade::lang;

// Costs (s): Item, Qty, Rate, Total; rows r1..r3. Prices (p): Code, Price;
// rows p1, p2. Totals refer to a cell, a range and a cell of Prices.
class FormulaTextAfterMoves : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("s", "Costs");
    column("a", "s", "Item", test_support::kUserSource, 0);
    column("b", "s", "Qty", test_support::kUserSource, 1);
    column("c", "s", "Rate", test_support::kUserSource, 2);
    column("d", "s", "Total", test_support::kUserSource, 3);
    for (int i = 0; i < 3; ++i) user_row("r" + std::to_string(i + 1), "s", i);
    sheet("p", "Prices");
    column("pa", "p", "Code", test_support::kUserSource, 0);
    column("pb", "p", "Price", test_support::kUserSource, 1);
    user_row("p1", "p", 0);
    user_row("p2", "p", 1);
    apply(R"json([
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"b","raw":"2"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"c","raw":"3"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"b","raw":"4"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"c","raw":"5"},
      {"kind":"worksheets.setCell","sheetId":"p","rowId":"p1","colId":"pb","raw":"10"},
      {"kind":"worksheets.setCell","sheetId":"p","rowId":"p2","colId":"pb","raw":"7"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"d","raw":"=C1*2"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r2","colId":"d","raw":"=SUM(B1:C2)"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r3","colId":"d","raw":"=Prices!B2*C2"},
      {"kind":"worksheets.setCell","sheetId":"s","rowId":"r3","colId":"a","raw":"=[Qty]*2"}])json");
  }

  void apply(std::string_view commands) {
    const auto list = test_support::changeset_commands_of(commands);
    auto out = mcp::apply_changeset(conn, list, "test", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
  }

  // Item and Code deleted, a row inserted above the first of each sheet.
  void move_everything() {
    apply(R"json([
      {"kind":"worksheets.deleteColumn","sheetId":"s","position":1},
      {"kind":"worksheets.deleteColumn","sheetId":"p","position":1},
      {"kind":"worksheets.insertRows","sheetId":"s","position":1,"rowHandles":["n1"]},
      {"kind":"worksheets.insertRows","sheetId":"p","position":1,"rowHandles":["n2"]}])json");
    ASSERT_EQ(dump("SELECT id FROM worksheet_columns WHERE worksheet_id = 's' ORDER BY position"),
              (std::vector<std::string>{"b|", "c|", "d|"}));
    ASSERT_EQ(dump("SELECT id FROM worksheet_rows WHERE worksheet_id = 's' ORDER BY position").at(1), "r1|");
  }

  std::string shown_raw(std::string_view row, std::string_view col) {
    auto raw = spreadsheet::run_formula_cell_raw(app, "s", row, col);
    EXPECT_TRUE(raw) << raw.error().message();
    return raw && *raw ? **raw : std::string("<none>");
  }

  // Column d's text per row id, as the agent's sheet read gives it.
  std::map<std::string, std::string> agent_read() {
    auto payload = mcp::read_sheet_payload(conn, "s");
    EXPECT_TRUE(payload) << payload.error().message();
    std::map<std::string, std::string> out;
    if (payload) {
      for (const mcp::RawCell& c : payload->cells) {
        if (c.col_id == "d") out[c.row_id] = c.raw;
      }
    }
    return out;
  }

  // The command's texts; the key-batch road, which reads the trees again,
  // gives the same cells.
  std::map<std::string, std::string> snapshot_texts() {
    auto cells = commands::formula_snapshot_sheet_cells(app, "s");
    EXPECT_TRUE(cells) << cells.error().message();
    auto reread = spreadsheet::solve_sheet_snapshot_shown(conn, "s", nullptr, true);
    EXPECT_TRUE(reread) << reread.error().message();
    if (cells && reread) {
      EXPECT_EQ(*cells, *reread);
    }
    std::map<std::string, std::string> out;
    if (cells) {
      for (const lang::CellSnapshot& c : *cells) {
        if (c.key.col == "d") out[c.key.row_id] = c.raw;
      }
    }
    return out;
  }

  std::string csv_export() {
    const std::string dest = (dir_.path() / "costs.csv").string();
    auto r = commands::export_worksheet_csv(app, (dir_.path() / "p.qw").string(), "s", dest,
                                            base::csv::CsvDialect::English, false);
    EXPECT_TRUE(r) << r.error().message();
    std::ifstream in(dest, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The sheet XML of the first workbook sheet.
  std::string xlsx_sheet_xml(std::vector<std::string> ids) {
    const std::string dest = (dir_.path() / "out.xlsx").string();
    auto r = commands::export_xlsx(app, (dir_.path() / "p.qw").string(), commands::XlsxExportRequest{ids, dest});
    EXPECT_TRUE(r) << r.error().message();
    return test_support::zip_entry_text(dest, "xl/worksheets/sheet1.xml");
  }
};

const std::map<std::string, std::string> kShownAfter = {
    {"r1", "=B2*2"}, {"r2", "=SUM(A2:B3)"}, {"r3", "=Prices!A3*B3"}};

TEST_F(FormulaTextAfterMoves, EveryReadShowsTheCellsTheEngineComputes) {
  // Before anything moves the text is the one typed.
  EXPECT_EQ(shown_raw("r1", "d"), "=C1*2");
  move_everything();
  for (const auto& [row, want] : kShownAfter) EXPECT_EQ(shown_raw(row, "d"), want) << row;
  EXPECT_EQ(shown_raw("r3", "a"), "<none>");  // its column is gone
  EXPECT_EQ(agent_read(), kShownAfter);
  EXPECT_EQ(snapshot_texts(), kShownAfter);
  const std::string csv = csv_export();
  for (const auto& [row, want] : kShownAfter) {
    EXPECT_NE(csv.find("\"=\"\"" + want + "\"\"\""), std::string::npos) << want << " in " << csv;
  }
  // What is stored stays as typed.
  auto stored = db::read_cell_raw(conn, "s", "r1", "d");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "=C1*2");
}

// The texts of one sheet are worked out once per formula: one text typed
// before the moves and again after them names two different cells.
TEST_F(FormulaTextAfterMoves, OneTextTypedBeforeAndAfterTheMovesShowsTheCellsOfEach) {
  move_everything();
  apply(R"json([{"kind":"worksheets.setCell","sheetId":"s","rowId":"r3","colId":"b","raw":"=C1*2"}])json");
  for (bool older_first : {true, false}) {
    std::vector<lang::CellSnapshot> cells = {{lang::CellKey("s", "r1", "d"), {}, "=C1*2"},
                                             {lang::CellKey("s", "r3", "b"), {}, "=C1*2"}};
    if (!older_first) std::swap(cells[0], cells[1]);
    ASSERT_TRUE(spreadsheet::show_formula_texts(conn, "s", cells));
    if (!older_first) std::swap(cells[0], cells[1]);
    EXPECT_EQ(cells[0].raw, "=B2*2") << older_first;
    EXPECT_EQ(cells[1].raw, "=C1*2") << older_first;
  }
}

TEST_F(FormulaTextAfterMoves, ShownTextsReadBackAsTheStoredTrees) {
  move_everything();
  spreadsheet::ParseWorld world(conn);
  for (const auto& [row, text] : kShownAfter) {
    auto cell = db::read_sheet_cell(conn, "s", row, "d");
    ASSERT_TRUE(cell && *cell && (*cell)->ast_blob) << row;
    auto stored = lang::decode_ast_blob(std::span<const std::uint8_t>(*(*cell)->ast_blob));
    ASSERT_TRUE(stored);
    auto tokens = cascade::record_ops::formula_tokens(text);
    ASSERT_TRUE(tokens);
    auto ctx = world.context_for("s", *tokens);
    ASSERT_TRUE(ctx);
    auto again = lang::parse_formula(std::string_view(text).substr(1), *ctx);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *stored) << text;
  }
}

// The workbook's formulas come from the stored trees: positions that moved
// under a formula neither point at other cells nor make it circular.
TEST_F(FormulaTextAfterMoves, TheWorkbookNamesTheCellsTheEngineComputes) {
  move_everything();
  const std::string xml = xlsx_sheet_xml({"s", "p"});
  // Header on row 1, the inserted row on 2: r1..r3 on rows 3..5, Total in C.
  for (const auto& [at, formula] : std::vector<std::pair<std::string, std::string>>{
           {"C3", "B3*2"}, {"C4", "SUM(A3:B4)"}, {"C5", "Prices!A4*B4"}}) {
    const std::string cell = "<c r=\"" + at + "\"";
    const auto pos = xml.find(cell);
    ASSERT_NE(pos, std::string::npos) << at << " in " << xml;
    const auto f = xml.find("<f>", pos);
    ASSERT_NE(f, std::string::npos) << at;
    EXPECT_EQ(xml.substr(f + 3, xml.find("</f>", f) - f - 3), formula) << at;
  }
}

// A revert gives back formulas written before renames made since: each
// shows the names its sheets and columns bear now, by what it is bound to,
// and that text typed again computes what it computes.
TEST_F(FormulaTextAfterMoves, ARevertAfterRenamesShowsTodaysNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=Prices!B2*2", "=Rates2!B2*2"},
      {"=SUM(Prices!B1:B2)", "=SUM(Rates2!B1:B2)"},
      {"=SUM(Prices![:Price])", "=SUM(Rates2![:Cost])"},
      {"=SUM(Prices!B:B)", "=SUM(Rates2![:Cost])"},
      {"=[Qty]*2", "=[Amount]*2"},
      {"=SUM([:Qty])", "=SUM([:Amount])"},
      // A name that still names its column keeps the case it was typed in.
      {"=[rate]*Prices!B1", "=[rate]*Rates2!B1"},
  };
  std::string typed = "[", over = "[";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    column("f" + std::to_string(k), "s", "F" + std::to_string(k), test_support::kUserSource, static_cast<int>(4 + k));
    column("g" + std::to_string(k), "s", "G" + std::to_string(k), test_support::kUserSource,
           static_cast<int>(4 + cases.size() + k));
    const std::string sep = k == 0 ? "" : ",";
    typed += sep + R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"f)" + std::to_string(k) +
             R"(","raw":")" + cases[k].first + "\"}";
    over += sep + R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"f)" + std::to_string(k) +
            R"(","raw":"=1"})";
  }
  hydrate("s");
  hydrate("p");
  apply(typed + "]");
  const auto before = spreadsheet::solve_sheet_snapshot(conn, "s", nullptr, true);
  ASSERT_TRUE(before);
  apply(over + "]");
  const auto seq = dump("SELECT max(seq) FROM mcp_changeset_log");
  ASSERT_EQ(seq.size(), 1u);
  hydrate("s");
  hydrate("p");
  ASSERT_TRUE(commands::worksheets_rename(app, "p", "Rates2"));
  for (const auto& [id, sheet, label, position] : std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"b", "s", "Amount", 1}, {"pb", "p", "Cost", 1}}) {
    db::WorksheetColumn c;
    c.id = id;
    c.worksheet_id = sheet;
    c.label = label;
    c.position = position;
    ASSERT_TRUE(commands::worksheet_columns_upsert(app, c));
  }
  auto reverted = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
  ASSERT_TRUE(reverted) << reverted.error().message();
  const auto agent = mcp::read_sheet_payload(conn, "s");
  ASSERT_TRUE(agent);
  std::string again = "[";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string col = "f" + std::to_string(k);
    EXPECT_EQ(shown_raw("r1", col), cases[k].second) << cases[k].first;
    for (const mcp::RawCell& c : agent->cells) {
      if (c.row_id == "r1" && c.col_id == col) {
        EXPECT_EQ(c.raw, cases[k].second) << cases[k].first;
      }
    }
    again += std::string(k == 0 ? "" : ",") + R"({"kind":"worksheets.setCell","sheetId":"s","rowId":"r1","colId":"g)" +
             std::to_string(k) + R"(","raw":")" + shown_raw("r1", col) + "\"}";
  }
  apply(again + "]");
  const auto after = spreadsheet::solve_sheet_snapshot(conn, "s", nullptr, true);
  ASSERT_TRUE(after);
  const auto value = [](const std::vector<lang::CellSnapshot>& cells, const std::string& col) {
    for (const lang::CellSnapshot& c : cells) {
      if (c.key.row_id == "r1" && c.key.col == col) return c.value;
    }
    return lang::CellValue::empty();
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const lang::CellValue typed_value = value(*before, "f" + std::to_string(k));
    EXPECT_FALSE(typed_value.is_error()) << cases[k].first;
    EXPECT_EQ(value(*after, "f" + std::to_string(k)), typed_value) << cases[k].first;
    EXPECT_EQ(value(*after, "g" + std::to_string(k)), typed_value) << cases[k].second;
  }
}

}  // namespace
}  // namespace qw::app
