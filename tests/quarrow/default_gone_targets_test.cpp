// A column default names what the same text names as a cell: over a sheet or
// a column that is deleted it is #REF!, printed in a form that names nothing,
// and it stays #REF! once a new sheet or column takes the old name. An undo
// or a revert gives a default back as what it named, wherever that stands
// after edits made since. A default keeps its text as typed while it reads
// what it read, and a rename prints names as they are stored.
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

namespace qw::app::default_gone_targets_test {
namespace {

namespace lang = cascade::lang;
using test_support::json_text;
using test_support::value_text;

// Drives a worksheet store through agent change sets, desktop commands, undo and revert, and
// checks that a column default and a cell holding the same formula keep giving the same value. The
// fixtures below derive from this one: their SetUp lays out sheets, the tests edit them, and the
// helpers here read back both text and value. Values come from a new solve over conn, so a check
// needs no hydrate first; the hydrate calls after change sets are for app, which the desktop
// commands and the undo runner work through.
class GoneTargets : public test_support::WsApp {
 protected:
  // ASSERT_TRUE leaves just this helper, so a change set that fails marks the test as failed but
  // the caller runs on to its next line.
  void apply(std::string_view commands) {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), "test", std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
  }
  void set_cell(std::string_view sheet, std::string_view row, std::string_view col, std::string_view raw) {
    // The raw goes in without quotes around it because json_text supplies them, and so a formula
    // holding quotes stays valid JSON. The ids go in as they are and must hold no character that
    // JSON escapes.
    apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"{}","rowId":"{}","colId":"{}","raw":{}}}])", sheet,
                      row, col, json_text(raw)));
  }
  void set_default(std::string_view col, std::string_view text) {
    // The text is written straight into the column's row, with no command in between to parse or
    // reprint it, so a test starts from exactly the spelling it gave.
    exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = ?2", text, col);
  }
  std::string default_of(std::string_view col) {
    // The coalesce tells a column without a default, "(none)", from a column that has no row any
    // more, "(column gone)".
    const auto rows =
        dump(fmt::format("SELECT coalesce(default_formula, '(none)') FROM worksheet_columns WHERE id = '{}'", col));
    // A dumped row ends in one extra character, which is cut off so that the text compares equal
    // to what was typed.
    return rows.empty() ? std::string("(column gone)") : rows[0].substr(0, rows[0].size() - 1);
  }
  // The text a cell shows (its raw, or its tree printed once the raw no
  // longer names what the tree does).
  std::string raw_of(std::string_view row, std::string_view col) {
    // The sheet's id is taken from the cell's own record, because the stored trees are read sheet
    // by sheet and the caller passes just a row and a column.
    auto got = conn.query_all<std::pair<std::string, std::string>>(
        fmt::format("SELECT worksheet_id, raw FROM worksheet_cells WHERE row_id = '{}' AND col_id = '{}'", row, col),
        [](const base::sql::Statement& s) -> base::sql::Result<std::pair<std::string, std::string>> {
          return std::pair{std::string(s.text_at(0)), std::string(s.text_at(1))};
        });
    // A failed query and a cell that isn't there give the same "(none)"; the later failures have
    // markers of their own, so a mismatch in a test tells which step gave out.
    if (!got || got->empty()) return "(none)";
    const auto& [sheet, raw] = got->front();
    auto blobs = spreadsheet::SheetFormulaBlobs::read(conn, sheet);
    if (!blobs) return "(blobs)";
    spreadsheet::FormulaTexts texts(conn);
    auto shown = texts.shown(sheet, raw, blobs->find(row, col));
    return shown ? *shown : "(shown)";
  }
  // Row `row` of `sheet` as a fresh solve of the file computes it, by column id.
  std::map<std::string, std::string> solved(std::string_view sheet, std::string_view row) {
    // Cells the solve doesn't list are absent from the map rather than empty. Callers that use
    // row.at() on it throw for such a column, while at() below turns it into "(none)".
    std::map<std::string, std::string> out;
    auto file = spreadsheet::solve_sheet_snapshot(conn, sheet, nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded by
    // EXPECT_TRUE and the empty map is returned by hand.
    if (!file) return out;
    for (const lang::CellSnapshot& c : *file) {
      if (c.key.row_id == row) out[c.key.col] = value_text(c.value);
    }
    return out;
  }
  std::string at(std::string_view sheet, std::string_view row, std::string_view col) {
    auto values = solved(sheet, row);
    auto it = values.find(std::string(col));
    return it == values.end() ? std::string("(none)") : it->second;
  }
};

