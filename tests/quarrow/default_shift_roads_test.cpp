// A column default formula computes what the same text computes as a cell
// after columns are inserted and deleted, by the desktop or by the agent:
// whole columns (by letters or by name, of its own sheet or another), bounded
// ranges and cell references alike. The default keeps only its text, the cell
// its tree; undo, redo and the revert of the agent's change set give each
// back what it computed, and the default its text as typed.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/lang/types.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::default_shift_roads_test {
namespace {

namespace lang = cascade::lang;

// One structural edit: a column inserted at, or deleted from, a 1-based position.
struct ColumnEdit {
  const char* name;
  const char* sheet;
  bool insert;
  std::uint32_t position;
};

// Data: Qty, Rate, Note. E: X, A, B, Def, Cell.
const ColumnEdit kEdits[] = {
    {"InsertBeforeDataRate", "data", true, 1},   {"InsertAfterDataRate", "data", true, 3},
    {"DeleteDataRate", "data", false, 2},        {"DeleteDataQtyBeforeRate", "data", false, 1},
    {"DeleteDataNoteAfterRate", "data", false, 3}, {"InsertBeforeOwnB", "e", true, 1},
    {"InsertAfterOwnB", "e", true, 4},           {"DeleteOwnB", "e", false, 3},
    {"DeleteOwnXBeforeB", "e", false, 1},        {"DeleteOwnA", "e", false, 2},
};

// The texts typed both as E's column default and as a cell of E.
const char* const kShapes[] = {
    "=SUM(Data!B:B)",
    "=SUM('Data'!B:B)",
    "=SUM(Data![:Rate])",
    "=SUM(C:C)",
    "=SUM([:B])",
    "=SUM(Data!B1:B3)",
    "=SUM(C1:C2)",
    "=[A]+SUM(Data!B:B)",
    "=[A]+SUM(Data![:Rate])",
    "=Data!B2+SUM(Data!C:C)",
    "=C1+SUM(C:C)*2",
    "=[B]*2+COUNT(Data!B:B)",
    "=SUMIF(Data!A:A,\">1\",Data!B:B)",
    "=SUM(C:C)+SUM(Data!B:B)",
};

enum class Road { Desktop, Agent };

struct Case {
  Road road;
  ColumnEdit edit;
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.road == Road::Desktop ? "Desktop" : "Agent") << c.edit.name;
  }
};

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (Road road : {Road::Desktop, Road::Agent}) {
    for (const ColumnEdit& e : kEdits) out.push_back(Case{road, e});
  }
  return out;
}

std::string value_text(const lang::CellValue& v) {
  // Errors compare by kind: a message may name the column by another name.
  if (v.is_error()) return std::string(v.as_error().display());
  if (v.is_number()) return fmt::format("{:g}", v.as_number());
  std::string out;
  lang::write_json(out, v);
  return out;
}

