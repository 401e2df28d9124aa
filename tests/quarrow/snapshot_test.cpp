// Cold snapshots of a sheet and the exports' point-in-time reads, on a real
// project file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/try.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::spreadsheet {
namespace {

using cascade::lang::CellKey;
using cascade::lang::CellSnapshot;
using cascade::lang::CellValue;

class SheetSnapshot : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("s1", "Take");
    column("ca", "s1", "A", R"({"kind":"user"})", 1);
    column("cb", "s1", "B", R"({"kind":"user"})", 2);
    column("cc", "s1", "C", R"({"kind":"user"})", 3);
    exec("UPDATE worksheet_columns SET default_formula = '=[A]*2' WHERE id = 'cb'");
    exec("UPDATE worksheet_columns SET default_formula = '' WHERE id = 'cc'");
    // Row ids whose text order differs from their positions.
    user_row("r10", "s1", 1);
    user_row("r2", "s1", 2);
    user_row("r3", "s1", 3);
    cell("s1", "r2", "ca", "5");
    cell("s1", "r10", "ca", "1");
    cell("s1", "r10", "cb", "=[A]+100");
    cell("s1", "r3", "cb", "");  // a stored empty text blocks the default
    path = (dir_.path() / "p.qw").string();
    app.set_db(test_support::open_connection(path));
    app.set_project_path(path);
  }

  static CellSnapshot snap(const char* row, const char* col, CellValue v, const char* raw) {
    return {CellKey("s1", row, col), std::move(v), raw};
  }

  std::string path;
  state::AppState app;
};

