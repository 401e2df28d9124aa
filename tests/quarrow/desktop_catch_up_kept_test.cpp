// What the desktop keeps across a catch-up with the agent's change: the
// sheet shapes its reads are built from follow the file, and the undo
// history gives back exactly the user's own steps, newest first, never one
// the agent may have overwritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::desktop_catch_up_kept_test {
namespace {

namespace fs = std::filesystem;
using test_support::CatchingUpServices;

class DesktopCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto r = commands::project_create(state_, services_, file().string(), "P");
    ASSERT_TRUE(r) << r.error().message();
    agent(R"([{"kind":"worksheets.create","sheetId":"w","name":"Work"},
              {"kind":"worksheets.addColumn","sheetId":"w","position":1,"colId":"wv","label":"v"},
              {"kind":"worksheets.insertRows","sheetId":"w","position":1,"rowHandles":["a","b","c"]},
              {"kind":"worksheets.create","sheetId":"d","name":"Data"},
              {"kind":"worksheets.addColumn","sheetId":"d","position":1,"colId":"dq","label":"Qty"},
              {"kind":"worksheets.insertRows","sheetId":"d","position":1,"rowHandles":["x","y"]},
              {"kind":"worksheets.setCell","sheetId":"d","rowHandle":"x","colId":"dq","raw":"1"},
              {"kind":"worksheets.setCell","sheetId":"d","rowHandle":"y","colId":"dq","raw":"2"}])");
    // The program takes the sheets in, as a watcher tick does.
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
    work_rows_ = stored_rows("w");
    ASSERT_EQ(work_rows_.size(), 3u);
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }
  base::sql::Connection open() {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }
  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
  }
  void agent(const std::string& commands) {
    base::sql::Connection conn = open();
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
  }
  void edit(const std::string& sheet, const std::string& row, const std::string& raw) {
    auto answer = call("formula_apply_edit",
                       R"({"sheetId":")" + sheet + R"(","rowId":")" + row + R"(","col":0,"raw":")" + raw + R"("})");
    ASSERT_TRUE(answer.resolved) << answer.json;
  }
  std::vector<std::string> stored_rows(const std::string& sheet) {
    base::sql::Connection conn = open();
    auto r = conn.query_all<std::string>(
        "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); }, sheet);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  // The stored raw of the Work sheet's cell in `row`; "<none>" when none.
  std::string stored_work(const std::string& row) {
    base::sql::Connection conn = open();
    auto r = conn.query_optional<std::string>(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = 'w' AND row_id = ?1 AND col_id = 'wv'",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); }, row);
    EXPECT_TRUE(r);
    return r && *r ? **r : std::string("<none>");
  }
  // The sheet as the desktop's grid reads it: "row/column=value" of every
  // cell that holds a number.
  std::set<std::string> desktop_reads(const std::string& sheet) {
    std::set<std::string> out;
    auto cells = commands::formula_snapshot_sheet_cells(state_, sheet);
    EXPECT_TRUE(cells) << cells.error().message();
    if (!cells) return out;
    for (const auto& c : *cells) {
      if (c.value.is_number()) out.insert(fmt::format("{}/{}={:g}", c.key.row_id, c.key.col, c.value.as_number()));
    }
    return out;
  }

  test_support::TempDir dir_;
  state::AppState state_;
  CatchingUpServices services_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
  std::vector<std::string> work_rows_;
};

// The user looks at Data, the agent gives it a column and a row, and the
// user's next write (on another sheet) finds that change at its start. The
// grid's next read of Data shows the agent's column and row: the shape the
// first read kept is not served again.
TEST_F(DesktopCatchUp, AReadAfterAWriteThatCaughtUpSeesTheAgentsColumnsAndRows) {
  const std::vector<std::string> rows = stored_rows("d");
  const std::set<std::string> before{rows[0] + "/dq=1", rows[1] + "/dq=2"};
  ASSERT_EQ(desktop_reads("d"), before);

  agent(R"([{"kind":"worksheets.addColumn","sheetId":"d","position":2,"colId":"dr","label":"Rate"},
            {"kind":"worksheets.insertRows","sheetId":"d","position":3,"rowHandles":["z"]},
            {"kind":"worksheets.setCell","sheetId":"d","rowId":")" +
        rows[0] + R"(","colId":"dr","raw":"5"},
            {"kind":"worksheets.setCell","sheetId":"d","rowHandle":"z","colId":"dq","raw":"3"}])");
  const std::vector<std::string> now = stored_rows("d");
  ASSERT_EQ(now.size(), 3u);

  // No watcher tick comes between: the write itself catches up.
  edit("w", work_rows_[0], "1");
  EXPECT_EQ(desktop_reads("d"),
            (std::set<std::string>{now[0] + "/dq=1", now[0] + "/dr=5", now[1] + "/dq=2", now[2] + "/dq=3"}));
}

// The user renames a sheet, then the agent gives the old name to a sheet of
// its own. Undoing the rename would take that name back: the step went at
// the catch-up, so the undo clashes with nothing and both sheets keep their
// names. Steps the user took after the catch-up still undo.
TEST_F(DesktopCatchUp, ARenameWhoseNameTheAgentTookIsNotUndone) {
  struct Case {
    const char* name;
    std::string agent;
  };
  const Case cases[] = {
      {"a new sheet takes the name", R"({"kind":"worksheets.create","sheetId":"n{n}","name":"{old}"})"},
      {"another sheet renamed to it", R"({"kind":"worksheets.renameSheet","sheetId":"d","newName":"{old}"})"},
  };
  const auto names = [&] {
    base::sql::Connection conn = open();
    auto r = conn.query_all<std::string>(
        "SELECT id || '=' || name FROM worksheets WHERE id IN ('w', 'd') OR id LIKE 'n%' ORDER BY id",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); });
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  };
  for (const bool watcher_first : {false, true}) {
    for (const Case& c : cases) {
      const std::string n = std::to_string(&c - cases) + (watcher_first ? "t" : "w");
      SCOPED_TRACE(std::string(c.name) + (watcher_first ? ", the watcher catching up" : ", the undo catching up"));
      const std::vector<std::string> before = names();
      const std::string old = before.back().substr(before.back().find('=') + 1);  // Work's name
      ASSERT_TRUE(before.back().starts_with("w=")) << before.back();
      ASSERT_TRUE(call("worksheets_rename", R"({"id":"w","newName":"Work)" + n + R"("})").resolved);

      std::string command = c.agent;
      for (const auto& [token, value] : {std::pair<std::string, std::string>{"{n}", n}, {"{old}", old}}) {
        for (auto at = command.find(token); at != std::string::npos; at = command.find(token)) {
          command.replace(at, token.size(), value);
        }
      }
      agent("[" + command + "]");
      if (watcher_first) {
        ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
      }
      const std::vector<std::string> after_agent = names();

      auto undone = call("formula_undo", R"({"sheetId":"w"})");
      EXPECT_TRUE(undone.resolved) << undone.json;
      EXPECT_EQ(names(), after_agent);
      EXPECT_NE(std::find(after_agent.begin(), after_agent.end(), "w=Work" + n), after_agent.end());

      // A step after the catch-up undoes as ever.
      edit("w", work_rows_[2], "7");
      ASSERT_TRUE(call("formula_undo", R"({"sheetId":"w"})").resolved);
      EXPECT_EQ(stored_work(work_rows_[2]), "<none>");
      EXPECT_EQ(names(), after_agent);
      // The next round frees the name Data had.
      agent(R"([{"kind":"worksheets.renameSheet","sheetId":"d","newName":"Data)" + n + R"("}])");
    }
  }
}

