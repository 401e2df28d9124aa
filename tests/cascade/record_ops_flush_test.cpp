// Pending-raw flush and brackets on real project files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cascade/support/worksheet_file.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/poison_mutex.hpp"
#include "base/sqlite.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"

namespace qw::cascade {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using record_ops::FlushReport;
using record_ops::PendingRaws;

using qw::test_support::TempDir;

// Covers how raws held back by sheet and row reach worksheet_cells, first through
// flush_pending_raws directly and then through a Bracket that stages them and flushes on close.
// The fixture opens a project file in a temporary directory and records sheet "1" with columns c1
// and c2 and rows r1 and r2, so SQL and the engine describe the same layout. The tests then
// compare the SQL rows, the sheet's generation counter and the engine's row counts. Bracket tests
// also pass an UndoLifo, whose two stacks show what a close recorded, or a null pointer where no
// undo is kept.
class RecordOpsFlushTest : public ::testing::Test {
 protected:
  RecordOpsFlushTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(record_ops::register_sheet(conn, eng, "1", "Costs", "custom", {}, false));
    ASSERT_TRUE(record_ops::record_column_with_id(conn, eng, "1", 1, "c1", lang::ColumnSource::user()));
    ASSERT_TRUE(record_ops::record_column_with_id(conn, eng, "1", 2, "c2", lang::ColumnSource::user()));
    ASSERT_TRUE(record_ops::record_row_with_id(conn, eng, "1", 1, "r1", lang::RowSource::User, {}, {}));
    ASSERT_TRUE(record_ops::record_row_with_id(conn, eng, "1", 2, "r2", lang::RowSource::User, {}, {}));
  }
  // A live sheet whose engine rows project markups that SQL does not hold yet.
  void add_live_sheet_with_markup_rows() {
    // Only mk1 gets a markups row. The provenance "gone" used below therefore points at a markup
    // that SQL cannot find.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO markups (id) VALUES ('mk1')"));
    ASSERT_TRUE(record_ops::register_sheet(conn, eng, "L", "Plan", "live", "h", false));
    ASSERT_TRUE(record_ops::record_column_with_id(conn, eng, "L", 1, "lc", lang::ColumnSource::user()));
    // This fills the engine side only: the three rows and their origins are known there, while
    // worksheet_rows has nothing for sheet "L" until a flush re-creates them.
    eng.set_markup_rows("L", {"mrow0", "mrow1", "mrow2"},
                        {{"mrow0", engine::RowProvenance::markup("gone")},
                         {"mrow1", engine::RowProvenance::markup("mk1")},
                         {"mrow2", engine::RowProvenance::session("cs9")}});
  }
  // A missing cell and a NULL raw both come back as nullopt, whereas a stored empty string comes
  // back as "". The tests on emptied cells depend on that difference.
  std::optional<std::string> raw(const std::string& s, const std::string& r, const std::string& c) {
    return conn
        .query_row<std::optional<std::string>>(
            "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
            [](const sql::Statement& st) { return st.get<std::optional<std::string>>(0); }, s, r, c)
        .value_or(std::nullopt);
  }
  // The sheet has to exist, because value() is taken without a check. A freshly registered sheet
  // reads 0.
  std::int64_t generation(const std::string& s) {
    return conn.query_scalar<std::int64_t>("SELECT generation FROM worksheets WHERE id = ?1", s).value();
  }
  static PendingRaws one(const std::string& s, const std::string& r, const std::string& c, const std::string& v) {
    PendingRaws p;
    p[{s, r}][c] = v;
    return p;
  }

  // Members are initialised in declaration order and conn opens a file under dir_, so dir_ must
  // stay first. Destruction runs the other way, which closes the connection before the directory
  // object goes.
  TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
};