TEST_F(SheetSnapshot, StoredCellsInIdOrderThenDefaults) {
  auto with = solve_sheet_snapshot(conn, "s1", nullptr, true);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(*with, (std::vector<CellSnapshot>{
                       snap("r10", "ca", CellValue::number(1), "1"),
                       snap("r10", "cb", CellValue::number(101), "=[A]+100"),
                       snap("r2", "ca", CellValue::number(5), "5"),
                       snap("r3", "cb", CellValue::empty(), ""),
                       snap("r2", "cb", CellValue::number(10), "=[A]*2"),
                   }));

  auto without = solve_sheet_snapshot(conn, "s1", nullptr, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 4u);
  EXPECT_EQ(without->back(), snap("r3", "cb", CellValue::empty(), ""));

  auto none = solve_sheet_snapshot(conn, "nope", nullptr, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Breaks inside the solver, as an internal fault would.
class SnapshotBrokenShapes final : public cascade::engine::ShapeProvider {
 public:
  std::shared_ptr<const cascade::engine::SheetShape> shape(std::string_view) const override {
    throw std::runtime_error("shape cache broke");
  }
};

TEST_F(SheetSnapshot, AFaultInsideTheSolverIsAnErrorNotEmptyCells) {
  base::log::ScopedTestSink log;
  const SnapshotBrokenShapes broken;
  auto faulted = solve_sheet_snapshot(conn, "s1", &broken, true);
  ASSERT_FALSE(faulted) << faulted->size() << " cells";
  EXPECT_EQ(faulted.error(), QwError::Io("solve of sheet s1 failed: shape cache broke"));
}

// Reads every sheet from the file but one, which breaks when the solve
// reaches it: the sheet snapshotted is laid out first as ever, so the fault
// strikes inside the solve of the road that starts from that layout.
class SnapshotShapesBreakingOn final : public cascade::engine::ShapeProvider {
 public:
  explicit SnapshotShapesBreakingOn(std::string sheet) : sheet_(std::move(sheet)) {}
  std::shared_ptr<const cascade::engine::SheetShape> shape(std::string_view sheet_id) const override {
    if (sheet_id == sheet_) throw std::runtime_error("shape cache broke on " + sheet_);
    return nullptr;
  }

 private:
  std::string sheet_;
};

TEST_F(SheetSnapshot, AFaultInsideTheSolveOfEitherRoadIsAnErrorNotEmptyCells) {
  sheet("s2", "Other");
  column("oa", "s2", "A", R"({"kind":"user"})", 1);
  user_row("o1", "s2", 1);
  cell("s2", "o1", "oa", "7");
  cell("s1", "r2", "cc", "=Other!A1*2");
  base::log::ScopedTestSink log;
  const SnapshotShapesBreakingOn broken("s2");
  for (const bool key_batches_only : {false, true}) {
    SCOPED_TRACE(key_batches_only ? "key-batch road" : "faster road");
    auto faulted = solve_sheet_snapshot(conn, "s1", &broken, true, key_batches_only);
    ASSERT_FALSE(faulted) << faulted->size() << " cells";
    EXPECT_EQ(faulted.error(), QwError::Io("solve of sheet s1 failed: shape cache broke on s2"));
  }
  auto whole = solve_sheet_snapshot(conn, "s1", nullptr, true);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_NE(std::find(whole->begin(), whole->end(), snap("r2", "cc", CellValue::number(14), "=Other!A1*2")),
            whole->end());
}

TEST_F(SheetSnapshot, TheCommandLeavesDefaultsOut) {
  auto cells = formula_snapshot_sheet_cells(app, "s1");
  ASSERT_TRUE(cells) << cells.error().message();
  ASSERT_EQ(cells->size(), 4u);
  EXPECT_EQ((*cells)[1], snap("r10", "cb", CellValue::number(101), "=[A]+100"));
}

TEST_F(SheetSnapshot, LayoutIdsInPositionOrder) {
  auto layout = read_sheet_layout_ids(conn, "s1");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->rows(), (std::vector<std::string>{"r10", "r2", "r3"}));
  EXPECT_EQ(layout->cols(), (std::vector<std::string>{"ca", "cb", "cc"}));
}

TEST_F(SheetSnapshot, SiblingReadAndFallbackGiveTheSameData) {
  auto pinned = commands::read_csv_export_grid(app, path, "s1");
  ASSERT_TRUE(pinned) << pinned.error().message();
  auto fallback = commands::read_csv_export_grid(app, std::nullopt, "s1");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(pinned->columns(), fallback->columns());
  EXPECT_TRUE(std::ranges::equal(pinned->raws(), fallback->raws()));
  EXPECT_EQ(pinned->layout().rows(), fallback->layout().rows());
  EXPECT_EQ(pinned->layout().cols(), fallback->layout().cols());
  // Rows r10, r2, r3 by columns A, B, C: the stored cells and B's default.
  EXPECT_TRUE(std::ranges::equal(
      pinned->raws(), std::vector<std::string>{"1", "=[A]+100", "", "5", "=[A]*2", "", "", "", ""}));

  auto missing = commands::read_csv_export_grid(app, path, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Invalid argument: Worksheet nope has no columns to export");

  auto bad = commands::read_csv_export_grid(app, (dir_.path() / "absent.qw").string(), "s1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "DATABASE_ERROR");
  EXPECT_TRUE(bad.error().message().starts_with("Database error: export: failed to open sibling read connection "
                                                "against " +
                                                (dir_.path() / "absent.qw").string() + ": "))
      << bad.error().message();
}

TEST_F(SheetSnapshot, AWriteAfterTheFirstReadIsNotSeen) {
  auto counts = with_export_read(app, path, [&](base::sql::Connection& c) -> QwResult<std::pair<int, int>> {
    QW_ASSIGN_OR_RETURN(const std::int64_t before, c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells"));
    QW_TRY(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('s1','r3','ca','9')"));
    QW_ASSIGN_OR_RETURN(const std::int64_t after, c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells"));
    return std::pair<int, int>(static_cast<int>(before), static_cast<int>(after));
  });
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->first, 4);
  EXPECT_EQ(counts->second, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells"), 5);
}

TEST_F(SheetSnapshot, AFailedBeginWarnsOnceAndReadsOn) {
  auto sibling = open_export_connection(path);
  ASSERT_TRUE(sibling) << sibling.error().message();
  base::log::ScopedTestSink logs;
  sibling->inject_fault_at(1);  // the BEGIN
  auto frame = run_pinned_export_read(*sibling, [&](base::sql::Connection& c) { return read_csv_export_frame(c, "s1"); });
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->columns.size(), 3u);
  EXPECT_EQ(frame->layout.rows(), (std::vector<std::string>{"r10", "r2", "r3"}));
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines())
    if (l.starts_with("WARN")) warnings.push_back(l);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WARN quarrow_lib::spreadsheet::solve: export: BEGIN DEFERRED failed ("))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); read proceeds unpinned")) << warnings[0];
  EXPECT_FALSE(sibling->in_transaction());
}

TEST_F(SheetSnapshot, ThePinnedReadEndsItsTransaction) {
  auto sibling = open_export_connection(path);
  ASSERT_TRUE(sibling);
  auto r = run_pinned_export_read(*sibling, [&](base::sql::Connection& c) -> QwResult<bool> {
    QW_TRY(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets"));
    return c.in_transaction();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(sibling->in_transaction());
}

// A sheet whose stored cells are most of its grid: its snapshot takes the
// solver's one-pass read. Sheet w (named Wide), rows w1 ... w3000 (id order
// unlike position order), columns A (numbers; rows 7 and 8 empty), B
// (=[A]*2; two rows with an undecodable stored tree), C (default =[A]+1;
// every third row stores a value, every fifth an empty text: a tombstone)
// and D (a cycle between two rows and a sum of B).
class WideSheetSnapshot : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("w", "Wide");
    column("wa", "w", "A", R"({"kind":"user"})", 1);
    column("wb", "w", "B", R"({"kind":"user"})", 2);
    column("wc", "w", "C", R"({"kind":"user"})", 3);
    column("wd", "w", "D", R"({"kind":"user"})", 4);
    exec("UPDATE worksheet_columns SET default_formula = '=[A]+1' WHERE id = 'wc'");
    exec("BEGIN");
    // Enough cells that the key batches take many statements.
    for (int r = 1; r <= 3000; ++r) {
      const std::string row = "w" + std::to_string(r);
      user_row(row, "w", r);
      if (r != 7 && r != 8) cell("w", row, "wa", std::to_string(r) + ".5");
      cell("w", row, "wb", "=[A]*2");
      if (r % 5 == 0) {
        cell("w", row, "wc", "");
      } else if (r % 3 == 0) {
        cell("w", row, "wc", std::to_string(-r));
      }
    }
    cell("w", "w1", "wd", "=D2+1");
    cell("w", "w2", "wd", "=D1+1");
    cell("w", "w3", "wd", "=SUM([:B])");
    exec("UPDATE worksheet_cells SET ast_blob = X'00000009FFFF' WHERE col_id = 'wb' AND row_id IN ('w4', 'w40')");
    exec("COMMIT");
  }
};

TEST_F(WideSheetSnapshot, TheOnePassRoadGivesTheSnapshotsAndWarningsOfTheKeyBatchRoad) {
  for (const bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "default formulas filled in" : "stored cells only");
    std::vector<CellSnapshot> got[2];
    std::vector<std::string> warnings[2];
    std::uint64_t statements[2] = {0, 0};
    for (const bool key_batches_only : {true, false}) {
      base::log::ScopedTestSink logs(base::log::Level::Warn);
      const std::uint64_t before = conn.statements_run();
      auto cells = solve_sheet_snapshot(conn, "w", nullptr, fill, key_batches_only);
      statements[key_batches_only] = conn.statements_run() - before;
      ASSERT_TRUE(cells) << cells.error().message();
      got[key_batches_only] = std::move(*cells);
      warnings[key_batches_only] = logs.lines();
    }
    EXPECT_EQ(got[false], got[true]);
    EXPECT_EQ(warnings[false], warnings[true]);
    EXPECT_LT(statements[false], statements[true]) << "the sheet read in one pass";
    int bad_trees = 0;
    for (const std::string& l : warnings[false]) bad_trees += l.find("AST_BLOB_INVALID at sheet=w") != std::string::npos;
    EXPECT_EQ(bad_trees, 2);
    // 2998 A, 3000 B, 600 tombstones and 800 values in C, 3 D; then C
    // filled in on the 1600 rows without a stored C.
    ASSERT_EQ(got[false].size(), fill ? 7401u + 1600u : 7401u);
    const auto value_at = [&](const char* row, const char* col) {
      for (const CellSnapshot& c : got[false]) {
        if (c.key.row_id == row && c.key.col == col) return c.value;
      }
      return CellValue::text("absent");
    };
    EXPECT_EQ(value_at("w4", "wb"), CellValue::number(9)) << "the text parsed in place of the bad tree";
    EXPECT_TRUE(value_at("w1", "wd").is_error()) << "the cycle";
    EXPECT_EQ(value_at("w5", "wc"), CellValue::empty()) << "a tombstone";
    EXPECT_EQ(value_at("w1", "wc"), fill ? CellValue::number(2.5) : CellValue::text("absent"));
  }
}

// A stored raw that is not UTF-8 computes to an error on both roads, with
// the same snapshots and warnings; one that is not text fails both roads'
// reads alike. The one-pass road then lists the sheet by its own read.
TEST_F(WideSheetSnapshot, AnUnreadableRawGivesTheSameSnapshotsOnBothRoads) {
  struct Case {
    const char* what;
    const char* raw;  // SQL for the stored raw of A9
    bool read;        // whether the snapshot is taken
  };
  const Case cases[] = {{"not UTF-8", "CAST(X'31FF' AS TEXT)", true}, {"not text", "X'0102'", false}};
  for (const Case& c : cases) {
    exec(std::string("UPDATE worksheet_cells SET raw = ") + c.raw + " WHERE row_id = 'w9' AND col_id = 'wa'");
    for (const bool fill : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fill ? ", default formulas filled in" : ", stored cells only"));
      QwResult<std::vector<CellSnapshot>> got[2];
      std::vector<std::string> warnings[2];
      for (const bool key_batches_only : {true, false}) {
        base::log::ScopedTestSink logs(base::log::Level::Warn);
        got[key_batches_only] = solve_sheet_snapshot(conn, "w", nullptr, fill, key_batches_only);
        warnings[key_batches_only] = logs.lines();
      }
      EXPECT_EQ(warnings[false], warnings[true]);
      ASSERT_EQ(got[false].has_value(), c.read) << (got[false] ? "" : got[false].error().message());
      ASSERT_EQ(got[true].has_value(), c.read);
      if (!c.read) {
        EXPECT_EQ(got[false].error().message(), got[true].error().message());
        continue;
      }
      EXPECT_EQ(*got[false], *got[true]);
      ASSERT_EQ(got[false]->size(), fill ? 7401u + 1600u : 7401u);
      const auto at = std::find_if(got[false]->begin(), got[false]->end(),
                                   [&](const CellSnapshot& s) { return s.key.row_id == "w9" && s.key.col == "wa"; });
      ASSERT_NE(at, got[false]->end());
      EXPECT_TRUE(at->value.is_error());
    }
  }
}

// Cells the sheet's layout cannot place (a row or a column gone from the
// sheet while its cells stayed) are listed by their texts among the others,
// in the same order and with the same values on both roads; every other
// cell comes with the positions of its row and column.
TEST_F(WideSheetSnapshot, CellsOutsideTheLayoutKeepTheirPlaceAndTheOthersCarryTheirPositions) {
  exec("PRAGMA foreign_keys = OFF");
  cell("w", "w15a", "wa", "7");       // a row the sheet no longer has, between w1599 and w16
  cell("w", "w15a", "wb", "=[A]*2");
  cell("w", "w2", "wz", "=1+1");      // a column the sheet no longer has
  cell("w", "a0", "wa", "4");         // before every row id
  for (const bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "default formulas filled in" : "stored cells only");
    std::vector<CellSnapshot> got[2];
    std::vector<std::string> warnings[2];
    for (const bool key_batches_only : {true, false}) {
      base::log::ScopedTestSink logs(base::log::Level::Warn);
      auto cells = solve_sheet_snapshot(conn, "w", nullptr, fill, key_batches_only);
      ASSERT_TRUE(cells) << cells.error().message();
      got[key_batches_only] = std::move(*cells);
      warnings[key_batches_only] = logs.lines();
    }
    EXPECT_EQ(got[false], got[true]);
    EXPECT_EQ(warnings[false], warnings[true]);
    ASSERT_EQ(got[false].size(), fill ? 7405u + 1600u : 7405u);
    EXPECT_EQ(got[false].front(), (CellSnapshot{CellKey("w", "a0", "wa"), CellValue::number(4), "4"}));
    const auto at = [&](const char* row, const char* col) {
      return std::find_if(got[false].begin(), got[false].end(),
                          [&](const CellSnapshot& c) { return c.key.row_id == row && c.key.col == col; });
    };
    ASSERT_NE(at("w15a", "wb"), got[false].end());
    EXPECT_EQ(at("w15a", "wa") + 1, at("w15a", "wb"));
    EXPECT_LT(at("w1599", "wb"), at("w15a", "wa"));
    EXPECT_LT(at("w15a", "wb"), at("w16", "wa"));
    ASSERT_NE(at("w2", "wz"), got[false].end());
    EXPECT_EQ(at("w2", "wd") + 1, at("w2", "wz"));
  }

  const auto layout = read_sheet_layout_ids(conn, "w");
  ASSERT_TRUE(layout);
  std::size_t placed = 0, outside = 0;
  auto streamed = stream_sheet_snapshot(conn, "w", nullptr, true, [&](SnapshotCell&& c) {
    const bool known = layout->row_index(c.row_id) && layout->column_index(c.col_id);
    if (!known) {
      ++outside;
      EXPECT_EQ(c.row_position, SnapshotCell::kNoPosition) << c.row_id << " " << c.col_id;
      return;
    }
    ++placed;
    ASSERT_LT(c.row_position, layout->row_count());
    ASSERT_LT(c.col_position, layout->column_count());
    EXPECT_EQ(layout->row_id(c.row_position), c.row_id);
    EXPECT_EQ(layout->column_id(c.col_position), c.col_id);
  }, false);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(outside, 4u);
  EXPECT_EQ(placed, 7401u + 1600u);
}

