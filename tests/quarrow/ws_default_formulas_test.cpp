// Column default formulas under the engine lock: one column at a time with
// its own undo entry, and a preset's defaults as one entry in one transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/ws_ops.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::ws_default_formulas_test {
namespace {

using ::testing::ElementsAre;
namespace inv = cascade::record_ops::inverse;

// Tests that changing column default formulas moves the project file, the engine's labels and the
// undo and redo stacks together, or on refusal or failure leaves the stored defaults alone. The
// fixture writes two sheets to the file and loads them into the engine; later direct SQL changes
// the file only, so the two can be made to disagree on purpose. Single-column tests go through the
// command and its solve pool, preset tests call the batch operation with labels they supply. The
// fault loops fail one statement per pass until a run ends before its fault is reached.
cascade::engine::ColumnDisplays labels(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  cascade::engine::ColumnDisplays out;
  for (const auto& [label, id] : pairs) out.emplace(label, id);
  return out;
}

// Sheet S: A (default "=1"), B, C, D. Sheet T: X.
class WsDefaults : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    sheet("S", "Takeoff");
    for (const char* id : {"A", "B", "C", "D"}) column(id, "S", id, test_support::kUserSource, id[0] - 'A');
    exec("UPDATE worksheet_columns SET default_formula = '=1' WHERE id = 'A'");
    sheet("T", "Other");
    column("X", "T", "X", test_support::kUserSource, 0);
    // Loading comes last so that the engine sees the finished rows. It also registers both sheets
    // for the fixture's reload after a failed COMMIT.
    hydrate("S");
    hydrate("T");
  }
  // Pool work reaches the application state and the recorder through pointers, so it has to end
  // before the fixture's members go away.
  void TearDown() override { pool.wait_idle(); }
  // The single-column command; its solve call (a lone terminal) has ended
  // when it returns.
  QwResult<spreadsheet::SolveAccepted> set_default(std::string_view column, const std::optional<std::string>& formula) {
    auto r = commands::worksheets_set_column_default_formula(solve, "S", column, formula);
    pool.wait_idle();
    return r;
  }
  // One string per column in id order, with a bar after each value: A with default =10 reads
  // "A|=10|", and an absent default reads NULL.
  std::vector<std::string> defaults() {
    return dump("SELECT id, default_formula FROM worksheet_columns WHERE worksheet_id = 'S' ORDER BY id");
  }
  // A sheet for which the engine holds no label map counts as not having the label.
  bool engine_has_label(std::string_view sheet_id, std::string_view label) {
    return read_ss([&](const state::Spreadsheet& ss) {
      const auto* d = ss.engine.column_displays(sheet_id);
      return d != nullptr && d->contains(std::string(label));
    });
  }

  test_support::EventRecorder events;
  base::TaskPool pool{1, base::kBigStackBytes, "qw-wsdf-test"};
  // Declared last because it points at the members above, which are therefore built before it and
  // destroyed after it.
  spreadsheet::SolveApp solve{&app, &events, &pool};
};

TEST_F(WsDefaults, SingleColumnChangesRecordOnlyWhatDiffers) {
  struct Case {
    const char* name;
    const char* column;
    std::optional<std::string> formula;
    bool changed;
    // The outer optional says whether an old value was recorded, the inner one whether that value
    // was NULL. "New over absent" thus expects a filled outer optional around an empty inner one.
    // Unchanged cases record no entry, so theirs is not compared.
    std::optional<std::optional<std::string>> old;  // the recorded previous default
  };
  const std::vector<Case> cases = {
      {"same text", "A", "=1", false, std::nullopt},
      {"clear an absent default", "B", std::nullopt, false, std::nullopt},
      {"new over absent", "B", "=2", true, std::optional<std::string>()},
      {"new over old", "A", "=3", true, std::optional<std::string>("=1")},
      {"cleared", "A", std::nullopt, true, std::optional<std::string>("=1")},
      {"differs in one byte", "A", "=1 ", true, std::optional<std::string>("=1")},
  };
  // The labels the command installs are the file's: A is labelled NEW there.
  exec("UPDATE worksheet_columns SET label = 'NEW' WHERE id = 'A'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the file back to A "=1" and the rest NULL, so that no case depends on the one before
    // it.
    exec("UPDATE worksheet_columns SET default_formula = CASE id WHEN 'A' THEN '=1' ELSE NULL END");
    // Starts with no undo entry and one redo entry: a real change must swap these counts to 1 and
    // 0, while a change to the same value must keep the redo entry.
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.clear();
      ss.undo.push_redo({cascade::BracketDriver::user(), {}});
      return {};
    }));
    // Both epochs are read after the seeding write above, so only the command's own step can show
    // in the difference.
    const auto epoch = app.shape_epoch();
    const auto world = app.world_epoch();
    auto r = set_default(c.column, c.formula);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->world_epoch, world + (c.changed ? 1 : 0));
    EXPECT_EQ(app.shape_epoch(), epoch + (c.changed ? 1 : 0));
    EXPECT_EQ(undo_depth(), c.changed ? 1u : 0u);
    EXPECT_EQ(redo_depth(), c.changed ? 0u : 1u);
    auto stored = dump("SELECT default_formula FROM worksheet_columns WHERE id = '" + std::string(c.column) + "'");
    EXPECT_THAT(stored, ElementsAre((c.formula ? *c.formula : std::string("NULL")) + "|"));
    if (c.changed) {
      auto ops = newest_entry();
      ASSERT_EQ(ops.size(), 1u);
      const auto& rec = std::get<inv::UpdateColumnMetadata>(ops[0]);
      EXPECT_EQ(rec.col_id, c.column);
      // The cast views the field as a plain nested optional, so that a recorded NULL and a missing
      // record compare as different.
      EXPECT_EQ(static_cast<const std::optional<std::optional<std::string>>&>(rec.old_default_formula), c.old);
      EXPECT_FALSE(rec.old_is_key.has_value());
      EXPECT_FALSE(rec.old_format.has_value());
      EXPECT_FALSE(rec.old_decimals.has_value());
    }
    // The first case does the proving: it changes no default, yet the engine's label goes from A
    // to NEW.
    EXPECT_TRUE(engine_has_label("S", "NEW"));
  }
}