// The desktop's grid value of the Work cell in `row`, as text; "(none)" when
// the cell computes nothing.
std::string work_value(state::AppState& state, const std::string& row) {
  auto cells = commands::formula_snapshot_sheet_cells(state, "w");
  EXPECT_TRUE(cells) << cells.error().message();
  for (const auto& c : cells ? *cells : std::vector<cascade::lang::CellSnapshot>{}) {
    if (c.key.row_id != row || c.key.col != "wv") continue;
    if (c.value.is_number()) return fmt::format("{:g}", c.value.as_number());
    if (c.value.is_error()) return std::string(c.value.as_error().display());
    return "(other)";
  }
  return "(none)";
}

// The user types a lookup into Rates, then types over it; the agent changes
// Rates. A lookup holds its sheet and column by name: once the agent renamed
// either, the text the step would give back reads nothing (#NAME?), so the
// step goes at the catch-up. A change that leaves the names alone keeps it,
// and the undo gives the lookup back computing from the file.
TEST_F(DesktopCatchUp, AKeptLookupStepGoesOnceTheAgentRenamedWhatItLooksUp) {
  struct Case {
    const char* name;
    const char* agent;   // "{r}": the case's Rates sheet
    const char* undone;  // the Work cell's text after the undo
    const char* value;   // and what the desktop shows for it
  };
  const Case cases[] = {
      {"the lookup sheet renamed", R"({"kind":"worksheets.renameSheet","sheetId":"{r}","newName":"Prices{r}"})", "=1",
       "1"},
      {"the looked-up column renamed",
       R"({"kind":"worksheets.renameColumn","sheetId":"{r}","colId":"{r}c","newName":"price"})", "=1", "1"},
      {"a cost changed", R"({"kind":"worksheets.setCell","sheetId":"{r}","rowId":"{b}","colId":"{r}c","raw":"9"})",
       "=Rates{r}.cost(\"b\")", "9"},
  };
  for (const bool watcher_first : {false, true}) {
    for (const Case& c : cases) {
      const std::string r = std::string("r") + static_cast<char>('a' + (&c - cases)) + (watcher_first ? "t" : "w");
      SCOPED_TRACE(std::string(c.name) + (watcher_first ? ", the watcher catching up" : ", the undo catching up"));
      agent(fmt::format(R"([{{"kind":"worksheets.create","sheetId":"{0}","name":"Rates{0}"}},
          {{"kind":"worksheets.addColumn","sheetId":"{0}","position":1,"colId":"{0}k","label":"item"}},
          {{"kind":"worksheets.addColumn","sheetId":"{0}","position":2,"colId":"{0}c","label":"cost"}},
          {{"kind":"worksheets.insertRows","sheetId":"{0}","position":1,"rowHandles":["a","b"]}},
          {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"a","colId":"{0}k","raw":"a"}},
          {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"a","colId":"{0}c","raw":"5"}},
          {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"b","colId":"{0}k","raw":"b"}},
          {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"b","colId":"{0}c","raw":"7"}},
          {{"kind":"worksheets.promote","sheetId":"{0}","keyColId":"{0}k"}}])",
                        r));
      const std::string lookup = "=Rates" + r + ".cost(\"b\")";
      std::string escaped = lookup;
      escaped.replace(escaped.find('"'), 1, "\\\"");
      escaped.replace(escaped.rfind('"'), 1, "\\\"");
      edit("w", work_rows_[0], escaped);
      ASSERT_EQ(work_value(state_, work_rows_[0]), "7");
      edit("w", work_rows_[0], "=1");

      std::string command = c.agent;
      for (const auto& [token, value] : {std::pair<std::string, std::string>{"{r}", r}, {"{b}", stored_rows(r)[1]}}) {
        for (auto at = command.find(token); at != std::string::npos; at = command.find(token)) {
          command.replace(at, token.size(), value);
        }
      }
      agent("[" + command + "]");
      if (watcher_first) {
        ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
      }
      auto undone = call("formula_undo", R"({"sheetId":"w"})");
      EXPECT_TRUE(undone.resolved) << undone.json;
      std::string expected = c.undone;
      for (auto at = expected.find("{r}"); at != std::string::npos; at = expected.find("{r}")) {
        expected.replace(at, 3, r);
      }
      EXPECT_EQ(stored_work(work_rows_[0]), expected);
      EXPECT_EQ(work_value(state_, work_rows_[0]), c.value);
      // Nothing older is left to undo: the next round starts from a clear stack.
      edit("w", work_rows_[0], "=1");
      agent(R"([{"kind":"worksheets.setCell","sheetId":"w","rowId":")" + work_rows_[2] +
            R"(","colId":"wv","raw":"0"}])");
    }
  }
}

