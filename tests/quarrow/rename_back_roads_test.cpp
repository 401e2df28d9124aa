// A sheet renamed to a name formulas waited for, and the rename taken back
// (an agent's change set reverted from its stored inverse, a desktop's undo
// on the desktop that made it or on one that opened the file afresh): the
// formulas it bound come back as typed, waiting for the name again, never
// naming the sheet under its old name.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/write.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/cell_texts.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::rename_back_roads_test {
namespace {

namespace lang = cascade::lang;

using test_support::json_text;
using test_support::value_text;

// Data holds B = 10, 20, 30 and Old holds B = 1, 2, 3, each over three rows;
// Calc holds the formulas under test.
class RenameBack : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    for (const char* s : {"data", "old", "calc"}) {
      const std::string id = s;
      sheet(id, id == "data" ? "Data" : id == "old" ? "Old" : "Calc");
      for (int c = 0; c < 5; ++c)
        column(fmt::format("{}{}", id, c), id, fmt::format("K{}", c), test_support::kUserSource, c);
      for (int r = 1; r <= 3; ++r) user_row(fmt::format("{}{}", id, r), id, r - 1);
    }
    for (int r = 1; r <= 3; ++r) {
      set_cell("data", fmt::format("data{}", r), "data1", std::to_string(r * 10));
      set_cell("old", fmt::format("old{}", r), "old1", std::to_string(r));
    }
    for (const char* s : {"data", "old", "calc"}) hydrate(s);
  }

  // The change set's sequence number.
  std::int64_t apply(std::string_view commands, std::string_view what = "test") {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), what, std::nullopt);
    EXPECT_TRUE(out) << out.error().display() << "\n" << commands;
    auto seq = conn.query_scalar<std::int64_t>("SELECT max(seq) FROM mcp_changeset_log");
    EXPECT_TRUE(seq);
    return seq ? *seq : -1;
  }
  std::int64_t set_cell(std::string_view sheet, std::string_view row, std::string_view col, std::string_view raw) {
    return apply(fmt::format(R"([{{"kind":"worksheets.setCell","sheetId":"{}","rowId":"{}","colId":"{}","raw":{}}}])",
                             sheet, row, col, json_text(raw)));
  }
  std::int64_t set_default(std::string_view col, std::string_view formula) {
    return apply(
        fmt::format(R"([{{"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"{}","formula":{}}}])",
                    col, json_text(formula)));
  }
  std::int64_t rename(std::string_view sheet, std::string_view name) {
    return apply(fmt::format(R"([{{"kind":"worksheets.renameSheet","sheetId":"{}","newName":"{}"}}])", sheet, name));
  }
  void revert(std::int64_t seq) {
    auto r = spreadsheet::revert_changeset(conn, seq);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The first column of the first row `sql` reads on `c`.
  template <typename... Args>
  static std::string one(base::sql::Connection& c, std::string_view sql, const Args&... args) {
    auto v = c.query_scalar<std::string>(sql, args...);
    return v ? *v : std::string("(none)");
  }
  static std::string value(base::sql::Connection& c, const std::string& sheet, const std::string& row,
                           const std::string& col) {
    auto file = spreadsheet::solve_sheet_snapshot(c, sheet, nullptr, true);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return "(solve)";
    for (const lang::CellSnapshot& s : *file) {
      if (s.key.row_id == row && s.key.col == col) return value_text(s.value);
    }
    return "(none)";
  }
  std::string value(const std::string& row, const std::string& col) { return value(conn, "calc", row, col); }
  // What the cell shows: its tree printed at today's names, or its raw.
  static std::string shown(base::sql::Connection& c, const std::string& sheet, const std::string& row,
                           const std::string& col) {
    const std::string raw = one(
        c, "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3", sheet, row, col);
    auto blobs = spreadsheet::SheetFormulaBlobs::read(c, sheet);
    if (!blobs) return "(blobs)";
    spreadsheet::FormulaTexts texts(c);
    auto text = texts.shown(sheet, raw, blobs->find(row, col));
    return text ? *text : "(shown)";
  }
  std::string shown(const std::string& row, const std::string& col) { return shown(conn, "calc", row, col); }
  static std::string default_text(base::sql::Connection& c, const std::string& col) {
    return one(c, "SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = ?1", col);
  }
  std::string default_text(const std::string& col) { return default_text(conn, col); }
};

