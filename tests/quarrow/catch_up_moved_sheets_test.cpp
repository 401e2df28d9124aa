// Catching up with the agent reloads only the sheets its change set moved:
// a sheet it did not touch keeps its engine layout and its undo entries, while
// a changed, created, renamed and deleted sheet are all seen as the file has
// them, and a formula typed on the untouched sheet reaches the new sheet. The
// desktop write's catch-up and the watcher's take the same road.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/catch_up.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::catch_up_moved_sheets_test {
namespace {

namespace fs = std::filesystem;
namespace inverse = cascade::record_ops::inverse;
using test_support::CatchingUpServices;
using test_support::WaitedAnswer;

class CatchUpMovedSheets : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto r = commands::project_create(state_, services_, file().string(), "P");
    ASSERT_TRUE(r) << r.error().message();
    std::string made = "[";
    for (const auto& [id, name] : {std::pair{"k", "Kept"}, {"c", "Changed"}, {"d", "Doomed"}, {"r", "Renamed"}}) {
      made += std::string(made.size() > 1 ? "," : "") + R"({"kind":"worksheets.create","sheetId":")" + id +
              R"(","name":")" + name + R"("},{"kind":"worksheets.addColumn","sheetId":")" + id +
              R"(","position":1,"colId":")" + id + R"(v","label":"v"},{"kind":"worksheets.insertRows","sheetId":")" +
              id + R"(","position":1,"rowHandles":["a","b"]})";
    }
    agent(made + "]");
    // The program takes the sheets in, as a watcher tick does.
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
    ASSERT_EQ(sheet_named("KEPT"), std::optional<std::string>("k"));
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }
  std::string kept() const { return "k"; }
  std::string changed() const { return "c"; }
  std::string doomed() const { return "d"; }
  std::string renamed() const { return "r"; }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
  }
  void edit(const std::string& sheet, const std::string& row, const std::string& raw) {
    auto answer = call("formula_apply_edit", R"({"sheetId":")" + sheet + R"(","rowId":")" + row +
                                                 R"(","col":0,"raw":")" + raw + R"("})");
    ASSERT_TRUE(answer.resolved) << answer.json;
  }
  void agent(const std::string& commands) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    ASSERT_TRUE(conn) << conn.error().message();
    auto out = mcp::apply_changeset(*conn, test_support::changeset_commands_of(commands), "agent", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
  }
  std::vector<std::string> stored_rows(const std::string& sheet) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto r = conn->query_all<std::string>(
        "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); }, sheet);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  // The stored raw of the sheet's one user column in `row`; "<none>" when none.
  std::string stored_raw(const std::string& sheet, const std::string& row) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto r = conn->query_optional<std::string>(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); }, sheet, row, sheet + "v");
    EXPECT_TRUE(r);
    return r && *r ? **r : std::string("<none>");
  }
  // Reads the Spreadsheet under its read lock.
  template <typename F>
  void look(F&& f) {
    ASSERT_TRUE(state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      f(ss);
      return {};
    }));
  }
  // The sheet of every cell each undo entry restores, oldest entry first.
  std::vector<std::vector<std::string>> undo_sheets() {
    std::vector<std::vector<std::string>> out;
    look([&](const state::Spreadsheet& ss) {
      for (const auto& entry : ss.undo.undo_stack()) {
        auto& sheets = out.emplace_back();
        for (const auto& op : entry.ops) {
          const auto* cell = std::get_if<inverse::SetCellRaw>(&op);
          sheets.push_back(cell != nullptr ? cell->cell.sheet_id : "not a cell");
        }
      }
    });
    return out;
  }
  cascade::engine::LayoutHandle layout(const std::string& sheet) {
    cascade::engine::LayoutHandle out;
    look([&](const state::Spreadsheet& ss) { out = ss.engine.layout_handle(sheet); });
    return out;
  }
  std::optional<std::string> sheet_named(const std::string& upper) {
    std::optional<std::string> out;
    look([&](const state::Spreadsheet& ss) {
      auto it = ss.engine.sheets_by_name().find(upper);
      if (it != ss.engine.sheets_by_name().end()) out = it->second;
    });
    return out;
  }
  std::vector<std::string> engine_rows(const std::string& sheet) {
    std::vector<std::string> out;
    look([&](const state::Spreadsheet& ss) {
      const auto ids = ss.engine.row_ids(sheet);
      out.assign(ids.begin(), ids.end());
    });
    return out;
  }
  // The solved value of the cell, as text.
  std::string solved(const std::string& sheet, const std::string& row) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto cells = spreadsheet::solve_sheet_snapshot(*conn, sheet, nullptr, false);
    EXPECT_TRUE(cells) << cells.error().message();
    if (!cells) return "";
    for (const auto& c : *cells) {
      if (c.key.row_id != row) continue;
      if (c.value.is_number()) return fmt::format("{:g}", c.value.as_number());
      if (c.value.is_error()) return std::string(c.value.as_error().display());
      return "(other)";
    }
    return "(no cell)";
  }
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const auto& e : services_.events.events()) n += e.name == "external-change-refresh" ? 1 : 0;
    return n;
  }

  test_support::TempDir dir_;
  state::AppState state_;
  CatchingUpServices services_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
};

