// The solver's faster roads against the cell-by-cell reads they replace: a
// target covering most of a sheet has its stored cells read in one pass, and
// what that pass leaves in the prefetch map must be what the key batches
// leave, entry for entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/eval/memo.hpp"
#include "cascade/solver/covered_read.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/prewalk.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/workbook.hpp"
#include "tests/cascade/support/write_between_siblings.hpp"

namespace qw::cascade::solver {
namespace {

using lang::ExportedChange;
using test_support::SheetFile;

constexpr int kFastRoadRows = 600;

// Sheet s (named S): rows r1..r600, columns c1 A (numbers), c2 B (=[A]*2,
// stored with its tree), c3 C (a default formula; every third row stores a
// value over it, every fifth an empty raw). Rows 7 and 8 store nothing in A.
// Sheet t (named T): rows t1..t4, one column tc; t1 sums S's B, t2 reads
// two formulas of sheet u, one of them reading a row other than its own, t3
// and t4 sum and average S's A.
class FastRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    f.sheet("s", "S");
    f.column("c1", "s", "A", 0);
    f.column("c2", "s", "B", 1);
    f.column("c3", "s", "C", 2, "=[A]+1");
    f.sheet("t", "T");
    f.column("tc", "t", "Total", 0);
    f.exec("BEGIN");
    for (int r = 1; r <= kFastRoadRows; ++r) {
      const std::string row = "r" + std::to_string(r);
      f.row(row, "s", r - 1);
      if (r != 7 && r != 8) f.cell("s", row, "c1", std::to_string(r) + ".5");
      f.cell("s", row, "c2", "=[A]*2", b_tree());
      if (r % 3 == 0) f.cell("s", row, "c3", std::to_string(-r));
      if (r % 5 == 0) f.cell("s", row, "c3", "");
    }
    for (int r = 1; r <= 4; ++r) f.row("t" + std::to_string(r), "t", r - 1);
    f.cell("t", "t1", "tc", "=SUM(S![:B])");
    // Sheet u is reached only through t2; B1 reads its own row and another.
    f.sheet("u", "U");
    f.column("ua", "u", "A", 0);
    f.column("ub", "u", "B", 1);
    for (int r = 1; r <= 6; ++r) {
      f.row("u" + std::to_string(r), "u", r - 1);
      f.cell("u", "u" + std::to_string(r), "ua", std::to_string(r * 10));
    }
    f.cell("u", "u1", "ub", "=A5*[A]");
    f.cell("u", "u2", "ub", "=[A]*3");
    f.cell("t", "t2", "tc", "=U!B1+U!B2");
    f.cell("t", "t3", "tc", "=SUM(S![:A])");
    f.cell("t", "t4", "tc", "=AVERAGE(S![:A])");
    f.exec("COMMIT");
  }

  // The tree of `formula` on sheet s as the application stores it, parsed
  // through a solve context so that its columns bind to the sheet's; none
  // when the sheet or the formula cannot be read.
  std::optional<base::sql::Blob> stored_tree(std::string_view formula) {
    SolveContext ctx(1, f.conn());
    if (!ensure_layout(ctx, "s")) return std::nullopt;
    auto tree = decode_or_parse_formula(ctx, "s", formula, std::nullopt);
    if (!tree) return std::nullopt;
    const std::string bytes = lang::encode_ast_blob(*tree);
    return base::sql::Blob(bytes.begin(), bytes.end());
  }

  // The tree of =[A]*2 on sheet s.
  base::sql::Blob b_tree() {
    if (!b_tree_) {
      b_tree_ = stored_tree("=[A]*2");
      EXPECT_TRUE(b_tree_.has_value());
    }
    return b_tree_.value_or(base::sql::Blob{});
  }

  struct Run {
    SolverOutcome outcome = SolverOutcome::complete();
    std::vector<ExportedChange> changes;
    PrefetchMap prefetch;
    SolveDiagnostics diagnostics;
    std::uint64_t statements = 0;
  };

  // The solve of `request` in `ctx`; `by_id`: its lists of cells handed
  // over as ids of the context, their sheets frozen first, and every cell
  // delivered by id and keyed back through the context's binder.
  static SolverOutcome run_solve(SolveContext& ctx, SolveRequest request, bool by_id, Run& run) {
    if (!by_id) {
      return solve_cells_sync_stream(ctx, request, [&](ExportedChange c) { run.changes.push_back(std::move(c)); });
    }
    for (CellTarget& t : request.cells) {
      auto* list = std::get_if<CellTarget::Cells>(&t.v);
      if (list == nullptr) continue;
      EXPECT_TRUE(ensure_layout(ctx, list->sheet_id));
      for (const auto& [row, col] : list->cells) list->ids.push_back(ctx.binder.cell_id(list->sheet_id, row, col));
      list->cells.clear();
    }
    return solve_cells_sync_stream_by_id(ctx, request, [&](CellId id, CellValue value) {
      run.changes.push_back(ExportedChange{ctx.binder.cell_key(id), std::move(value), lang::ChangeCause::Propagation,
                                           std::nullopt});
    });
  }

  Run solve(const SolveRequest& request, bool fast, bool read_sheets_under_columns = false, bool by_id = false) {
    SolveContext ctx(1, f.conn());
    ctx.max_threads = 1;
    ctx.switches.fast_roads_off = !fast;
    ctx.read_sheets_under_columns = read_sheets_under_columns;
    const std::uint64_t before = f.conn().statements_run();
    Run run;
    run.outcome = run_solve(ctx, request, by_id, run);
    run.statements = f.conn().statements_run() - before;
    run.prefetch = ctx.prefetch;
    run.diagnostics = ctx.diagnostics();
    return run;
  }

  // Sheet s grown to 12,000 rows (A = 1 past the first 600), the other
  // sheets' cells dropped and the cells' rowids moved past the floor of a
  // table-order read that streams or shards: the sheet holds most of the table.
  // Write-ahead logged, as the application keeps it: sibling readers need it.
  void grow_past_the_floor() {
    ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
    f.exec("BEGIN");
    f.exec("WITH RECURSIVE n(i) AS (SELECT 601 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
           "INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT 'r' || i, 's', i - 1 FROM n");
    f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
           "SELECT 's', id, 'c1', '1' FROM worksheet_rows WHERE worksheet_id = 's' AND position >= 600");
    f.exec("DELETE FROM worksheet_cells WHERE worksheet_id <> 's'");
    f.exec("UPDATE worksheet_cells SET rowid = rowid + 55000");
    f.exec("COMMIT");
    const auto bound = f.conn().query_scalar<std::int64_t>("SELECT max(rowid) FROM worksheet_cells");
    ASSERT_TRUE(bound.has_value());
    ASSERT_GE(*bound, kShardedReadMinRows);
    ASSERT_GE(*bound, kStreamingReadMinRows);
    ASSERT_GE(2 * 12000 * 3, *bound);
  }

  // A solve on the faster roads with a budget of `threads` and sibling
  // connections from `siblings` (the file's, when none is given), driven on
  // `driver` (the file's own connection, when none is given).
  Run solve_on(std::size_t threads, const SolveRequest& request, WorkerConnectionFactory siblings = nullptr,
               std::shared_ptr<std::atomic<bool>> cancel = nullptr, base::sql::Connection* driver = nullptr,
               bool by_id = false) {
    SolveContext ctx(1, driver ? *driver : f.conn(), std::move(cancel));
    ctx.available_parallelism = 12;  // a budget of up to 8 threads, whatever the machine
    ctx.max_threads = threads;
    ctx.worker_connections =
        siblings ? std::move(siblings) : WorkerConnectionFactory([path = f.path()] {
          return open_sibling_read_connection(path);
        });
    Run run;
    run.outcome = run_solve(ctx, request, by_id, run);
    run.prefetch = ctx.prefetch;
    run.diagnostics = ctx.diagnostics();
    return run;
  }

  SheetFile f;
  std::optional<base::sql::Blob> b_tree_;
};