// The wide sheet and a sheet of totals over its columns (one meeting the
// cycle), snapshotted in turn by one SheetSnapshots.
class SharedSheetSnapshots : public WideSheetSnapshot {
 protected:
  void SetUp() override {
    WideSheetSnapshot::SetUp();
    sheet("t", "Totals");
    column("ta", "t", "Total", R"({"kind":"user"})", 1);
    const char* totals[] = {"=SUM(Wide![:B])", "=SUM(Wide![:D])", "=COUNT(Wide![:C])", "=AVERAGE(Wide![:A])"};
    for (int r = 0; r < 4; ++r) {
      user_row("t" + std::to_string(r + 1), "t", r);
      cell("t", "t" + std::to_string(r + 1), "ta", totals[r]);
    }
  }
  // Two of B's stored trees: undecodable, which warns each time their cells
  // are computed, or none (mended: the formulas are read from their texts).
  void set_trees(bool mended) {
    exec(std::string("UPDATE worksheet_cells SET ast_blob = ") + (mended ? "NULL" : "X'00000009FFFF'") +
         " WHERE col_id = 'wb' AND row_id IN ('w4', 'w40')");
  }
  // The sheets' snapshots streamed in turn, each cell as ("<sheet> <row> <col>", value).
  using Cells = std::vector<std::pair<std::string, CellValue>>;
  static Cells stream_all(SheetSnapshots& solves, const std::vector<const char*>& sheets) {
    Cells out;
    for (const char* id : sheets) {
      auto streamed = solves.stream(id, true, [&](SnapshotCell&& c) {
        out.emplace_back(std::string(id) + " " + std::string(c.row_id) + " " + std::string(c.col_id),
                         std::move(c.value));
      });
      EXPECT_TRUE(streamed) << streamed.error().message();
    }
    return out;
  }
};