// Which road catches up: the next desktop write, or the watcher's tick.
enum class Road { DesktopWrite, WatcherTick };

class CatchUpRoads : public CatchUpMovedSheets, public ::testing::WithParamInterface<Road> {};

TEST_P(CatchUpRoads, OnlyTheMovedSheetsAreReloadedAndTheOthersKeepTheirUndo) {
  const std::vector<std::string> kept_rows = stored_rows(kept());
  const std::vector<std::string> changed_rows = stored_rows(changed());
  // The changed sheet's step first: the kept sheet's newer one stays above it.
  edit(changed(), changed_rows[0], "2");
  edit(kept(), kept_rows[0], "1");
  ASSERT_EQ(undo_sheets(), (std::vector<std::vector<std::string>>{{changed()}, {kept()}}));
  const cascade::engine::LayoutHandle kept_layout = layout(kept());

  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + changed() +
        R"(","position":1,"rowHandles":["n"]},)"
        R"({"kind":"worksheets.create","sheetId":"made","name":"Made"},)"
        R"({"kind":"worksheets.addColumn","sheetId":"made","position":1,"colId":"mv","label":"v"},)"
        R"({"kind":"worksheets.insertRows","sheetId":"made","position":1,"rowHandles":["m"]},)"
        R"({"kind":"worksheets.setCell","sheetId":"made","rowHandle":"m","colId":"mv","raw":"7"},)"
        R"({"kind":"worksheets.renameSheet","sheetId":")" + renamed() + R"(","newName":"Renamed2"},)"
        R"({"kind":"worksheets.deleteSheet","sheetId":")" + doomed() + R"("}])");

  if (GetParam() == Road::WatcherTick) {
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
    EXPECT_EQ(undo_sheets(), (std::vector<std::vector<std::string>>{{kept()}}));
  }
  // A formula on the untouched sheet naming the sheet the agent made.
  edit(kept(), kept_rows[1], "=Made!A1");
  EXPECT_EQ(refreshes(), GetParam() == Road::DesktopWrite ? 1u : 0u);

  // The untouched sheet: the same layout, and its undo entries; the changed
  // sheet's entry is gone.
  EXPECT_EQ(layout(kept()), kept_layout);
  EXPECT_EQ(undo_sheets(), (std::vector<std::vector<std::string>>{{kept()}, {kept()}}));
  // The changed, created, renamed and deleted sheets as the file has them.
  EXPECT_EQ(engine_rows(changed()), stored_rows(changed()));
  EXPECT_EQ(engine_rows(changed()).size(), 3u);
  EXPECT_EQ(sheet_named("MADE"), std::optional<std::string>("made"));
  EXPECT_EQ(engine_rows("made"), stored_rows("made"));
  EXPECT_EQ(sheet_named("RENAMED2"), renamed());
  EXPECT_EQ(sheet_named("RENAMED"), std::nullopt);
  EXPECT_EQ(sheet_named("DOOMED"), std::nullopt);
  EXPECT_TRUE(engine_rows(doomed()).empty());
  EXPECT_EQ(solved(kept(), kept_rows[1]), "7");

  // The kept entries still undo, newest first.
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + kept() + R"("})").resolved);
  EXPECT_EQ(stored_raw(kept(), kept_rows[1]), "<none>");
  EXPECT_EQ(stored_raw(kept(), kept_rows[0]), "1");
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + kept() + R"("})").resolved);
  EXPECT_EQ(stored_raw(kept(), kept_rows[0]), "<none>");
  EXPECT_TRUE(undo_sheets().empty());
}

