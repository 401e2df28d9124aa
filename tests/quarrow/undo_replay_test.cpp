// Undo and redo through the runner: the cell lane (one read per cell, equal
// cells skipped, the entry kept when it cannot run), the structural replay
// (cells drained first, the rest newest first, a failure part-way leaving
// what it applied and an engine equal to the file), restores of deleted rows,
// columns and sheets that bring back ids and every snapshot member, and the
// epochs each outcome moves. Plus the formula bar's raw read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "cascade/verbs/cell_verbs.hpp"
#include "cascade/verbs/column_verbs.hpp"
#include "cascade/verbs/row_verbs.hpp"
#include "cascade/verbs/sheet_verbs.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/ws_fixture.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace ro = cascade::record_ops;
namespace inv = cascade::record_ops::inverse;
namespace verbs = cascade::verbs;
using cascade::lang::CellKey;
using cascade::lang::ColumnSource;
using cascade::lang::RowSource;
using OutcomeKind = ReplayOutcome::Kind;
using Ops = std::vector<ro::InverseOp>;
using OptRaw = std::optional<std::string>;

const std::vector<std::uint8_t> kUndoBlob{81, 87, 65, 1, 7, 9};

// Sheet s "Costs": columns a ("A") and b ("B", default "=7"); user rows
// r1, r2, r3 with a few cells. Loaded into the application's engine.
class UndoReplayTest : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    cascade::engine::Engine e;
    ASSERT_TRUE(ro::register_sheet(conn, e, "s", "Costs", "custom", {}, false));
    ASSERT_TRUE(ro::record_column_with_id(conn, e, "s", 1, "a", ColumnSource::user()));
    ASSERT_TRUE(ro::record_column_with_id(conn, e, "s", 2, "b", ColumnSource::user()));
    ASSERT_TRUE(ro::update_column_name(conn, e, "s", "a", "A"));
    ASSERT_TRUE(ro::update_column_name(conn, e, "s", "b", "B"));
    exec("UPDATE worksheet_columns SET default_formula = '=7' WHERE id = 'b'");
    for (std::uint32_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(ro::record_row_with_id(conn, e, "s", i, "r" + std::to_string(i), RowSource::User, {}, {}));
    }
    cell("s", "r1", "a", "1");
    cell("s", "r2", "a", "2");
    hydrate("s");
  }

  // The version's live sheet, made and read into the engine.
  void live_sheet_of(std::string_view hash) {
    auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, hash); });
    ASSERT_TRUE(live) << live.error().message();
    ASSERT_TRUE(app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) -> QwResult<void> {
      auto r = refresh_live_for_hash(tx, ss.engine, hash);
      QW_TRY(r);
      return {};
    }));
  }

  void push_entry(Ops ops) {
    ASSERT_TRUE(app.with_spreadsheet_mut([&](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.push_undo(cascade::UndoEntry{cascade::BracketDriver::user(), std::move(ops)});
      return {};
    }));
  }

  // Runs `edit` in a bracket of the user's; with `record` false nothing is
  // pushed (a change that left no undo entry).
  template <typename F>
  void user_edit(F&& edit, bool record = true) {
    auto r = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) -> QwResult<void> {
      cascade::Bracket b(cascade::BracketContext{tx.connection(), ss.engine, record ? &ss.undo : nullptr},
                         cascade::BracketDriver::user());
      auto v = edit(b);
      EXPECT_TRUE(v) << (v ? "" : v.error().display());
      EXPECT_TRUE(b.close());
      return {};
    });
    ASSERT_TRUE(r);
  }

  QwResult<ReplayOutcome> undo() { return run_undo_redo(app, ReplayDirection::Undo); }
  QwResult<ReplayOutcome> redo() { return run_undo_redo(app, ReplayDirection::Redo); }

  OptRaw raw(std::string_view row, std::string_view col) {
    auto r = conn.query_optional<std::string>(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = 's' AND row_id = ?1 AND col_id = ?2",
        [](const base::sql::Statement& s) { return s.get<std::string>(0); }, row, col);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::int64_t generation() { return count("SELECT generation FROM worksheets WHERE id = 's'"); }

  Ops redo_top() {
    return read_ss([](const state::Spreadsheet& ss) {
      return ss.undo.redo_stack().empty() ? Ops{} : ss.undo.redo_stack().back().ops;
    });
  }

  // The worksheet tables without the columns every write stamps.
  std::vector<std::string> tables() {
    std::vector<std::string> all;
    for (std::string_view q :
         {"SELECT id, name, kind, content_hash, is_lookup_table FROM worksheets ORDER BY id",
          "SELECT * FROM worksheet_columns ORDER BY id", "SELECT * FROM worksheet_rows ORDER BY id",
          "SELECT worksheet_id, row_id, col_id, raw, hex(ast_blob) FROM worksheet_cells ORDER BY row_id, col_id"}) {
      auto part = dump(q);
      all.insert(all.end(), part.begin(), part.end());
      all.emplace_back("--");
    }
    return all;
  }
};