// One SheetSnapshots over several sheets gives, on both roads, the cells and
// lines of one snapshot per sheet: totals after the sheet they sum, before
// it, and of a sheet left out; with trees that warn and without.
TEST_F(SharedSheetSnapshots, TheSheetsOfOneReadGiveWhatEachGivesAlone) {
  struct Case {
    const char* what;
    std::vector<const char*> sheets;
    bool mended;
    int bad_tree_warnings;
  };
  const Case cases[] = {{"the summed sheet, then its totals", {"w", "t"}, true, 0},
                        {"the totals, then the summed sheet", {"t", "w"}, true, 0},
                        {"the totals of a sheet left out", {"t"}, true, 0},
                        {"trees that warn in both solves", {"w", "t"}, false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_trees(c.mended);
    Cells alone;
    for (const char* id : c.sheets) {
      auto cells = solve_sheet_snapshot(conn, id, nullptr, true, true);
      ASSERT_TRUE(cells) << cells.error().message();
      for (const CellSnapshot& s : *cells) alone.emplace_back(s.key.sheet_id + " " + s.key.row_id + " " + s.key.col, s.value);
    }
    Cells got[2];
    std::vector<std::string> lines[2];
    for (const bool key_batches_only : {true, false}) {
      base::log::ScopedTestSink logs(base::log::Level::Warn);
      SheetSnapshots solves(conn, nullptr, key_batches_only);
      got[key_batches_only] = stream_all(solves, c.sheets);
      lines[key_batches_only] = logs.lines();
    }
    EXPECT_EQ(got[true], alone);
    EXPECT_EQ(got[false], got[true]);
    EXPECT_EQ(lines[false], lines[true]);
    int bad_trees = 0;
    for (const std::string& l : lines[false]) bad_trees += l.find("AST_BLOB_INVALID at sheet=w") != std::string::npos;
    EXPECT_EQ(bad_trees, c.bad_tree_warnings);
  }
}

// On the faster road the totals take the cells the summed sheet's solve
// computed: a stored cell changed between the two (which one read at one
// point in time never sees) shows which solve computed the total. After a
// solve that wrote a line, and on the key-batch road, each sheet is solved
// afresh.
TEST_F(SharedSheetSnapshots, TotalsTakeTheCellsTheSheetBeforeThemComputed) {
  struct Case {
    const char* what;
    bool key_batches_only;
    bool mended;
    bool shared;
  };
  const Case cases[] = {{"faster road", false, true, true},
                        {"faster road after a solve that warned", false, false, false},
                        {"key-batch road", true, true, false}};
  const auto total_of_b = [&] {
    auto cells = solve_sheet_snapshot(conn, "t", nullptr, true, true);
    EXPECT_TRUE(cells && !cells->empty());
    return cells && !cells->empty() ? cells->front().value : CellValue::empty();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("UPDATE worksheet_cells SET raw = '=[A]*2' WHERE row_id = 'w1' AND col_id = 'wb'");
    set_trees(c.mended);
    const CellValue before = total_of_b();
    base::log::ScopedTestSink logs(base::log::Level::Warn);
    SheetSnapshots solves(conn, nullptr, c.key_batches_only);
    stream_all(solves, {"w"});
    exec("UPDATE worksheet_cells SET raw = '=[A]*3', ast_blob = NULL WHERE row_id = 'w1' AND col_id = 'wb'");
    const CellValue after = total_of_b();
    ASSERT_NE(before, after);
    const Cells totals = stream_all(solves, {"t"});
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.front(), (std::pair<std::string, CellValue>("t t1 ta", c.shared ? before : after)));
  }
}

