// Own-row cells computed ahead in row blocks must leave the solve exactly as
// the walk computing them one by one: the same cells, values, warnings and
// debug lines, the same failures near the depth limit, and nothing delivered
// when the solve is cancelled while the blocks run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "cascade/eval/memo.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/row_blocks.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/workbook.hpp"

namespace qw::cascade::solver {
namespace {
namespace row_blocks_test {

using lang::ExportedChange;
using test_support::SheetFile;

struct Solved {
  SolverOutcome outcome = SolverOutcome::complete();
  std::vector<ExportedChange> changes;
  std::vector<std::string> lines;
  SolveDiagnostics diagnostics;
};

// A solve of `request` on the faster roads, with or without row blocks.
Solved solve(SheetFile& f, const SolveRequest& request, bool blocks, std::size_t threads,
          std::function<void()> on_row_block = nullptr, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
  SolveContext ctx(1, f.conn(), std::move(cancel));
  ctx.available_parallelism = 12;
  ctx.max_threads = threads;
  ctx.switches.row_blocks_off = !blocks;
  ctx.on_row_block = std::move(on_row_block);
  ctx.worker_connections = [path = f.path()] { return open_sibling_read_connection(path); };
  Solved run;
  base::log::ScopedTestSink logs;
  run.outcome = solve_cells_sync_stream(ctx, request, [&](ExportedChange c) { run.changes.push_back(std::move(c)); });
  run.lines = logs.lines();
  run.diagnostics = ctx.diagnostics();
  return run;
}

void expect_same_solve(const Solved& a, const Solved& b) {
  EXPECT_EQ(a.outcome, b.outcome);
  ASSERT_EQ(a.changes.size(), b.changes.size());
  int reported = 0;
  for (std::size_t i = 0; i < a.changes.size() && reported < 10; ++i) {
    if (a.changes[i].key == b.changes[i].key && test_support::same_cell(a.changes[i].value, b.changes[i].value)) {
      continue;
    }
    ++reported;
    ADD_FAILURE() << "change " << i << ": " << a.changes[i].key.row_id << "/" << a.changes[i].key.col << " "
                  << test_support::show(a.changes[i].value) << " vs " << b.changes[i].key.row_id << "/"
                  << b.changes[i].key.col << " " << test_support::show(b.changes[i].value);
  }
  EXPECT_EQ(a.lines, b.lines);
}

// The tree of `formula` on `sheet` as the application stores it.
base::sql::Blob stored_tree(SheetFile& f, std::string_view sheet, std::string_view formula) {
  SolveContext ctx(1, f.conn());
  EXPECT_TRUE(ensure_layout(ctx, sheet).has_value());
  auto tree = decode_or_parse_formula(ctx, sheet, formula, std::nullopt);
  EXPECT_TRUE(tree.has_value()) << formula;
  if (!tree) return {};
  const std::string bytes = lang::encode_ast_blob(*tree);
  return base::sql::Blob(bytes.begin(), bytes.end());
}

constexpr int kRows = 4500;  // three blocks

// Sheet s (S), rows r1..r4500:
//   A  literals (r7 stores nothing, r11 a text)
//   B  =[A]*2                       (r2 and r3 store an undecodable tree)
//   C  =ROUND([B]*1.08, 2)
//   D  =A3+[A] every hundredth row  (reads another row), nothing elsewhere
//   E  =[D]+1
//   F  default formula =[A]+1; a value every third row, an empty raw every fifth
//   G  =[H]+1 and H =[G]+1 on r10   (a cycle in the row), nothing elsewhere
//   I  =[A]+TODAY()*0 on r1         (reads the clock), nothing elsewhere
//   J  =IF([C]>100, [C]-100, 0)
// Sheet t (T): totals over S's C and J and the cycle's G.
class RowBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
    f.sheet("s", "S");
    const char* labels = "ABCDEFGHIJ";
    for (int q = 0; q < 10; ++q) {
      f.column(std::string("c") + labels[q], "s", std::string(1, labels[q]), q,
               q == 5 ? std::optional<std::string>("=[A]+1") : std::nullopt);
    }
    f.sheet("t", "T");
    f.column("tc", "t", "Total", 0);
    f.exec("BEGIN");
    for (int r = 1; r <= kRows; ++r) f.row("r" + std::to_string(r), "s", r - 1);
    for (int r = 1; r <= 3; ++r) f.row("t" + std::to_string(r), "t", r - 1);
    f.exec("COMMIT");
    const base::sql::Blob b = stored_tree(f, "s", "=[A]*2"), c = stored_tree(f, "s", "=ROUND([B]*1.08, 2)"),
                          d = stored_tree(f, "s", "=A3+[A]"), e = stored_tree(f, "s", "=[D]+1"),
                          g = stored_tree(f, "s", "=[H]+1"), h = stored_tree(f, "s", "=[G]+1"),
                          i = stored_tree(f, "s", "=[A]+TODAY()*0"),
                          j = stored_tree(f, "s", "=IF([C]>100, [C]-100, 0)");
    base::sql::Blob bad = b;
    bad[3] = 9;  // a version no reader knows
    f.exec("BEGIN");
    for (int r = 1; r <= kRows; ++r) {
      const std::string row = "r" + std::to_string(r);
      if (r == 11) {
        f.cell("s", row, "cA", "x");
      } else if (r != 7) {
        f.cell("s", row, "cA", std::to_string(r % 97) + ".5");
      }
      f.cell("s", row, "cB", "=[A]*2", r == 2 || r == 3 ? bad : b);
      f.cell("s", row, "cC", "=ROUND([B]*1.08, 2)", c);
      if (r % 100 == 0) f.cell("s", row, "cD", "=A3+[A]", d);
      f.cell("s", row, "cE", "=[D]+1", e);
      if (r % 3 == 0) f.cell("s", row, "cF", std::to_string(-r));
      if (r % 5 == 0) f.cell("s", row, "cF", "");
      if (r == 10) {
        f.cell("s", row, "cG", "=[H]+1", g);
        f.cell("s", row, "cH", "=[G]+1", h);
      }
      if (r == 1) f.cell("s", row, "cI", "=[A]+TODAY()*0", i);
      f.cell("s", row, "cJ", "=IF([C]>100, [C]-100, 0)", j);
    }
    f.cell("t", "t1", "tc", "=SUM(S![:C])");
    f.cell("t", "t2", "tc", "=SUM(S![:J])");
    f.cell("t", "t3", "tc", "=S!G10");
    f.exec("COMMIT");
  }