// The prefetch map's ids in its own order.
std::vector<CellId> ids_in_order(const PrefetchMap& map) {
  std::vector<CellId> ids;
  for (const auto& [id, stored] : map) ids.push_back(id);
  return ids;
}

void expect_same_solve(const std::vector<ExportedChange>& a, const std::vector<ExportedChange>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key) << "change " << i;
    EXPECT_TRUE(test_support::same_cell(a[i].value, b[i].value))
        << "change " << i << ": " << test_support::show(a[i].value) << " vs " << test_support::show(b[i].value);
  }
}

TEST_F(FastRoad, WhichTargetsAreReadInOnePass) {
  SolveContext ctx(1, f.conn());
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  ASSERT_TRUE(ensure_layout(ctx, "t").has_value());
  struct Case {
    const char* what;
    CellTarget target;
    bool applies;
  };
  // Lists of the first n cells of s, row by row (three columns a row).
  const auto first_cells = [](std::size_t n) {
    CellTarget::Cells list{"s", {}};
    for (std::size_t i = 0; i < n; ++i) {
      list.cells.emplace_back("r" + std::to_string(i / 3 + 1), "c" + std::to_string(i % 3 + 1));
    }
    return CellTarget{list};
  };
  const Case cases[] = {
      {"a list of half the sheet's cells", first_cells(900), true},
      {"a list just under half", first_cells(899), false},
      {"a list of every cell of a sheet of four", {CellTarget::Cells{"t", {{"t1", "tc"}, {"t2", "tc"}, {"t3", "tc"}, {"t4", "tc"}}}}, false},
      {"a list on a sheet not loaded", {CellTarget::Cells{"nowhere", {}}}, false},
      {"a whole sheet", {CellTarget::Sheet{"s"}}, true},
      {"a whole sheet of four cells", {CellTarget::Sheet{"t"}}, false},
      {"a range over half the sheet", {CellTarget::Range{"s", 1, 300, 1, 3}}, true},
      {"the same range given end first", {CellTarget::Range{"s", 300, 1, 3, 1}}, true},
      {"a range just under half", {CellTarget::Range{"s", 1, 299, 1, 3}}, false},
      {"a range past the last column", {CellTarget::Range{"s", 1, 600, 4, 9}}, false},
      {"one cell", {CellTarget::Cell{"s", "r1", "c1"}}, false},
      {"a list of cells", {CellTarget::Cells{"s", {{"r1", "c1"}, {"r2", "c1"}}}}, false},
      {"a sheet not loaded", {CellTarget::Sheet{"nowhere"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(covered_read_applies(ctx, c.target), c.applies) << c.what;
}

TEST_F(FastRoad, OnePassLeavesTheEntriesTheKeyBatchesLeave) {
  struct Case {
    const char* what;
    SolveRequest request;
    bool fewer_statements;  // enough keys for the batches to cost more statements
  };
  const Case cases[] = {
      {"the whole sheet", {{{CellTarget::Sheet{"s"}}}}, true},
      {"a range of rows and columns", {{{CellTarget::Range{"s", 600, 220, 2, 3}}}}, false},
      {"a total and the sheet it sums", {{{CellTarget::Sheet{"t"}}, {CellTarget::Sheet{"s"}}}}, true},
  };
  for (int table_share = 0; table_share < 2; ++table_share) {
    if (table_share == 1) {
      // A much larger sheet makes s a small part of the cells table: it is
      // then read through the index instead of in table order.
      f.sheet("big", "Big");
      f.column("bc", "big", "V", 0);
      f.exec("BEGIN");
      f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
             "INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT 'b' || i, 'big', i - 1 FROM n");
      f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
             "SELECT 'big', id, 'bc', '1' FROM worksheet_rows WHERE worksheet_id = 'big'");
      f.exec("COMMIT");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (table_share ? ", read through the index" : ", read in table order"));
      const Run fast = solve(c.request, true);
      const Run described = solve(c.request, false);
      expect_same_solve(fast.changes, described.changes);
      EXPECT_EQ(fast.diagnostics.closure_cells, described.diagnostics.closure_cells);
      EXPECT_TRUE(fast.prefetch == described.prefetch) << "the prefetch maps differ";
      EXPECT_EQ(fast.diagnostics.per_cell_sql_fallbacks, 0u);
      for (const ExportedChange& ch : fast.changes) {
        if (ch.key == lang::CellKey("t", "t2", "tc")) {
          EXPECT_EQ(ch.value, lang::CellValue::number(50 * 10 + 20 * 3));
        }
      }
      // One read and a bound instead of a batch of 500 keys per statement.
      if (c.fewer_statements) {
        EXPECT_LT(fast.statements, described.statements);
      }
    }
  }
}

// A solve that goes on from an earlier one on the same context takes the
// sheet that solve read whole as read: totals over it read none of its cells
// again, and give what a solve of their own gives.
TEST_F(FastRoad, ASolveGoingOnFromAnEarlierOneDoesNotReadItsSheetAgain) {
  const SolveRequest totals{{{CellTarget::Sheet{"t"}}}};
  const Run alone = solve(totals, true, true);
  Run after[2];  // on a context that solved sheet s: [0] afresh, [1] going on from that solve
  for (int more = 0; more < 2; ++more) {
    SCOPED_TRACE(more ? "going on" : "afresh");
    SolveContext ctx(1, f.conn());
    ctx.max_threads = 1;
    ctx.read_sheets_under_columns = true;
    const auto deliver = [&](CellId id, CellValue value) {
      after[more].changes.push_back(
          ExportedChange{ctx.binder.cell_key(id), std::move(value), lang::ChangeCause::Propagation, std::nullopt});
    };
    ASSERT_EQ(solve_cells_sync_stream_by_id(ctx, {{{CellTarget::Sheet{"s"}}}}, [](CellId, CellValue) {}).status,
              SolverOutcome::Status::Complete);
    const std::uint64_t before = f.conn().statements_run();
    after[more].outcome = more ? solve_more_cells_sync_stream_by_id(ctx, totals, deliver)
                               : solve_cells_sync_stream_by_id(ctx, totals, deliver);
    after[more].statements = f.conn().statements_run() - before;
    expect_same_solve(after[more].changes, alone.changes);
  }
  EXPECT_LT(after[1].statements, after[0].statements);
}

// A sheet read whole before a solve that goes on from there is not read
// again: the solve of every cell of it runs fewer statements than the same
// solve on the same frozen layout without the read before it, and gives what
// a solve of its own gives.
TEST_F(FastRoad, ASheetReadWholeBeforeTheSolveIsNotReadAgain) {
  const SolveRequest sheet{{{CellTarget::Sheet{"s"}}}};
  const Run alone = solve(sheet, true);
  Run runs[2];  // [0] without the read before, [1] with it
  for (int read_first = 0; read_first < 2; ++read_first) {
    SCOPED_TRACE(read_first ? "read first" : "not read first");
    SolveContext ctx(1, f.conn());
    ctx.max_threads = 1;
    ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
    if (read_first) {
      const auto rect = covered_rectangle(ctx, sheet.cells.front());
      ASSERT_TRUE(rect.has_value());
      ASSERT_TRUE(read_covered_cells(ctx, *rect).has_value());
      EXPECT_TRUE(rectangle_read_whole(ctx, *rect));
      auto rows_but_the_last = *rect;
      --rows_but_the_last.bounds.row_hi;
      EXPECT_FALSE(rectangle_read_whole(ctx, rows_but_the_last)) << "a rectangle short of the sheet's rows";
    }
    const std::uint64_t before = f.conn().statements_run();
    runs[read_first].outcome = solve_more_cells_sync_stream_by_id(ctx, sheet, [&](CellId id, CellValue value) {
      runs[read_first].changes.push_back(
          ExportedChange{ctx.binder.cell_key(id), std::move(value), lang::ChangeCause::Propagation, std::nullopt});
    });
    runs[read_first].statements = f.conn().statements_run() - before;
    expect_same_solve(runs[read_first].changes, alone.changes);
  }
  EXPECT_LT(runs[1].statements, runs[0].statements);
}

TEST_F(FastRoad, ACycleThroughAWholeColumnAndAnUnreadableCellGiveTheSameCellsAndLines) {
  f.cell("s", "r3", "c2", "=SUM([:B])");
  f.exec("UPDATE worksheet_cells SET raw = X'0102' WHERE worksheet_id = 's' AND row_id = 'r4' AND col_id = 'c1'");
  const SolveRequest request{{{CellTarget::Sheet{"s"}}, {CellTarget::Sheet{"t"}}}};
  Run runs[2];
  std::vector<std::string> lines[2];
  for (int fast = 0; fast < 2; ++fast) {
    base::log::ScopedTestSink logs(base::log::Level::Warn);
    runs[fast] = solve(request, fast == 1);
    lines[fast] = logs.lines();
  }
  expect_same_solve(runs[0].changes, runs[1].changes);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_TRUE(runs[1].changes[2 * 3 + 1].value.is_error()) << "B3 sums its own column";
  EXPECT_TRUE(runs[1].changes[3 * 3].value.is_error()) << "the unreadable A4";
  bool warned = false;
  for (const std::string& l : lines[1]) warned |= l.find("scan_column_to_slab: non-text raw") != std::string::npos;
  EXPECT_TRUE(warned) << "the scan's warning for the unreadable cell";
}

TEST_F(FastRoad, AnEntryAlreadyPrefetchedWinsAndCellsOutsideTheRectangleStayOut) {
  SolveContext ctx(1, f.conn());
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  const CellId b1 = ctx.binder.cell_id("s", "r1", "c2");
  const CellId a7 = ctx.binder.cell_id("s", "r7", "c1");
  const CellId a10 = ctx.binder.cell_id("s", "r10", "c1");
  const CellId a11 = ctx.binder.cell_id("s", "r11", "c1");
  const CellId c11 = ctx.binder.cell_id("s", "r11", "c3");
  ctx.prefetch.emplace(b1, StoredCell{"=1", std::nullopt});
  const CellTarget rows_2_to_10{CellTarget::Range{"s", 1, 10, 1, 2}};
  auto read = read_covered_cells(ctx, *target_rectangle(ctx, rows_2_to_10));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, 10u + 10u - 2u - 1u) << "stored cells entered: A and B of ten rows, less two and the one held";
  EXPECT_EQ(ctx.prefetch.at(b1), (StoredCell{"=1", std::nullopt}));
  EXPECT_EQ(ctx.prefetch.at(a7), StoredCell{}) << "no stored row";
  EXPECT_EQ(ctx.prefetch.at(a10), (StoredCell{"10.5", std::nullopt}));
  EXPECT_FALSE(ctx.prefetch.contains(a11)) << "a row past the range";
  EXPECT_FALSE(ctx.prefetch.contains(c11)) << "a column past the range";
  EXPECT_EQ(ctx.prefetch.size(), 20u);
}