// ------------------------------------------------------------ sheet delete

enum class Road { Desktop, Agent };

// Runs the parameterised test once for each way of deleting a sheet. The fixture also serves plain
// TEST_F tests, which have no parameter: those must not call delete_data, since it reads GetParam.
class SheetGone : public GoneTargets, public ::testing::WithParamInterface<Road> {
 protected:
  // The index ties everything together: shape i is the default of column def{i}, the raw of
  // cell{i} in row c1, and is expected to give want[i]. A shape added here needs the loops' bound
  // of 5, the column positions in SetUp and each list of wanted values changed too.
  static constexpr const char* kShapes[] = {"=SUM(Data!B:B)", "=SUM(Data![:Rate])", "=Data!B1", "=SUM(Data!B1:B2)",
                                            "=[U]+Data!A1"};
  void SetUp() override {
    GoneTargets::SetUp();
    sheet("data", "Data");
    column("dq", "data", "Qty", test_support::kUserSource, 0);
    column("dr", "data", "Rate", test_support::kUserSource, 1);
    user_row("d1", "data", 0);
    user_row("d2", "data", 1);
    sheet("calc", "Calc");
    column("u", "calc", "U", test_support::kUserSource, 0);
    // U stands at 0, the defaults at 1 to 5, the cells at 6 to 10 and Scratch at 11. The def
    // columns get no cells of their own, so what they show in c1 comes from their defaults.
    for (int i = 0; i < 5; ++i) {
      column(fmt::format("def{}", i), "calc", fmt::format("Def{}", i), test_support::kUserSource, 1 + i);
      column(fmt::format("cell{}", i), "calc", fmt::format("Cell{}", i), test_support::kUserSource, 6 + i);
    }
    column("scratch", "calc", "Scratch", test_support::kUserSource, 11);
    user_row("c1", "calc", 0);
    user_row("c2", "calc", 1);
    // Qty is left unset in d2, and Rate is 10 and 20, so a sum over Rate (30), a single Rate cell
    // (10) and a Qty cell (1) can't be mistaken for one another.
    apply(R"([{"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"dq","raw":"1"},
              {"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"dr","raw":"10"},
              {"kind":"worksheets.setCell","sheetId":"data","rowId":"d2","colId":"dr","raw":"20"},
              {"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"u","raw":"1"},
              {"kind":"worksheets.setCell","sheetId":"calc","rowId":"c2","colId":"u","raw":"1"}])");
    for (int i = 0; i < 5; ++i) {
      set_default(fmt::format("def{}", i), kShapes[i]);
      set_cell("calc", "c1", fmt::format("cell{}", i), kShapes[i]);
    }
    hydrate("data");
    hydrate("calc");
  }

