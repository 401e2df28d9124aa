// What an undo, a redo and an agent change set's revert answer when the
// agent's work and the user's meet: an undone import stays redoable when the
// agent makes a sheet of another name; an undo or redo that takes nothing
// back says so and why; a revert is not refused for a default whose text a
// rename of what it names rewrote. Every step through the dispatcher, as the
// desktop's window sends it, and the agent's through its change sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::undo_answers_test {
namespace {

namespace fs = std::filesystem;

// What an undo or redo answered.
struct Replay {
  bool resolved = false;
  bool replayed = false;
  std::optional<std::string> message;
  std::string json;
};

class UndoAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto r = commands::project_create(state_, services_, file().string(), "P");
    ASSERT_TRUE(r) << r.error().message();
    std::string made = "[";
    for (const auto& [id, name] : {std::pair{"k", "Kept"}, {"c", "Changed"}}) {
      made += std::string(made.size() > 1 ? "," : "") + R"({"kind":"worksheets.create","sheetId":")" + id +
              R"(","name":")" + name + R"("},{"kind":"worksheets.addColumn","sheetId":")" + id +
              R"(","position":1,"colId":")" + id + R"(v","label":"v"},{"kind":"worksheets.insertRows","sheetId":")" +
              id + R"(","position":1,"rowHandles":["a","b"]})";
    }
    agent(made + "]");
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
  }
  Replay replay(std::string_view name) {
    auto answer = call(name, R"({"sheetId":"k"})");
    Replay out{answer.resolved, false, std::nullopt, answer.json};
    auto v = base::json::parse(answer.json);
    if (!answer.resolved || !v) return out;
    if (const auto* done = v->find("replayed"); done != nullptr && done->is_bool()) out.replayed = done->as_bool();
    if (const auto* m = v->find("message"); m != nullptr && m->is_string()) out.message = m->as_string();
    return out;
  }
  // The agent's change set; its sequence number.
  std::int64_t agent(const std::string& commands) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return 0;
    auto out = mcp::apply_changeset(*conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    EXPECT_TRUE(out) << out.error().display();
    return out ? out->changeset_seq : 0;
  }
  // The desktop's next write catches up; the watcher's tick when `tick`.
  void catch_up(bool tick) {
    if (tick) {
      ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
    }
  }
  template <typename... Args>
  std::string scalar(const std::string& sql, const Args&... args) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    if (!conn) return "";
    // A scalar subquery: no row reads as NULL; a number as its text.
    auto v = conn->query_scalar<std::optional<std::string>>("SELECT CAST((" + sql + ") AS TEXT)", args...);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : std::string("NULL");
  }
  void edit(const std::string& raw) {
    const std::string row = scalar("SELECT id FROM worksheet_rows WHERE worksheet_id = 'k' ORDER BY position");
    auto answer =
        call("formula_apply_edit", R"({"sheetId":"k","rowId":")" + row + R"(","col":0,"raw":")" + raw + R"("})");
    ASSERT_TRUE(answer.resolved) << answer.json;
  }
  std::string first_raw() {
    return scalar(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = 'k' AND row_id ="
        " (SELECT id FROM worksheet_rows WHERE worksheet_id = 'k' ORDER BY position LIMIT 1)");
  }
  std::string import_parts() {
    const fs::path csv = dir_.path() / "parts.csv";
    std::ofstream(csv) << "Name,Qty\nbolt,3\nnut,4\n";
    auto imported = call("csv_import_commit",
                         R"({"path":")" + csv.string() +
                             R"(","options":{"name":"Parts","encoding":"utf8","delimiter":"comma","hasHeader":true,)"
                             R"("columns":[{"header":"Name","colType":"string","decimalStyle":null,"dateFormat":null},)"
                             R"({"header":"Qty","colType":"number","decimalStyle":"english","dateFormat":null}]}})");
    EXPECT_TRUE(imported.resolved) << imported.json;
    return scalar(
        "SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id IN (SELECT id FROM worksheets WHERE name = 'Parts')");
  }

  test_support::TempDir dir_;
  state::AppState state_;
  test_support::CatchingUpServices services_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
};