CellKey undo_cell(std::string_view row, std::string_view col) { return CellKey("s", row, col); }

// ------------------------------------------------------------ the lane

TEST_F(UndoReplayTest, CellLaneRestoresTheValueBeforeTheEntry) {
  struct Case {
    const char* name;
    std::string_view col;
    OptRaw stored;  // the cell before the undo (none: no row)
    Ops ops;
    OptRaw after;  // the cell after the undo
    Ops redo;      // the opposite entry (empty: none pushed)
    std::vector<std::pair<CellKey, std::string>> cells;
  };
  const std::vector<Case> cases = {
      {"1 to 2 to 3 restores 1", "a", "3",
       Ops{inv::SetCellRaw{undo_cell("r3", "a"), "1"}, inv::SetCellRaw{undo_cell("r3", "a"), "2"}}, "1",
       Ops{inv::SetCellRaw{undo_cell("r3", "a"), "3"}}, {{undo_cell("r3", "a"), "1"}}},
      {"1 to 2 to 1 writes nothing", "a", "1",
       Ops{inv::SetCellRaw{undo_cell("r3", "a"), "1"}, inv::SetCellRaw{undo_cell("r3", "a"), "2"}}, "1", Ops{}, {}},
      {"an empty entry", "a", std::nullopt, Ops{}, std::nullopt, Ops{}, {}},
      {"an undone clear of an inheriting cell inherits again", "b", "",
       Ops{inv::SetCellRaw{undo_cell("r3", "b"), "", true}}, std::nullopt,
       Ops{inv::SetCellRaw{undo_cell("r3", "b"), "", false}}, {{undo_cell("r3", "b"), ""}}},
      {"a cell found without a row is recorded as such", "a", std::nullopt,
       Ops{inv::SetCellRaw{undo_cell("r3", "a"), "5"}}, "5", Ops{inv::SetCellRaw{undo_cell("r3", "a"), "", true}},
       {{undo_cell("r3", "a"), "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM worksheet_cells WHERE row_id = 'r3'");
    if (c.stored) cell("s", "r3", c.col, *c.stored);
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear();
      return {};
    }));
    push_entry(c.ops);
    const auto world = app.world_epoch();
    const auto gen = generation();
    auto out = undo();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->kind, OutcomeKind::Cells);
    EXPECT_EQ(out->cells, c.cells);
    EXPECT_EQ(raw("r3", c.col), c.after);
    EXPECT_EQ(redo_top(), c.redo);
    EXPECT_EQ(redo_depth(), c.redo.empty() ? 0u : 1u);
    EXPECT_EQ(undo_depth(), 0u);
    EXPECT_EQ(app.world_epoch(), world + (c.cells.empty() ? 0 : 1));
    if (c.cells.empty()) {
      EXPECT_EQ(generation(), gen);
    }
  }
}

TEST_F(UndoReplayTest, RedoOfAnUndoneClearShadowsTheDefaultAgain) {
  cell("s", "r3", "b", "");
  push_entry(Ops{inv::SetCellRaw{undo_cell("r3", "b"), "", true}});
  ASSERT_TRUE(undo());
  ASSERT_EQ(raw("r3", "b"), std::nullopt);
  auto out = redo();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(raw("r3", "b"), OptRaw(""));
  EXPECT_EQ(newest_entry(), (Ops{inv::SetCellRaw{undo_cell("r3", "b"), "", true}}));
  EXPECT_EQ(redo_depth(), 0u);
}