// The user deletes a column whose default names Data and the column's own
// sheet; the agent then renames what the default names. The undo gives the
// column back with a default that computes what it did (under the new names),
// or, where the step cannot be kept, gives nothing back: never a default
// showing a name no longer there.
TEST_F(DesktopCatchUp, AnUndoneColumnDeleteNeverGivesBackADefaultUnderNamesTheAgentRenamed) {
  struct Case {
    const char* name;
    const char* formula;  // the default
    const char* agent;    // "{e}": the case's sheet
    const char* value;    // what the default computes in the first row once undone; null: the column stays gone
    const char* restore;  // the agent's change taken back for the next case, if it renamed Data
  };
  const Case cases[] = {
      {"another sheet renamed", "=Data!A2", R"({"kind":"worksheets.renameSheet","sheetId":"d","newName":"Data{e}"})",
       "2", R"({"kind":"worksheets.renameSheet","sheetId":"d","newName":"Data"})"},
      {"a column of the default's own sheet renamed", "=[B]*2",
       R"({"kind":"worksheets.renameColumn","sheetId":"{e}","colId":"{e}b","newName":"C"})", nullptr, nullptr},
      {"a column of another sheet renamed", "=SUM(Data![:Qty])",
       R"({"kind":"worksheets.renameColumn","sheetId":"d","colId":"dq","newName":"Qty{e}"})", "3",
       R"({"kind":"worksheets.renameColumn","sheetId":"d","colId":"dq","newName":"Qty"})"},
      // A lookup holds its sheet by name: a default printed from its tree
      // would name Data still.
      {"a lookup's sheet renamed", "=Data.Qty(2)",
       R"({"kind":"worksheets.renameSheet","sheetId":"d","newName":"Data{e}"})", nullptr,
       R"({"kind":"worksheets.renameSheet","sheetId":"d","newName":"Data"})"},
  };
  agent(R"([{"kind":"worksheets.promote","sheetId":"d","keyColId":"dq"}])");
  for (const bool watcher_first : {false, true}) {
    for (const Case& c : cases) {
      const std::string e = "e" + std::to_string(&c - cases) + (watcher_first ? "t" : "w");
      SCOPED_TRACE(std::string(c.name) + (watcher_first ? ", the watcher catching up" : ", the undo catching up"));
      agent(fmt::format(R"([{{"kind":"worksheets.create","sheetId":"{0}","name":"Est{0}"}},
          {{"kind":"worksheets.addColumn","sheetId":"{0}","position":1,"colId":"{0}a","label":"A"}},
          {{"kind":"worksheets.addColumn","sheetId":"{0}","position":2,"colId":"{0}b","label":"B"}},
          {{"kind":"worksheets.addColumn","sheetId":"{0}","position":3,"colId":"{0}d","label":"Def"}},
          {{"kind":"worksheets.insertRows","sheetId":"{0}","position":1,"rowHandles":["a"]}},
          {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"a","colId":"{0}a","raw":"1"}},
          {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"a","colId":"{0}b","raw":"100"}},
          {{"kind":"worksheets.setColumnDefaultFormula","sheetId":"{0}","colId":"{0}d","formula":"{1}"}}])",
                        e, c.formula));
      // The desktop takes the sheet in, then deletes the column.
      edit("w", work_rows_[2], "0");
      ASSERT_TRUE(call("worksheet_columns_delete", R"({"columnId":")" + e + R"(d"})").resolved);

      std::string command = c.agent;
      for (auto at = command.find("{e}"); at != std::string::npos; at = command.find("{e}")) {
        command.replace(at, 3, e);
      }
      agent("[" + command + "]");
      if (watcher_first) {
        ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
      }
      auto undone = call("formula_undo", R"({"sheetId":")" + e + R"("})");
      EXPECT_TRUE(undone.resolved) << undone.json;

      base::sql::Connection conn = open();
      auto text = conn.query_optional<std::string>(
          "SELECT coalesce(default_formula, 'NULL') FROM worksheet_columns WHERE id = ?1",
          [](const base::sql::Statement& st) { return st.get<std::string>(0); }, e + "d");
      ASSERT_TRUE(text);
      if (c.value == nullptr) {
        EXPECT_FALSE(text->has_value()) << **text;
      } else {
        ASSERT_TRUE(text->has_value()) << "the column is not back";
        const std::string row = stored_rows(e)[0];
        std::string value = "(none)";
        auto cells = spreadsheet::solve_sheet_snapshot(conn, e, nullptr, true);
        ASSERT_TRUE(cells) << cells.error().message();
        for (const auto& cell : *cells) {
          if (cell.key.row_id != row || cell.key.col != e + "d") continue;
          value = cell.value.is_number()  ? fmt::format("{:g}", cell.value.as_number())
                  : cell.value.is_error() ? std::string(cell.value.as_error().display())
                                          : "(other)";
        }
        EXPECT_EQ(value, c.value) << **text;
      }
      // The next round: Data's names back as the fixture made them.
      if (c.restore != nullptr) agent(std::string("[") + c.restore + "]");
      edit("w", work_rows_[2], "1");
    }
  }
}