// Defaults and cells typed while no sheet Late exists, some with a
// reference bound to another sheet beside the waiting one; the agent renames
// Old to Late, which binds them; the revert of that rename, read from its
// stored inverse, gives them back waiting for Late, not naming Old.
TEST_F(RenameBack, ARevertOfTheRenameThatBoundWaitingFormulasGivesThemBackAsTyped) {
  struct Case {
    bool is_default;
    const char* text;
    const char* bound;  // its value once Old is named Late
  };
  const Case cases[] = {
      {true, "=Late!B2*2", "4"},  {true, "='Data'!B2+Late!B1", "21"},  {true, "=SUM(Late!B1:B3)+SUM(Data!B:B)", "66"},
      {false, "=Late!B2*2", "4"}, {false, "='Data'!B2+Late!B1", "21"},
  };
  // Case i is the default of Calc's column i or the cell of its first row
  // there.
  const auto col = [](std::size_t i) { return fmt::format("calc{}", i); };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].is_default) {
      set_default(col(i), cases[i].text);
    } else {
      set_cell("calc", "calc1", col(i), cases[i].text);
    }
  }
  const auto text = [&](std::size_t i) { return cases[i].is_default ? default_text(col(i)) : shown("calc1", col(i)); };
  const auto check = [&](std::string_view when, bool bound) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(text(i), c.text) << when << ": " << (c.is_default ? "default " : "cell ") << c.text;
      EXPECT_EQ(value("calc1", col(i)), bound ? c.bound : "#NAME?")
          << when << ": " << (c.is_default ? "default " : "cell ") << c.text;
    }
  };
  check("typed", false);
  const std::int64_t renamed = rename("old", "Late");
  check("bound by the rename", true);
  revert(renamed);
  EXPECT_EQ(one(conn, "SELECT name FROM worksheets WHERE id = 'old'"), "Old");
  check("reverted", false);
  // Waiting again: the next sheet named Late binds them as if typed then.
  rename("old", "Late");
  check("bound again", true);
}

// The desktop renames Old to Late, binding what waited for Late: a cell of
// Calc, a cell of Old itself and a default. Its undo, on the desktop that
// made it or on one that opened the file afresh with the same undo history,
// gives them back waiting for Late: the walk back to Old must not carry them
// along with what they bound to.
enum class Undone { Live, Reopened };

class RenameBackUndone : public RenameBack, public ::testing::WithParamInterface<Undone> {
 protected:
  // A copy of the file opened by a second desktop holding `app`'s undo
  // stacks, its sheets loaded; undoes there and closes.
  std::filesystem::path undo_on_reopened_copy() {
    const std::filesystem::path copy = dir_.path() / "again.qw";
    {
      const base::sql::Connection::AutocommitWriteLift copying(conn);
      auto r = conn.execute("VACUUM INTO ?1", copy.string());
      EXPECT_TRUE(r) << r.error().message;
      // The copy opens as a project: it bears a name.
      auto named = test_support::open_connection(copy).execute(
          "INSERT OR REPLACE INTO project (key, value) VALUES ('name', 'again'), ('created_at', '2026-01-01')");
      EXPECT_TRUE(named) << named.error().message;
    }
    test_support::CatchingUpServices services;
    state::AppState again;
    auto opened = commands::project_open(again, services, copy.string());
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return copy;
    std::optional<cascade::UndoLifo> stacks;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      stacks = ss.undo;
      return {};
    });
    for (const char* s : {"data", "old", "calc"}) (void)commands::formula_snapshot_sheet_cells(again, s);
    (void)again.with_spreadsheet_mut([&](state::Spreadsheet& ss) -> QwResult<void> {
      if (stacks) ss.undo = std::move(*stacks);
      return {};
    });
    auto undone = spreadsheet::run_undo_redo(again, spreadsheet::ReplayDirection::Undo);
    EXPECT_TRUE(undone) << undone.error().message();
    (void)commands::project_close(again);
    return copy;
  }
};

TEST_P(RenameBackUndone, GivesWhatTheRenameBoundBackWaiting) {
  set_cell("calc", "calc1", "calc0", "=SUM(Late!B1:B3)*2");
  set_cell("old", "old1", "old2", "=SUM(Late!B1:B3)+1");
  set_default("calc1", "=Late!B2*2");
  hydrate("calc");
  hydrate("old");
  auto renamed = commands::worksheets_rename(app, "old", "Late");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(value("calc1", "calc0"), "12");
  EXPECT_EQ(value(conn, "old", "old1", "old2"), "7");
  EXPECT_EQ(value("calc1", "calc1"), "4");

  std::optional<base::sql::Connection> reopened;
  if (GetParam() == Undone::Reopened) {
    reopened.emplace(test_support::open_connection(undo_on_reopened_copy()));
  } else {
    auto undone = spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
    ASSERT_TRUE(undone) << undone.error().message();
  }
  base::sql::Connection& c = reopened ? *reopened : conn;
  EXPECT_EQ(one(c, "SELECT name FROM worksheets WHERE id = 'old'"), "Old");
  EXPECT_EQ(shown(c, "calc", "calc1", "calc0"), "=SUM(Late!B1:B3)*2");
  EXPECT_EQ(shown(c, "old", "old1", "old2"), "=SUM(Late!B1:B3)+1");
  EXPECT_EQ(default_text(c, "calc1"), "=Late!B2*2");
  EXPECT_EQ(value(c, "calc", "calc1", "calc0"), "#NAME?");
  EXPECT_EQ(value(c, "old", "old1", "old2"), "#NAME?");
  EXPECT_EQ(value(c, "calc", "calc1", "calc1"), "#NAME?");
}

INSTANTIATE_TEST_SUITE_P(Desktops, RenameBackUndone, ::testing::Values(Undone::Live, Undone::Reopened),
                         [](const auto& info) { return info.param == Undone::Live ? "Live" : "Reopened"; });

}  // namespace
}  // namespace qw::app::rename_back_roads_test