TEST_F(UndoReplayTest, AnEntryThatCannotRunStaysOnItsStack) {
  struct Case {
    const char* name;
    Ops ops;
    std::uint64_t fault;  // 0: none
    std::string message;  // empty: only the kind is checked
  };
  const std::vector<Case> cases = {
      {"a stale row (lane)", Ops{inv::SetCellRaw{undo_cell("gone", "a"), "1"}}, 0,
       "Invalid argument: undo/redo entry references cell no longer in engine layout: s/gone/a; entry preserved on "
       "stack"},
      {"a stale column (structural)", Ops{inv::SetCellRaw{undo_cell("r1", "zz"), "1"}, inv::RenameSheet{"s", "Old"}}, 0,
       "Invalid argument: undo/redo entry references cell no longer in engine layout: s/r1/zz; entry preserved on "
       "stack"},
      {"a failed raw read (lane)", Ops{inv::SetCellRaw{undo_cell("r1", "a"), "9"}}, 1, ""},
      {"a failed drain (structural)", Ops{inv::SetCellRaw{undo_cell("r1", "a"), "9"}, inv::RenameSheet{"s", "Old"}}, 1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    push_entry(c.ops);
    const auto before = tables();
    const auto world = app.world_epoch();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (c.fault) arm_fault(c.fault);
      auto out = undo();
      ASSERT_FALSE(out);
      if (!c.message.empty()) {
        EXPECT_EQ(out.error().message(), c.message);
      }
      EXPECT_EQ(newest_entry(), c.ops);
      EXPECT_EQ(undo_depth(), 1u);
      EXPECT_EQ(redo_depth(), 0u);
    }
    (void)fault_pending();
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(app.world_epoch(), world);
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear();
      return {};
    }));
  }
}

// ------------------------------------------------------ epochs by outcome

TEST_F(UndoReplayTest, EachOutcomeMovesItsEpochs) {
  struct Case {
    const char* name;
    std::optional<Ops> entry;  // none: empty stack
    OutcomeKind kind;
    std::uint64_t world, shape;
  };
  const std::vector<Case> cases = {
      {"empty stack", std::nullopt, OutcomeKind::Nothing, 0, 0},
      {"one cell", Ops{inv::SetCellRaw{undo_cell("r1", "a"), "40"}}, OutcomeKind::Cells, 1, 0},
      {"structural", Ops{inv::RenameColumn{"s", "a", "Alpha"}}, OutcomeKind::Structural, 1, 1},
      {"extrusion only", Ops{inv::SetMarkupExtrusion{"no-such-markup", 2.5, std::nullopt}}, OutcomeKind::MarkupExtrusion,
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.entry) push_entry(*c.entry);
    const auto world = app.world_epoch();
    const auto shape = app.shape_epoch();
    auto out = undo();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->kind, c.kind);
    EXPECT_EQ(app.world_epoch() - world, c.world);
    EXPECT_EQ(app.shape_epoch() - shape, c.shape);
  }
  // The extrusion of a markup that is gone records no opposite.
  EXPECT_EQ(redo_depth(), 2u);
}

TEST_F(UndoReplayTest, ExtrusionStepsRunInTheirOwnTransactionAndPushOneMoreEntry) {
  document("d1", "Plan");
  version("h1", "d1");
  markup("m1", "h1", 0, "line", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})");
  exec("UPDATE markups SET markup_height = 2.5 WHERE id = 'm1'");
  live_sheet_of("h1");
  // The second undo finds the pre-image already stored: it writes nothing but
  // still yields its opposite. The markup that is gone is skipped.
  for (double was : {2.5, 4.0}) {
    SCOPED_TRACE(was);
    push_entry(Ops{inv::SetMarkupExtrusion{"m1", 4.0, std::nullopt},
                   inv::SetMarkupExtrusion{"gone", 1.0, std::nullopt}});
    auto out = undo();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->kind, OutcomeKind::MarkupExtrusion);
    EXPECT_EQ(dump("SELECT markup_height FROM markups WHERE id = 'm1'"), std::vector<std::string>{"4.0|"});
    EXPECT_EQ(redo_top(), (Ops{inv::SetMarkupExtrusion{"m1", was, std::nullopt}}));
  }
  EXPECT_EQ(redo_depth(), 2u);
  EXPECT_FALSE(conn.in_transaction());
}