// An undone import's redo brings the sheet back once the agent made a sheet
// of another name; a sheet the agent gave the import's name leaves it
// dropped, and the redo says so and names that sheet. Either road of the
// catch-up.
TEST_F(UndoAnswers, AnUndoneImportStaysRedoableUnlessTheAgentTookItsName) {
  struct Case {
    const char* name;
    const char* made;  // the agent's new sheet
    std::string parts_after_redo;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"another name", "Other", "4", std::nullopt},
      {"the import's name", "Parts", "0",
       "Nothing to redo: the steps were dropped when another program changed sheet \"Parts\"."},
  };
  int n = 0;
  for (const bool tick : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tick ? ", watcher" : ", desktop write"));
      ASSERT_EQ(import_parts(), "4");
      auto undone = replay("formula_undo");
      ASSERT_TRUE(undone.replayed) << undone.json;
      ASSERT_EQ(scalar("SELECT COUNT(*) FROM worksheets WHERE name = 'Parts'"), "0");
      const std::string id = "m" + std::to_string(n++);
      agent(R"([{"kind":"worksheets.create","sheetId":")" + id + R"(","name":")" + c.made + R"("}])");
      catch_up(tick);
      auto redone = replay("formula_redo");
      ASSERT_TRUE(redone.resolved) << redone.json;
      EXPECT_EQ(redone.replayed, !c.message.has_value());
      EXPECT_EQ(redone.message, c.message);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id IN"
                       " (SELECT id FROM worksheets WHERE name = 'Parts' AND id NOT LIKE 'm%')"),
                c.parts_after_redo);
      // Clean for the next case: the imported sheet and the agent's go.
      for (const std::string& sheet : {std::string("Parts"), std::string(c.made)}) {
        const std::string sid = scalar("SELECT id FROM worksheets WHERE name = ?", sheet);
        if (sid != "NULL") {
          ASSERT_TRUE(call("worksheets_delete", R"({"id":")" + sid + R"("})").resolved);
        }
      }
    }
  }
}

// An undo or redo that takes nothing back answers success, says so and why:
// an empty stack; steps a catch-up dropped because the agent changed their
// sheet; a step whose cell already holds what it would restore. One that
// took a step back says nothing.
TEST_F(UndoAnswers, AnUndoOrRedoThatTakesNothingBackSaysWhy) {
  auto empty_undo = replay("formula_undo");
  ASSERT_TRUE(empty_undo.resolved) << empty_undo.json;
  EXPECT_FALSE(empty_undo.replayed);
  EXPECT_EQ(empty_undo.message, std::optional<std::string>("Nothing to undo."));
  auto empty_redo = replay("formula_redo");
  EXPECT_FALSE(empty_redo.replayed);
  EXPECT_EQ(empty_redo.message, std::optional<std::string>("Nothing to redo."));

  // A step taken back, then forth.
  edit("1");
  auto undone = replay("formula_undo");
  EXPECT_TRUE(undone.replayed) << undone.json;
  EXPECT_EQ(undone.message, std::nullopt);
  EXPECT_EQ(first_raw(), "NULL");
  auto redone = replay("formula_redo");
  EXPECT_TRUE(redone.replayed) << redone.json;
  EXPECT_EQ(first_raw(), "1");

  // The cell put back behind the program's back: the step finds nothing to do.
  edit("2");
  {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "BEGIN; UPDATE worksheet_cells SET raw = '1' WHERE worksheet_id = 'k' AND raw = '2'; COMMIT;"));
  }
  auto stale = replay("formula_undo");
  EXPECT_FALSE(stale.replayed) << stale.json;
  EXPECT_EQ(stale.message,
            std::optional<std::string>("Nothing to undo: the cells already hold what it would restore."));

  // Steps on the sheet the agent changed go at the catch-up, on either road;
  // the undo and the redo that find them gone say which sheet it changed.
  for (const bool tick : {false, true}) {
    SCOPED_TRACE(tick ? "watcher" : "desktop write");
    edit("3");
    edit("4");
    ASSERT_TRUE(replay("formula_undo").replayed);
    agent(R"([{"kind":"worksheets.renameSheet","sheetId":"k","newName":"Kept2"}])");
    catch_up(tick);
    auto dropped = replay("formula_undo");
    ASSERT_TRUE(dropped.resolved) << dropped.json;
    EXPECT_FALSE(dropped.replayed);
    EXPECT_EQ(dropped.message, std::optional<std::string>("Nothing to undo: the earlier steps were dropped when "
                                                          "another program changed sheet \"Kept2\"."));
    EXPECT_EQ(first_raw(), "3");
    auto no_redo = replay("formula_redo");
    EXPECT_FALSE(no_redo.replayed);
    EXPECT_EQ(no_redo.message, std::optional<std::string>("Nothing to redo: the steps were dropped when another "
                                                          "program changed sheet \"Kept2\"."));
    // A new step of the user's: its redo is its own, and an empty redo
    // stack is then only empty.
    edit("5");
    EXPECT_EQ(replay("formula_redo").message, std::optional<std::string>("Nothing to redo."));
    ASSERT_TRUE(replay("formula_undo").replayed);
    EXPECT_EQ(first_raw(), "3");
    ASSERT_TRUE(replay("formula_redo").replayed);
    agent(R"([{"kind":"worksheets.renameSheet","sheetId":"k","newName":"Kept"}])");
    catch_up(true);
  }
}

