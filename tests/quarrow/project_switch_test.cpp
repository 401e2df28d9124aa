// Commands that work in several steps, with the project closed and another
// opened in its place between two of their steps (as a second launch hands a
// path over, or a client closes one project and opens the next): nothing of
// them lands in the new project, and what they wrote before the switch stays
// whole in the old one.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::project_switch_test {
namespace {

namespace fs = std::filesystem;
using test_support::command_error_json;
using test_support::DispatchAnswer;

const std::string kClosed = command_error_json("WORK_STOPPED", "the project was closed");

class ProjectSwitch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.open_project()); }

  fs::path first() const { return h.dir.path() / "p.qw"; }
  fs::path second() const { return h.dir.path() / "b.qw"; }

  void put(const fs::path& file, std::string_view body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
  }

  // At the `at`-th runner call from now (1 is the next), before it takes
  // its lock: the open project is closed and a new one opened in its place.
  void switch_at(int at) {
    h.state.set_runner_hook_for_test([this, at] {
      if (++calls_ != at) return;
      ASSERT_TRUE(app::commands::project_close(h.state));
      auto made = app::commands::project_create(h.state, h.services, second().string(), "B");
      ASSERT_TRUE(made) << made.error().message();
    });
  }

  DispatchAnswer call(std::string_view name, const std::string& args) {
    DispatchAnswer answer = h.call(name, args);
    h.state.set_runner_hook_for_test({});
    return answer;
  }

  // The rows of `table` in `file`, read through a connection of the test's own.
  static std::int64_t rows_in(const fs::path& file, std::string_view table) {
    base::sql::Connection c = test_support::open_connection(file);
    auto n = c.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
    EXPECT_TRUE(n) << file << " " << table;
    return n ? *n : -1;
  }

  test_support::DispatchHarness h;
  int calls_ = 0;
};

TEST_F(ProjectSwitch, FolderImportStopsAtTheSwitchAndWritesNothingIntoTheNextProject) {
  const fs::path folder = h.dir.path() / "drawings";
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) put(folder / name, std::string("%PDF-1.7\n") + name);
  // Runner calls: 1 records the source, 2.. ingest the files in path order.
  struct Case {
    int switch_at;
    std::int64_t sources_left, documents_left;
  };
  const Case cases[] = {
      {1, 0, 0},  // before the source is recorded
      {2, 1, 0},  // before the first file
      {3, 1, 1},  // after the first file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switch_at);
    if (c.switch_at != cases[0].switch_at) {
      // Back in a fresh first project for the next case.
      ASSERT_TRUE(app::commands::project_close(h.state));
      fs::remove(first());
      fs::remove(second());
      ASSERT_TRUE(h.open_project());
    }
    calls_ = 0;
    switch_at(c.switch_at);
    const std::size_t events_before = h.handle.events_.events().size();
    const DispatchAnswer got = call("sources_add", fmt::format(R"({{"path":"{}","kind":"folder"}})", folder.string()));
    // Only the files that came in are reported: those left after the switch
    // belong to no open project, so none is reported failed.
    const auto events = h.handle.events_.events();
    std::int64_t reported = 0;
    for (std::size_t i = events_before; i < events.size(); ++i) reported += events[i].name == "file-ingested";
    EXPECT_EQ(reported, c.documents_left);
    EXPECT_FALSE(got.resolved);
    EXPECT_EQ(got.json, kClosed);
    for (const char* table : {"sources", "documents", "versions", "file_paths"}) {
      SCOPED_TRACE(table);
      EXPECT_EQ(rows_in(second(), table), 0);
    }
    EXPECT_EQ(rows_in(first(), "sources"), c.sources_left);
    EXPECT_EQ(rows_in(first(), "documents"), c.documents_left);
    EXPECT_EQ(rows_in(first(), "file_paths"), c.documents_left);
  }
}

TEST_F(ProjectSwitch, RescanStopsAtTheSwitch) {
  const fs::path folder = h.dir.path() / "drawings";
  put(folder / "a.pdf", "%PDF-1.7\na");
  const DispatchAnswer added = call("sources_add", fmt::format(R"({{"path":"{}","kind":"folder"}})", folder.string()));
  ASSERT_TRUE(added.resolved) << added.json;
  auto parsed = base::json::parse(added.json);
  ASSERT_TRUE(parsed && parsed->find("id") != nullptr) << added.json;
  const std::string id = parsed->find("id")->as_string();
  put(folder / "b.pdf", "%PDF-1.7\nb");

  // Runner calls: 1 reads the source, 2.. ingest its files.
  calls_ = 0;
  switch_at(2);
  const DispatchAnswer got = call("sources_refresh_one", fmt::format(R"({{"sourceId":"{}"}})", id));
  EXPECT_FALSE(got.resolved);
  EXPECT_EQ(got.json, kClosed);
  for (const char* table : {"documents", "versions", "file_paths"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_in(second(), table), 0);
    EXPECT_EQ(rows_in(first(), table), 1);
  }
}