// A change set never authors extrusion steps, and its revert runs under the
// user's later work: an entry that holds one is refused there, and the
// markup keeps the height the user gave it.
TEST_F(UndoReplayTest, TheRevertOfAChangeSetRefusesAnExtrusionStep) {
  document("d1", "Plan");
  version("h1", "d1");
  markup("m1", "h1", 0, "line", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})");
  exec("UPDATE markups SET markup_height = 2.5 WHERE id = 'm1'");
  cascade::engine::Engine scratch;
  cascade::UndoLifo stacks;
  stacks.push_undo(
      cascade::UndoEntry{cascade::BracketDriver::user(), Ops{inv::SetMarkupExtrusion{"m1", 4.0, std::nullopt}}});
  auto r = test_support::written_even_if_failed(
      conn, [&](db::WriteTx& tx) { return replay_revert_entry(scratch, stacks, tx); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("SetMarkupExtrusion replay must not run inside an outer transaction"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(dump("SELECT markup_height FROM markups WHERE id = 'm1'"), std::vector<std::string>{"2.5|"});
}

// The extrusion step reads the markup back to update its live row: a stored
// text of it that is not UTF-8 fails the step, naming the column, and the
// step's write is rolled back rather than the bytes reaching the sheet.
TEST_F(UndoReplayTest, AnExtrusionStepRefusesMarkupTextThatIsNotUtf8) {
  document("d1", "Plan");
  version("h1", "d1");
  const std::string data = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})";
  markup("m1", "h1", 0, "line", data);
  live_sheet_of("h1");
  struct Case {
    std::string column;
    std::string sound;  // the stored value the damage replaces
  };
  const Case cases[] = {{"type", "line"}, {"unit", "m"}, {"created_at", "then"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=ON; UPDATE markups SET " + c.column +
                                   " = CAST(x'6cc328' AS TEXT) WHERE id = 'm1'; PRAGMA ignore_check_constraints=OFF"));
    const Ops entry{inv::SetMarkupExtrusion{"m1", 4.0, std::nullopt}};
    push_entry(entry);
    auto out = undo();
    const std::string said = out ? "undone" : out.error().message();
    EXPECT_THAT(said, ::testing::HasSubstr("Invalid UTF-8 text"));
    EXPECT_THAT(said, ::testing::HasSubstr("name: " + c.column));
    EXPECT_EQ(dump("SELECT markup_height FROM markups WHERE id = 'm1'"), std::vector<std::string>{"NULL|"});
    exec("UPDATE markups SET " + c.column + " = ?1 WHERE id = 'm1'", c.sound);
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear();
      return {};
    }));
  }
  push_entry(Ops{inv::SetMarkupExtrusion{"m1", 4.0, std::nullopt}});
  auto out = undo();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(dump("SELECT markup_height FROM markups WHERE id = 'm1'"), std::vector<std::string>{"4.0|"});
}