TEST_F(WsDefaults, SingleColumnOfAnotherSheetIsColumnNotFoundAndKeepsTheLabels) {
  exec("UPDATE worksheet_columns SET label = 'NEW' WHERE id = 'A'");
  const auto before = snapshot();
  // X exists, but on sheet T, while the command names S. The refusal has to come before the file's
  // labels are installed, so the engine still knows A by its old label.
  auto r = set_default("X", "=5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNotFound);
  EXPECT_EQ(r.error().detail(), "X");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(engine_has_label("S", "NEW"));
  EXPECT_TRUE(engine_has_label("S", "A"));
}

TEST_F(WsDefaults, SingleColumnFaultLoopLeavesFileAndStacksAlone) {
  const auto before = defaults();
  // Failed passes change nothing, so pass k starts from the same state as pass 1. The bound stops
  // the loop should the operation never outrun its fault.
  for (std::uint64_t k = 1;; ++k) {
    ASSERT_LT(k, 50u);
    arm_fault(k);
    auto r = set_default("B", "=9");
    // Asking also disarms the fault, so this must come before the connection is used for the
    // checks below.
    if (fault_pending()) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    ASSERT_FALSE(r) << "statement " << k;
    EXPECT_EQ(defaults(), before) << "statement " << k;
    EXPECT_EQ(undo_depth(), 0u) << "statement " << k;
    // A transaction left open here would make the BEGIN of the next pass fail.
    auto in_tx = app.with_db([](base::sql::Connection& c) -> QwResult<bool> { return c.in_transaction(); });
    EXPECT_TRUE(in_tx && !*in_tx) << "statement " << k;
  }
  EXPECT_EQ(undo_depth(), 1u);
}

TEST_F(WsDefaults, APresetsFourDefaultsAreOneUndoEntry) {
  std::vector<spreadsheet::DefaultFormulaItem> items = {{"A", "=10"}, {"B", "=11"}, {"C", "=12"}, {"D", "=13"}};
  ASSERT_TRUE(commands::set_column_default_formulas(app, "S", items, labels({{"A", "A"}})));
  EXPECT_THAT(defaults(), ElementsAre("A|=10|", "B|=11|", "C|=12|", "D|=13|"));
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_EQ(newest_entry().size(), 4u);
}

TEST_F(WsDefaults, APresetWithAMissingThirdColumnWritesNothing) {
  const auto before = snapshot();
  // The two valid columns come first, so a version that wrote as it checked would leave A and B
  // changed.
  std::vector<spreadsheet::DefaultFormulaItem> items = {{"A", "=10"}, {"B", "=11"}, {"X", "=12"}};
  auto r = commands::set_column_default_formulas(app, "S", items, labels({{"NEW", "A"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QwError::Kind::ColumnNotFound);
  EXPECT_EQ(r.error().detail(), "X");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_FALSE(engine_has_label("S", "NEW"));
}

TEST_F(WsDefaults, APresetWithoutItemsReadsAndWritesNothing) {
  auto statements = [&] {
    return app.with_db([](base::sql::Connection& c) -> QwResult<std::uint64_t> { return c.statements_run(); }).value();
  };
  // The counter already includes the setup's statements, so only the difference is compared.
  const std::uint64_t start = statements();
  ASSERT_TRUE(commands::set_column_default_formulas(app, "S", {}, labels({{"NEW", "A"}})));
  // The desktop write's own BEGIN and COMMIT, and no statement of the preset.
  EXPECT_EQ(statements() - start, 2u);
  // An empty list returns before the label step too, even though a new label was passed.
  EXPECT_FALSE(engine_has_label("S", "NEW"));
}

// Every statement fails once in turn, COMMIT included. A metadata write that
// the verb's checks promised fails its fatal way (the program reloads); the
// file is unchanged either way and no failed run leaves an entry.
TEST_F(WsDefaults, APresetFaultLoopLeavesFileAndStacksAlone) {
  // Seeds the redo entry whose survival marks a clean failure. It is needed again after a reload
  // or a fatal stop, since both lose the history.
  auto push_redo = [&] {
    ASSERT_TRUE(app.with_spreadsheet_mut([](state::Spreadsheet& ss) -> QwResult<void> {
      ss.undo.push_redo({cascade::BracketDriver::user(), {}});
      return {};
    }));
  };
  push_redo();
  const auto before = snapshot();
  std::vector<spreadsheet::DefaultFormulaItem> items = {{"A", "=10"}, {"B", "=11"}, {"C", std::nullopt}};
  int clean_failures = 0;
  bool commit_failed = false;
  for (std::uint64_t k = 1;; ++k) {
    ASSERT_LT(k, 100u);
    QwResult<void> r;
    // A fresh sink per pass keeps the log lines of earlier failures out of the search below.
    base::log::ScopedTestSink sink;
    auto run = run_with_fault(k, [&] { r = commands::set_column_default_formulas(app, "S", items, labels({{"A", "A"}})); });
    if (!run.fired) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    // Checked before the outcomes branch, so it covers fatal stops and reloads as well as clean
    // failures.
    EXPECT_EQ(snapshot(), before) << "statement " << k;
    // The stop leaves the locks poisoned and the engine unusable, so the next pass needs a new
    // connection and freshly loaded sheets.
    if (run.fatal) {
      reopen_after_fatal({"S", "T"});
      push_redo();
      continue;
    }
    // Here the surrounding write's COMMIT failed and the history was dropped, so the stack checks
    // below would not apply.
    if (run.reloaded) {
      ASSERT_FALSE(r) << "statement " << k;
      push_redo();
      continue;
    }
    ++clean_failures;
    ASSERT_FALSE(r) << "statement " << k;
    // The answer says an inner step failed; the failed-command log names it.
    for (const std::string& line : sink.lines()) {
      if (line.starts_with("ERROR quarrow_lib::error: ") &&
          line.find("set_column_default_formulas: COMMIT failed: ") != std::string::npos) {
        // Only clean failures get this far, so the flag proves that a COMMIT failed inside the
        // operation without forcing a reload.
        commit_failed = true;
        EXPECT_EQ(r.error().message(),
                  "Invalid argument: column verb error: an internal step failed (details in the log)");
      }
    }
    EXPECT_EQ(undo_depth(), 0u) << "statement " << k;
    EXPECT_EQ(redo_depth(), 1u) << "statement " << k;
    auto in_tx = app.with_db([](base::sql::Connection& c) -> QwResult<bool> { return c.in_transaction(); });
    EXPECT_TRUE(in_tx && !*in_tx) << "statement " << k;
  }
  EXPECT_TRUE(commit_failed);
  // Keeps the test from passing when nearly all passes end in a fatal stop or a reload, which skip
  // the stack checks.
  EXPECT_GE(clean_failures, 3);
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(redo_depth(), 0u);
}

TEST_F(WsDefaults, ThePresetPathMarksItsFourSteps) {
  auto trace = std::make_shared<TraceLog>();
  std::vector<spreadsheet::DefaultFormulaItem> items = {{"B", "=2"}};
  // Calls the inner operation directly, because this is where a trace can be handed in; the write
  // transaction comes from the application state.
  auto r = app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) -> QwResult<void> {
    QW_TRY(spreadsheet::set_column_default_formulas(ss, tx, "S", items, labels({}), trace.get()),
           QwError::InvalidArgument(_.display()));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> marks;
  for (const auto& e : trace->entries()) {
    // The log can hold other kinds of entry, which are skipped; the order of the marks is kept and
    // compared exactly.
    if (const auto* m = std::get_if<TraceLog::Mark>(&e)) marks.push_back(m->name);
  }
  EXPECT_THAT(marks, ElementsAre("install.fn_entered", "install.metadata_done", "install.flush_done",
                                 "install.commit_done"));
}

}  // namespace
}  // namespace qw::app::ws_default_formulas_test