// A cell held before the read (a target the key batches read first) leaves
// its column read whole only when its entry is the one the read finds: a
// slab built from the column's entries is then the slab the read alone gives.
TEST_F(FastRoad, AHeldEntryLeavesItsColumnReadWholeOnlyWhenItIsTheReadsOwn) {
  struct Case {
    const char* what;
    const char* row;
    const char* col;
    StoredCell held;
    bool whole;
  };
  const Case cases[] = {
      {"A1 held as stored", "r1", "c1", StoredCell{"1.5", std::nullopt}, true},
      {"A1 held otherwise", "r1", "c1", StoredCell{"9", std::nullopt}, false},
      {"A7, with no stored row, held as such", "r7", "c1", StoredCell{}, true},
      {"A7, with no stored row, held with a text", "r7", "c1", StoredCell{"1", std::nullopt}, false},
      {"B1 held with its tree", "r1", "c2", StoredCell{"=[A]*2", b_tree()}, true},
      {"B1 held without its tree", "r1", "c2", StoredCell{"=[A]*2", std::nullopt}, false},
  };
  grow_past_the_floor();  // a read in one pass, or in rowid ranges on three threads
  for (const std::size_t threads : {1u, 3u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(threads);
      SolveContext ctx(1, f.conn());
      ctx.available_parallelism = 12;
      ctx.max_threads = threads;
      ctx.worker_connections = [path = f.path()] { return open_sibling_read_connection(path); };
      ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
      const CellId held = ctx.binder.cell_id("s", c.row, c.col);
      ctx.prefetch.emplace(held, c.held);
      auto read = read_covered_cells(ctx, *target_rectangle(ctx, CellTarget{CellTarget::Sheet{"s"}}));
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(ctx.covered_read_shards, threads > 1 ? threads : 0u);
      EXPECT_EQ(ctx.prefetch.at(held), c.held) << "the entry held wins";
      for (const char* col : {"c1", "c2", "c3"}) {
        const bool whole = std::string_view(col) != c.col || c.whole;
        EXPECT_EQ(ctx.covered_columns.contains(*ctx.binder.column_slot("s", col)), whole) << col;
      }
    }
  }
}

TEST_F(FastRoad, ACancelledPassMarksNoCellAsWithoutAStoredRow) {
  // More rows than the pass reads between two looks at the flag.
  f.exec("BEGIN");
  f.exec("WITH RECURSIVE n(i) AS (SELECT 601 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT 'r' || i, 's', i - 1 FROM n");
  f.exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
         "SELECT 's', id, 'c1', '1' FROM worksheet_rows WHERE worksheet_id = 's' AND position >= 600");
  f.exec("COMMIT");
  SolveContext ctx(1, f.conn(), std::make_shared<std::atomic<bool>>(true));
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  auto read = read_covered_cells(ctx, *target_rectangle(ctx, CellTarget{CellTarget::Sheet{"s"}}));
  ASSERT_TRUE(read.has_value());
  EXPECT_LT(*read, 4096u);
  EXPECT_EQ(ctx.prefetch.size(), *read) << "only the cells read, none marked as not stored";
  for (const auto& [id, stored] : ctx.prefetch) EXPECT_TRUE(stored.raw.has_value());
}