// One stack holds the steps of every sheet: a catch-up that drops the
// newest step (the agent moved its sheet) drops every older one with it, so
// that the user's next undo never skips to an older step on another sheet.
// Steps newer than the dropped one stay, and undo in the order they came.
TEST_P(CatchUpRoads, AnUndoAfterACatchUpNeverReachesPastADroppedStep) {
  const std::vector<std::string> kept_rows = stored_rows(kept());
  const std::vector<std::string> changed_rows = stored_rows(changed());
  edit(kept(), kept_rows[0], "=42");
  edit(changed(), changed_rows[0], "7");
  agent(R"([{"kind":"worksheets.deleteColumn","sheetId":")" + changed() + R"(","position":1}])");
  if (GetParam() == Road::WatcherTick) {
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
  }
  // The undo's own catch-up, or the watcher's before it, dropped both.
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + changed() + R"("})").resolved);
  EXPECT_EQ(stored_raw(kept(), kept_rows[0]), "=42");
  EXPECT_EQ(solved(kept(), kept_rows[0]), "42");
  EXPECT_TRUE(undo_sheets().empty());
  ASSERT_TRUE(call("formula_redo", R"({"sheetId":")" + changed() + R"("})").resolved);
  EXPECT_EQ(stored_raw(kept(), kept_rows[0]), "=42");

  // Typed after the catch-up, above nothing dropped: kept across the next
  // one, and undone newest first.
  edit(kept(), kept_rows[0], "1");
  edit(kept(), kept_rows[1], "2");
  agent(R"([{"kind":"worksheets.insertRows","sheetId":")" + changed() + R"(","position":1,"rowHandles":["n"]}])");
  if (GetParam() == Road::WatcherTick) {
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
  }
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + kept() + R"("})").resolved);
  EXPECT_EQ(stored_raw(kept(), kept_rows[1]), "<none>");
  EXPECT_EQ(stored_raw(kept(), kept_rows[0]), "1");
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + kept() + R"("})").resolved);
  EXPECT_EQ(stored_raw(kept(), kept_rows[0]), "=42");
}