  void delete_data() {
    if (GetParam() == Road::Agent) {
      apply(R"([{"kind":"worksheets.deleteSheet","sheetId":"data"}])");
      // The change set works on conn and not through app, so Calc is hydrated afterwards; the
      // desktop command below is given app itself.
      hydrate("calc");
    } else {
      auto r = commands::worksheets_delete(app, "data");
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  // Default i and cell i compute `want` each; the default's text typed again
  // as a cell computes it too.
  void expect_all(const std::vector<std::string>& want, const char* when) {
    // The row is solved once, before the loop below starts to write into Scratch, so the first
    // comparison sees the sheet as the edits under test left it.
    const auto row = solved("calc", "c1");
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(fmt::format("{} {}: default now {}", when, kShapes[i], default_of(fmt::format("def{}", i))));
      EXPECT_EQ(row.at(fmt::format("def{}", i)), want[i]);
      EXPECT_EQ(row.at(fmt::format("cell{}", i)), want[i]);
    }
    // Typing the printed text as a new cell shows what the text itself names, apart from any tree
    // stored with the default. One Scratch cell is overwritten five times and keeps the last text
    // when this returns.
    for (int i = 0; i < 5; ++i) {
      const std::string text = default_of(fmt::format("def{}", i));
      set_cell("calc", "c1", "scratch", text);
      EXPECT_EQ(at("calc", "c1", "scratch"), want[i]) << when << ": " << text << " typed again";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, SheetGone, ::testing::Values(Road::Desktop, Road::Agent),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param == Road::Desktop ? "Desktop" : "Agent");
                         });

TEST_P(SheetGone, DefaultsOverADeletedSheetAreRefAndNeverBindToItsSuccessor) {
  // Traced from SetUp: Data!B:B, [:Rate] and B1:B2 are 10 + 20 = 30, Data!B1 is 10, and
  // [U]+Data!A1 is 1 + 1 = 2.
  expect_all({"30", "30", "10", "30", "2"}, "as typed");
  delete_data();
  const std::vector<std::string> gone(5, "#REF!");
  expect_all(gone, "after the delete");
  for (int i = 0; i < 5; ++i) EXPECT_NE(default_of(fmt::format("def{}", i)).find("#REF!"), std::string::npos);
  // The successor copies the name, the labels and their order, so a default that still named Data
  // by text would find a target again: SUM(Data!B:B) would read 1000 and [U]+Data!A1 would read
  // 501.
  apply(R"([{"kind":"worksheets.create","sheetId":"again","name":"Data"},
            {"kind":"worksheets.addColumn","sheetId":"again","position":1,"colId":"aq","label":"Qty"},
            {"kind":"worksheets.addColumn","sheetId":"again","position":2,"colId":"ar","label":"Rate"},
            {"kind":"worksheets.insertRows","sheetId":"again","position":1,"rowHandles":["h"]}])");
  // The change set names its new row by a handle, so the row's id has to be read back before cells
  // can be set in it.
  const auto row = dump("SELECT id FROM worksheet_rows WHERE worksheet_id = 'again'");
  ASSERT_EQ(row.size(), 1u);
  const std::string r = row[0].substr(0, row[0].size() - 1);
  apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"again","rowId":"{0}","colId":"aq","raw":"500"}},
                        {{"kind":"worksheets.setCell","sheetId":"again","rowId":"{0}","colId":"ar","raw":"1000"}}])",
                    r));
  hydrate("again");
  hydrate("calc");
  expect_all(gone, "after a new sheet Data");
}

TEST_F(SheetGone, UndoingTheDesktopsSheetDeleteGivesTheDefaultsBack) {
  // Not parameterised: the undo is the desktop's.
  auto r = commands::worksheets_delete(app, "data");
  ASSERT_TRUE(r) << r.error().message();
  auto undone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
  ASSERT_TRUE(undone) << undone.error().message();
  // The texts must match to the character, so an undo that gave back the right values in another
  // spelling would fail here.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(default_of(fmt::format("def{}", i)), kShapes[i]);
  const auto row = solved("calc", "c1");
  const std::vector<std::string> want{"30", "30", "10", "30", "2"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(row.at(fmt::format("def{}", i)), want[i]) << kShapes[i];
}

// A reference into a deleted sheet names nothing: the sheet of its home
// taking the deleted one's name, and the undo of that rename, leave it
// printing the name it had, and it stays #REF!.
TEST_F(SheetGone, ARenameToTheDeletedSheetsNameAndItsUndoLeaveGoneDefaultsAlone) {
  // Not parameterised: the rename and its undo are the desktop's.
  auto deleted = commands::worksheets_delete(app, "data");
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The texts as they stand right after the delete are the baseline; the rename, its undo and its
  // redo are all held against them.
  std::vector<std::string> texts;
  std::vector<std::string> shown;
  for (int i = 0; i < 5; ++i) {
    texts.push_back(default_of(fmt::format("def{}", i)));
    shown.push_back(raw_of("c1", fmt::format("cell{}", i)));
  }
  // The printed form still carries the sheet's old name in front of #REF!. That is what makes the
  // rename below a real trial: code that matched sheets by their printed name would take this for
  // a reference to Calc.
  EXPECT_EQ(texts[4], "=[U]+Data!#REF!");
  auto renamed = commands::worksheets_rename(app, "calc", "Data");
  ASSERT_TRUE(renamed) << renamed.error().message();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(default_of(fmt::format("def{}", i)), texts[i]) << "renamed: " << kShapes[i];
  // Undoing turns the name Data back into Calc. Replacing names in the text would make
  // "=[U]+Data!#REF!" into "=[U]+Calc!#REF!", which the comparison with texts[4] catches.
  auto undone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
  ASSERT_TRUE(undone) << undone.error().message();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(default_of(fmt::format("def{}", i)), texts[i]) << "undone: " << kShapes[i];
    EXPECT_EQ(raw_of("c1", fmt::format("cell{}", i)), shown[i]) << "undone: " << kShapes[i];
  }
  auto redone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Redo);
  ASSERT_TRUE(redone) << redone.error().message();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(default_of(fmt::format("def{}", i)), texts[i]) << "redone: " << kShapes[i];
    EXPECT_EQ(raw_of("c1", fmt::format("cell{}", i)), shown[i]) << "redone: " << kShapes[i];
  }
  // After the redo a live sheet is called Data again, so this also shows that the gone references
  // don't bind to their own home sheet.
  const auto row = solved("calc", "c1");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(row.at(fmt::format("def{}", i)), "#REF!") << kShapes[i];
    EXPECT_EQ(row.at(fmt::format("cell{}", i)), "#REF!") << kShapes[i];
  }
}