// The totals' solve after the sheet they sum goes on from that solve: the
// summed sheet, read whole there, is not read again.
TEST_F(SharedSheetSnapshots, TotalsAfterTheSheetTheySumDoNotReadItAgain) {
  set_trees(true);
  std::uint64_t before = conn.statements_run();
  SheetSnapshots alone(conn, nullptr, false);
  stream_all(alone, {"t"});
  const std::uint64_t totals_alone = conn.statements_run() - before;
  SheetSnapshots solves(conn, nullptr, false);
  stream_all(solves, {"w"});
  before = conn.statements_run();
  stream_all(solves, {"t"});
  const std::uint64_t totals_after = conn.statements_run() - before;
  EXPECT_LT(totals_after, totals_alone);
}

// A default formula naming a sheet nothing else reads: on one SheetSnapshots
// the totals' solve meets its column first (it reads Data) without needing
// it; the default must still compute when Data's own solve comes to it, in
// either order, as each sheet alone gives.
class SharedSnapshotsOfDefaults : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("t", "Totals");
    column("ta", "t", "Total", R"({"kind":"user"})", 0);
    user_row("t1", "t", 0);
    cell("t", "t1", "ta", "=SUM(Data!A1:A2)");
    sheet("d", "Data");
    column("da", "d", "A", R"({"kind":"user"})", 0);
    column("db", "d", "B", R"({"kind":"user"})", 1);
    exec("UPDATE worksheet_columns SET default_formula = '=Extra!A1*2+[A]' WHERE id = 'db'");
    for (int r = 1; r <= 2; ++r) {
      user_row("d" + std::to_string(r), "d", r);
      cell("d", "d" + std::to_string(r), "da", std::to_string(r));
    }
    sheet("x", "Extra");
    column("xa", "x", "A", R"({"kind":"user"})", 0);
    user_row("x1", "x", 0);
    cell("x", "x1", "xa", "20");
  }
};