// A drawing with one line markup, its live sheet made by the desktop.
class DesktopCatchUpWithMarkup : public DesktopCatchUp {
 protected:
  void SetUp() override {
    DesktopCatchUp::SetUp();
    if (HasFatalFailure()) return;
    {
      base::sql::Connection conn = open();
      const base::sql::Connection::AutocommitWriteLift arranging(conn);
      for (const char* sql : {"INSERT INTO documents (id, display_name) VALUES ('d1', 'Plan')",
                              "INSERT INTO versions (content_hash, document_id, position, created_at)"
                              " VALUES ('H1', 'd1', 0, '2026-01-01 00:00:00')",
                              "INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')"}) {
        ASSERT_TRUE(conn.execute(sql)) << sql;
      }
    }
    agent(R"([{"kind":"markups.create","markupId":"m1","contentHash":"H1","markupType":"line","page":0,)"
          R"("data":"{\"type\":\"line\",\"p1\":{\"x\":0,\"y\":0},\"p2\":{\"x\":72,\"y\":0}}"}])");
    auto live = call("worksheets_ensure_live", R"({"contentHash":"H1"})");
    ASSERT_TRUE(live.resolved) << live.json;
    auto v = base::json::parse(live.json);
    ASSERT_TRUE(v && v->find("id") != nullptr) << live.json;
    live_ = v->find("id")->as_string();
  }
  void extrude(double height) {
    auto a = call("markup_extrusion_set",
                  fmt::format(R"({{"markupId":"m1","height":{},"activeSheetId":"{}"}})", height, live_));
    ASSERT_TRUE(a.resolved) << a.json;
  }
  std::string stored_height() {
    base::sql::Connection conn = open();
    auto h = conn.query_scalar<std::optional<double>>("SELECT markup_height FROM markups WHERE id = 'm1'");
    EXPECT_TRUE(h);
    return h && *h ? fmt::format("{:g}", **h) : std::string("NULL");
  }
  void undo() {
    auto a = call("formula_undo", R"({"sheetId":"w"})");
    ASSERT_TRUE(a.resolved) << a.json;
  }

  std::string live_;
};

