// A row past a sheet's end, named by a column default and by a cell before
// the sheet has it, moves with a row inserted or deleted before it (the
// sheet's last row too) and stays where it is for rows appended after the
// sheet's own; taking the edit back (the desktop's undo, the revert of the
// agent's change set) gives both back as typed, as does the redo of an
// undone append, and once the sheet grows over the row they read it.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::past_end_undo_test {
namespace {

constexpr std::string_view kDefault = "=B6*2";    // Data's column D
constexpr std::string_view kCell = "=Data!B6+1";  // Calc!A1

// The prefix decides how the edit is made and taken back: Desktop edits call the worksheet
// commands and are undone by run_undo_redo, Agent edits go through apply_changeset and are
// reverted by their log entry.
enum class Edit {
  DesktopAppend,
  AgentAppend,
  DesktopDeleteLast,
  AgentDeleteLast,
  DesktopDeleteFirst,
  AgentInsertFirst,
};

// One edit with the texts expected while it stands. A row inserted first turns B6 into B7, a
// deleted row turns it into B5, and an append leaves B6.
struct Case {
  const char* name;
  Edit edit;
  const char* default_after;  // Data's default once the edit stands
  const char* cell_after;     // Calc!A1's shown text then
  // Set only for a desktop edit, since the redo runs through run_undo_redo, the same path as the
  // desktop's undo.
  bool redo = false;          // redo the edit once undone
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Data has four rows: the sixth is past its end.
const Case kCases[] = {
    {"DesktopAppend", Edit::DesktopAppend, "=B6*2", "=Data!B6+1"},
    {"AgentAppend", Edit::AgentAppend, "=B6*2", "=Data!B6+1"},
    {"DesktopAppendRedone", Edit::DesktopAppend, "=B6*2", "=Data!B6+1", true},
    {"DesktopDeleteLast", Edit::DesktopDeleteLast, "=B5*2", "=Data!B5+1"},
    {"AgentDeleteLast", Edit::AgentDeleteLast, "=B5*2", "=Data!B5+1"},
    {"DesktopDeleteFirst", Edit::DesktopDeleteFirst, "=B5*2", "=Data!B5+1"},
    {"AgentInsertFirst", Edit::AgentInsertFirst, "=B7*2", "=Data!B7+1"},
};

// Builds Data with columns A, B, D and rows d1 to d4, and Calc with the single cell row c1/ca,
// then types the two formulas that name row 6. The helpers make an edit, take it back and read
// stored texts or solved values.
class PastEndUndo : public test_support::WsApp, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    sheet("data", "Data");
    column("da", "data", "A", test_support::kUserSource, 0);
    column("db", "data", "B", test_support::kUserSource, 1);
    column("dd", "data", "D", test_support::kUserSource, 2);
    for (int i = 1; i <= 4; ++i) user_row(fmt::format("d{}", i), "data", i - 1);
    sheet("calc", "Calc");
    column("ca", "calc", "A", test_support::kUserSource, 0);
    user_row("c1", "calc", 0);
    hydrate("data");
    hydrate("calc");
    // Doubled braces are fmt's escape for a literal brace. The change set is logged as "typed",
    // not "edit", so take_back does not pick it up.
    apply(fmt::format(R"([{{"kind":"worksheets.setColumnDefaultFormula","sheetId":"data","colId":"dd","formula":{}}},
                          {{"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"ca","raw":{}}}])",
                      test_support::json_text(kDefault), test_support::json_text(kCell)),
          "typed");
  }

  void apply(std::string_view commands, std::string_view what) {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), what, std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
  }
  // Cuts the last character off each line of dump, so the query should select a single column.
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    for (const std::string& line : dump(sql)) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  std::vector<std::string> data_rows() {
    return ids("SELECT id FROM worksheet_rows WHERE worksheet_id = 'data' ORDER BY position");
  }
  std::string default_text() {
    const auto t = ids("SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = 'dd'");
    return t.empty() ? std::string() : t[0];
  }
  // The text is rendered from the raw value together with the cell's formula blob, as the raw
  // value alone need not be what is shown. The words in parentheses can never equal an expected
  // formula, so a failed comparison names the step that went wrong.
  std::string cell_text() {
    const auto raw = ids("SELECT raw FROM worksheet_cells WHERE row_id = 'c1' AND col_id = 'ca'");
    if (raw.empty()) return "(none)";
    auto blobs = spreadsheet::SheetFormulaBlobs::read(conn, "calc");
    if (!blobs) return "(blobs)";
    spreadsheet::FormulaTexts texts(conn);
    auto text = texts.shown("calc", raw[0], blobs->find("c1", "ca"));
    return text ? *text : "(shown)";
  }
  // Keys are row id and column id, as in "c1/ca". A failed solve is recorded and gives an empty
  // map, where operator[] then yields an empty string.
  std::map<std::string, std::string> values_of(const std::string& sheet) {
    std::map<std::string, std::string> out;
    auto file = spreadsheet::solve_sheet_snapshot(conn, sheet, nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return out;
    for (const auto& s : *file) out[s.key.row_id + "/" + s.key.col] = test_support::value_text(s.value);
    return out;
  }

  // The edit, and whether the desktop's undo (else the agent's revert) takes it back.
  bool run(Edit e) {
    // Read before the edit, so with four rows an append goes to position 5 and the last row is
    // position 4. Positions in these commands count from 1, while the fixture stores them from 0.
    const auto rows = data_rows();
    switch (e) {
      case Edit::DesktopAppend: {
        auto r = commands::worksheet_rows_add(app, "data");
        EXPECT_TRUE(r) << r.error().message();
        return true;
      }
      case Edit::DesktopDeleteLast:
      case Edit::DesktopDeleteFirst: {
        auto r = commands::worksheet_rows_delete(app, e == Edit::DesktopDeleteLast ? rows.back() : rows.front());
        EXPECT_TRUE(r) << r.error().message();
        return true;
      }
      case Edit::AgentAppend:
        apply(fmt::format(R"([{{"kind":"worksheets.insertRows","sheetId":"data","position":{},"rowHandles":["x"]}}])",
                          rows.size() + 1),
              "edit");
        return false;
      case Edit::AgentDeleteLast:
        apply(fmt::format(R"([{{"kind":"worksheets.deleteRows","sheetId":"data","positions":[{}]}}])", rows.size()),
              "edit");
        return false;
      case Edit::AgentInsertFirst:
        apply(R"([{"kind":"worksheets.insertRows","sheetId":"data","position":1,"rowHandles":["x"]}])", "edit");
        return false;
    }
    return false;
  }
  void take_back(bool undo) {
    if (undo) {
      auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
      ASSERT_TRUE(r) << r.error().message();
      return;
    }
    // The log must hold exactly one entry described as "edit"; its sequence number tells the
    // revert which change set to take back.
    const auto seq = ids("SELECT seq FROM mcp_changeset_log WHERE description = 'edit'");
    ASSERT_EQ(seq.size(), 1u);
    auto r = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_P(PastEndUndo, TakingTheEditBackGivesThePositionBackAsTyped) {
  const Case& c = GetParam();
  const bool undo = run(c.edit);
  hydrate("data");
  EXPECT_EQ(default_text(), c.default_after);
  EXPECT_EQ(cell_text(), c.cell_after);
  take_back(undo);
  hydrate("data");
  EXPECT_EQ(default_text(), kDefault);
  EXPECT_EQ(cell_text(), kCell);
  // Data is back to four rows, so B6 again names a row that does not exist and the cell solves to
  // an error while keeping its text.
  EXPECT_EQ(values_of("calc")["c1/ca"], "#NAME?");
  if (c.redo) {
    auto r = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Redo);
    ASSERT_TRUE(r) << r.error().message();
    hydrate("data");
    // The redo brings the appended row back: four rows and one.
    ASSERT_EQ(data_rows().size(), 5u);
    EXPECT_EQ(default_text(), c.default_after);
    EXPECT_EQ(cell_text(), c.cell_after);
  }
  // Grown over the sixth row, both read it.
  const std::size_t had = data_rows().size();
  // Adds just the rows missing up to six: two after an undo ("h4","h5"), one after a redo ("h5").
  // They are appended, so the formulas must go on naming B6.
  std::string handles;
  for (std::size_t i = had; i < 6; ++i) handles += fmt::format("{}\"h{}\"", handles.empty() ? "" : ",", i);
  apply(fmt::format(R"([{{"kind":"worksheets.insertRows","sheetId":"data","position":{},"rowHandles":[{}]}}])", had + 1,
                    handles),
        "grow");
  hydrate("data");
  const auto rows = data_rows();
  ASSERT_EQ(rows.size(), 6u);
  // rows[5] is the sixth row, the one both formulas name. With 60 in its column B, Calc!A1 gives
  // 60 + 1 = 61 and the default in the first row's column D gives 60 * 2 = 120.
  apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"data","rowId":"{}","colId":"db","raw":"60"}}])",
                    rows[5]),
        "sixth");
  EXPECT_EQ(values_of("calc")["c1/ca"], "61");
  EXPECT_EQ(values_of("data")[rows[0] + "/dd"], "120");
}

// The case name becomes part of the test's name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Edits, PastEndUndo, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qw::app::past_end_undo_test