TEST_F(ProjectSwitch, PickedImageCheckedAcrossTheSwitchIsStoredNowhere) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='3'></svg>";
  put(h.dir.path() / "picked.svg", svg);
  std::string bytes = "[";
  for (const char ch : svg) bytes += (bytes.size() > 1 ? "," : "") + std::to_string(static_cast<unsigned char>(ch));
  bytes += "]";
  struct Case {
    std::string_view command;
    std::string args;
  };
  const Case cases[] = {
      {"image_import", fmt::format(R"({{"path":"{}"}})", (h.dir.path() / "picked.svg").string())},
      {"media_import_bytes", fmt::format(R"({{"bytes":{}}})", bytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Stored when nothing switches: the case is one the command takes.
    const DispatchAnswer kept = call(c.command, c.args);
    EXPECT_TRUE(kept.resolved) << kept.json;
    EXPECT_EQ(rows_in(first(), "media_blobs"), 1);
    ASSERT_TRUE(app::commands::project_close(h.state));
    fs::remove(first());
    ASSERT_TRUE(h.open_project());

    // The check is done before the first runner call, so the switch falls
    // between the check and the store.
    calls_ = 0;
    switch_at(1);
    const DispatchAnswer got = call(c.command, c.args);
    EXPECT_FALSE(got.resolved);
    EXPECT_EQ(got.json, kClosed);
    EXPECT_EQ(rows_in(first(), "media_blobs"), 0);
    EXPECT_EQ(rows_in(second(), "media_blobs"), 0);
    ASSERT_TRUE(app::commands::project_close(h.state));
    fs::remove(first());
    fs::remove(second());
    ASSERT_TRUE(h.open_project());
  }
}

// The project's sheets, columns, rows and cells in `file`: what a command
// that stopped at the switch must leave as it found them.
struct SheetCounts {
  std::int64_t sheets, columns, rows, cells;
  bool operator==(const SheetCounts&) const = default;
};

class ProjectSwitchSheets : public ProjectSwitch {
 protected:
  void SetUp() override {
    ProjectSwitch::SetUp();
    put(h.dir.path() / "parts.csv", "Name,Qty\nBolt,3\nNut,4\n");
    const DispatchAnswer made = h.call("csv_import_commit", import_args("Parts"));
    ASSERT_TRUE(made.resolved) << made.json;
    auto parsed = base::json::parse(made.json);
    ASSERT_TRUE(parsed && parsed->find("id") != nullptr) << made.json;
    sheet_ = parsed->find("id")->as_string();
    // What the next project holds when nothing lands in it.
    ASSERT_TRUE(app::commands::project_close(h.state));
    ASSERT_TRUE(app::commands::project_create(h.state, h.services, second().string(), "B"));
    fresh_ = counts(second());
    reopen_first();
  }

  void reopen_first() {
    ASSERT_TRUE(app::commands::project_close(h.state));
    fs::remove(second());
    ASSERT_TRUE(app::commands::project_open(h.state, h.services, first().string()));
  }

  std::string import_args(std::string_view name) const {
    return fmt::format(
        R"({{"path":"{}","options":{{"name":"{}","encoding":"utf8","delimiter":"comma","hasHeader":true,)"
        R"("columns":[{{"header":"Name","colType":"string"}},{{"header":"Qty","colType":"number"}}]}}}})",
        (h.dir.path() / "parts.csv").string(), name);
  }

  static SheetCounts counts(const fs::path& file) {
    return {rows_in(file, "worksheets"), rows_in(file, "worksheet_columns"), rows_in(file, "worksheet_rows"),
            rows_in(file, "worksheet_cells")};
  }

  std::string sheet_;
  SheetCounts fresh_{};
};

// Commands that run off the loop (on the long-command thread, the workers or
// the blocking pool): each one, with the switch at one of its steps, stops
// there, answers that the project was closed, and leaves both files' sheets
// as they were.
TEST_F(ProjectSwitchSheets, OffTheLoopCommandsStopAtTheSwitch) {
  struct Case {
    std::string_view command;
    std::string args;
    int switch_at;
  };
  const std::string on_sheet = fmt::format(R"({{"worksheetId":"{}"}})", sheet_);
  const Case cases[] = {
      {"csv_import_commit", import_args("More"), 1},  // before the name is checked
      {"csv_import_commit", import_args("More"), 2},  // between the check and the write
      {"worksheets_duplicate", on_sheet, 1},
      {"worksheets_delete", fmt::format(R"({{"id":"{}"}})", sheet_), 1},
      {"worksheets_rename", fmt::format(R"({{"id":"{}","newName":"Renamed"}})", sheet_), 1},
      {"column_presets_apply", fmt::format(R"({{"presetId":"default","worksheetId":"{}"}})", sheet_), 1},
      {"worksheet_rows_delete", R"({"rowId":"<first row>"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.command, c.switch_at));
    std::string args = c.args;
    if (c.command == "worksheet_rows_delete") {
      base::sql::Connection conn = test_support::open_connection(first());
      auto row = conn.query_scalar<std::string>("SELECT id FROM worksheet_rows ORDER BY id LIMIT 1");
      ASSERT_TRUE(row);
      args = fmt::format(R"({{"rowId":"{}"}})", *row);
    }
    const SheetCounts before = counts(first());
    calls_ = 0;
    switch_at(c.switch_at);
    const DispatchAnswer got = call(c.command, args);
    EXPECT_FALSE(got.resolved);
    EXPECT_EQ(got.json, kClosed);
    EXPECT_EQ(counts(second()), fresh_);
    EXPECT_EQ(counts(first()), before);
    reopen_first();
  }
}

// An undo taken after the switch finds the next project's engine, not the
// edit made in the first: it is refused rather than replayed there.
TEST_F(ProjectSwitchSheets, UndoStopsAtTheSwitch) {
  // A sheet the engine holds: imported in this open of the project.
  const DispatchAnswer made = h.call("csv_import_commit", import_args("Edited"));
  ASSERT_TRUE(made.resolved) << made.json;
  const std::string sheet = base::json::parse(made.json)->find("id")->as_string();
  auto row = test_support::open_connection(first()).query_scalar<std::string>(
      fmt::format("SELECT id FROM worksheet_rows WHERE worksheet_id = '{}' ORDER BY id LIMIT 1", sheet));
  ASSERT_TRUE(row);
  const DispatchAnswer edit =
      call("formula_apply_edit", fmt::format(R"({{"sheetId":"{}","rowId":"{}","col":1,"raw":"9"}})", sheet, *row));
  ASSERT_TRUE(edit.resolved) << edit.json;
  const SheetCounts before = counts(first());
  calls_ = 0;
  switch_at(1);
  const DispatchAnswer got = call("formula_undo", fmt::format(R"({{"sheetId":"{}"}})", sheet));
  EXPECT_FALSE(got.resolved);
  EXPECT_EQ(got.json, kClosed);
  EXPECT_EQ(counts(first()), before);
  EXPECT_EQ(counts(second()), fresh_);
}

// The project's own moves are never refused for the binding a command
// brings: an open, a close and a create through the commands, one after the
// other, each find the project the one before left.
TEST_F(ProjectSwitch, OpenCloseAndCreateThroughTheCommandsStillWork) {
  const std::string a = fmt::format(R"({{"filePath":"{}"}})", first().string());
  const std::string b = fmt::format(R"({{"filePath":"{}","name":"B"}})", second().string());
  const std::int64_t sheets_before = rows_in(first(), "worksheets");
  for (const auto& [name, args] : {std::pair<std::string_view, std::string>{"project_close", "{}"},
                                   {"project_create", b},
                                   {"project_close", "{}"},
                                   {"project_open", a},
                                   {"worksheets_create", R"({"name":"After","kind":"custom"})"}}) {
    SCOPED_TRACE(name);
    const DispatchAnswer got = call(name, args);
    EXPECT_TRUE(got.resolved) << got.json;
  }
  EXPECT_EQ(rows_in(first(), "worksheets"), sheets_before + 1);
}

// The engine is reset only by an open, a create or a close: a command bound
// before it never reads the emptied engine, nor the one loaded for the next
// project, while a step that lifts the binding (the open itself) still does.
TEST(ProjectBindingEngine, ReadsAndReloadsRefuseOnceTheEngineWasReset) {
  state::AppState st;
  const auto read = [&] { return st.with_spreadsheet([](const state::Spreadsheet&) -> QwResult<int> { return 1; }); };
  const auto reload = [&] {
    return st.with_spreadsheet_reload([](state::Spreadsheet&) -> QwResult<int> { return 1; });
  };
  const state::AppState::ProjectBinding bound(st.project_token());
  EXPECT_TRUE(read());
  EXPECT_TRUE(reload());
  st.reset_spreadsheet();
  for (const QwResult<int>& r : {read(), reload()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(state::AppState::is_project_closed(r.error())) << r.error().message();
  }
  const state::AppState::ProjectBinding lifted(std::nullopt);
  EXPECT_TRUE(read());
  EXPECT_TRUE(reload());
}

}  // namespace
}  // namespace qw::app::project_switch_test
