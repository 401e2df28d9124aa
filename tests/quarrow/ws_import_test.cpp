// Whole-sheet imports under the engine lock, and the silent removal of a
// sheet that rolls a half-made one back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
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

// The rows of three_by_three handed over `per_batch` at a time (0: every
// row at once); `fail_after` batches given, the next draw fails.
struct Batches {
  std::size_t per_batch = 1;
  std::optional<std::size_t> fail_after;
  std::vector<cascade::verbs::RowCells> rows;
  std::size_t next = 0, given = 0;

  spreadsheet::BuildImportColumns columns() {
    return [this](std::uint32_t first) {
      ImportLayouts l = three_by_three(first);
      rows = std::move(l.rows);
      return l.columns;
    };
  }
  spreadsheet::NextImportRows draw() {
    return [this](std::span<const ImportColumnLayout>, std::vector<cascade::verbs::RowCells>& out) -> QwResult<void> {
      if (fail_after && given == *fail_after) return std::unexpected(QwError::Io("read in.csv: Input/output error"));
      out.clear();
      while (next < rows.size() && (per_batch == 0 || out.size() < per_batch)) out.push_back(rows[next++]);
      ++given;
      return {};
    };
  }
};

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

// Rows drawn one at a time, two at a time or all at once leave the same
// file and the same entry: the rows in order under one InsertRows record,
// and the sheet's generation moved as by one write of the whole sheet.
TEST_F(WsImport, RowsDrawnInBatchesLeaveWhatOneDrawLeaves) {
  std::vector<std::vector<std::string>> files;
  for (const std::size_t per_batch : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(per_batch);
    Batches batches{per_batch};
    std::optional<std::string> id;
    // All at once the verb draws the ids; else 3 drawn up front, or 2 and
    // then one more.
    const std::optional<std::size_t> expected =
        per_batch == 0 ? std::nullopt : std::optional<std::size_t>(4 - per_batch);
    auto r = spreadsheet::run_csv_import(app, id, batches.columns(), batches.draw(), expected,
                                         "Takeoff " + std::to_string(per_batch));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(batches.given, per_batch == 0 ? 2u : (3 + per_batch - 1) / per_batch + 1);  // the last gives nothing
    std::vector<std::string> file = dump(
        "SELECT r.position, c.position, x.raw FROM worksheet_cells x JOIN worksheet_rows r ON r.id = x.row_id "
        "JOIN worksheet_columns c ON c.id = x.col_id WHERE x.worksheet_id = '" +
        *id + "' ORDER BY 1, 2");
    for (auto& line : dump("SELECT kind, generation FROM worksheets WHERE id = '" + *id + "'")) file.push_back(line);
    for (auto& line : dump("SELECT position, label, format, decimals FROM worksheet_columns WHERE worksheet_id = '" +
                           *id + "' ORDER BY position"))
      file.push_back(line);
    files.push_back(file);

    const std::vector<std::string> stored =
        dump("SELECT id FROM worksheet_rows WHERE worksheet_id = '" + *id + "' ORDER BY position");
    std::vector<std::string> recorded;
    int insert_records = 0;
    for (const auto& op : newest_entry()) {
      if (const auto* rows = std::get_if<inv::InsertRows>(&op)) {
        ++insert_records;
        for (const auto& row : rows->row_ids) recorded.push_back(row + "|");
      }
    }
    EXPECT_EQ(insert_records, 1);
    EXPECT_EQ(recorded, stored);
    // Drawn for every row up front, the ids ascend in sheet order.
    if (per_batch == 1) {
      EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    }
    EXPECT_EQ(engine_rows(*id).size(), 3u);
  }
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2], files[0]);
  EXPECT_EQ(undo_depth(), 3u);
}

// Row ids for more rows than one piece of the draw still ascend in sheet
// order across the pieces.
TEST_F(WsImport, RowIdsDrawnInPiecesAscendAcrossThem) {
  constexpr std::size_t kRows = 70000;  // past the first 65,536 drawn
  std::size_t given = 0;
  std::optional<std::string> id;
  auto r = spreadsheet::run_csv_import(
      app, id, [](std::uint32_t) { return std::vector<ImportColumnLayout>{}; },
      [&](std::span<const ImportColumnLayout>, std::vector<cascade::verbs::RowCells>& rows) -> QwResult<void> {
        rows.assign(std::min<std::size_t>(10000, kRows - given), {});
        given += rows.size();
        return {};
      },
      kRows, "Takeoff");
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<std::string> stored =
      dump("SELECT id FROM worksheet_rows WHERE worksheet_id = '" + *id + "' ORDER BY position");
  ASSERT_EQ(stored.size(), kRows);
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
}

// A draw that fails after rows were written is answered as it is, and the
// half-made sheet is gone from file, engine and stacks.
TEST_F(WsImport, AFailedDrawAfterTheFirstBatchIsAnsweredAsItIsAndLeavesNothing) {
  const auto db_before = snapshot();
  const auto engine_before = engine_digest();
  const auto epoch = app.shape_epoch();
  Batches batches{1, 2};
  std::optional<std::string> id;
  auto r = spreadsheet::run_csv_import(app, id, batches.columns(), batches.draw(), 3, "Takeoff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::Io);
  EXPECT_EQ(r.error().message(), "IO error: read in.csv: Input/output error");
  EXPECT_EQ(batches.next, 2u);
  EXPECT_EQ(snapshot(), db_before);
  EXPECT_EQ(engine_digest(), engine_before);
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(app.shape_epoch(), epoch);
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
  // Runs `import_once` with each statement failing in turn until one run
  // goes through: every failure leaves file, engine, stacks and epoch as
  // they were.
  void faults_leave_nothing_behind(std::uint64_t statements,
                                   const std::function<QwResult<void>(std::optional<std::string>&)>& import_once) {
    const auto db_before = snapshot();
    const auto engine_before = engine_digest();
    const auto epoch = app.shape_epoch();

    int clean_failures = 0;
    for (std::uint64_t k = 1;; ++k) {
      ASSERT_LT(k, statements) << "the import never ran to its end";
      std::optional<std::string> id;
      QwResult<void> r;
      auto run = run_with_fault(k, [&] { r = import_once(id); });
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
      if (run.reloaded) {
        ASSERT_FALSE(r) << "statement " << k;
        EXPECT_EQ(engine_digest(), engine_before) << "statement " << k;
        fill_stacks();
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
  faults_leave_nothing_behind(200, [&](std::optional<std::string>& id) { return import("Takeoff", id); });
}

// The same with the rows written a batch at a time: a fault in a later
// batch takes the earlier ones back with it.
TEST_F(WsImportFaults, AFaultInAnyBatchLeavesNothingBehind) {
  faults_leave_nothing_behind(300, [&](std::optional<std::string>& id) {
    Batches batches{1};
    return spreadsheet::run_csv_import(app, id, batches.columns(), batches.draw(), 3, "Takeoff");
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id = '2'"), 5);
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