// A unit of the undo's write fails after its first write (the statement
// after it fails; no write of the undo comes before the unit's): the undo
// fails, and although the write commits what its operation left standing,
// nothing of that unit reaches the file.
TEST_F(UndoReplayTest, AUnitOfTheWriteThatFailsAfterItsFirstWriteLeavesNoneOfIt) {
  document("d1", "Plan");
  version("h1", "d1");
  markup("m1", "h1", 0, "line", R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})");
  exec("UPDATE markups SET markup_height = 2.5 WHERE id = 'm1'");
  live_sheet_of("h1");
  base::sql::Connection* written = nullptr;
  ASSERT_TRUE(app.with_db([&](base::sql::Connection& c) -> QwResult<void> {
    written = &c;
    return {};
  }));
  struct Case {
    const char* road;
    Ops entry;
    const char* seen;  // what the file holds, before and after
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {"an extrusion step",
       Ops{inv::SetMarkupExtrusion{"m1", 4.0, std::nullopt}},
       "SELECT markup_height FROM markups WHERE id = 'm1'",
       {"2.5|"}},
      {"the cell lane",
       Ops{inv::SetCellRaw{undo_cell("r1", "a"), "10"}, inv::SetCellRaw{undo_cell("r2", "a"), "20"},
           inv::SetCellRaw{undo_cell("r3", "a"), "30"}},
       "SELECT row_id || ':' || raw FROM worksheet_cells WHERE worksheet_id = 's' AND col_id = 'a' ORDER BY row_id",
       {"r1:1|", "r2:2|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    ASSERT_EQ(dump(c.seen), c.held);
    push_entry(c.entry);
    bool armed = false;
    QwResult<ReplayOutcome> out;
    {
      const test_support::StatementWatch watch(app, [&](sqlite3_stmt* stmt) {
        // The write's BEGIN IMMEDIATE counts as a change.
        if (!armed && ::sqlite3_stmt_readonly(stmt) == 0 &&
            !std::string_view(::sqlite3_sql(stmt)).starts_with("BEGIN")) {
          armed = true;
          written->inject_fault_at(1);
        }
      });
      out = undo();
    }
    EXPECT_TRUE(armed) << "the unit wrote nothing";
    EXPECT_FALSE(written->fault_pending());
    written->clear_fault();
    EXPECT_FALSE(out);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(dump(c.seen), c.held);
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear();
      return {};
    }));
  }
}

// ------------------------------------------------------ structural replay

TEST_F(UndoReplayTest, StructuralEntryDrainsItsCellsThenReplaysTheRestNewestFirst) {
  push_entry(Ops{inv::SetCellRaw{undo_cell("r1", "a"), "10"}, inv::RenameColumn{"s", "a", "First"},
                 inv::SetCellRaw{undo_cell("r2", "a"), "20"}, inv::RenameColumn{"s", "a", "Second"},
                 inv::SetCellRaw{undo_cell("r1", "a"), "11"}, inv::SetCellRaw{undo_cell("r3", "a"), "30"}});
  auto out = undo();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->kind, OutcomeKind::Structural);
  EXPECT_TRUE(out->changes.empty());
  // A cell set twice ends with the raw it had before the whole entry.
  EXPECT_EQ(raw("r1", "a"), OptRaw("10"));
  EXPECT_EQ(raw("r2", "a"), OptRaw("20"));
  EXPECT_EQ(raw("r3", "a"), OptRaw("30"));
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns WHERE id = 'a'"), std::vector<std::string>{"First|"});
  // The drained cells open the opposite entry (first met first); the later
  // rename ran first, so its opposite comes before the earlier one's.
  EXPECT_EQ(redo_top(), (Ops{inv::SetCellRaw{undo_cell("r3", "a"), "", true}, inv::SetCellRaw{undo_cell("r1", "a"), "1"},
                             inv::SetCellRaw{undo_cell("r2", "a"), "2"}, inv::RenameColumn{"s", "a", "A"},
                             inv::RenameColumn{"s", "a", "Second"}}));
  // Redo brings back the cells as well as the label.
  ASSERT_TRUE(redo());
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns WHERE id = 'a'"), std::vector<std::string>{"A|"});
  EXPECT_EQ(raw("r1", "a"), OptRaw("1"));
  EXPECT_EQ(raw("r2", "a"), OptRaw("2"));
  EXPECT_EQ(raw("r3", "a"), std::nullopt);
  EXPECT_EQ(redo_depth(), 0u);
  EXPECT_EQ(undo_depth(), 1u);
}

TEST_F(UndoReplayTest, InsertRowIsUndoneWhereTheRowNowIs) {
  user_edit([](cascade::Bracket& b) { return verbs::insert_row_at(b, "s", 4, RowSource::User, {}, {}, {}); });
  const std::string added = engine_rows("s").back();
  // A change that left no entry moves the row down one place.
  user_edit([](cascade::Bracket& b) { return verbs::insert_row_at(b, "s", 1, RowSource::User, {}, {}, {}); }, false);
  std::vector<std::string> want = engine_rows("s");
  ASSERT_EQ(want[4], added);
  want.erase(want.begin() + 4);
  auto out = undo();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(engine_rows("s"), want);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows WHERE id = '" + added + "'"), 0);
  EXPECT_EQ(redo_depth(), 1u);
}