// A kept step restores a formula's text with its tree. When the agent renamed
// the sheet or column the text names, the text no longer reads as its tree:
// the step goes rather than give back a formula that shows a name no longer
// there. A change that leaves the names alone keeps it.
TEST_P(CatchUpRoads, AKeptStepNeverGivesBackATextNamingWhatWasRenamed) {
  const std::vector<std::string> kept_rows = stored_rows(kept());
  const std::vector<std::string> changed_rows = stored_rows(changed());
  struct Case {
    const char* name;
    const char* agent;  // "{c}": the changed sheet
    bool undone;
  };
  const Case cases[] = {
      {"the column renamed", R"({"kind":"worksheets.renameColumn","sheetId":"{c}","colId":"{c}v","newName":"w"})",
       false},
      {"the sheet renamed", R"({"kind":"worksheets.renameSheet","sheetId":"{c}","newName":"Other"})", false},
      {"a cell of the sheet changed",
       R"({"kind":"worksheets.setCell","sheetId":"{c}","rowId":"{row}","colId":"{c}v","raw":"5"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on its own sheet: the name the last case left stays.
    const std::string sheet = "x" + std::to_string(&c - cases);
    agent(R"([{"kind":"worksheets.create","sheetId":")" + sheet + R"(","name":"Data)" + sheet +
          R"("},{"kind":"worksheets.addColumn","sheetId":")" + sheet + R"(","position":1,"colId":")" + sheet +
          R"(v","label":"Qty"},{"kind":"worksheets.insertRows","sheetId":")" + sheet +
          R"(","position":1,"rowHandles":["a"]},{"kind":"worksheets.setCell","sheetId":")" + sheet +
          R"(","rowHandle":"a","colId":")" + sheet + R"(v","raw":"10"}])");
    const std::string formula = "=SUM(Data" + sheet + "![:Qty])";
    edit(kept(), kept_rows[0], formula);
    EXPECT_EQ(solved(kept(), kept_rows[0]), "10");
    edit(kept(), kept_rows[0], "=1");
    std::string command = c.agent;
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"{c}", sheet}, {"{row}", stored_rows(sheet)[0]}}) {
      for (auto at = command.find(token); at != std::string::npos; at = command.find(token)) {
        command.replace(at, token.size(), value);
      }
    }
    agent("[" + command + "]");
    if (GetParam() == Road::WatcherTick) {
      ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
    }
    ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + kept() + R"("})").resolved);
    EXPECT_EQ(stored_raw(kept(), kept_rows[0]), c.undone ? formula : "=1");
  }
}

// An undone import's redo entry brings the whole sheet back; an agent's
// change to another sheet leaves it, and the redo still brings it back.
TEST_P(CatchUpRoads, AnUndoneImportStaysRedoableAcrossAnotherSheetsChange) {
  const fs::path csv = dir_.path() / "parts.csv";
  std::ofstream(csv) << "Name,Qty\nbolt,3\nnut,4\n";
  auto imported = call("csv_import_commit",
                       R"({"path":")" + csv.string() +
                           R"(","options":{"name":"Parts","encoding":"utf8","delimiter":"comma","hasHeader":true,)"
                           R"("columns":[{"header":"Name","colType":"string","decimalStyle":null,"dateFormat":null},)"
                           R"({"header":"Qty","colType":"number","decimalStyle":"english","dateFormat":null}]}})");
  ASSERT_TRUE(imported.resolved) << imported.json;
  const auto parts = [&] {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto n = conn->query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id IN (SELECT id FROM worksheets WHERE name = 'Parts')");
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  ASSERT_EQ(parts(), 4);
  ASSERT_TRUE(call("formula_undo", R"({"sheetId":")" + kept() + R"("})").resolved);
  ASSERT_EQ(parts(), 0);
  agent(R"([{"kind":"worksheets.setCell","sheetId":")" + changed() + R"(","rowId":")" + stored_rows(changed())[0] +
        R"(","colId":")" + changed() + R"(v","raw":"5"}])");
  if (GetParam() == Road::WatcherTick) {
    ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
  }
  ASSERT_TRUE(call("formula_redo", R"({"sheetId":")" + kept() + R"("})").resolved);
  EXPECT_EQ(parts(), 4);
}