TEST_F(FastRoad, AStreamingReadGoesWithoutTheMapThroughASmallCacheAndPutsBothBack) {
  const auto setting = [&](std::string_view pragma) { return *f.conn().query_scalar<std::int64_t>(pragma); };
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA mmap_size = 1048576; PRAGMA cache_size = -4096").has_value());
  {
    SolveContext ctx(1, f.conn());
    EXPECT_FALSE(large_file_solve_scope(ctx).has_value()) << "a small file keeps its map";
  }
  {
    StreamingReadScope streaming(f.conn());
    EXPECT_EQ(setting("PRAGMA mmap_size"), 0);
    EXPECT_EQ(setting("PRAGMA cache_size"), -kStreamingReadCacheKiB);
  }
  EXPECT_EQ(setting("PRAGMA mmap_size"), 1048576);
  EXPECT_EQ(setting("PRAGMA cache_size"), -4096);

  // A sheet read in table order from a file whose rowids pass the floor:
  // the same values as the key batches, the connection's settings intact.
  grow_past_the_floor();
  {
    // The whole solve reads without the map; the page cache is left alone.
    SolveContext ctx(1, f.conn());
    auto unmapped = large_file_solve_scope(ctx);
    ASSERT_TRUE(unmapped.has_value());
    EXPECT_EQ(setting("PRAGMA mmap_size"), 0);
    EXPECT_EQ(setting("PRAGMA cache_size"), -4096);
    ctx.switches.fast_roads_off = true;
    EXPECT_FALSE(large_file_solve_scope(ctx).has_value()) << "the described road keeps the connection as it is";
  }
  EXPECT_EQ(setting("PRAGMA mmap_size"), 1048576);
  const Run fast = solve(SolveRequest{{CellTarget{CellTarget::Sheet{"s"}}}}, true);
  const Run slow = solve(SolveRequest{{CellTarget{CellTarget::Sheet{"s"}}}}, false);
  EXPECT_LT(fast.statements, slow.statements) << "read in one pass";
  expect_same_solve(fast.changes, slow.changes);
  EXPECT_EQ(setting("PRAGMA mmap_size"), 1048576);
  EXPECT_EQ(setting("PRAGMA cache_size"), -4096);
}

TEST_F(FastRoad, AnUndecodableTreeInACoveredSheetWarnsOncePerCell) {
  base::sql::Blob bad = b_tree();
  bad[3] = 9;  // a version no reader knows
  // Rows next to each other share one copy of the bad bytes: a tree remembered
  // from the cell before must not spare the next one its warning.
  f.exec("UPDATE worksheet_cells SET ast_blob = ?1 WHERE col_id = 'c2' AND row_id IN ('r2', 'r3', 'r4', 'r9')", bad);
  const SolveRequest request{{{CellTarget::Sheet{"s"}}}};
  std::vector<ExportedChange> results[2];
  for (int fast = 0; fast < 2; ++fast) {
    SCOPED_TRACE(fast ? "fast roads" : "cell by cell");
    base::log::ScopedTestSink logs;
    results[fast] = solve(request, fast == 1).changes;
    int warnings = 0;
    for (const std::string& l : logs.lines()) warnings += l.find("AST_BLOB_INVALID at sheet=s") != std::string::npos;
    EXPECT_EQ(warnings, 4);
  }
  expect_same_solve(results[0], results[1]);
  // The raw is parsed in place of the tree: B = 2 * A.
  EXPECT_EQ(results[1][1 * 3 + 1].value, lang::CellValue::number(5));
  EXPECT_EQ(results[1][3 * 3 + 1].value, lang::CellValue::number(9));
}

TEST_F(FastRoad, AShardedReadLeavesTheOnePassEntriesInTheirOrderAndGivesTheSameCells) {
  grow_past_the_floor();
  base::sql::Blob bad = b_tree();
  bad[3] = 9;  // a version no reader knows
  // Bad trees on both sides of the shards' boundaries; good ones everywhere.
  f.exec("UPDATE worksheet_cells SET ast_blob = ?1 WHERE col_id = 'c2' AND row_id IN ('r2', 'r3', 'r300', 'r599')",
         bad);
  const SolveRequest request{{{CellTarget::Sheet{"s"}}}};
  const auto bad_tree_warnings = [](const base::log::ScopedTestSink& logs) {
    int n = 0;
    for (const std::string& l : logs.lines()) n += l.find("AST_BLOB_INVALID at sheet=s") != std::string::npos;
    return n;
  };
  Run one_pass, described;
  {
    base::log::ScopedTestSink logs;
    one_pass = solve_on(1, request);
    EXPECT_EQ(bad_tree_warnings(logs), 4);
  }
  {
    base::log::ScopedTestSink logs;
    described = solve(request, false);
    EXPECT_EQ(bad_tree_warnings(logs), 4);
  }
  EXPECT_EQ(one_pass.diagnostics.covered_read_shards, 0u);
  expect_same_solve(one_pass.changes, described.changes);
  for (const std::size_t threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    base::log::ScopedTestSink logs;
    const Run sharded = solve_on(threads, request);
    EXPECT_EQ(sharded.diagnostics.covered_read_shards, threads);
    EXPECT_EQ(sharded.diagnostics.coherence_guard_fires, 0u);
    EXPECT_EQ(bad_tree_warnings(logs), 4);
    EXPECT_TRUE(sharded.prefetch == one_pass.prefetch);
    EXPECT_EQ(ids_in_order(sharded.prefetch), ids_in_order(one_pass.prefetch));
    expect_same_solve(sharded.changes, one_pass.changes);
  }
}

TEST_F(FastRoad, AShardedReadWhoseSiblingCannotBeTrustedIsDroppedForOnePass) {
  grow_past_the_floor();
  const SolveRequest request{{{CellTarget::Sheet{"s"}}}};
  const Run one_pass = solve_on(1, request);
  const std::string path = f.path();
  const std::vector<std::pair<std::string, WorkerConnectionFactory>> siblings = {
      {"no connection", [] { return std::optional<base::sql::Connection>(); }},
      {"a fault", []() -> std::optional<base::sql::Connection> { throw std::runtime_error("factory broke"); }},
      {"another generation",
       [path] {
         // A write lands after the driver's snapshot was taken.
         auto writer = base::sql::Connection::open(path);
         if (!writer || !writer->execute_batch("UPDATE worksheets SET generation = generation + 1 WHERE id = 's'")) {
           throw std::runtime_error("cannot write");
         }
         return open_sibling_read_connection(path);
       }},
  };
  for (const auto& [why, factory] : siblings) {
    SCOPED_TRACE(why);
    base::log::ScopedTestSink logs;
    const Run run = solve_on(4, request, factory);
    ASSERT_EQ(run.outcome, SolverOutcome::complete());
    EXPECT_EQ(run.diagnostics.coherence_guard_fires, 1u);
    EXPECT_EQ(run.diagnostics.covered_read_shards, 0u);
    int warned = 0;
    for (const std::string& l : logs.lines()) {
      warned += l ==
                "WARN rezidiruriz_orovivu::solver: solver: sharded read coherence guard fired (a write may have "
                "interleaved the solve, or a worker could not open a read conn); discarding 4 shard(s) and reading "
                "sheet s in one pass on the driver conn";
    }
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(ids_in_order(run.prefetch), ids_in_order(one_pass.prefetch));
    expect_same_solve(run.changes, one_pass.changes);
  }
}