TEST_F(UndoReplayTest, InsertRowOfADeletedRowFailsAndLeavesNeitherEntry) {
  user_edit([](cascade::Bracket& b) { return verbs::insert_row_at(b, "s", 4, RowSource::User, {}, {}, {}); });
  const std::string added = engine_rows("s").back();
  user_edit([](cascade::Bracket& b) { return verbs::delete_row_at(b, "s", 4); }, false);
  auto out = undo();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Invalid argument: undo_replay: InsertRow row_id " + added + " no longer in engine layout for sheet s");
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(redo_depth(), 0u);
}

TEST_F(UndoReplayTest, AFailurePartWayKeepsWhatRanDropsThePartialEntryAndLogsOnce) {
  // Replayed C, B, A: C renames the sheet, B collides with column a's label.
  push_entry(Ops{inv::RenameColumn{"s", "a", "Alpha"}, inv::RenameColumn{"s", "b", "A"},
                 inv::RenameSheet{"s", "Older"}});
  // An unrelated older redo entry must survive the failure.
  ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
    ss.undo.push_redo(cascade::UndoEntry{cascade::BracketDriver::user(), Ops{inv::RenameSheet{"s", "Kept"}}});
    return {};
  }));
  base::log::ScopedTestSink sink;
  auto out = undo();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), QwError::Kind::InvalidArgument);
  EXPECT_TRUE(out.error().message().starts_with("Invalid argument: verb error during undo/redo replay: NAME_COLLISION"))
      << out.error().message();
  EXPECT_EQ(dump("SELECT name FROM worksheets WHERE id = 's'"), std::vector<std::string>{"Older|"});
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns ORDER BY id"), (std::vector<std::string>{"A|", "B|"}));
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(redo_top(), (Ops{inv::RenameSheet{"s", "Kept"}}));
  EXPECT_EQ(redo_depth(), 1u);
  const auto lines = sink.lines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("ERROR quarrow_lib::spreadsheet::undo_replay"); }),
            1);
  const std::string line = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR quarrow_lib::spreadsheet::undo_replay");
  });
  EXPECT_TRUE(line.starts_with("ERROR quarrow_lib::spreadsheet::undo_replay: undo/redo replay failed mid-bracket "
                               "despite passing preflight + drain: Invalid argument: verb error"))
      << line;
  EXPECT_TRUE(line.ends_with("Hydrate-on-next-open will restore engine to DB.")) << line;
  // The engine shows what the file holds.
  const std::string live = engine_digest();
  app.reset_spreadsheet();
  hydrate("s");
  EXPECT_EQ(engine_digest(), live);
}

// ------------------------------------------------------------ restores

// Rows r1..r5 at positions 0..4: r4 is a user row linked to markup m1, the
// others plain; r1 carries a cell format and a height, r3 a height and
// nothing else (no cells, no format); column a is the key
// of a promoted sheet; column b has width, wrap, format and decimals; two
// cells carry AST blobs.
class UndoRestoreTest : public UndoReplayTest {
 protected:
  void SetUp() override {
    UndoReplayTest::SetUp();
    user_edit([](cascade::Bracket& b) {
      return verbs::insert_rows_at(b, "s", 4, RowSource::User, {}, {}, {{{"a", "4"}}, {{"a", "5"}}});
    }, false);
    rows_ = engine_rows("s");
    exec("UPDATE worksheet_rows SET markup_id = 'm1', link_mode = 'linked' WHERE id = ?1", rows_[3]);
    exec(R"(UPDATE worksheet_rows SET cell_format = '{"a":{"bold":true}}', height_px = 40 WHERE id = 'r1')");
    exec("UPDATE worksheet_rows SET height_px = 28 WHERE id = 'r3'");
    exec("UPDATE worksheet_columns SET width_px = 120, wrap_mode = 'wrap', format = '0.0', decimals = 1 "
         "WHERE id = 'b'");
    exec("UPDATE worksheet_columns SET width_px = 80 WHERE id = 'a'");
    exec("UPDATE worksheet_cells SET ast_blob = ?1 WHERE row_id = 'r2' AND col_id = 'a'", kUndoBlob);
    cell("s", rows_[3], "b", "=A*2");
    exec("UPDATE worksheet_cells SET ast_blob = ?1 WHERE row_id = ?2 AND col_id = 'b'", kUndoBlob, rows_[3]);
    user_edit([](cascade::Bracket& b) { return verbs::set_promoted(b, "s", "a"); }, false);
    app.reset_spreadsheet();
    hydrate("s");
  }
  std::vector<std::string> rows_;
};