// Steps a catch-up cannot tell to be safe go, and the undo after it finds
// nothing to take back rather than a clash: the restore of a sheet the user
// deleted, once the agent gave its name to a sheet of its own.
TEST_P(CatchUpRoads, StepsACatchUpCannotTellSafeGoAndTheUndoClashesWithNothing) {
  struct Case {
    const char* name;
    std::function<void()> user, agent;
    std::string stored;  // what the file shows after the undo
    std::string expected;
  };
  const auto scalar = [&](const std::string& sql) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto v = conn->query_scalar<std::optional<std::string>>(sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : std::string("NULL");
  };
  const Case cases[] = {
      {"a deleted sheet's name taken",
       [&] { ASSERT_TRUE(call("worksheets_delete", R"({"id":")" + doomed() + R"("})").resolved); },
       [&] { agent(R"([{"kind":"worksheets.create","sheetId":"d2","name":"Doomed"}])"); },
       "SELECT group_concat(id) FROM worksheets WHERE name = 'Doomed'", "d2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.user();
    c.agent();
    if (GetParam() == Road::WatcherTick) {
      ASSERT_TRUE(watch::check_external_change(state_, services_, std::chrono::milliseconds(0)));
    }
    auto undone = call("formula_undo", R"({"sheetId":")" + kept() + R"("})");
    EXPECT_TRUE(undone.resolved) << undone.json;
    EXPECT_EQ(scalar(c.stored), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Either, CatchUpRoads, ::testing::Values(Road::DesktopWrite, Road::WatcherTick),
                         [](const auto& info) {
                           return info.param == Road::DesktopWrite ? std::string("DesktopWrite")
                                                                   : std::string("WatcherTick");
                         });

// A later change to the sheet the user works on is the user's own: it does
// not count as the agent's at the next catch-up.
TEST_F(CatchUpMovedSheets, TheDesktopsOwnWritesAreNotTakenForTheAgents) {
  const std::vector<std::string> kept_rows = stored_rows(kept());
  edit(kept(), kept_rows[0], "1");
  edit(kept(), kept_rows[1], "2");
  agent(R"([{"kind":"worksheets.setCell","sheetId":")" + changed() + R"(","rowId":")" + stored_rows(changed())[0] +
        R"(","colId":"cv","raw":"9"}])");
  edit(kept(), kept_rows[0], "3");
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(undo_sheets(), (std::vector<std::vector<std::string>>{{kept()}, {kept()}, {kept()}}));
  EXPECT_EQ(services_.sheets_reloaded.load(), 1);
  EXPECT_EQ(services_.sheets_reloaded_last.load(), 1u);
  // The one sheet reloaded keeps its name and shape, the others theirs.
  for (const std::string& sheet : {kept(), changed(), doomed(), renamed()}) {
    EXPECT_EQ(engine_rows(sheet), stored_rows(sheet)) << sheet;
  }
  EXPECT_EQ(sheet_named("CHANGED"), changed());
  EXPECT_EQ(sheet_named("KEPT"), kept());
}

// What counts as moved between two readings of the stamps.
TEST(SheetMoves, TellChangedNewRenamedAndGoneSheets) {
  const state::SheetStamps before{{"a", {1, "A"}}, {"b", {1, "B"}}, {"c", {4, "C"}}, {"d", {2, "D"}}};
  const state::SheetStamps same_names{{"a", {1, "A"}}, {"b", {2, "B"}}, {"c", {4, "C"}}, {"d", {2, "D"}}};
  const state::SheetStamps renamed{{"a", {1, "A"}}, {"b", {1, "B"}}, {"c", {4, "C2"}}, {"d", {2, "D"}}};
  const state::SheetStamps came_and_went{{"a", {1, "A"}}, {"b", {1, "B"}}, {"c", {4, "C"}}, {"e", {0, "E"}}};
  struct Case {
    const state::SheetStamps* now;
    std::vector<std::string> moved, gone;
    bool names_changed;
  } cases[] = {
      {&before, {}, {}, false},
      {&same_names, {"b"}, {}, false},
      {&renamed, {"c"}, {}, true},
      {&came_and_went, {"e"}, {"d"}, true},
  };
  for (const Case& c : cases) {
    const spreadsheet::SheetMoves m = spreadsheet::sheet_moves(before, *c.now);
    EXPECT_EQ(m.moved, c.moved);
    EXPECT_EQ(m.gone, c.gone);
    EXPECT_EQ(m.names_changed, c.names_changed);
  }
}

}  // namespace
}  // namespace qw::app::catch_up_moved_sheets_test