// Another program commits between two shards' opens a write to the sheet
// read, whose generation stays below another sheet's: the shards then hold two
// states of the file, so they are dropped and the driver reads the solve's
// own snapshot in one pass.
TEST_F(FastRoad, AWriteBetweenShardOpensToASheetBelowTheHighestGenerationFallsBackToTheSolvesSnapshot) {
  grow_past_the_floor();
  f.exec("UPDATE worksheets SET generation = 7 WHERE id = 't'");
  const SolveRequest request{{{CellTarget::Sheet{"s"}}}};
  const Run before = solve_on(1, request);
  auto driver = open_sibling_read_connection(f.path());
  ASSERT_TRUE(driver.has_value());
  ASSERT_TRUE(driver->query_scalar<std::int64_t>("SELECT count(*) FROM worksheets").has_value());  // pinned

  // Every stored A changes, so a shard that read the new state shows
  // wherever it lies.
  test_support::WriteBetweenSiblings race(
      f.path(),
      "BEGIN; UPDATE worksheets SET generation = generation + 1 WHERE id = 's'; "
      "UPDATE worksheet_cells SET raw = '2' WHERE worksheet_id = 's' AND col_id = 'c1'; COMMIT;");
  base::log::ScopedTestSink logs;
  const Run run = solve_on(4, request, race.factory(), nullptr, &*driver);
  ASSERT_EQ(run.outcome, SolverOutcome::complete());
  EXPECT_EQ(race.asked(), 4);
  EXPECT_EQ(f.conn().query_scalar<std::int64_t>("SELECT generation FROM worksheets WHERE id = 's'").value_or(-1), 1);
  EXPECT_EQ(run.diagnostics.coherence_guard_fires, 1u);
  EXPECT_EQ(run.diagnostics.covered_read_shards, 0u);
  int warned = 0;
  for (const std::string& l : logs.lines()) warned += l.find("sharded read coherence guard fired") != std::string::npos;
  EXPECT_EQ(warned, 1);
  expect_same_solve(run.changes, before.changes);

  // A fresh solve reads the write.
  const Run after = solve_on(4, request);
  EXPECT_EQ(after.diagnostics.coherence_guard_fires, 0u);
  int read_new = 0;
  for (const ExportedChange& c : after.changes) {
    read_new += c.key == lang::CellKey("s", "r12000", "c3") && c.value == lang::CellValue::number(3);  // C = [A]+1
  }
  EXPECT_EQ(read_new, 1);
}

TEST_F(FastRoad, ACancelDuringTheShardedReadDeliversNothing) {
  grow_past_the_floor();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto opened = std::make_shared<std::atomic<int>>(0);
  const Run run = solve_on(
      4, SolveRequest{{{CellTarget::Sheet{"s"}}}},
      [flag, opened, path = f.path()] {
        flag->store(true);
        auto c = open_sibling_read_connection(path);
        if (c) ++*opened;
        return c;
      },
      flag);
  EXPECT_EQ(run.outcome, SolverOutcome::cancelled());
  EXPECT_TRUE(run.changes.empty());
  EXPECT_GE(opened->load(), 1);
  for (const auto& [id, stored] : run.prefetch) EXPECT_TRUE(stored.raw.has_value()) << "none marked as not stored";
}

// A list of most of a sheet's cells (a snapshot of its stored cells, the
// default-formula fill-ins after them) takes the one-pass read and the row
// blocks, and gives the cells and warnings of the key batches, in its order.
TEST_F(FastRoad, AListOfMostOfASheetIsReadInOnePassAndGivesTheSameCellsAndLines) {
  f.cell("s", "r3", "c2", "=SUM([:B])");  // a cycle through the whole column
  base::sql::Blob bad = b_tree();
  bad[3] = 9;  // a version no reader knows
  f.exec("UPDATE worksheet_cells SET ast_blob = ?1 WHERE col_id = 'c2' AND row_id IN ('r2', 'r9')", bad);
  f.exec("UPDATE worksheet_cells SET raw = X'0102' WHERE worksheet_id = 's' AND row_id = 'r4' AND col_id = 'c1'");
  CellTarget::Cells list{"s", {}};
  auto stored = f.conn().query_all<std::pair<std::string, std::string>>(
      "SELECT row_id, col_id FROM worksheet_cells WHERE worksheet_id = 's' ORDER BY row_id, col_id",
      [](const base::sql::Statement& st) -> base::sql::Result<std::pair<std::string, std::string>> {
        return std::pair{*st.get<std::string>(0), *st.get<std::string>(1)};
      });
  ASSERT_TRUE(stored.has_value());
  list.cells = std::move(*stored);
  for (int r = 1; r <= kFastRoadRows; ++r) {
    if (r % 3 != 0 && r % 5 != 0) list.cells.emplace_back("r" + std::to_string(r), "c3");
  }
  const SolveRequest request{{{CellTarget::Sheet{"t"}}, {CellTarget{list}}}};
  // Texts cell by cell, texts on the faster road, ids on the faster road.
  Run runs[3];
  std::vector<std::string> lines[3];
  for (int road = 0; road < 3; ++road) {
    base::log::ScopedTestSink logs(base::log::Level::Warn);
    runs[road] = solve(request, road >= 1, false, road == 2);
    lines[road] = logs.lines();
  }
  expect_same_solve(runs[0].changes, runs[1].changes);
  EXPECT_EQ(lines[0], lines[1]);
  expect_same_solve(runs[0].changes, runs[2].changes);
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ(runs[2].statements, runs[1].statements) << "the same reads, the layout read once";
  EXPECT_EQ(runs[2].diagnostics.row_block_cells, runs[1].diagnostics.row_block_cells);
  ASSERT_EQ(runs[1].changes.size(), 4 + list.cells.size());
  for (std::size_t i = 0; i < list.cells.size(); ++i) {
    EXPECT_EQ(runs[1].changes[4 + i].key, lang::CellKey("s", list.cells[i].first, list.cells[i].second)) << i;
  }
  int bad_trees = 0;
  for (const std::string& l : lines[1]) bad_trees += l.find("AST_BLOB_INVALID at sheet=s") != std::string::npos;
  EXPECT_EQ(bad_trees, 2);
  EXPECT_LT(runs[1].statements, runs[0].statements) << "read in one pass";
  EXPECT_GT(runs[1].diagnostics.row_block_cells, 0u) << "own-row cells computed ahead";
  EXPECT_EQ(runs[1].diagnostics.per_cell_sql_fallbacks, 0u);
}