// The user types on Work, sets the markup's height, types on Work again;
// then the agent commits. The markup's old height is given back by no undo
// after that: the agent may have set the markup itself, and nothing in the
// catch-up tells. The user's newer step still undoes, and the older one on
// Work goes with the extrusion rather than be reached past it.
TEST_F(DesktopCatchUpWithMarkup, AnExtrusionStepGoesAtACatchUpAndTakesTheOlderStepsWithIt) {
  struct Case {
    const char* name;
    std::string agent;
    std::string height_after;  // the markup's height once the agent committed
  };
  const Case cases[] = {
      {"another sheet renamed", R"({"kind":"worksheets.renameSheet","sheetId":"d","newName":"Data{n}"})", "2.5"},
      {"another sheet's column renamed",
       R"({"kind":"worksheets.renameColumn","sheetId":"d","colId":"dq","newName":"Qty{n}"})", "2.5"},
      {"the markup replaced by the agent",
       R"({"kind":"markups.update","markupId":"m1","contentHash":"H1","markupType":"line","page":0,"height":4,)"
       R"("data":"{\"type\":\"line\",\"p1\":{\"x\":0,\"y\":0},\"p2\":{\"x\":72,\"y\":0}}"})",
       "4"},
  };
  for (const bool watcher_first : {false, true}) {
    for (const Case& c : cases) {
      const std::string n = std::to_string(&c - cases) + (watcher_first ? "t" : "w");
      SCOPED_TRACE(std::string(c.name) + (watcher_first ? ", the watcher catching up" : ", the undo catching up"));
      edit("w", work_rows_[0], "1" + n);
      extrude(2.5);
      edit("w", work_rows_[1], "2" + n);
      ASSERT_EQ(stored_height(), "2.5");

      std::string command = c.agent;
      for (auto at = command.find("{n}"); at != std::string::npos; at = command.find("{n}")) command.replace(at, 3, n);
      agent("[" + command + "]");
      if (watcher_first) {
        ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
      }
      ASSERT_EQ(stored_height(), c.height_after);

      undo();
      EXPECT_EQ(stored_work(work_rows_[1]), "<none>");
      EXPECT_EQ(stored_work(work_rows_[0]), "1" + n);
      EXPECT_EQ(stored_height(), c.height_after);
      // Nothing older is left to undo.
      undo();
      EXPECT_EQ(stored_height(), c.height_after);
      EXPECT_EQ(stored_work(work_rows_[0]), "1" + n);

      // The next round starts from no height.
      extrude(0);
    }
  }
}

}  // namespace
}  // namespace qw::app::desktop_catch_up_kept_test