TEST_F(SharedSnapshotsOfDefaults, ADefaultNamingASheetNotYetReadComputesOnAContinuedSolve) {
  using Cells = std::vector<std::pair<std::string, CellValue>>;
  const std::vector<const char*> orders[] = {{"t", "d"}, {"d", "t"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(std::string(order[0]) + " first");
    Cells alone;
    for (const char* id : order) {
      auto cells = solve_sheet_snapshot(conn, id, nullptr, true, true);
      ASSERT_TRUE(cells) << cells.error().message();
      for (const CellSnapshot& c : *cells) alone.emplace_back(c.key.row_id + " " + c.key.col, c.value);
    }
    const Cells want = {
        {"t1 ta", CellValue::number(3)}, {"d1 db", CellValue::number(41)}, {"d2 db", CellValue::number(42)}};
    for (const auto& w : want) EXPECT_NE(std::find(alone.begin(), alone.end(), w), alone.end()) << w.first;
    for (const bool key_batches_only : {true, false}) {
      SheetSnapshots solves(conn, nullptr, key_batches_only);
      Cells got;
      for (const char* id : order) {
        auto streamed = solves.stream(id, true, [&](SnapshotCell&& c) {
          got.emplace_back(std::string(c.row_id) + " " + std::string(c.col_id), std::move(c.value));
        });
        ASSERT_TRUE(streamed) << streamed.error().message();
      }
      EXPECT_EQ(got, alone) << (key_batches_only ? "key-batch road" : "faster road");
    }
  }
}

}  // namespace
}  // namespace qw::app::spreadsheet