// A solve of a sheet of totals alone (a snapshot of it): when its
// whole-column references name at least half of a large sheet's columns and
// the solve asks for it, that sheet is read in one pass and its own-row cells
// computed ahead, with the cells and warnings of the key batches. Fewer
// columns, or a solve that does not ask, leave the sheet to the column reads.
TEST_F(FastRoad, TotalsOverMostOfASheetsColumnsReadItInOnePassAndGiveTheSameCellsAndLines) {
  f.cell("s", "r3", "c2", "=SUM([:B])");  // a cycle through the whole column
  base::sql::Blob bad = b_tree();
  bad[3] = 9;  // a version no reader knows
  f.exec("UPDATE worksheet_cells SET ast_blob = ?1 WHERE col_id = 'c2' AND row_id IN ('r2', 'r9')", bad);
  f.exec("UPDATE worksheet_cells SET raw = X'0102' WHERE worksheet_id = 's' AND row_id = 'r4' AND col_id = 'c1'");
  // Sheet v sums one column of S's three.
  f.sheet("v", "V");
  f.column("vc", "v", "Total", 0);
  f.row("v1", "v", 0);
  f.cell("v", "v1", "vc", "=SUM(S![:B])");
  struct Case {
    const char* what;
    const char* sheet;
    bool asked;
    bool one_pass;
  };
  const Case cases[] = {{"totals of two of S's three columns", "t", true, true},
                        {"the same totals in a solve that does not ask", "t", false, false},
                        {"a total of one of S's three columns", "v", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SolveRequest request{{{CellTarget::Sheet{c.sheet}}}};
    Run runs[2];
    std::vector<std::string> lines[2];
    for (int fast = 0; fast < 2; ++fast) {
      base::log::ScopedTestSink logs(base::log::Level::Warn);
      runs[fast] = solve(request, fast == 1, c.asked);
      lines[fast] = logs.lines();
    }
    expect_same_solve(runs[0].changes, runs[1].changes);
    EXPECT_EQ(lines[0], lines[1]);
    int bad_trees = 0;
    for (const std::string& l : lines[1]) bad_trees += l.find("AST_BLOB_INVALID at sheet=s") != std::string::npos;
    EXPECT_EQ(bad_trees, 2);
    ASSERT_FALSE(runs[1].changes.empty());
    EXPECT_TRUE(runs[1].changes[0].value.is_error()) << "the sum of B meets the cycle";
    // Own-row cells are computed ahead only on a sheet read whole.
    EXPECT_EQ(runs[1].diagnostics.row_block_cells > 0, c.one_pass);
    if (c.one_pass) {
      EXPECT_TRUE(runs[1].changes[2].value.is_error()) << "the sum of A meets the unreadable A4";
    }
    EXPECT_EQ(runs[1].diagnostics.per_cell_sql_fallbacks, 0u);
  }
}

// Totals over A1 ranges of most of a sheet's rows reach the sheet as totals
// over its whole columns do: asked to, the solve reads it in one pass, and
// gives what the cell-by-cell reads give; ranges over a few rows do not.
TEST_F(FastRoad, TotalsOverA1RangesOfMostOfASheetsRowsReadItInOnePassAndGiveTheSameCells) {
  f.sheet("w", "W");
  f.column("wc", "w", "Total", 0);
  const char* wide[] = {"=SUM(S!B1:B600)", "=SUM(S!A1:A600)", "=AVERAGE(S!A300:A1)", "=SUM(S!C1:C600)"};
  for (int r = 0; r < 4; ++r) {
    f.row("w" + std::to_string(r + 1), "w", r);
    f.cell("w", "w" + std::to_string(r + 1), "wc", wide[r]);
  }
  f.sheet("x", "X");
  f.column("xc", "x", "Total", 0);
  f.row("x1", "x", 0);
  f.cell("x", "x1", "xc", "=SUM(S!A1:B10)+SUM(S!C1:C10)");
  struct Case {
    const char* what;
    const char* sheet;
    bool asked;
    bool one_pass;
  };
  const Case cases[] = {{"totals over most of S's rows", "w", true, true},
                        {"the same totals in a solve that does not ask", "w", false, false},
                        {"totals over ten of S's rows", "x", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SolveRequest request{{{CellTarget::Sheet{c.sheet}}}};
    Run runs[2];
    std::vector<std::string> lines[2];
    for (int fast = 0; fast < 2; ++fast) {
      base::log::ScopedTestSink logs(base::log::Level::Warn);
      runs[fast] = solve(request, fast == 1, c.asked);
      lines[fast] = logs.lines();
    }
    expect_same_solve(runs[0].changes, runs[1].changes);
    EXPECT_EQ(lines[0], lines[1]);
    for (const ExportedChange& change : runs[1].changes) EXPECT_TRUE(change.value.is_number()) << change.key.row_id;
    EXPECT_EQ(runs[1].diagnostics.row_block_cells > 0, c.one_pass);
    EXPECT_EQ(runs[1].diagnostics.per_cell_sql_fallbacks, 0u);
  }
}

TEST_F(FastRoad, ACancelDuringTheCoveredReadOfAListDeliversNothing) {
  grow_past_the_floor();
  CellTarget::Cells list{"s", {}};
  for (int r = 1; r <= 12000; ++r) {
    list.cells.emplace_back("r" + std::to_string(r), "c1");
    list.cells.emplace_back("r" + std::to_string(r), "c2");
  }
  for (const bool by_id : {false, true}) {
    SCOPED_TRACE(by_id ? "the list as ids" : "the list as texts");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const Run run = solve_on(
        4, SolveRequest{{{CellTarget{list}}}},
        [flag, path = f.path()] {
          flag->store(true);
          return open_sibling_read_connection(path);
        },
        flag, nullptr, by_id);
    EXPECT_EQ(run.outcome, SolverOutcome::cancelled());
    EXPECT_TRUE(run.changes.empty());
    EXPECT_TRUE(flag->load()) << "the cancel came from inside the covered read";
    for (const auto& [id, stored] : run.prefetch) EXPECT_TRUE(stored.raw.has_value()) << "none marked as not stored";
  }
}

// A stored tree naming its own row's column by an id the sheet no longer has
// (the column was deleted after the formula was stored): nothing is computed
// for it on either road, and both give the same cells.
TEST_F(FastRoad, AThisRowColumnGoneFromTheSheetGivesTheSameCellsOnBothRoads) {
  f.column("c9", "s", "Z", 3);
  const std::optional<base::sql::Blob> gone_tree = stored_tree("=[Z]+[A]");
  ASSERT_TRUE(gone_tree.has_value());
  f.exec("DELETE FROM worksheet_columns WHERE id = 'c9'");
  for (const char* row : {"r1", "r2", "r3"}) f.cell("s", row, "c3", "=[Z]+[A]", *gone_tree);
  const SolveRequest request{{{CellTarget::Sheet{"s"}}}};
  const Run cell_by_cell = solve(request, false);
  const Run fast = solve(request, true);
  expect_same_solve(cell_by_cell.changes, fast.changes);
  ASSERT_GT(fast.changes.size(), 2u);
  EXPECT_TRUE(fast.changes[2].value.is_error()) << test_support::show(fast.changes[2].value);
}

TEST(FastRoadMemo, AColumnSizedAheadHoldsValuesInAnyRowOrderBesideOnesSpilledBefore) {
  using engine::CellId;
  eval::Memo memo;
  // Far past what the column holds: spilled.
  const CellId early = CellId::framed(3, 90000);
  memo.insert_or_assign(early, lang::CellValue::number(-1));
  memo.reserve_column(3, 100000);
  for (std::uint32_t r = 100000; r-- > 0;) {
    if (r != 90000) memo.insert_or_assign(CellId::framed(3, r), lang::CellValue::number(r));
  }
  EXPECT_EQ(memo.size(), 100000u);
  EXPECT_EQ(*memo.find(CellId::framed(3, 0)), lang::CellValue::number(0));
  EXPECT_EQ(*memo.find(CellId::framed(3, 99999)), lang::CellValue::number(99999));
  EXPECT_EQ(*memo.find(early), lang::CellValue::number(-1)) << "a spilled value is still found";
  EXPECT_FALSE(memo.insert_or_assign(early, lang::CellValue::number(-2))) << "and replaced in place";
  EXPECT_EQ(*memo.find(early), lang::CellValue::number(-2));
  EXPECT_TRUE(memo.erase(early));
  EXPECT_FALSE(memo.contains(early));
  EXPECT_EQ(memo.size(), 99999u);
  EXPECT_FALSE(memo.contains(CellId::framed(4, 0))) << "a slot sized on the way holds nothing";
}

// The dense containers against the standard ones they replace: the same
// operations on framed ids of several columns, rows far apart and exotic ids
// must leave the same contents.
TEST(FastRoadDenseCells, MapAndSetAgreeWithTheStandardContainers) {
  using engine::CellId;
  const std::vector<CellId> ids = {
      CellId::framed(0, 0),     CellId::framed(0, 5000),  CellId::framed(7, 63), CellId::framed(7, 64),
      CellId::framed(7, 0),     CellId::exotic(0),        CellId::exotic(3),     CellId::framed(0, 5000),
      CellId::framed(2, 70000), CellId::exotic(3),        CellId::framed(7, 64)};
  PrefetchMap map;
  std::unordered_map<CellId, StoredCell, engine::CellIdHash> want_map;
  CellIdSet set;
  std::unordered_set<CellId, engine::CellIdHash> want_set;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const StoredCell cell{std::to_string(i), std::nullopt};
    EXPECT_EQ(map.try_emplace(ids[i], cell).second, want_map.try_emplace(ids[i], cell).second) << i;
    EXPECT_EQ(set.insert(ids[i]).second, want_set.insert(ids[i]).second) << i;
  }
  map.insert_or_assign(ids[1], StoredCell{"replaced", std::nullopt});
  want_map.insert_or_assign(ids[1], StoredCell{"replaced", std::nullopt});
  EXPECT_EQ(set.erase(ids[3]), want_set.erase(ids[3]));
  EXPECT_EQ(set.erase(ids[3]), want_set.erase(ids[3])) << "a second erase finds nothing";
  EXPECT_EQ(set.erase(ids[6]), want_set.erase(ids[6]));

  ASSERT_EQ(map.size(), want_map.size());
  for (const auto& [id, cell] : want_map) {
    ASSERT_TRUE(map.contains(id)) << id.to_string();
    EXPECT_EQ(map.at(id), cell) << id.to_string();
  }
  std::size_t seen = 0;
  for (const auto& [id, cell] : map) seen += want_map.at(id) == cell;
  EXPECT_EQ(seen, want_map.size()) << "iteration visits every entry once";
  ASSERT_EQ(set.size(), want_set.size());
  for (CellId id : ids) EXPECT_EQ(set.contains(id), want_set.contains(id)) << id.to_string();
  for (CellId absent : {CellId::framed(0, 1), CellId::framed(9, 0), CellId::framed(2, 69999), CellId::exotic(1)}) {
    EXPECT_FALSE(map.contains(absent)) << absent.to_string();
    EXPECT_TRUE(map.find(absent) == map.end()) << absent.to_string();
    EXPECT_FALSE(set.contains(absent)) << absent.to_string();
  }

  // Equal contents compare equal however the rows grew; one differing cell does not.
  CellIdSet other;
  for (auto it = want_set.begin(); it != want_set.end(); ++it) other.insert(*it);
  EXPECT_TRUE(other == set);
  other.insert(CellId::framed(2, 1));
  EXPECT_FALSE(other == set);
  PrefetchMap copy = map;
  EXPECT_TRUE(copy == map);
  copy[ids[0]].raw = "changed";
  EXPECT_FALSE(copy == map);
}

TEST(FastRoadDenseCells, ChunksTakenOverKeepTheirOrderAndTheirFreePlacesAreSkipped) {
  using engine::CellId;
  const auto chunk = [](std::uint32_t slot, std::uint32_t from, std::uint32_t count) {
    auto c = std::make_unique<PrefetchMap::Chunk>();
    c->reserve(PrefetchMap::kChunk);
    for (std::uint32_t r = from; r < from + count; ++r) c->emplace_back(CellId::framed(slot, r), StoredCell{});
    return c;
  };
  PrefetchMap map;
  map.emplace(CellId::framed(0, 0), StoredCell{"before", std::nullopt});
  std::vector<CellId> want = {CellId::framed(0, 0)};
  // Partial, full and partial again: the free places after each stay unused.
  for (const auto& [from, count] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 3}, {3, static_cast<std::uint32_t>(PrefetchMap::kChunk)}, {5000, 2}}) {
    auto c = chunk(1, from, count);
    ASSERT_TRUE(map.adopt(c));
    EXPECT_FALSE(c) << "taken over";
    for (std::uint32_t r = from; r < from + count; ++r) want.push_back(CellId::framed(1, r));
  }
  // An entry emplaced afterwards fills the last chunk's next free place.
  const StoredCell& after = map.try_emplace(CellId::framed(2, 9), StoredCell{"after", std::nullopt}).first->second;
  want.push_back(CellId::framed(2, 9));

  // Refused whole: an id held already, an id twice, room for too few entries.
  auto held = chunk(1, 4998, 3);  // 5000 is held
  auto twice = chunk(3, 0, 2);
  twice->emplace_back(CellId::framed(3, 0), StoredCell{});
  auto small = std::make_unique<PrefetchMap::Chunk>(1, PrefetchMap::Chunk::value_type{CellId::framed(4, 0), {}});
  for (auto* refused : {&held, &twice, &small}) {
    EXPECT_FALSE(map.adopt(*refused));
    EXPECT_TRUE(*refused) << "left with the caller";
  }
  EXPECT_FALSE(map.contains(CellId::framed(1, 4998)));
  EXPECT_FALSE(map.contains(CellId::framed(3, 0)));
  EXPECT_FALSE(map.contains(CellId::framed(4, 0)));

  EXPECT_EQ(map.size(), want.size());
  EXPECT_EQ(ids_in_order(map), want);
  for (CellId id : want) EXPECT_EQ(map.find(id)->first, id) << id.to_string();
  EXPECT_EQ(map.at(CellId::framed(2, 9)).raw, std::optional<std::string>("after"));
  EXPECT_EQ(&after, &map.at(CellId::framed(2, 9)));
  const PrefetchMap copy = map;
  EXPECT_EQ(ids_in_order(copy), want);
  EXPECT_TRUE(copy == map);
}

