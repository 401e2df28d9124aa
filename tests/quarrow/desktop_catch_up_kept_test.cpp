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