TEST_F(RecordOpsFlushTest, WritesStoredRowsAndBumpsEachSheetOnce) {
  PendingRaws p;
  p[{"1", "r1"}] = {{"c1", "=1+1"}, {"c2", "x"}};
  p[{"1", "r2"}] = {{"c1", "7"}};
  auto report = record_ops::flush_pending_raws(std::move(p), conn, eng);
  ASSERT_TRUE(report) << report.error().message;
  // The counters are rows written, rows re-created and rows dropped. Three cells on two rows give
  // 2, so the first one counts rows and not cells.
  EXPECT_EQ(*report, (FlushReport{2, 0, 0}));
  EXPECT_EQ(raw("1", "r1", "c1"), "=1+1");
  EXPECT_EQ(raw("1", "r2", "c1"), "7");
  // Both rows belong to sheet "1", yet its generation moves from 0 to 1 only, since the bump is
  // made per sheet and not per row.
  EXPECT_EQ(generation("1"), 1);
  // An empty map is a valid input: it reports all zeros and leaves the generation alone.
  EXPECT_EQ(record_ops::flush_pending_raws({}, conn, eng).value(), FlushReport{});
  EXPECT_EQ(generation("1"), 1);
}

TEST_F(RecordOpsFlushTest, RecreatesLostMarkupRowsAndDropsTheUnaccountable) {
  add_live_sheet_with_markup_rows();
  PendingRaws p;
  p[{"L", "mrow0"}]["lc"] = "a";    // its markup is gone: dropped
  p[{"L", "mrow1"}]["lc"] = "b";    // re-created from the markup
  p[{"L", "mrow2"}]["lc"] = "c";    // re-created from the count session
  p[{"L", "nobody"}]["lc"] = "d";   // no provenance: dropped
  auto report = record_ops::flush_pending_raws(std::move(p), conn, eng);
  ASSERT_TRUE(report) << report.error().message;
  // Of four pending rows, mrow1 and mrow2 are re-created and written, while mrow0 and nobody are
  // dropped, giving 2, 2, 2. A dropped row does not fail the flush or hold back the others.
  EXPECT_EQ(*report, (FlushReport{2, 2, 2}));
  // Joining with NULL yields NULL in SQLite, so the nullable ids go through IFNULL. The "-" then
  // shows that a markup row carries no session id.
  auto row = conn.query_row<std::string>(
      "SELECT link_mode || '|' || source || '|' || IFNULL(markup_id, '-') || '|' || IFNULL(session_id, '-') || '|' ||"
      " position FROM worksheet_rows WHERE id = 'mrow1'",
      [](const sql::Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(row.value(), "linked|engine.markup|mk1|-|1");
  EXPECT_EQ(conn.query_scalar<std::string>("SELECT session_id FROM worksheet_rows WHERE id = 'mrow2'").value(), "cs9");
  EXPECT_EQ(raw("L", "mrow1", "lc"), "b");
  EXPECT_EQ(raw("L", "mrow0", "lc"), std::nullopt);
  // Re-created rows must be counted in the engine as well as inserted in SQL. The two dropped rows
  // add nothing to either count.
  EXPECT_EQ(eng.row_counts("L"), (engine::RowCounts{2, 2}));
  EXPECT_EQ(generation("L"), 1);
}

TEST_F(RecordOpsFlushTest, SheetWhoseRowsWereAllDroppedIsNotBumped) {
  // "ghost" is neither stored nor known to the engine, so the flush succeeds with one dropped row
  // and no write that would justify a new generation.
  auto report = record_ops::flush_pending_raws(one("1", "ghost", "c1", "x"), conn, eng);
  EXPECT_EQ(report.value(), (FlushReport{0, 0, 1}));
  EXPECT_EQ(generation("1"), 0);
}

TEST_F(RecordOpsFlushTest, EmptyRawDeletesOrStoresEmptyByDefaultFormula) {
  // The two columns differ only in their default formula, "=r1" against an empty string. That
  // alone decides what an empty raw does to their cells below.
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = '=r1' WHERE id = 'c1'"));
  ASSERT_TRUE(conn.execute("UPDATE worksheet_columns SET default_formula = '' WHERE id = 'c2'"));
  ASSERT_TRUE(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)"
                           " VALUES ('1', 'r1', 'c1', 'old', x'01'), ('1', 'r1', 'c2', 'old', NULL)"));
  PendingRaws p;
  p[{"1", "r1"}] = {{"c1", ""}, {"c2", ""}};
  // No cell exists at r2/c1 beforehand, so this covers an empty raw that has to insert a row, not
  // just overwrite one.
  p[{"1", "r2"}] = {{"c1", ""}};
  ASSERT_TRUE(record_ops::flush_pending_raws(std::move(p), conn, eng));
  EXPECT_EQ(raw("1", "r1", "c1"), "");  // default formula: explicit empty, blob gone
  EXPECT_TRUE(conn.query_scalar<bool>("SELECT ast_blob IS NULL FROM worksheet_cells WHERE row_id = 'r1' AND col_id = 'c1'")
                  .value());
  EXPECT_EQ(raw("1", "r2", "c1"), "");
  EXPECT_EQ(raw("1", "r1", "c2"), std::nullopt);  // empty default formula: row deleted
}