TEST(FastRoadDenseCells, AnEntryStaysInPlaceWhileManyMoreAreAdded) {
  using engine::CellId;
  PrefetchMap map;
  const StoredCell& first = map.try_emplace(CellId::framed(1, 0), StoredCell{"first", std::nullopt}).first->second;
  for (std::uint32_t r = 1; r < 20000; ++r) map.emplace(CellId::framed(1, r), StoredCell{});
  EXPECT_EQ(&first, &map.at(CellId::framed(1, 0)));
  EXPECT_EQ(first.raw, std::optional<std::string>("first"));
}


// Row ids chosen to meet the order of the one-pass read: ids tying on their
// first eight bytes, ids that are prefixes of others, bytes above 0x7f
// (multi-byte UTF-8 and a lone 0xff) in and past the first eight.
std::vector<std::string> fast_road_tricky_row_ids() {
  return {"abcdefgh2",  "abcdefgh",   "abcdefgh10", "abcdefgh1",  "abcdefg",     "ab",          "a",
          "\xc3\xa9",   "\xc3\xa9t\xc3\xa9", "abcdefgh\xc3\xa9", "abcdefgh\x7f", "\xff", "zz", "ab\x7f",
          "ab\x80",     "Z",          "0",          "row-\xe2\x82\xac-0001",      "row-\xe2\x82\xac-0002",
          "row-\xe2\x82\xac-001",     "row-\xe2\x82\xac-0001x",   "abcdefgi",   "abcdefgh\xff\x01"};
}