  SheetFile f;
};

// The cells the blocks may compute ahead, counted by hand from the sheet above.
std::uint64_t cells_computed_ahead() {
  std::uint64_t n = 0;
  for (int r = 1; r <= kRows; ++r) {
    const bool b_ok = r != 2 && r != 3;
    n += 1;                                   // A: a literal, or Empty without a row
    n += b_ok ? 3 : 0;                        // B, and C and J that read it
    n += r % 100 == 0 ? 0 : 2;                // D and E where D is not stored
    n += r % 5 != 0 && r % 3 == 0 ? 1 : 0;    // F where it stores a value
    n += r == 10 ? 0 : 2;                     // G and H outside the cycle
    n += r == 1 ? 0 : 1;                      // I where it is not stored
  }
  return n;
}

TEST_F(RowBlocksTest, OnlyOwnRowChainsAreComputedAheadAndTheSolveIsTheWalks) {
  const SolveRequest request{{{CellTarget::Sheet{"t"}}, {CellTarget::Sheet{"s"}}}};
  const Solved walk = solve(f, request, false, 1);
  ASSERT_EQ(walk.outcome, SolverOutcome::complete());
  ASSERT_EQ(walk.changes.size(), 3u + 10u * kRows);
  EXPECT_EQ(walk.diagnostics.row_block_cells, 0u);
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const Solved blocks = solve(f, request, true, threads);
    EXPECT_EQ(blocks.diagnostics.row_block_cells, cells_computed_ahead());
    expect_same_solve(walk, blocks);
  }
  // What the sheet is built to show, on the blocks' road.
  const Solved blocks = solve(f, request, true, 4);
  const auto at = [&](int row, int col) { return blocks.changes[3 + (row - 1) * 10 + col].value; };
  EXPECT_EQ(at(1, 1), lang::CellValue::number(3));            // B = 2 * 1.5
  EXPECT_EQ(at(1, 2), lang::CellValue::number(3.24));         // C = ROUND(3 * 1.08, 2)
  EXPECT_EQ(at(2, 1), lang::CellValue::number(5));            // B parsed from its raw
  EXPECT_TRUE(at(11, 1).is_error());                          // B = "x" * 2
  EXPECT_EQ(at(100, 3), lang::CellValue::number(3.5 + 3.5));  // D = A3 + A100
  EXPECT_EQ(at(100, 4), lang::CellValue::number(8));          // E reads D
  EXPECT_EQ(at(10, 6), lang::CellValue::error(lang::FormulaError::cycle()));
  EXPECT_EQ(at(1, 8), lang::CellValue::number(1.5));        // I = A + 0
  int bad_trees = 0;
  for (const std::string& l : blocks.lines) bad_trees += l.find("AST_BLOB_INVALID at sheet=s") != std::string::npos;
  EXPECT_GT(bad_trees, 0) << "the same lines as the walk's, above";
}

TEST_F(RowBlocksTest, ACancelWhileTheBlocksRunStopsThemAndDeliversNothing) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  int started = 0;
  const Solved run = solve(
      f, SolveRequest{{{CellTarget::Sheet{"s"}}}}, true, 1,
      [&] {
        ++started;
        flag->store(true);
      },
      flag);
  EXPECT_EQ(run.outcome, SolverOutcome::cancelled());
  EXPECT_TRUE(run.changes.empty());
  EXPECT_EQ(started, 1) << "of three blocks";
  EXPECT_EQ(run.diagnostics.row_block_cells, 0u);
}