// ------------------------------------------------- columns of its own sheet

class ColumnGone : public GoneTargets {
 protected:
  void SetUp() override {
    GoneTargets::SetUp();
    sheet("s", "S");
    // By letter these are A to D, so the column labelled B stands at C, and the letter B means
    // Rate. Rate and F stay empty, so a formula that slid onto a neighbour would sum to 0 and not
    // to #REF!.
    const char* labels[] = {"Qty", "Rate", "B", "F"};
    const char* ids[] = {"sq", "sr", "sb", "sf"};
    for (int i = 0; i < 4; ++i) column(ids[i], "s", labels[i], test_support::kUserSource, i);
    // There are three pairs of def and cell columns, so type() and expect_all() take at most three
    // shapes. A test with fewer leaves the other pairs blank.
    for (int i = 0; i < 3; ++i) {
      column(fmt::format("def{}", i), "s", fmt::format("Def{}", i), test_support::kUserSource, 4 + i);
      column(fmt::format("cell{}", i), "s", fmt::format("Cell{}", i), test_support::kUserSource, 7 + i);
    }
    column("scratch", "s", "Scratch", test_support::kUserSource, 10);
    std::string set = "[";
    for (int i = 0; i < 3; ++i) {
      const std::string r = fmt::format("r{}", i);
      user_row(r, "s", i);
      if (i > 0) set += ",";
      // Qty becomes 1, 2, 3 down the rows, which sums to 6, and the column labelled B holds 100
      // three times, which sums to 300.
      set += fmt::format(R"({{"kind":"worksheets.setCell","sheetId":"s","rowId":"{0}","colId":"sq","raw":"{1}"}},
                            {{"kind":"worksheets.setCell","sheetId":"s","rowId":"{0}","colId":"sb","raw":"100"}})",
                         r, i + 1);
    }
    apply(set + "]");
  }
  void type(const std::vector<std::string>& shapes) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      set_default(fmt::format("def{}", i), shapes[i]);
      set_cell("s", "r0", fmt::format("cell{}", i), shapes[i]);
    }
    hydrate("s");
  }
  void delete_column(const char* id) {
    auto r = commands::worksheet_columns_delete(app, id);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Both forms of each shape compute `want`, and the shown text of each,
  // typed again, computes it too and prints no name a column bears.
  void expect_all(const std::vector<std::string>& shapes, const std::string& want, const char* when) {
    // Solved before Scratch is written. Scratch sits at the far end of the sheet, outside the
    // columns the shapes sum, so typing into it can't change their results.
    const auto row = solved("s", "r0");
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const std::string def = fmt::format("def{}", i);
      const std::string cell = fmt::format("cell{}", i);
      SCOPED_TRACE(fmt::format("{} {}: default now {}, cell {}", when, shapes[i], default_of(def), raw_of("r0", cell)));
      EXPECT_EQ(row.at(def), want);
      EXPECT_EQ(row.at(cell), want);
      // Both texts are fetched when the list is built, ahead of the first write to Scratch. The
      // default's and the cell's spelling may differ; each has to compute the wanted value.
      for (const std::string& shown : {default_of(def), raw_of("r0", cell)}) {
        set_cell("s", "r0", "scratch", shown);
        EXPECT_EQ(at("s", "r0", "scratch"), want) << shown << " typed again";
      }
    }
  }
};

