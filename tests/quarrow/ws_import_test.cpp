// Whole-sheet imports under the engine lock, and the silent removal of a
// sheet that rolls a half-made one back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_import_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace inv = cascade::record_ops::inverse;
using spreadsheet::ImportColumnLayout;
using spreadsheet::ImportLayouts;

// Three columns (the middle one a number column with two decimals) and three
// rows, ids taken from the first free column id.
ImportLayouts three_by_three(std::uint32_t first) {
  const std::string a = std::to_string(first), b = std::to_string(first + 1), c = std::to_string(first + 2);
  ImportLayouts out;
  out.columns = {
      {cascade::lang::ColumnSource::user(), a, "Item", std::nullopt, std::nullopt, std::nullopt},
      {cascade::lang::ColumnSource::user(), b, "Qty", std::nullopt, "number", 2},
      {cascade::lang::ColumnSource::user(), c, "When", std::nullopt, "date", std::nullopt},
  };
  out.rows = {{{a, "Door"}, {b, "3"}}, {{a, "Window"}, {c, "2026-01-02"}}, {{b, "7.5"}}};
  return out;
}

class WsImport : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("1", "Existing");
    column("41", "1", "Old", test_support::kUserSource, 0);
    hydrate("1");
  }

  QwResult<void> import(std::string_view name, std::optional<std::string>& out) {
    return spreadsheet::run_csv_import(app, out, three_by_three, name);
  }
};

TEST_F(WsImport, ColumnsTakeConsecutiveIdsAtPositionsOneToThreeAsOneUndoEntry) {
  const auto epoch = app.shape_epoch();
  std::optional<std::string> id;
  auto r = import("Takeoff", id);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(id, "2");

  EXPECT_THAT(dump("SELECT id, position, label, format, decimals FROM worksheet_columns WHERE worksheet_id = '2'"
                   " ORDER BY position"),
              ElementsAre("42|0|Item|NULL|NULL|", "43|1|Qty|number|2|", "44|2|When|date|NULL|"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '2'"), 3);
  EXPECT_THAT(dump("SELECT c.col_id, c.raw FROM worksheet_cells c JOIN worksheet_rows r ON r.id = c.row_id"
                   " WHERE c.worksheet_id = '2' ORDER BY r.position, c.col_id"),
              ElementsAre("42|Door|", "43|3|", "42|Window|", "44|2026-01-02|", "43|7.5|"));
  EXPECT_THAT(dump("SELECT kind FROM worksheets WHERE id = '2'"), ElementsAre("custom|"));

  EXPECT_THAT(engine_columns("2"), ElementsAre("42", "43", "44"));
  EXPECT_EQ(engine_rows("2").size(), 3u);
  EXPECT_EQ(engine_sheet_named("takeoff"), "2");
  EXPECT_EQ(app.shape_epoch(), epoch + 1);

  // One entry, whose first inverse removes the whole sheet.
  ASSERT_EQ(undo_depth(), 1u);
  auto ops = newest_entry();
  ASSERT_FALSE(ops.empty());
  ASSERT_TRUE(std::holds_alternative<inv::CreateSheet>(ops.front()));
  EXPECT_EQ(std::get<inv::CreateSheet>(ops.front()).sheet_id, "2");
}

TEST_F(WsImport, WithoutRowsTheSheetAndColumnsStillArrive) {
  std::optional<std::string> id;
  auto r = spreadsheet::run_csv_import(
      app, id,
      [](std::uint32_t first) {
        auto l = three_by_three(first);
        l.rows.clear();
        return l;
      },
      "Empty");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = '2'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = '2'"), 0);
}

// Every statement of the import fails once in turn, COMMIT included: file,
// engine and stacks stay as they were, and the name stays free. The stack is
// full, so an entry pushed by a failed import would show as a lost oldest one.
// A write that a verb's checks promised fails its fatal way: the file is
// rolled back all the same and the program reloads.
class WsImportFaults : public WsImport {
 protected:
  void SetUp() override {
    WsImport::SetUp();
    fill_stacks();
  }
  void fill_stacks() {
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      for (int i = 0; i < 200; ++i) {
        state::push_single_undo_entry(ss.undo, {"1", "r", "41"}, "marker " + std::to_string(i));
      }
      ss.undo.push_redo({cascade::BracketDriver::user(), {}});
      return {};
    }));
  }
};