TEST(FastRoadRowOrder, PositionsFollowTheByteOrderOfTheWholeIds) {
  std::vector<std::string> ids = fast_road_tricky_row_ids();
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    if (turn == 1) std::reverse(ids.begin(), ids.end());
    if (turn == 2) std::rotate(ids.begin(), ids.begin() + 7, ids.end());
    const engine::SheetLayout layout(ids, {"c"});
    std::vector<std::uint32_t> expected(ids.size());
    for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::string_view(ids[a]) < std::string_view(ids[b]);
    });
    EXPECT_EQ(positions_in_row_id_order(layout), expected);
  }
}

// A covered sheet with those ids, in an order unlike their byte order, and
// cells missing here and there: the one-pass read with its slabs must leave
// what the scans and key batches leave, lane for lane.
TEST(FastRoadTrickyIds, ACoveredSheetWithMissingCellsGivesTheScansSlabsAndEntries) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c1", "s", "A", 0);
  f.column("c2", "s", "B", 1);
  f.sheet("t", "T");
  f.column("tc", "t", "Total", 0);
  // Each tricky id with suffixes that tie with it on the first eight bytes:
  // enough cells for a whole-sheet target to be read in one pass.
  std::vector<std::string> ids;
  for (const std::string& base : fast_road_tricky_row_ids()) {
    for (const char* suffix : {"", "/1", "/2", "/\xc3\xa9", "/10", "/1/"}) ids.push_back(base + suffix);
  }
  f.exec("BEGIN");
  // Written in an order unlike both the layout's and the ids' byte order.
  for (std::size_t k = 0; k < ids.size(); ++k) f.row(ids[k], "s", static_cast<int>((k * 7) % ids.size()));
  for (std::size_t k = ids.size(); k-- > 0;) {
    if (k % 4 != 1) f.cell("s", ids[k], "c1", std::to_string(k) + ".25");
    if (k % 5 == 2) {
      f.cell("s", ids[k], "c2", "=[A]*3");
    } else if (k % 5 != 4) {
      f.cell("s", ids[k], "c2", k % 3 == 0 ? "word" + std::to_string(k) : std::to_string(1.0 / double(k + 1)));
    }
  }
  f.row("t1", "t", 0);
  f.row("t2", "t", 1);
  f.cell("t", "t1", "tc", "=SUM(S![:A])");
  f.cell("t", "t2", "tc", "=SUM(S![:B])");
  f.exec("COMMIT");
  struct Seen {
    std::vector<ExportedChange> changes;
    PrefetchMap prefetch;
    std::vector<std::pair<std::uint32_t, ColumnSlab>> slabs;
  };
  Seen seen[2];
  for (int fast = 0; fast < 2; ++fast) {
    SolveContext ctx(1, f.conn());
    ctx.max_threads = 1;
    ctx.switches.fast_roads_off = fast == 0;
    ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
    EXPECT_TRUE(covered_read_applies(ctx, CellTarget{CellTarget::Sheet{"s"}}));
    (void)solve_cells_sync_stream(ctx, SolveRequest{{{CellTarget::Sheet{"t"}}, {CellTarget::Sheet{"s"}}}},
                                  [&](ExportedChange c) { seen[fast].changes.push_back(std::move(c)); });
    seen[fast].prefetch = ctx.prefetch;
    for (auto& [slot, slab] : ctx.slabs) seen[fast].slabs.emplace_back(slot, slab);
    std::sort(seen[fast].slabs.begin(), seen[fast].slabs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  expect_same_solve(seen[0].changes, seen[1].changes);
  EXPECT_TRUE(seen[0].prefetch == seen[1].prefetch) << "the prefetch maps differ";
  ASSERT_EQ(seen[0].slabs.size(), 2u);
  ASSERT_EQ(seen[1].slabs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ColumnSlab& scanned = seen[0].slabs[i].second;
    const ColumnSlab& built = seen[1].slabs[i].second;
    SCOPED_TRACE(i);
    EXPECT_EQ(built.rows, scanned.rows) << "lanes in the scan's row order";
    EXPECT_EQ(built.kinds, scanned.kinds);
    EXPECT_EQ(built.numbers, scanned.numbers);
    EXPECT_EQ(built.text_bytes, scanned.text_bytes);
    EXPECT_EQ(built.exception_positions, scanned.exception_positions);
  }
}

TEST_F(FastRoad, LongRawTextsBesideOneStoredTreeKeepTheirOwnText) {
  // One stored tree under raw texts too long to keep in place: two spellings
  // taking turns, and one of its own every tenth row.
  f.exec("UPDATE worksheet_cells SET raw = CASE "
         "WHEN CAST(substr(row_id, 2) AS INTEGER) % 10 = 0 THEN '=[A]*2   ' || row_id || ' spelled its own way' "
         "WHEN CAST(substr(row_id, 2) AS INTEGER) % 2 = 0 THEN '=[A]  *  2  spelled the long way' "
         "ELSE '=[A] * 2 spelled another long way' END WHERE worksheet_id = 's' AND col_id = 'c2'");
  const SolveRequest request{{{CellTarget::Sheet{"s"}}}};
  const Run fast = solve(request, true);
  const Run described = solve(request, false);
  expect_same_solve(fast.changes, described.changes);
  EXPECT_TRUE(fast.prefetch == described.prefetch) << "the prefetch maps differ";
}

TEST(FastRoadStoredRaw, HoldsAnyTextInPlaceOrSharedAndComparesAsAnOptionalText) {
  const std::string texts[] = {"", "1", std::string(22, 'x'), std::string(23, 'y'), "=ROUND([C]*1.08, 2) + \xc3\xa9\xe2\x82\xac",
                               std::string(300, 'z')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const StoredRaw raw(text);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, text);
    EXPECT_EQ(raw.is_shared(), text.size() > 22);
    EXPECT_EQ(raw.value_or("none"), text);
    EXPECT_TRUE(raw == std::optional<std::string>(text));
    EXPECT_FALSE(raw == std::optional<std::string>(text + "!"));
    EXPECT_FALSE(raw == StoredRaw());
    StoredRaw copy = raw;
    EXPECT_TRUE(copy == raw);
    StoredRaw moved = std::move(copy);
    EXPECT_EQ(*moved, text);
    EXPECT_FALSE(copy.has_value()) << "a moved-from text is none";
    copy = moved;
    moved = StoredRaw("other");
    EXPECT_EQ(*copy, text);
    EXPECT_EQ(*moved, "other");
    const StoredRaw shared(std::make_shared<const std::string>(text));
    EXPECT_TRUE(shared == raw);
    EXPECT_EQ(std::optional<std::string>(shared), std::optional<std::string>(text));
  }
  const StoredRaw none;
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(none == StoredRaw(std::nullopt));
  EXPECT_TRUE(none == std::optional<std::string>());
  EXPECT_FALSE(none == std::optional<std::string>(""));
  EXPECT_EQ(none.value_or("none"), "none");
  EXPECT_FALSE(StoredRaw(std::shared_ptr<const std::string>()).has_value());
}

}  // namespace
}  // namespace qw::cascade::solver