TEST_F(ColumnGone, AWholeColumnOfItsOwnSheetThatIsDeletedStaysRef) {
  // The same column is named by letter, by letter with its own sheet's name, and by label. Once
  // Qty is gone the letter A falls to Rate, so the first two must not be printed back as A:A.
  const std::vector<std::string> shapes{"=SUM(A:A)", "=SUM(S!A:A)", "=SUM([:Qty])"};
  type(shapes);
  expect_all(shapes, "6", "as typed");
  delete_column("sq");
  expect_all(shapes, "#REF!", "after Qty is deleted");
  // The new column takes both the label Qty and the first position, so it would satisfy the letter
  // and the label forms alike. Bound to it, the sums would be 2000 from the two cells set below.
  db::WorksheetColumn c;
  c.id = "qty2";
  c.worksheet_id = "s";
  c.label = "Qty";
  c.position = 0;
  auto made = commands::worksheet_columns_upsert(app, c);
  ASSERT_TRUE(made) << made.error().message();
  set_cell("s", "r0", "qty2", "1000");
  set_cell("s", "r1", "qty2", "1000");
  hydrate("s");
  expect_all(shapes, "#REF!", "after a new Qty");
}

TEST_F(ColumnGone, AColumnLabelledLikeLettersThatIsDeletedStaysRef) {
  // C:C and [:B] name one column, sb, by its place and by its label. After the delete the letter C
  // falls to F, and the letter B still means Rate, so neither letter may turn up as a live name.
  const std::vector<std::string> shapes{"=SUM(C:C)", "=SUM([:B])"};
  type(shapes);
  expect_all(shapes, "300", "as typed");
  delete_column("sb");
  expect_all(shapes, "#REF!", "after B is deleted");
}

TEST_F(ColumnGone, AWholeColumnOfAnotherSheetThatIsDeletedPrintsAsRef) {
  sheet("data", "Data");
  column("dq", "data", "Qty", test_support::kUserSource, 0);
  column("dr", "data", "Rate", test_support::kUserSource, 1);
  user_row("d1", "data", 0);
  apply(R"([{"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"dr","raw":"10"}])");
  const std::vector<std::string> shapes{"=SUM(Data!B:B)", "=SUM(Data![:Rate])"};
  type(shapes);
  // type() hydrates just S, so Data, which the shapes read, is hydrated here.
  hydrate("data");
  expect_all(shapes, "10", "as typed");
  auto r = commands::worksheet_columns_delete(app, "dr");
  ASSERT_TRUE(r) << r.error().message();
  expect_all(shapes, "#REF!", "after Rate is deleted");
  // Position 2 counts from 1, so the new Rate lands at B again, with the old label. A default that
  // bound to it would give 7.
  apply(R"([{"kind":"worksheets.addColumn","sheetId":"data","position":2,"colId":"rate2","label":"Rate"},
            {"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"rate2","raw":"7"}])");
  hydrate("data");
  hydrate("s");
  expect_all(shapes, "#REF!", "after a new Rate");
}

// --------------------------------------------------- undo and revert by ids