TEST_F(UndoRestoreTest, DeleteThenUndoLeavesTheWorksheetTablesAsBefore) {
  struct Case {
    const char* name;
    std::function<verbs::VerbResult(cascade::Bracket&, const std::vector<std::string>&)> remove;
  };
  const std::vector<Case> cases = {
      {"the linked row", [](cascade::Bracket& b, const auto&) { return verbs::delete_row_at(b, "s", 4); }},
      {"a row whose only setting is its height",
       [](cascade::Bracket& b, const auto&) { return verbs::delete_row_at(b, "s", 3); }},
      {"rows by id", [](cascade::Bracket& b, const auto& rows) {
         return verbs::delete_rows(b, "s", {"r1", "r2", rows[3]});
       }},
      {"a column", [](cascade::Bracket& b, const auto&) { return verbs::delete_column_at(b, "s", 2); }},
      {"the sheet", [](cascade::Bracket& b, const auto&) { return verbs::delete_sheet(b, "s"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = tables();
    const std::string digest = engine_digest();
    user_edit([&](cascade::Bracket& b) { return c.remove(b, rows_); });
    ASSERT_NE(tables(), before);
    auto out = undo();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(engine_digest(), digest);
    ASSERT_TRUE(redo()) << "redo deletes again";
    ASSERT_NE(tables(), before);
    ASSERT_TRUE(undo());
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(UndoRestoreTest, ARestoredSheetKeepsItsRowIdsSoOlderEntriesStillUndo) {
  user_edit([](cascade::Bracket& b) { return verbs::set_cell_raw(b, undo_cell("r2", "a"), "222", false); });
  user_edit([](cascade::Bracket& b) { return verbs::delete_sheet(b, "s"); });
  ASSERT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE id = 's'"), 0);
  auto restored = undo();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(engine_rows("s"), rows_);
  EXPECT_EQ(dump("SELECT id FROM worksheet_rows WHERE worksheet_id = 's' ORDER BY position"),
            (std::vector<std::string>{"r1|", "r2|", "r3|", rows_[3] + "|", rows_[4] + "|"}));
  auto older = undo();
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(older->kind, OutcomeKind::Cells);
  EXPECT_EQ(raw("r2", "a"), OptRaw("2"));
}

TEST_F(UndoReplayTest, FormulaCellRawTellsANeverWrittenCellFromAnEmptyOne) {
  cell("s", "r3", "b", "");
  EXPECT_EQ(*run_formula_cell_raw(app, "s", "r1", "a"), OptRaw("1"));
  EXPECT_EQ(*run_formula_cell_raw(app, "s", "r3", "b"), OptRaw(""));
  EXPECT_EQ(*run_formula_cell_raw(app, "s", "r3", "a"), std::nullopt);
  const std::vector<cascade::lang::ShiftRefItem> items = {{"=A1+1", 1, 0}, {"=(", 2, 0}, {"plain", 1, 1}};
  auto shifted = run_formula_shift_refs(app, "s", items);
  ASSERT_TRUE(shifted);
  ASSERT_EQ(shifted->size(), 3u);
  EXPECT_EQ((*shifted)[1], "=(");
  EXPECT_EQ((*shifted)[2], "plain");
  EXPECT_TRUE(run_formula_shift_refs(app, "s", {})->empty());
}


// One entry restoring rows of two sheets: each run of restores of one sheet
// goes back in one insert, and every row only to the sheet it was deleted
// from, whether the sheets' steps alternate or follow in blocks.
TEST_F(UndoReplayTest, RowRestoresOfTwoSheetsInOneEntryGoBackEachToItsOwnSheet) {
  {
    cascade::engine::Engine e;
    ASSERT_TRUE(ro::register_sheet(conn, e, "t", "Other", "custom", {}, false));
    ASSERT_TRUE(ro::record_column_with_id(conn, e, "t", 1, "ta", ColumnSource::user()));
    for (std::uint32_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(ro::record_row_with_id(conn, e, "t", i, "t" + std::to_string(i), RowSource::User, {}, {}));
    }
  }
  cell("t", "t1", "ta", "x1");
  cell("t", "t2", "ta", "x2");
  hydrate("t");
  struct Case {
    const char* name;
    std::vector<const char*> sheets;  // each deletes its sheet's first row, in turn
  };
  for (const Case& c : {Case{"alternating", {"s", "t", "s", "t"}}, Case{"in blocks", {"s", "s", "t", "t"}}}) {
    SCOPED_TRACE(c.name);
    const auto before = tables();
    user_edit([&](cascade::Bracket& b) -> verbs::VerbResult {
      for (const char* sheet : c.sheets) {
        if (auto r = verbs::delete_row_at(b, sheet, 1); !r) return r;
      }
      return {};
    });
    ASSERT_EQ(count("SELECT COUNT(*) FROM worksheet_rows"), 2);
    ASSERT_TRUE(undo());
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(engine_rows("s"), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(engine_rows("t"), (std::vector<std::string>{"t1", "t2", "t3"}));
    ASSERT_TRUE(redo());
    ASSERT_TRUE(undo());
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(UndoReplayTest, CellsWithoutAStoredValueGoTheSameOnBothRoads) {
  // Undo and redo of an entry whose cells mostly had no stored value, on the
  // cell lane and on the structural road (where a rename has the cells
  // restored again): the one-by-one road against the many-to-a-statement one.
  const Ops lane{inv::SetCellRaw{undo_cell("r1", "b"), "", true}, inv::SetCellRaw{undo_cell("r2", "b"), "", true},
                 inv::SetCellRaw{undo_cell("r3", "a"), "", true}, inv::SetCellRaw{undo_cell("r2", "a"), "5"}};
  Ops structural = lane;
  structural.insert(structural.begin() + 2, inv::RenameColumn{"s", "a", "First"});
  for (const auto& [name, ops] : {std::pair{"lane", lane}, std::pair{"structural", structural}}) {
    SCOPED_TRACE(name);
    std::vector<std::vector<std::string>> pictures;
    for (const bool off : {true, false}) {
      const ro::BulkWriteOffScope road(off);
      exec("UPDATE worksheet_columns SET label = 'A' WHERE id = 'a'");
      exec("DELETE FROM worksheet_cells");
      cell("s", "r1", "a", "1");
      cell("s", "r2", "a", "2");
      cell("s", "r1", "b", "x");
      cell("s", "r2", "b", "y");
      cell("s", "r3", "a", "z");
      hydrate("s");
      ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
        ss.undo.clear();
        return {};
      }));
      push_entry(ops);
      std::vector<std::string> picture;
      const auto gen = generation();
      auto undone = undo();
      ASSERT_TRUE(undone) << undone.error().message();
      EXPECT_EQ(count("SELECT count(*) FROM worksheet_cells"), 2);  // r1/a and r2/a
      EXPECT_EQ(raw("r2", "a"), OptRaw("5"));
      picture = tables();
      picture.push_back("undo raised " + std::to_string(generation() - gen));
      auto redone = redo();
      ASSERT_TRUE(redone) << redone.error().message();
      EXPECT_EQ(raw("r3", "a"), OptRaw("z"));
      for (std::string& line : tables()) picture.push_back(std::move(line));
      picture.push_back("redo raised " + std::to_string(generation() - gen));
      pictures.push_back(std::move(picture));
    }
    EXPECT_EQ(pictures[1], pictures[0]);
  }
}

}  // namespace
}  // namespace qw::app::spreadsheet
