// The long commands and the end of the program: once it is told to end, a
// CSV import, a sheet copy or delete, a column delete, a paste, an undo or
// redo and a CSV preview stop where they are, and the file and the engine
// are as they were before the command. The end comes at a fixed point of the
// work: a temporary trigger on the application's connection raises the
// program's stop flag as the n-th row or cell is written.
//
// The commands whose cost grows with a sheet run off the main loop (their
// rows are `Mode::Long`, or futures). bench/long_commands_stop.py measures,
// on a release build, each at the size below, the worst round trip of a ping
// sent every 10 ms from a second client while it runs, and the time from
// SIGTERM half-way through to the end of the program (a machine loaded by
// other builds, load average 24):
//   csv_import_commit 300,000 x 3         12.2 s   worst ping  9.6 ms   ended in 0.49 s
//   csv_import_commit 3 x 16,384           1.1 s   worst ping 24.1 ms   ended in 0.27 s
//   worksheets_duplicate 100,000 x 5       8.4 s   worst ping 13.6 ms   ended in 0.27 s
//   worksheets_delete 100,000 x 5          3.0 s   worst ping  5.9 ms   ended in 0.22 s
//   worksheets_rename 100,000 x 5          1.3 s   worst ping  5.8 ms   ended in 0.62 s
//   formula_set_lookup_table 100,000 x 5   2.2 s   worst ping 15.1 ms   ended in 0.73 s
//   worksheet_columns_delete 100,000       3.5 s   worst ping  8.3 ms   ended in 0.73 s
//   formula_undo of a 200,000-cell paste   2.0 s   worst ping 20.6 ms   ended in 0.47 s
//   formula_undo of a column delete        0.8 s   worst ping  4.0 ms   ended in 0.87 s (when it ran to its end)
// and later, on a machine at load average 13-20:
//   formula_undo of a column delete 100,000        1.5 s   worst ping 0.5 ms   ended in 0.52 s
//   formula_redo of a column delete 100,000        1.3 s   worst ping 0.6 ms   ended in 0.67 s
//   formula_undo of a sheet delete 100,000 x 5     4.3 s   worst ping 4.2 ms   ended in 0.77 s
//   formula_redo of a sheet delete 100,000 x 5     4.2 s   worst ping 5.0 ms   ended in 0.47 s
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/import_sheet.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::long_commands_stop_test {
namespace {

constexpr int kRows = 300;

class LongCommandsStop : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    sheet("S", "Takeoff");
    column("A", "S", "A", test_support::kUserSource, 0);
    column("B", "S", "B", test_support::kUserSource, 1);
    column("C", "S", "C", test_support::kUserSource, 2);
    exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      const std::string row = fmt::format("r{:04}", i);
      user_row(row, "S", i);
      for (const char* col : {"A", "B", "C"}) cell("S", row, col, std::to_string(i));
    }
    exec("COMMIT");
    hydrate("S");
  }

  // Raises the program's stop flag when the `nth` of the `events`
  // ("AFTER INSERT ON worksheet_rows" ...) fires on the application's
  // connection, counted together.
  void stop_at(std::initializer_list<std::string_view> events, int nth) {
    auto r = app.with_db_mut([&](base::sql::Connection& c) -> QwResult<void> {
      const int rc = sqlite3_create_function(
          c.handle(), "qw_test_stop", 0, SQLITE_UTF8, &app,
          +[](sqlite3_context* ctx, int, sqlite3_value**) {
            static_cast<state::AppState*>(sqlite3_user_data(ctx))->stop_long_work();
            sqlite3_result_null(ctx);
          },
          nullptr, nullptr);
      if (rc != SQLITE_OK) return std::unexpected(QwError::Database("qw_test_stop"));
      // In a transaction, as the connection takes no change outside one.
      return db::in_own_write(c, [&](db::WriteTx&) -> QwResult<void> {
        QW_TRY(c.execute_batch("CREATE TEMP TABLE stop_count (n INTEGER); INSERT INTO stop_count VALUES (0);"));
        int k = 0;
        for (std::string_view when : events) {
          QW_TRY(c.execute_batch(fmt::format("CREATE TEMP TRIGGER stop_{} {} BEGIN UPDATE stop_count SET n = n + 1;"
                                             " SELECT qw_test_stop() WHERE (SELECT n FROM stop_count) = {}; END;",
                                             k++, when, nth)));
        }
        return {};
      });
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // Raises the program's stop flag as the `nth` statement from now begins on
  // the application's connection (0: at once), and from then on keeps the
  // text of each statement begun in `begun`; -1 stops watching.
  void watch_statements(int nth, std::vector<std::string>& begun) {
    watched_ = {&app, nth, &begun};
    if (nth == 0) app.stop_long_work();
    auto r = app.with_db_mut([&](base::sql::Connection& c) -> QwResult<void> {
      const int rc = sqlite3_trace_v2(
          c.handle(), nth < 0 ? 0 : SQLITE_TRACE_STMT,
          +[](unsigned, void* ctx, void* stmt, void*) {
            auto& w = *static_cast<Watched*>(ctx);
            if (w.nth > 0 && --w.nth == 0) w.app->stop_long_work();
            if (w.nth == 0) w.begun->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
          },
          &watched_);
      if (rc != SQLITE_OK) return std::unexpected(QwError::Database("sqlite3_trace_v2"));
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  struct World {
    std::vector<std::string> file;
    std::string engine;
    std::size_t undo = 0;
    std::uint64_t shape = 0;
    std::uint64_t world = 0;
    bool operator==(const World&) const = default;
  };
  World world_now() { return {snapshot(), engine_digest(), undo_depth(), app.shape_epoch(), app.world_epoch()}; }

  // The steps of the entry an undo (or a redo) would replay next.
  std::vector<cascade::record_ops::InverseOp> newest_of(spreadsheet::ReplayDirection d) {
    return read_ss([&](const state::Spreadsheet& ss) {
      const auto& stack = d == spreadsheet::ReplayDirection::Undo ? ss.undo.undo_stack() : ss.undo.redo_stack();
      return stack.empty() ? std::vector<cascade::record_ops::InverseOp>{} : stack.back().ops;
    });
  }

 private:
  struct Watched {
    state::AppState* app = nullptr;
    int nth = 0;
    std::vector<std::string>* begun = nullptr;
  };
  Watched watched_;
};

// Where the end of the program comes to an import: the n-th of an event.
struct ImportStop {
  std::string_view at;
  std::string_view event;
  int nth;
  friend void PrintTo(const ImportStop& s, std::ostream* os) { *os << s.at; }
};

class LongCommandsStopImport : public LongCommandsStop, public ::testing::WithParamInterface<ImportStop> {};

// The import stops before it draws its rows' ids (as its last column is
// written) or before its next batch of rows; the sheet it had begun is taken
// out of file and engine again.
TEST_P(LongCommandsStopImport, ACsvImportStopsAndLeavesNoSheet) {
  std::string text = "Item;Qty\n";
  for (int i = 0; i < 200; ++i) text += fmt::format("Pipe {};{}\n", i, i);
  const std::string path = (dir_.path() / "in.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  const commands::CsvImportOptions options{"Pipes", commands::CsvEncoding::Utf8, commands::CsvDelimiter::Semicolon,
                                           true,
                                           {{"Item", commands::CsvColType::String, {}, {}},
                                            {"Qty", commands::CsvColType::String, {}, {}}}};
  const World before = world_now();
  stop_at({GetParam().event}, GetParam().nth);
  auto r = commands::csv_import(app, path, options, 20);
  ASSERT_FALSE(r) << "the import ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("import"));
  // A client tells the stop from a failure of the disk by its code.
  EXPECT_EQ(CommandError::from(r.error()).code, "WORK_STOPPED");
  EXPECT_EQ(world_now(), before);
}

INSTANTIATE_TEST_SUITE_P(Where, LongCommandsStopImport,
                         ::testing::Values(ImportStop{"AsItsLastColumnIsWritten", "AFTER INSERT ON worksheet_columns", 2},
                                           // in the third batch of ten rows
                                           ImportStop{"BetweenItsBatches", "AFTER INSERT ON worksheet_rows", 30}),
                         [](const auto& info) { return std::string(info.param.at); });

// A batch's cells are the longer half of its write: the end of the program
// as its rows are written stops the import before its cells, and as nothing
// failed nothing is logged.
TEST_F(LongCommandsStop, ACsvImportStopsBeforeABatchsCells) {
  std::string text = "Item;Qty\n";
  for (int i = 0; i < 200; ++i) text += fmt::format("Pipe {};{}\n", i, i);
  const std::string path = (dir_.path() / "in.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  const commands::CsvImportOptions options{"Pipes", commands::CsvEncoding::Utf8, commands::CsvDelimiter::Semicolon,
                                           true,
                                           {{"Item", commands::CsvColType::String, {}, {}},
                                            {"Qty", commands::CsvColType::String, {}, {}}}};
  const World before = world_now();
  int cells_written = 0;  // counted outside the file, which rolls back
  auto counted = app.with_db_mut([&](base::sql::Connection& c) -> QwResult<void> {
    const int rc = sqlite3_create_function(
        c.handle(), "qw_test_cell_written", 0, SQLITE_UTF8, &cells_written,
        +[](sqlite3_context* ctx, int, sqlite3_value**) {
          ++*static_cast<int*>(sqlite3_user_data(ctx));
          sqlite3_result_null(ctx);
        },
        nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(QwError::Database("qw_test_cell_written"));
    return db::in_own_write(c, [&](db::WriteTx&) -> QwResult<void> {
      QW_TRY(c.execute_batch("CREATE TEMP TRIGGER count_cells AFTER INSERT ON worksheet_cells BEGIN"
                             " SELECT qw_test_cell_written(); END;"));
      return {};
    });
  });
  ASSERT_TRUE(counted) << counted.error().message();
  stop_at({"AFTER INSERT ON worksheet_rows"}, 30);
  base::log::ScopedTestSink sink;
  auto r = commands::csv_import(app, path, options, 200);  // the first batch holds 100 rows
  ASSERT_FALSE(r) << "the import ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("import"));
  EXPECT_EQ(cells_written, 0);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{});
  EXPECT_EQ(world_now(), before);
}

// A large import draws its rows' ids before its first batch, which takes a
// while for a million: once the program ends there, none are drawn, no batch
// is asked for and nothing is left of the sheet.
TEST_F(LongCommandsStop, ALargeImportDrawsNoRowIdsOnceTheProgramEnds) {
  const World before = world_now();
  stop_at({"AFTER INSERT ON worksheet_columns"}, 2);  // its last column
  int batches = 0;
  std::optional<std::string> id;
  auto r = spreadsheet::run_csv_import(
      app, id,
      [](std::uint32_t first) {
        return std::vector<spreadsheet::ImportColumnLayout>{
            {cascade::lang::ColumnSource::user(), std::to_string(first), "Item", {}, {}, {}},
            {cascade::lang::ColumnSource::user(), std::to_string(first + 1), "Qty", {}, {}, {}}};
      },
      [&](std::span<const spreadsheet::ImportColumnLayout>, std::vector<cascade::verbs::RowCells>& rows) {
        ++batches;
        rows.clear();
        return QwResult<void>{};
      },
      std::size_t{300000}, "Pipes");
  ASSERT_FALSE(r) << "the import ran to its end";
  EXPECT_EQ(batches, 0);
  EXPECT_EQ(world_now(), before);
}

// A file thousands of columns wide takes a while to lay out: once the
// program ends as a column is made, no further column is.
TEST_F(LongCommandsStop, AWideImportMakesNoFurtherColumnOnceTheProgramEnds) {
  const World before = world_now();
  int columns_made = 0;  // counted outside the file, which rolls back
  auto counted = app.with_db_mut([&](base::sql::Connection& c) -> QwResult<void> {
    const int rc = sqlite3_create_function(
        c.handle(), "qw_test_column_made", 0, SQLITE_UTF8, &columns_made,
        +[](sqlite3_context* ctx, int, sqlite3_value**) {
          ++*static_cast<int*>(sqlite3_user_data(ctx));
          sqlite3_result_null(ctx);
        },
        nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(QwError::Database("qw_test_column_made"));
    return db::in_own_write(c, [&](db::WriteTx&) -> QwResult<void> {
      QW_TRY(
          c.execute_batch("CREATE TEMP TRIGGER count_columns AFTER INSERT ON worksheet_columns BEGIN"
                          " SELECT qw_test_column_made(); END;"));
      return {};
    });
  });
  ASSERT_TRUE(counted) << counted.error().message();
  stop_at({"AFTER INSERT ON worksheet_columns"}, 1);
  std::optional<std::string> id;
  auto r = spreadsheet::run_csv_import(
      app, id,
      [](std::uint32_t first) {
        std::vector<spreadsheet::ImportColumnLayout> out;
        for (std::uint32_t i = 0; i < 20; ++i) {
          out.push_back(
              {cascade::lang::ColumnSource::user(), std::to_string(first + i), fmt::format("C{}", i), {}, {}, {}});
        }
        return out;
      },
      [](std::span<const spreadsheet::ImportColumnLayout>, std::vector<cascade::verbs::RowCells>& rows) {
        rows.clear();
        return QwResult<void>{};
      },
      std::size_t{10}, "Wide");
  ASSERT_FALSE(r) << "the import ran to its end";
  EXPECT_EQ(columns_made, 1);
  EXPECT_EQ(world_now(), before);
}

TEST_F(LongCommandsStop, ASheetCopyStopsMidwayAndLeavesNoCopy) {
  const World before = world_now();
  stop_at({"AFTER INSERT ON worksheet_cells"}, 100);
  auto r = commands::worksheets_duplicate(app, "S");
  ASSERT_FALSE(r) << "the copy ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("copy"));
  EXPECT_EQ(world_now(), before);
}

// The removal of the column's cells is the long part: a stop as it begins
// keeps the column, its cells and its place in the engine.
TEST_F(LongCommandsStop, AColumnDeleteStopsAndKeepsTheColumn) {
  const World before = world_now();
  stop_at({"BEFORE DELETE ON worksheet_columns"}, 1);
  auto r = commands::worksheet_columns_delete(app, "A");
  ASSERT_FALSE(r) << "the delete ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("column delete"));
  EXPECT_EQ(world_now(), before);
}

// Taking out a large sheet's cells is the long part of its delete: a stop
// as they go keeps the sheet whole, in the file and in the engine.
TEST_F(LongCommandsStop, ASheetDeleteStopsAndKeepsTheSheet) {
  const World before = world_now();
  stop_at({"BEFORE DELETE ON worksheet_cells"}, 1);
  auto r = commands::worksheets_delete(app, "S");
  ASSERT_FALSE(r) << "the delete ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("delete"));
  EXPECT_EQ(world_now(), before);
}

// What an undo or redo replays.
struct ReplayStop {
  std::string_view what;
  spreadsheet::ReplayDirection direction;
  friend void PrintTo(const ReplayStop& s, std::ostream* os) { *os << s.what; }
};

class LongCommandsStopReplay : public LongCommandsStop, public ::testing::WithParamInterface<ReplayStop> {};

// An undo of a large paste writes as much as the paste did: a stop as it
// writes leaves the file and the engine as the paste left them, in either
// direction. (The entry itself is not kept: the program is ending.)
TEST_P(LongCommandsStopReplay, AnUndoOrRedoStopsMidwayAndLeavesTheFileAsItWas) {
  using Dir = spreadsheet::ReplayDirection;
  const ReplayStop& c = GetParam();
  std::vector<commands::RangeEdit> edits;
  for (int i = 0; i < kRows; ++i) edits.push_back({fmt::format("r{:04}", i), 1, "=[A]*2"});
  ASSERT_TRUE(commands::paste(app, "S", std::move(edits)));
  if (c.direction == Dir::Redo) {
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, Dir::Undo));
  }
  const std::vector<std::string> file = snapshot();
  const std::string engine = engine_digest();
  stop_at({"AFTER INSERT ON worksheet_cells", "AFTER UPDATE ON worksheet_cells", "AFTER DELETE ON worksheet_cells"},
          50);
  auto r = spreadsheet::run_undo_redo(app, c.direction);
  ASSERT_FALSE(r) << "the replay ran to its end";
  EXPECT_EQ(snapshot(), file);
  EXPECT_EQ(engine_digest(), engine);
}

INSTANTIATE_TEST_SUITE_P(Of, LongCommandsStopReplay,
                         ::testing::Values(ReplayStop{"PasteUndo", spreadsheet::ReplayDirection::Undo},
                                           ReplayStop{"PasteRedo", spreadsheet::ReplayDirection::Redo}),
                         [](const auto& info) { return std::string(info.param.what); });

// What a structural undo or redo replays, and where the end of the program
// comes to it: the n-th of the events.
struct StructuralStop {
  std::string_view what;
  bool sheet;  // the sheet deleted, or its column A
  spreadsheet::ReplayDirection direction;
  std::vector<std::string_view> events;
  int nth;
  friend void PrintTo(const StructuralStop& s, std::ostream* os) { *os << s.what; }
};

class LongCommandsStopStructural : public LongCommandsStop, public ::testing::WithParamInterface<StructuralStop> {};

// The undo of a delete puts a whole sheet or column back, its redo takes it
// out again: a stop midway leaves the file and the engine as they were, and
// the entry on its stack as it was, also where the stop interrupts a write
// and takes the desktop's transaction with it.
TEST_P(LongCommandsStopStructural, AStructuralUndoOrRedoStopsAndLeavesTheFileAsItWas) {
  using Dir = spreadsheet::ReplayDirection;
  const StructuralStop& c = GetParam();
  if (c.sheet) {
    ASSERT_TRUE(commands::worksheets_delete(app, "S"));
  } else {
    ASSERT_TRUE(commands::worksheet_columns_delete(app, "A"));
  }
  if (c.direction == Dir::Redo) {
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, Dir::Undo));
  }
  const World before = world_now();
  const std::size_t redo = redo_depth();
  ASSERT_EQ((c.direction == Dir::Undo ? before.undo : redo), 1u);
  const auto entry = newest_of(c.direction);
  switch (c.events.size()) {
    case 1: stop_at({c.events[0]}, c.nth); break;
    case 2: stop_at({c.events[0], c.events[1]}, c.nth); break;
    default: FAIL() << "one or two events";
  }
  auto r = spreadsheet::run_undo_redo(app, c.direction);
  ASSERT_FALSE(r) << "the replay ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped(c.direction == Dir::Undo ? "undo" : "redo"));
  const World after = world_now();
  EXPECT_EQ(after.file, before.file);
  EXPECT_EQ(after.engine, before.engine);
  EXPECT_EQ(after.shape, before.shape);
  EXPECT_EQ(after.world, before.world);
  EXPECT_EQ(after.undo, before.undo);
  EXPECT_EQ(redo_depth(), redo);
  EXPECT_TRUE(newest_of(c.direction) == entry) << "the entry came back changed";
}

INSTANTIATE_TEST_SUITE_P(
    Of, LongCommandsStopStructural,
    ::testing::Values(
        StructuralStop{"SheetDeleteUndoAsItsRowsGoBack",
                       true,
                       spreadsheet::ReplayDirection::Undo,
                       {"AFTER INSERT ON worksheet_rows"},
                       50},
        StructuralStop{"SheetDeleteUndoAsItsCellsGoBack",
                       true,
                       spreadsheet::ReplayDirection::Undo,
                       {"AFTER INSERT ON worksheet_cells", "AFTER UPDATE ON worksheet_cells"},
                       50},
        StructuralStop{
            "SheetDeleteRedo", true, spreadsheet::ReplayDirection::Redo, {"BEFORE DELETE ON worksheet_cells"}, 1},
        StructuralStop{"ColumnDeleteUndo",
                       false,
                       spreadsheet::ReplayDirection::Undo,
                       {"AFTER INSERT ON worksheet_cells", "AFTER UPDATE ON worksheet_cells"},
                       50},
        StructuralStop{
            "ColumnDeleteRedo", false, spreadsheet::ReplayDirection::Redo, {"BEFORE DELETE ON worksheet_columns"}, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// The redo of a sheet delete takes the sheet out as the delete did, in one
// removal rather than row by row and column by column: it leaves the file,
// the engine and the undo entry the delete left. The road that replays every
// step ends at the same file, and the entry it leaves undoes as well. (The
// sheets' own rows are left out: a sheet made again counts the times.)
TEST_F(LongCommandsStop, TheRedoOfASheetDeleteDoesWhatTheDeleteDid) {
  using Dir = spreadsheet::ReplayDirection;
  const auto contents = [&] {
    std::vector<std::string> all = snapshot();
    all.erase(all.begin(), std::find(all.begin(), all.end(), std::string("--")));
    return all;
  };
  const std::vector<std::string> original = contents();
  const std::string original_engine = engine_digest();
  ASSERT_TRUE(commands::worksheets_delete(app, "S"));
  const std::vector<std::string> deleted = snapshot();
  const std::string deleted_engine = engine_digest();
  const auto entry = newest_of(Dir::Undo);
  ASSERT_EQ(entry.size(), 1u);
  for (const bool every_step : {false, true}) {
    SCOPED_TRACE(every_step ? "every step" : "one removal");
    const cascade::record_ops::BulkWriteOffScope road(every_step);
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, Dir::Undo));
    EXPECT_EQ(contents(), original);
    EXPECT_EQ(engine_digest(), original_engine);
    ASSERT_TRUE(spreadsheet::run_undo_redo(app, Dir::Redo));
    EXPECT_EQ(snapshot(), deleted);
    EXPECT_EQ(engine_digest(), deleted_engine);
    if (!every_step) {
      EXPECT_TRUE(newest_of(Dir::Undo) == entry) << "the redo left another entry than the delete";
    }
  }
  ASSERT_TRUE(spreadsheet::run_undo_redo(app, Dir::Undo));
  EXPECT_EQ(contents(), original);
  EXPECT_EQ(engine_digest(), original_engine);
}

// A large sheet's rows go back in runs, with a look for the end of the
// program between them: stopped as its first rows are written, its undo
// writes far fewer than the sheet's rows, and leaves the file, the engine
// and the entry as they were.
TEST_F(LongCommandsStop, TheUndoOfALargeSheetDeleteStopsBetweenItsRows) {
  using Dir = spreadsheet::ReplayDirection;
  constexpr int kLongRows = 20000;
  sheet("L", "Long");
  column("LA", "L", "A", test_support::kUserSource, 0);
  exec("BEGIN");
  for (int i = 0; i < kLongRows; ++i) user_row(fmt::format("l{:05}", i), "L", i);
  exec("COMMIT");
  hydrate("L");
  ASSERT_TRUE(commands::worksheets_delete(app, "L"));
  const World before = world_now();
  const auto entry = newest_of(Dir::Undo);
  int rows_written = 0;  // counted outside the file, which rolls back
  auto counted = app.with_db_mut([&](base::sql::Connection& c) -> QwResult<void> {
    const int rc = sqlite3_create_function(
        c.handle(), "qw_test_row_written", 0, SQLITE_UTF8, &rows_written,
        +[](sqlite3_context* ctx, int, sqlite3_value**) {
          ++*static_cast<int*>(sqlite3_user_data(ctx));
          sqlite3_result_null(ctx);
        },
        nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(QwError::Database("qw_test_row_written"));
    return db::in_own_write(c, [&](db::WriteTx&) -> QwResult<void> {
      QW_TRY(
          c.execute_batch("CREATE TEMP TRIGGER count_rows AFTER INSERT ON worksheet_rows BEGIN"
                          " SELECT qw_test_row_written(); END;"));
      return {};
    });
  });
  ASSERT_TRUE(counted) << counted.error().message();
  stop_at({"AFTER INSERT ON worksheet_rows"}, 50);
  auto r = spreadsheet::run_undo_redo(app, Dir::Undo);
  ASSERT_FALSE(r) << "the undo ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("undo"));
  EXPECT_GE(rows_written, 50);
  EXPECT_LT(rows_written, kLongRows / 2);
  EXPECT_EQ(world_now(), before);
  EXPECT_TRUE(newest_of(Dir::Undo) == entry) << "the entry came back changed";
}

TEST_F(LongCommandsStop, APasteStopsMidwayAndWritesNothing) {
  std::vector<commands::RangeEdit> edits;
  for (int i = 0; i < kRows; ++i) edits.push_back({fmt::format("r{:04}", i), 1, "=[A]*2"});
  const World before = world_now();
  stop_at({"AFTER INSERT ON worksheet_cells", "AFTER UPDATE ON worksheet_cells"}, 50);
  auto r = commands::paste(app, "S", std::move(edits));
  ASSERT_FALSE(r) << "the paste ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("paste"));
  EXPECT_EQ(world_now(), before);
}

class LongCommandsStopPaste : public LongCommandsStop, public ::testing::WithParamInterface<int> {};

// The edits of a large paste take a while to decode and to check before it
// writes: the end of the program comes as they are decoded (before the
// paste's first statement) or in its preflight (as its first read begins).
// It does not begin in the first case, and reads no cell in the second;
// either way it writes nothing.
TEST_P(LongCommandsStopPaste, APasteStopsBeforeItReadsACell) {
  std::vector<commands::RangeEdit> edits;
  for (int i = 0; i < kRows; ++i) edits.push_back({fmt::format("r{:04}", i), 1, "=[A]*2"});
  const World before = world_now();
  std::vector<std::string> begun;  // the statements begun from the stop on
  watch_statements(GetParam(), begun);
  auto r = commands::paste(app, "S", std::move(edits));
  watch_statements(-1, begun);
  ASSERT_FALSE(r) << "the paste ran to its end";
  EXPECT_EQ(r.error(), commands::work_stopped("paste"));
  if (GetParam() == 0) {
    EXPECT_EQ(begun, std::vector<std::string>{});
  }
  for (const std::string& sql : begun) EXPECT_EQ(sql.find("worksheet_cells"), std::string::npos) << sql;
  EXPECT_EQ(world_now(), before);
}

INSTANTIATE_TEST_SUITE_P(Where, LongCommandsStopPaste, ::testing::Values(0, 1), [](const auto& info) {
  return std::string(info.param == 0 ? "AsItsEditsAreDecoded" : "InItsPreflight");
});

// A file of several pieces is not read on once the flag is set, by the
// preview nor by the import's reads.
TEST_F(LongCommandsStop, ACsvFileIsNotReadOnOnceTheProgramEnds) {
  const std::string path = (dir_.path() / "big.csv").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << "Item;Qty\n";
    for (int i = 0; i < 200000; ++i) out << "Pipe " << i << ";" << i << "\n";
  }
  std::atomic<bool> stop{false};
  auto whole = commands::csv_import_preview(path, {}, &stop);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->total_rows, 200001u);
  stop = true;
  auto preview = commands::csv_import_preview(path, {}, &stop);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), commands::work_stopped("preview"));
  auto counted = commands::CsvFileRecords::count(path, commands::CsvEncoding::Utf8, commands::CsvDelimiter::Semicolon, {},
                                                 &stop);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), commands::work_stopped("import"));
}

}  // namespace
}  // namespace qw::app::long_commands_stop_test