class KeptByIds : public GoneTargets {
 protected:
  // Each half is upset by a different edit: the whole column by a column inserted in Aux, the
  // one-cell range by a row deleted in Data. V sums to 0+1+4+9+16+25 = 55 and row 5 of Rate is 50,
  // so the value is 105.
  static constexpr const char* kText = "=SUM(Aux!B:B)+MAX(Data!B5:B5)";
  void SetUp() override {
    GoneTargets::SetUp();
    sheet("data", "Data");
    column("dq", "data", "Qty", test_support::kUserSource, 0);
    column("dr", "data", "Rate", test_support::kUserSource, 1);
    sheet("aux", "Aux");
    column("ak", "aux", "K", test_support::kUserSource, 0);
    column("av", "aux", "V", test_support::kUserSource, 1);
    sheet("defs", "Defs");
    column("def", "defs", "Def", test_support::kUserSource, 0);
    user_row("f1", "defs", 0);
    sheet("cells", "Cells");
    column("cell", "cells", "Cell", test_support::kUserSource, 0);
    user_row("g1", "cells", 0);
    std::string set = "[";
    // The values are chosen so that a slip shows. Reading K instead of V gives 6015 in place of
    // 55, and reading the row after d5 gives 60 in place of 50.
    for (int i = 1; i <= 6; ++i) {
      user_row(fmt::format("d{}", i), "data", i - 1);
      user_row(fmt::format("a{}", i - 1), "aux", i - 1);
      if (i > 1) set += ",";
      set += fmt::format(
          R"({{"kind":"worksheets.setCell","sheetId":"data","rowId":"d{0}","colId":"dq","raw":"{0}"}},
             {{"kind":"worksheets.setCell","sheetId":"data","rowId":"d{0}","colId":"dr","raw":"{1}"}},
             {{"kind":"worksheets.setCell","sheetId":"aux","rowId":"a{2}","colId":"ak","raw":"{3}"}},
             {{"kind":"worksheets.setCell","sheetId":"aux","rowId":"a{2}","colId":"av","raw":"{4}"}})",
          i, 10 * i, i - 1, 1000 + i - 1, (i - 1) * (i - 1));
    }
    apply(set + "]");
    set_default("def", kText);
    set_cell("cells", "g1", "cell", kText);
    for (const char* s : {"data", "aux", "defs", "cells"}) hydrate(s);
  }
  // The default and the cell hold the same text on two separate sheets, and both are held to the
  // one wanted value.
  void expect_both(const std::string& want, const char* when) {
    EXPECT_EQ(at("defs", "f1", "def"), want) << when << ", the default " << default_of("def");
    EXPECT_EQ(at("cells", "g1", "cell"), want) << when;
  }
  void desktop_insert_aux_column() {
    db::WorksheetColumn c;
    c.id = "ax";
    c.worksheet_id = "aux";
    c.label = "X";
    // Position 0 puts X first, which moves K to B and V to C. From here on the typed Aux!B:B would
    // mean K.
    c.position = 0;
    auto r = commands::worksheet_columns_upsert(app, c);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(KeptByIds, ARevertGivesADefaultBackAsWhatItNamed) {
  expect_both("105", "as typed");
  apply(R"([{"kind":"worksheets.deleteRows","sheetId":"data","positions":[1]}])");
  // Read right after the delete, while that change set is the latest in the log; another apply()
  // before this line would make the revert take back the wrong one.
  const std::vector<std::string> seq = dump("SELECT max(seq) FROM mcp_changeset_log");
  ASSERT_EQ(seq.size(), 1u);
  for (const char* s : {"data", "defs", "cells"}) hydrate(s);
  expect_both("105", "after the row delete");
  // This edit comes after the change set that is reverted, so the default's old text no longer
  // fits the layout: V stands at C, while d5 goes back from row 4 to row 5.
  desktop_insert_aux_column();
  expect_both("105", "after the column insert");
  // std::stoll stops at the first character that isn't a digit, so the dumped row needs no
  // trimming here.
  auto reverted = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
  ASSERT_TRUE(reverted) << reverted.error().message();
  expect_both("105", "reverted");
  // The default names Aux's V where it stands now, not the column at B.
  EXPECT_EQ(default_of("def").find("Aux!B:B"), std::string::npos) << default_of("def");
}

TEST_F(KeptByIds, AnUndoGivesADefaultBackAsWhatItNamed) {
  // The roles are swapped from the revert test: the desktop makes the edit to be undone, and the
  // agent inserts the column in between.
  auto deleted = commands::worksheet_rows_delete(app, "d1");
  ASSERT_TRUE(deleted) << deleted.error().message();
  expect_both("105", "after the row delete");
  apply(R"([{"kind":"worksheets.addColumn","sheetId":"aux","position":1,"colId":"ax","label":"X"}])");
  hydrate("aux");
  expect_both("105", "after the agent's column insert");
  // The undo puts d1 back, so Rate's 50 moves from row 4 to row 5, while Aux keeps the agent's
  // column. Restoring the typed text as it was would read K and give 6015 + 50 = 6065.
  auto undone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
  ASSERT_TRUE(undone) << undone.error().message();
  expect_both("105", "undone");
  auto redone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Redo);
  ASSERT_TRUE(redone) << redone.error().message();
  expect_both("105", "redone");
  // The second undo shows that the redo left behind what is needed to go back once more, and not
  // just a text that happened to compute 105.
  auto again = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
  ASSERT_TRUE(again) << again.error().message();
  expect_both("105", "undone again");
}

// ------------------------------------------------------ texts as typed, names as stored