// Sheet x: A1 = [B], Ak = A(k-1) + 1 (no stored tree), B = [C]*2, C literals.
// The walk from A(L) reaches A1 at depth L-1 and C1 at depth L+1; at the
// limit the walk fails there, and a chain computed ahead must not spare it.
TEST(RowBlocksDepth, AChainEndingInCellsComputedAheadFailsAtTheLimitAsInTheWalk) {
  constexpr int kChainRows = 5002;
  SheetFile f;
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
  f.sheet("x", "X");
  f.column("cA", "x", "A", 0);
  f.column("cB", "x", "B", 1);
  f.column("cC", "x", "C", 2);
  f.exec("BEGIN");
  for (int r = 1; r <= kChainRows; ++r) f.row("x" + std::to_string(r), "x", r - 1);
  f.exec("COMMIT");
  const base::sql::Blob a1 = stored_tree(f, "x", "=[B]"), b = stored_tree(f, "x", "=[C]*2");
  f.exec("BEGIN");
  for (int r = 1; r <= kChainRows; ++r) {
    const std::string row = "x" + std::to_string(r);
    if (r == 1) {
      f.cell("x", row, "cA", "=[B]", a1);
    } else {
      f.cell("x", row, "cA", "=A" + std::to_string(r - 1) + "+1");
    }
    f.cell("x", row, "cB", "=[C]*2", b);
    f.cell("x", row, "cC", "1");
  }
  f.exec("COMMIT");
  for (const int length : {kMaxComputeDepth - 2, kMaxComputeDepth - 1, kMaxComputeDepth}) {
    SCOPED_TRACE(length);
    const auto l = static_cast<std::uint32_t>(length);
    // The chain's head first, then the sheet, so that the sheet is read whole.
    const SolveRequest request{{{CellTarget::Range{"x", l, l, 1, 1}}, {CellTarget::Sheet{"x"}}}};
    const Solved walk = solve(f, request, false, 1);
    const Solved blocks = solve(f, request, true, 2);
    EXPECT_GT(blocks.diagnostics.row_block_cells, 0u);
    expect_same_solve(walk, blocks);
    ASSERT_FALSE(blocks.changes.empty());
    EXPECT_EQ(blocks.changes[0].value.is_error(), length + 1 >= static_cast<int>(kMaxComputeDepth))
        << test_support::show(blocks.changes[0].value);
  }
}

// A sum of this row's cells as long as a formula may be: the walk that
// computes what a formula reads first takes its operator chain, which nests
// as deep as it is long, without recursion, on either road.
TEST(RowBlocksDepth, AnOperatorChainOfAnyLengthIsReadAhead) {
  constexpr int kTerms = 200000;
  SheetFile f;
  f.sheet("y", "Y");
  f.column("yA", "y", "A", 0);
  f.column("yB", "y", "B", 1);
  f.row("y1", "y", 0);
  std::string sum = "=[A]";
  for (int i = 1; i < kTerms; ++i) sum += "+[A]";
  f.cell("y", "y1", "yA", "2");
  f.cell("y", "y1", "yB", sum, stored_tree(f, "y", sum));
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks);
    const Solved run = solve(f, SolveRequest{{{CellTarget::Sheet{"y"}}}}, blocks, 1);
    ASSERT_EQ(run.outcome, SolverOutcome::complete());
    ASSERT_EQ(run.changes.size(), 2u);
    EXPECT_EQ(run.changes[1].value, lang::CellValue::number(2.0 * kTerms));
  }
}

TEST(RowBlocksMemo, StagedValuesStayUnseenUntilRevealedOneByOne) {
  using engine::CellId;
  eval::Memo memo;
  memo.reserve_column(3, 200);
  memo.stage(CellId::framed(3, 5), lang::CellValue::number(7));
  memo.stage(CellId::framed(3, 130), lang::CellValue::text("t"));
  EXPECT_NE(memo.find(CellId::framed(3, 5)), nullptr) << "seen by the thread that staged it";
  memo.unstage_column(3);
  EXPECT_EQ(memo.find(CellId::framed(3, 5)), nullptr);
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_TRUE(memo.reveal(CellId::framed(3, 130)));
  EXPECT_FALSE(memo.reveal(CellId::framed(3, 130)));
  EXPECT_EQ(memo.size(), 1u);
  ASSERT_NE(memo.find(CellId::framed(3, 130)), nullptr);
  EXPECT_EQ(*memo.find(CellId::framed(3, 130)), lang::CellValue::text("t"));
  EXPECT_EQ(memo.find(CellId::framed(3, 5)), nullptr);
  // A value stored the usual way over a staged one replaces it.
  memo.insert_or_assign(CellId::framed(3, 5), lang::CellValue::number(8));
  EXPECT_EQ(*memo.find(CellId::framed(3, 5)), lang::CellValue::number(8));
  EXPECT_EQ(memo.size(), 2u);
}

}  // namespace row_blocks_test
}  // namespace
}  // namespace qw::cascade::solver