TEST_F(RecordOpsFlushTest, ChangedRawClearsTheStaleBlobAndSameRawKeepsIt) {
  // Both cells start with the same blob, so any difference after the flush comes from the raw: c1
  // changes from "=1" to "=1+1", c2 is written again as "=2".
  ASSERT_TRUE(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)"
                           " VALUES ('1', 'r1', 'c1', '=1', x'514157'), ('1', 'r1', 'c2', '=2', x'514157')"));
  PendingRaws p;
  p[{"1", "r1"}] = {{"c1", "=1+1"}, {"c2", "=2"}};
  ASSERT_TRUE(record_ops::flush_pending_raws(std::move(p), conn, eng));
  auto blob_null = [&](const char* col) {
    return conn.query_scalar<bool>("SELECT ast_blob IS NULL FROM worksheet_cells WHERE row_id = 'r1' AND col_id = ?1",
                                   col)
        .value();
  };
  EXPECT_TRUE(blob_null("c1"));
  EXPECT_FALSE(blob_null("c2"));
}

TEST_F(RecordOpsFlushTest, FailingLastBumpRollsEverythingBack) {
  add_live_sheet_with_markup_rows();
  // The trigger lets cells and rows be written and refuses only the generation update, so the
  // failure arrives when there is already work to undo.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TEMP TRIGGER no_bump BEFORE UPDATE OF generation ON worksheets "
      "BEGIN SELECT RAISE(ABORT, 'bump refused'); END;"));
  // The flush runs inside a transaction owned by the caller. It has to undo its own writes without
  // ending that transaction, which the commit at the end confirms.
  auto tx = sql::Transaction::begin(conn);
  ASSERT_TRUE(tx);
  PendingRaws p;
  p[{"1", "r1"}]["c1"] = "kept?";
  p[{"L", "mrow1"}]["lc"] = "b";
  auto report = record_ops::flush_pending_raws(std::move(p), conn, eng);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message, ::testing::HasSubstr("bump refused"));
  // Sheet "1" needed no re-created row, but its cell must vanish too: the flush is all or nothing
  // across sheets.
  EXPECT_EQ(raw("1", "r1", "c1"), std::nullopt);
  EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_rows WHERE worksheet_id = 'L'").value(), 0);
  // A SQL rollback cannot restore engine memory, so the engine's counts have to be checked
  // separately. They must not include the row whose insert was undone.
  EXPECT_EQ(eng.row_counts("L"), (engine::RowCounts{0, 0}));
  ASSERT_TRUE(tx->commit());
}

// ------------------------------------------------------------------ brackets

UndoEntry entry(std::string sheet) {
  // The sheet id serves as a label here, letting the stack tests tell entries apart. The operation
  // is never carried out.
  return UndoEntry{BracketDriver::user(), {record_ops::inverse::CreateSheet{std::move(sheet)}}};
}

const std::string& entry_sheet(const UndoEntry& e) {
  // Both at() and std::get throw if the entry has no operation or one of another kind, so this
  // suits only entries built like those above.
  return std::get<record_ops::inverse::CreateSheet>(e.ops.at(0)).sheet_id;
}