class DefaultShiftRoads : public test_support::WsApp, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("data", "Data");
    column("dq", "data", "Qty", test_support::kUserSource, 0);
    column("dr", "data", "Rate", test_support::kUserSource, 1);
    column("dn", "data", "Note", test_support::kUserSource, 2);
    sheet("e", "E");
    const char* labels[] = {"X", "A", "B", "Def", "Cell"};
    const char* ids[] = {"ex", "ea", "eb", "ed", "ec"};
    for (int i = 0; i < 5; ++i) column(ids[i], "e", labels[i], test_support::kUserSource, i);
    for (int i = 0; i < 3; ++i) user_row("d" + std::to_string(i + 1), "data", i);
    for (int i = 0; i < 2; ++i) user_row("e" + std::to_string(i + 1), "e", i);
    std::string set = "[";
    const auto put = [&](const char* sheet, const std::string& row, const char* col, const std::string& raw) {
      if (set.size() > 1) set += ",";
      set += R"({"kind":"worksheets.setCell","sheetId":")" + std::string(sheet) + R"(","rowId":")" + row +
             R"(","colId":")" + col + R"(","raw":")" + raw + R"("})";
    };
    for (int i = 1; i <= 3; ++i) {
      const std::string r = "d" + std::to_string(i);
      put("data", r, "dq", std::to_string(i));
      put("data", r, "dr", std::to_string(i * 10));
      put("data", r, "dn", std::string(1, static_cast<char>('w' + i)));
    }
    for (int i = 1; i <= 2; ++i) {
      const std::string r = "e" + std::to_string(i);
      put("e", r, "ea", std::to_string(i));
      put("e", r, "eb", std::to_string(i * 100));
    }
    apply(set + "]");
  }

  void apply(std::string_view commands) {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), "test", std::nullopt);
    ASSERT_TRUE(out) << out.error().display() << "\n" << commands;
  }

  // `text` as E's default and as E's cell e1/Cell (the agent types it).
  void type(const std::string& text) {
    exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = 'ed'", text);
    std::string escaped;
    for (char c : text) {
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    apply(R"([{"kind":"worksheets.setCell","sheetId":"e","rowId":"e1","colId":"ec","raw":")" + escaped + R"("}])");
    hydrate("data");
    hydrate("e");
  }

  void run_edit() {
    const ColumnEdit& e = GetParam().edit;
    if (GetParam().road == Road::Agent) {
      if (e.insert) {
        apply(fmt::format(R"([{{"kind":"worksheets.addColumn","sheetId":"{}","position":{},"colId":"new","label":"New"}}])",
                          e.sheet, e.position));
      } else {
        apply(fmt::format(R"([{{"kind":"worksheets.deleteColumn","sheetId":"{}","position":{}}}])", e.sheet,
                          e.position));
      }
      hydrate("data");
      hydrate("e");
      return;
    }
    if (e.insert) {
      db::WorksheetColumn c;
      c.id = "new";
      c.worksheet_id = e.sheet;
      c.label = "New";
      c.position = static_cast<std::int32_t>(e.position) - 1;
      auto r = commands::worksheet_columns_upsert(app, c);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      const std::vector<std::string> id = dump(fmt::format(
          "SELECT id FROM worksheet_columns WHERE worksheet_id = '{}' AND position = {}", e.sheet, e.position - 1));
      ASSERT_EQ(id.size(), 1u);
      auto r = commands::worksheet_columns_delete(app, id[0].substr(0, id[0].size() - 1));
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  // (default, cell) of row e1 as a new connection solves the file, and as
  // the desktop's engine computes them; the default's column may be gone.
  struct Pair {
    std::string file_default, file_cell, desk_default, desk_cell;
  };
  Pair values() {
    Pair out{"(none)", "(none)", "(none)", "(none)"};
    auto file = spreadsheet::solve_sheet_snapshot(conn, "e", nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    for (const lang::CellSnapshot& c : file ? *file : std::vector<lang::CellSnapshot>{}) {
      if (c.key.row_id != "e1") continue;
      if (c.key.col == "ed") out.file_default = value_text(c.value);
      if (c.key.col == "ec") out.file_cell = value_text(c.value);
    }
    auto desk = commands::formula_snapshot_sheet_cells(app, "e");
    EXPECT_TRUE(desk) << desk.error().message();
    for (const lang::CellSnapshot& c : desk ? *desk : std::vector<lang::CellSnapshot>{}) {
      if (c.key.row_id != "e1") continue;
      if (c.key.col == "ed") out.desk_default = value_text(c.value);
      if (c.key.col == "ec") out.desk_cell = value_text(c.value);
    }
    return out;
  }

  std::string default_text() {
    const auto rows = dump("SELECT coalesce(default_formula, '(none)') FROM worksheet_columns WHERE id = 'ed'");
    return rows.empty() ? std::string("(column gone)") : rows[0].substr(0, rows[0].size() - 1);
  }

  // The default computes what the cell computes, on the file and on the desktop.
  void expect_same(const std::string& text, const char* when) {
    const Pair v = values();
    const bool own_column_gone = default_text() == "(column gone)";
    if (!own_column_gone) {
      EXPECT_EQ(v.file_default, v.file_cell) << text << " " << when << ", the default now " << default_text();
    }
    if (GetParam().road == Road::Desktop) {
      EXPECT_EQ(v.file_cell, v.desk_cell) << text << " " << when;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Edits, DefaultShiftRoads, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.road == Road::Desktop ? "Desktop" : "Agent") +
                                  info.param.edit.name;
                         });

TEST_P(DefaultShiftRoads, TheDefaultComputesWhatTheSameTextComputesAsACell) {
  for (const char* shape : kShapes) {
    const std::string text = shape;
    SCOPED_TRACE(text);
    type(text);
    const Pair before = values();
    ASSERT_EQ(before.file_default, before.file_cell) << "as typed";
    run_edit();
    expect_same(text, "after the edit");
    const Pair after = values();
    if (GetParam().road == Road::Desktop) {
      auto undone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
      ASSERT_TRUE(undone) << undone.error().message();
      EXPECT_EQ(default_text(), text) << "undone";
      EXPECT_EQ(values().file_default, before.file_default) << "undone";
      auto redone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Redo);
      ASSERT_TRUE(redone) << redone.error().message();
      expect_same(text, "redone");
      EXPECT_EQ(values().file_default, after.file_default) << "redone";
      auto again = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
      ASSERT_TRUE(again) << again.error().message();
    } else {
      const std::vector<std::string> seq = dump("SELECT max(seq) FROM mcp_changeset_log");
      ASSERT_EQ(seq.size(), 1u);
      auto reverted = spreadsheet::revert_changeset(conn, std::stoll(seq[0]));
      ASSERT_TRUE(reverted) << reverted.error().message();
      hydrate("data");
      hydrate("e");
    }
    EXPECT_EQ(default_text(), text) << "back";
    EXPECT_EQ(values().file_default, before.file_default) << "back";
  }
}

// The issue's own walk: the agent adds a column to Data, the desktop one to
// E, then the desktop deletes the columns both defaults named; a structured
// reference to the deleted column stays #REF! when a new column takes its name.
TEST_F(DefaultShiftRoads, DefaultsFollowBothProgramsAndStayRefOnceTheirColumnGoes) {
  exec("UPDATE worksheet_columns SET default_formula = '=SUM(Data!B:B)' WHERE id = 'ed'");
  exec("UPDATE worksheet_columns SET default_formula = '=[A]+SUM(Data![:Rate])' WHERE id = 'ex'");
  hydrate("data");
  hydrate("e");
  const auto at = [&](const char* col) {
    auto file = spreadsheet::solve_sheet_snapshot(conn, "e", nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    for (const lang::CellSnapshot& c : file ? *file : std::vector<lang::CellSnapshot>{}) {
      if (c.key.row_id == "e1" && c.key.col == col) return value_text(c.value);
    }
    return std::string("(none)");
  };
  ASSERT_EQ(at("ed"), "60");
  apply(R"([{"kind":"worksheets.addColumn","sheetId":"data","position":1,"colId":"new","label":"New"}])");
  hydrate("data");
  hydrate("e");
  EXPECT_EQ(at("ed"), "60");
  EXPECT_EQ(dump("SELECT default_formula FROM worksheet_columns WHERE id = 'ed'"),
            std::vector<std::string>{"=SUM(Data![:Rate])|"});
  auto deleted = commands::worksheet_columns_delete(app, "dr");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(at("ed"), "#REF!");
  EXPECT_EQ(at("ex"), "#REF!");
  EXPECT_EQ(dump("SELECT id, default_formula FROM worksheet_columns WHERE id IN ('ed', 'ex') ORDER BY id"),
            (std::vector<std::string>{"ed|=SUM(Data![:#REF!])|", "ex|=[A]+SUM(Data![:#REF!])|"}));
  apply(R"([{"kind":"worksheets.addColumn","sheetId":"data","position":2,"colId":"again","label":"Rate"}])");
  EXPECT_EQ(at("ed"), "#REF!");
  EXPECT_EQ(at("ex"), "#REF!");
}

}  // namespace
}  // namespace qw::app::default_shift_roads_test