// A revert is refused when the user changed a default the change set left,
// but not when the user renamed a column or a sheet the default names: the
// rename rewrote its text, and it names what it named.
TEST_F(UndoAnswers, ARevertLooksAtWhatADefaultNamesNotAtItsText) {
  const auto add_defaults = [&](const std::string& own, const std::string& other) {
    return agent(R"([{"kind":"worksheets.addColumn","sheetId":"k","position":2,"colId":"kd","label":"D"},)"
                 R"({"kind":"worksheets.setColumnDefaultFormula","sheetId":"k","colId":"kd","formula":"=[)" +
                 own +
                 R"(]*2"},)"
                 R"({"kind":"worksheets.addColumn","sheetId":"k","position":3,"colId":"ke","label":"E"},)"
                 R"x({"kind":"worksheets.setColumnDefaultFormula","sheetId":"k","colId":"ke","formula":"=SUM()x" +
                 other + R"x(![:v])"}])x");
  };
  const auto revert = [&](std::int64_t seq) {
    return call("mcp_changeset_revert", R"({"seq":)" + std::to_string(seq) + "}");
  };
  const auto columns = [&] {
    return scalar("SELECT group_concat(id) FROM worksheet_columns WHERE worksheet_id = 'k'");
  };

  // The user's own default: refused, and reverted once the user takes it back.
  std::int64_t seq = add_defaults("v", "Changed");
  ASSERT_TRUE(
      call("worksheets_set_column_default_formula", R"({"sheetId":"k","columnId":"kd","formula":"=[v]*3"})").resolved);
  auto refused = revert(seq);
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.json.find("Can't revert: sheet \\\"Kept\\\", column \\\"D\\\" had its default formula changed"),
            std::string::npos)
      << refused.json;
  ASSERT_TRUE(replay("formula_undo").replayed);
  auto taken_back = revert(seq);
  ASSERT_TRUE(taken_back.resolved) << taken_back.json;
  EXPECT_EQ(columns(), "kv");

  struct Case {
    const char* name;
    std::string own, other;  // the names the defaults are typed with
    std::string command, args;
    std::string rewritten;  // a default's text after the rename
  };
  const Case cases[] = {
      {"the column the default names renamed", "v", "Changed", "formula_column_rename",
       R"({"sheetId":"k","colId":"kv","newName":"w"})", "=[w]*2"},
      {"the sheet the default names renamed", "w", "Changed", "worksheets_rename", R"({"id":"c","newName":"Other"})",
       "=SUM(Other![:v])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seq = add_defaults(c.own, c.other);
    auto renamed = call(c.command, c.args);
    ASSERT_TRUE(renamed.resolved) << renamed.json;
    // The rename's walk rewrote the default's text.
    EXPECT_NE(scalar("SELECT group_concat(default_formula, ' ') FROM worksheet_columns WHERE worksheet_id = 'k'")
                  .find(c.rewritten),
              std::string::npos);
    auto reverted = revert(seq);
    EXPECT_TRUE(reverted.resolved) << reverted.json;
    EXPECT_EQ(columns(), "kv");
  }
}

}  // namespace
}  // namespace qw::app::undo_answers_test