class DefaultTexts : public GoneTargets {
 protected:
  void SetUp() override {
    GoneTargets::SetUp();
    sheet("data", "Data");
    column("di", "data", "Item", test_support::kUserSource, 0);
    column("dr", "data", "Rate", test_support::kUserSource, 1);
    user_row("d1", "data", 0);
    user_row("d2", "data", 1);
    sheet("calc", "Calc");
    column("ca", "calc", "A", test_support::kUserSource, 0);
    column("cu", "calc", "U", test_support::kUserSource, 1);
    column("def", "calc", "Def", test_support::kUserSource, 2);
    column("dot", "calc", "Dot", test_support::kUserSource, 3);
    user_row("c1", "calc", 0);
    // The promote comes last, once Item holds a and b, and makes Item the key by which
    // Data.rate("b") finds its row.
    apply(R"([{"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"di","raw":"a"},
              {"kind":"worksheets.setCell","sheetId":"data","rowId":"d1","colId":"dr","raw":"10"},
              {"kind":"worksheets.setCell","sheetId":"data","rowId":"d2","colId":"di","raw":"b"},
              {"kind":"worksheets.setCell","sheetId":"data","rowId":"d2","colId":"dr","raw":"20"},
              {"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"ca","raw":"1"},
              {"kind":"worksheets.setCell","sheetId":"calc","rowId":"c1","colId":"cu","raw":"2"},
              {"kind":"worksheets.promote","sheetId":"data","keyColumn":"di"}])");
    hydrate("data");
    hydrate("calc");
  }
};

// Edits that leave what the typed text reads where it was keep the text as
// typed, spaces and case and all; one that moves it reprints it.
TEST_F(DefaultTexts, ATypedDefaultKeepsItsTextWhileItReadsWhatItRead) {
  // The lower case and the doubled spaces are deliberate: any reprint would lose them. The value
  // is A's 1 plus Rate's 10 + 20, so 31.
  const std::string typed = "=[a]  +  sum(Data!B:B)";
  set_default("def", typed);
  ASSERT_EQ(at("calc", "c1", "def"), "31");
  apply(R"([{"kind":"worksheets.addColumn","sheetId":"data","position":3,"colId":"after","label":"After"}])");
  EXPECT_EQ(default_of("def"), typed);
  // A row put in at the top moves all of Data's cells down, yet B:B holds no row number, so the
  // text still reads the same column.
  apply(R"([{"kind":"worksheets.insertRows","sheetId":"data","position":1,"rowHandles":["h"]}])");
  EXPECT_EQ(default_of("def"), typed);
  // This takes away Calc's one row, so from here on the test can compare the default's text but no
  // longer its value.
  auto r = commands::worksheet_rows_delete(app, "c1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(default_of("def"), typed);
  // Now Rate moves from B to C and the typed B:B would mean Item, so keeping the text would change
  // what it reads.
  apply(R"([{"kind":"worksheets.addColumn","sheetId":"data","position":1,"colId":"before","label":"Before"}])");
  EXPECT_NE(default_of("def"), typed);
  EXPECT_EQ(default_of("def").find("Data!B:B"), std::string::npos) << default_of("def");
}

TEST_F(DefaultTexts, ASheetRenamePrintsLabelsInTheirOwnCase) {
  // The letter form is typed on purpose: the rename reprints it by label, as Prices![:Rate]. With
  // Rate's 30 and U's 2 it computes 32 before and after.
  set_default("def", "=SUM(Data!B:B)+[U]");
  // Typed as rate although the label is stored as Rate; the reprint must show the stored case. The
  // key b picks row d2, hence 20.
  set_default("dot", R"(=Data.rate("b"))");
  ASSERT_EQ(at("calc", "c1", "def"), "32");
  ASSERT_EQ(at("calc", "c1", "dot"), "20");
  apply(R"([{"kind":"worksheets.renameSheet","sheetId":"data","newName":"Prices"}])");
  EXPECT_EQ(default_of("def"), "=SUM(Prices![:Rate])+[U]");
  EXPECT_EQ(default_of("dot"), R"(=Prices.Rate("b"))");
  EXPECT_EQ(at("calc", "c1", "def"), "32");
  EXPECT_EQ(at("calc", "c1", "dot"), "20");
}

}  // namespace
}  // namespace qw::app::default_gone_targets_test