TEST(RecordOpsUndoLifoTest, TwoHundredAndFirstEntryDropsTheOldest) {
  UndoLifo lifo;
  EXPECT_FALSE(lifo.pop_undo());
  // Entries "0" to "200" make 201 pushes against a limit of 200. "0" falls off the front, "1"
  // becomes the oldest and "200" is popped first.
  for (int i = 0; i < 201; ++i) lifo.push_undo(entry(std::to_string(i)));
  ASSERT_EQ(lifo.undo_stack().size(), 200u);
  EXPECT_EQ(entry_sheet(lifo.undo_stack().front()), "1");
  EXPECT_EQ(entry_sheet(lifo.pop_undo().value()), "200");
  for (int i = 0; i < 201; ++i) lifo.push_redo(entry(std::to_string(i)));
  EXPECT_EQ(lifo.redo_stack().size(), 200u);
  EXPECT_EQ(entry_sheet(lifo.redo_stack().back()), "200");
}

TEST_F(RecordOpsFlushTest, EmptyBracketKeepsRedo) {
  UndoLifo lifo;
  lifo.push_redo(entry("r"));
  Bracket b({conn, eng, &lifo}, BracketDriver::user());
  // Closing with no inverse pushed must leave both stacks as they were; otherwise an action that
  // changed nothing would cost the user their redo history.
  EXPECT_TRUE(b.close());
  EXPECT_EQ(lifo.redo_stack().size(), 1u);
  EXPECT_TRUE(lifo.undo_stack().empty());
}

TEST_F(RecordOpsFlushTest, RedoTargets) {
  UndoLifo lifo;
  lifo.push_redo(entry("old-redo"));
  {
    // A replay aimed at Redo adds its inverse to the redo stack, making 2 entries, and the new
    // entry keeps the label of the original driver.
    Bracket b = Bracket::for_replay({conn, eng, &lifo}, BracketDriver::undo_replay("user"), BracketTarget::Redo);
    b.push_inverse(record_ops::inverse::CreateSheet{"x"});
    EXPECT_TRUE(b.close());
  }
  EXPECT_EQ(lifo.redo_stack().size(), 2u);
  EXPECT_EQ(lifo.redo_stack().back().origin.label(), "user");
  {
    // UndoPreserveRedo adds to the undo stack but leaves the 2 redo entries in place, unlike the
    // ordinary bracket that follows.
    Bracket b = Bracket::for_replay({conn, eng, &lifo}, BracketDriver::undo_replay("engine"),
                                    BracketTarget::UndoPreserveRedo);
    b.push_inverse(record_ops::inverse::CreateSheet{"y"});
    EXPECT_TRUE(b.close());
  }
  EXPECT_EQ(lifo.redo_stack().size(), 2u);
  EXPECT_EQ(lifo.undo_stack().size(), 1u);
  {
    // An ordinary bracket with an inverse pushes its undo entry, the second one, and empties the
    // redo stack.
    Bracket b({conn, eng, &lifo}, BracketDriver::user());
    b.push_inverse(record_ops::inverse::CreateSheet{"z"});
    EXPECT_TRUE(b.close());
  }
  EXPECT_TRUE(lifo.redo_stack().empty());
  EXPECT_EQ(lifo.undo_stack().size(), 2u);
  {
    Bracket b({conn, eng, nullptr}, BracketDriver::engine_driven());  // no undo access: discarded
    b.push_inverse(record_ops::inverse::CreateSheet{"w"});
    EXPECT_TRUE(b.close());
  }
  EXPECT_EQ(lifo.undo_stack().size(), 2u);
}

TEST_F(RecordOpsFlushTest, BracketFlushesLaterRawAndPositionsAreOneBased) {
  UndoLifo lifo;
  Bracket b({conn, eng, &lifo}, BracketDriver::user());
  EXPECT_EQ(b.row_position("1", "r1"), 1u);
  EXPECT_EQ(b.column_position("1", "c2"), 2u);
  EXPECT_FALSE(b.row_position("1", "nope"));
  EXPECT_FALSE(b.row_position("unknown", "r1"));
  b.stage_pending_raw(lang::CellKey("1", "r1", "c1"), "first");
  // The same cell is staged twice and the later text replaces the earlier one, so "second" is what
  // gets stored.
  b.stage_pending_raw(lang::CellKey("1", "r1", "c1"), "second");
  EXPECT_TRUE(b.close());
  EXPECT_EQ(raw("1", "r1", "c1"), "second");
  EXPECT_TRUE(lifo.undo_stack().empty());  // raws without records push no entry
}