TEST_F(WsImportFaults, AFaultAtAnyStatementLeavesNothingBehind) {
  const auto db_before = snapshot();
  const auto engine_before = engine_digest();
  const auto epoch = app.shape_epoch();

  int clean_failures = 0;
  for (std::uint64_t k = 1;; ++k) {
    ASSERT_LT(k, 200u) << "the import never ran to its end";
    std::optional<std::string> id;
    QwResult<void> r;
    auto run = run_with_fault(k, [&] { r = import("Takeoff", id); });
    if (!run.fired) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    EXPECT_EQ(snapshot(), db_before) << "statement " << k;
    if (run.fatal) {
      reopen_after_fatal({"1"});
      fill_stacks();
      EXPECT_EQ(engine_digest(), engine_before) << "statement " << k;
      continue;
    }
    ++clean_failures;
    ASSERT_FALSE(r) << "statement " << k;
    EXPECT_EQ(engine_digest(), engine_before) << "statement " << k;
    EXPECT_EQ(undo_depth(), 200u) << "statement " << k;
    EXPECT_EQ(redo_depth(), 1u) << "statement " << k;
    auto front = read_ss([](const state::Spreadsheet& ss) {
      return std::get<inv::SetCellRaw>(ss.undo.undo_stack().front().ops.front()).old_raw;
    });
    EXPECT_EQ(front, "marker 0") << "statement " << k;
    EXPECT_EQ(app.shape_epoch(), epoch) << "statement " << k;
    auto in_tx = app.with_db([](base::sql::Connection& c) -> QwResult<bool> { return c.in_transaction(); });
    EXPECT_TRUE(in_tx && !*in_tx) << "statement " << k;
  }
  EXPECT_GE(clean_failures, 5);
  // The last run, free of faults, took the name the failed ones had tried.
  EXPECT_EQ(engine_sheet_named("Takeoff"), "2");
  EXPECT_EQ(undo_depth(), 200u);
  EXPECT_EQ(redo_depth(), 0u);
}

TEST_F(WsImportFaults, AFailedCommitLeavesNoEntryAndNamesTheCommit) {
  const auto db_before = snapshot();
  const auto depth = undo_depth();
  // Fail statement 1, 2, ... until the failing one is the COMMIT.
  for (std::uint64_t k = 1; k < 200; ++k) {
    std::optional<std::string> id;
    QwResult<void> r;
    base::log::ScopedTestSink sink;
    auto run = run_with_fault(k, [&] { r = import("Takeoff", id); });
    ASSERT_TRUE(run.fired) << "no run failed at COMMIT";
    if (run.fatal) {
      reopen_after_fatal({"1"});
      fill_stacks();
      continue;
    }
    // The answer says an inner step failed; the log names it as a database failure.
    const auto lines = sink.lines();
    const bool at_commit = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("ERROR quarrow_lib::error: ") &&
             l.find(R"(Cascade(Database("import_custom_with_layout: COMMIT failed: )") != std::string::npos;
    });
    if (r || !at_commit) continue;
    EXPECT_EQ(r.error().message(),
              "Invalid argument: cannot import the CSV file: an internal step failed (details in the log)");
    EXPECT_EQ(snapshot(), db_before);
    EXPECT_EQ(undo_depth(), depth);
    EXPECT_EQ(engine_sheet_named("Takeoff"), "");
    return;
  }
  FAIL() << "no run failed at COMMIT";
}

TEST_F(WsImport, ARefusedNameIsAnInvalidArgumentWithTheVerbErrorAndWritesNothing) {
  const auto db_before = snapshot();
  std::optional<std::string> id;
  auto r = import("EXISTING", id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "Invalid argument: cannot import the CSV file: sheet name 'EXISTING' is already in use");
  EXPECT_EQ(id, "2");  // allocated before the refusal
  EXPECT_EQ(snapshot(), db_before);
  EXPECT_EQ(engine_sheet_named("Existing"), "1");
  EXPECT_EQ(undo_depth(), 0u);
}

class WsUnregister : public test_support::WsApp {};

TEST_F(WsUnregister, RemovesTheSheetWithoutAnUndoEntryAndHandsItsNameOn) {
  // A live sheet may share its name with a custom one.
  document("d1", "Alpha");
  version("H1", "d1");
  sheet("2", "ALPHA");  // custom names may not repeat another sheet's: this one first
  sheet("1", "Alpha", "live", std::string("H1"));
  column("10", "2", "A", test_support::kUserSource, 0);
  user_row("r1", "2", 0);
  hydrate("1");
  hydrate("2");  // the custom sheet holds the name
  ASSERT_EQ(engine_sheet_named("alpha"), "2");

  ASSERT_TRUE(spreadsheet::run_silent_unregister_sheet(app, "2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE id = '2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows"), 0);
  EXPECT_EQ(engine_sheet_named("Alpha"), "1");
  EXPECT_TRUE(engine_columns("2").empty());
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(WsUnregister, AnUnknownIdIsADatabaseErrorAndClearsWhatTheEngineKeptForIt) {
  sheet("1", "Alpha");
  hydrate("1");
  ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
    ss.engine.register_sheet("Ghost", "9");
    ss.engine.set_columns("9", {"c1"});
    return {};
  }));
  auto r = spreadsheet::run_silent_unregister_sheet(app, "9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::Database);
  EXPECT_THAT(r.error().message(), HasSubstr("silent_unregister_sheet: "));
  EXPECT_EQ(engine_sheet_named("Ghost"), "");
  EXPECT_TRUE(engine_columns("9").empty());
  EXPECT_EQ(engine_sheet_named("Alpha"), "1");
}

}  // namespace
}  // namespace qw::app::ws_import_test