TEST_F(RecordOpsFlushTest, HydrateBracketDiscardsRaws) {
  Bracket b({conn, eng, nullptr}, BracketDriver::hydrate());
  b.stage_pending_raw(lang::CellKey("1", "r1", "c1"), "x");
  // Checked before close: a hydrate bracket refuses the raw when it is staged rather than skipping
  // it at flush time.
  EXPECT_TRUE(b.pending_raws().empty());
  EXPECT_TRUE(b.close());
  EXPECT_EQ(raw("1", "r1", "c1"), std::nullopt);
}

TEST_F(RecordOpsFlushTest, BracketClosedWhileUnwindingWritesNothing) {
  UndoLifo lifo;
  // The guard is declared after the bracket, so it is destroyed first and calls close() while the
  // bracket is still alive and the exception is in flight. An exception leaving close() there
  // would escape a destructor and terminate the program.
  struct CloseOnExit {
    Bracket& b;
    ~CloseOnExit() { (void)b.close(); }
  };
  try {
    Bracket b({conn, eng, &lifo}, BracketDriver::user());
    CloseOnExit guard{b};
    b.push_inverse(record_ops::inverse::CreateSheet{"x"});
    b.stage_pending_raw(lang::CellKey("1", "r1", "c1"), "x");
    throw std::runtime_error("verb failed");
  } catch (const std::runtime_error&) {
  }
  // Neither the staged raw nor the inverse may survive, as the verb they belong to did not finish.
  EXPECT_EQ(raw("1", "r1", "c1"), std::nullopt);
  EXPECT_TRUE(lifo.undo_stack().empty());
}

TEST_F(RecordOpsFlushTest, FailedFlushIsFatalAndPoisonsTheEngine) {
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TEMP TRIGGER no_cells BEFORE INSERT ON worksheet_cells "
      "BEGIN SELECT RAISE(ABORT, 'cells refused'); END;"));
  base::PoisonMutex<int> engine_lock;
  UndoLifo lifo;
  try {
    // The lock is taken inside the try block so that its guard is destroyed by the unwinding
    // exception, which is what marks the mutex as poisoned.
    auto g = engine_lock.lock();
    Bracket b({conn, eng, &lifo}, BracketDriver::user());
    b.push_inverse(record_ops::inverse::CreateSheet{"x"});
    b.stage_pending_raw(lang::CellKey("1", "r1", "c1"), "x");
    (void)b.close();
    ADD_FAILURE() << "close should have been fatal";
  } catch (const engine::FatalError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("bracket flush: cascade-derived raw persistence failed; "
                                                "LOCK_POISONED reload required: "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cells refused"));
  }
  EXPECT_TRUE(engine_lock.is_poisoned());
  // The flush failed, so the inverse pushed before close must not turn into an undo entry.
  EXPECT_TRUE(lifo.undo_stack().empty());
  EXPECT_EQ(generation("1"), 0);
}

TEST_F(RecordOpsFlushTest, DroppedRowsAreReportedInAWarning) {
  base::log::ScopedTestSink sink;
  Bracket b({conn, eng, nullptr}, BracketDriver::user());
  b.stage_pending_raw(lang::CellKey("1", "ghost", "c1"), "x");
  // The second row is valid, so the warning has to read 1 of 2 and closing still succeeds.
  b.stage_pending_raw(lang::CellKey("1", "r1", "c1"), "y");
  EXPECT_TRUE(b.close());
  EXPECT_THAT(sink.lines(),
              ::testing::Contains("WARN rezidiruriz_orovivu::bracket: bracket flush: dropped 1 of 2 pending row(s) "
                                  "across 1 sheet(s) (row unknown to the engine layout, or its markup was deleted); "
                                  "their raws were not persisted"));
}

}  // namespace
}  // namespace qw::cascade
