// The fan-out of target cells: the merge back into walk order, the size at
// which a solve fans out, and the workers themselves over a real project file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "cascade/solver/fanout.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/request.hpp"
#include "tests/cascade/support/sheet_file.hpp"

namespace qw::cascade::solver {
namespace {

using lang::CellValue;
using test_support::SheetFile;

// Exercises the fan-out in two halves. The first needs no workers: hand-built entries go through
// merge_by_ordinal, and contexts filled to chosen sizes go through loaded_size and should_fan_out.
// The second half solves a small sheet on real workers: preload the sheets, expand the request
// into targets, point a FanOutShared at both context and targets, then run fan_out_targets. Its
// result carries one list per worker and perhaps a fault, while a failed read shows only in the
// shared flag.
FanOutEntry entry(std::uint64_t id, std::uint32_t ordinal, double value = 0) {
  return FanOutEntry{CellId{id}, ordinal,
                     lang::ExportedChange{lang::CellKey("s", "r", "c" + std::to_string(id)), CellValue::number(value),
                                          lang::ChangeCause::Propagation, std::nullopt}};
}

TEST(SolverFanOutMerge, ResultsComeBackInOrdinalOrderEachCellOnceFromItsFirstOrdinal) {
  struct Case {
    const char* name;
    // One inner list per worker, in the order it computed its cells. Ordinals need not rise within
    // a list: the first case has cell 5 at ordinal 9 before cell 1 at ordinal 2.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> workers;  // (cell, ordinal)
    std::vector<std::pair<std::uint64_t, std::uint32_t>> merged;
  };
  const std::vector<Case> cases = {
      {"two workers interleave", {{{5, 9}, {1, 2}}, {{3, 4}}}, {{1, 2}, {3, 4}, {5, 9}}},
      {"a repeat computed by two workers", {{{7, 7}, {2, 1}}, {{7, 3}}}, {{2, 1}, {7, 3}}},
      {"a repeat the later worker computed first", {{{7, 3}}, {{7, 7}, {8, 5}}}, {{7, 3}, {8, 5}}},
      {"idle workers", {{}, {{4, 0}}, {}}, {{4, 0}}},
      {"nothing", {{}, {}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<WorkerResult> workers;
    for (const auto& list : c.workers) {
      WorkerResult w;
      // The value records the ordinal, to show which of two repeats survived.
      for (auto [id, ord] : list) w.entries.push_back(entry(id, ord, ord));
      workers.push_back(std::move(w));
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    for (const FanOutEntry& e : merge_by_ordinal(std::move(workers))) {
      got.emplace_back(e.id.value, e.ordinal);
      // Cell 7 computed at ordinals 7 and 3 must come back with value 3. A merge that kept the
      // lower ordinal but the other entry's value would pass the id check and fail here.
      EXPECT_EQ(e.change.value, CellValue::number(e.ordinal)) << c.name;
    }
    EXPECT_EQ(got, c.merged) << c.name;
  }
}

TEST(SolverFanOutSize, FansOutWithTwoThreadsAndMoreThan2999LoadedCellsAndLanes) {
  struct Case {
    std::size_t threads, prefetched, lanes_a, lanes_b;
    bool fans_out;
  };
  // The cases sit on both sides of the limit: 1500 + 1499 lanes stay on one thread, 1500 + 1500
  // fan out, and 1000 prefetched cells with 2000 lanes count together as 3000. One thread never
  // fans out, even with 100000 cells.
  const Case cases[] = {
      {2, 2999, 0, 0, false}, {2, 3000, 0, 0, true},    {2, 0, 1500, 1499, false}, {2, 0, 1500, 1500, true},
      {2, 1000, 1000, 999, false}, {2, 1000, 1000, 1000, true}, {1, 100000, 0, 0, false}, {16, 3000, 0, 0, true},
  };
  SheetFile f;
  for (const Case& c : cases) {
    // A fresh context for each case, since prefetched cells and lanes left from the last one would
    // add to the size.
    SolveContext ctx(1, f.conn());
    // Each row number gives a distinct id; a repeated id would not add an entry, and the size
    // would fall short.
    for (std::size_t i = 0; i < c.prefetched; ++i) ctx.prefetch.emplace(CellId::framed(0, static_cast<std::uint32_t>(i)), StoredCell{});
    ctx.slabs[0].kinds.resize(c.lanes_a);
    ctx.slabs[1].kinds.resize(c.lanes_b);
    ctx.slabs[2];  // a slab with formula cells only adds no lanes
    EXPECT_EQ(loaded_size(ctx), c.prefetched + c.lanes_a + c.lanes_b);
    EXPECT_EQ(should_fan_out(c.threads, loaded_size(ctx)), c.fans_out)
        << c.threads << " threads, " << c.prefetched << " + " << c.lanes_a << " + " << c.lanes_b;
  }
}

// Sheet s: rows r1..r4, columns c1 (literals 1..4) and c2 (= c1 * 10).
class SolverFanOutWorkers : public ::testing::Test {
 protected:
  // [A] reads the formula's own row, so row r3 holds 3 and 30.
  void SetUp() override {
    f.sheet("s", "S");
    f.column("c1", "s", "A", 0);
    f.column("c2", "s", "B", 1);
    for (int r = 1; r <= 4; ++r) {
      const std::string row = "r" + std::to_string(r);
      f.row(row, "s", r - 1);
      f.cell("s", row, "c1", std::to_string(r));
      f.cell("s", row, "c2", "=[A] * 10");
    }
  }
  SheetFile f;
};

TEST_F(SolverFanOutWorkers, SurplusWorkersEndAtOnceAndEveryTargetIsComputedOnce) {
  SolveContext ctx(1, f.conn());
  const SolveRequest req{{{CellTarget::Sheet{"s"}}}};
  preload_sheets(ctx, req.cells);
  // Each call opens a separate read-only connection to the fixture's file; a failed open is passed
  // on as no connection.
  ctx.worker_connections = [&]() -> std::optional<base::sql::Connection> {
    auto c = base::sql::Connection::open(f.path(), base::sql::OpenMode::ReadOnly);
    if (!c) return std::nullopt;
    return std::move(*c);
  };
  const TargetList targets = expand_targets(ctx, req);
  ASSERT_EQ(targets.size(), 8u);
  FanOutShared shared;
  // Plain pointers: the context and the target list must outlive the fan-out.
  shared.ctx = &ctx;
  shared.targets = &targets;
  FanOutResult r = fan_out_targets(12, shared);
  ASSERT_FALSE(r.fault.has_value());
  // With 8 targets for 12 workers, at least four compute nothing if no target is taken twice, yet
  // each still returns a result.
  EXPECT_EQ(r.workers.size(), 12u);
  EXPECT_FALSE(shared.read_failed.load());
  std::uint64_t reads = 0;
  // Summed before the merge below, which takes the workers' results by move.
  for (const auto& w : r.workers) reads += w.per_cell_sql_reads;
  EXPECT_GE(reads, 8u);  // nothing was prefetched; shared inputs may be read by more than one worker
  std::vector<std::string> keys;
  std::vector<CellValue> values;
  for (const FanOutEntry& e : merge_by_ordinal(std::move(r.workers))) {
    keys.push_back(e.change.key.row_id + "/" + e.change.key.col);
    values.push_back(e.change.value);
    EXPECT_EQ(e.change.cause, lang::ChangeCause::Propagation);
  }
  // Walk order is row by row, columns within a row: r1/c1, r1/c2, r2/c1 and so on, whichever
  // worker computed a cell.
  std::vector<std::string> want_keys;
  std::vector<CellValue> want_values;
  for (int row = 1; row <= 4; ++row) {
    want_keys.push_back("r" + std::to_string(row) + "/c1");
    want_keys.push_back("r" + std::to_string(row) + "/c2");
    want_values.push_back(CellValue::number(row));
    want_values.push_back(CellValue::number(row * 10));
  }
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(values, want_values);
}

TEST_F(SolverFanOutWorkers, AWorkerWithoutAConnectionRaisesTheSharedFlag) {
  // The context is given no connection factory. That counts as a failed read, not a fault, so the
  // caller has to check the flag as well as the fault.
  SolveContext ctx(1, f.conn());
  const SolveRequest req{{{CellTarget::Cell{"s", "r3", "c2"}}}};
  preload_sheets(ctx, req.cells);
  const TargetList targets = expand_targets(ctx, req);
  FanOutShared shared;
  shared.ctx = &ctx;
  shared.targets = &targets;
  FanOutResult r = fan_out_targets(3, shared);
  ASSERT_FALSE(r.fault.has_value());
  EXPECT_TRUE(shared.read_failed.load());
}

TEST_F(SolverFanOutWorkers, AWorkerThatThrowsBecomesAFaultNotACrash) {
  SolveContext ctx(1, f.conn());
  const SolveRequest req{{{CellTarget::Sheet{"s"}}}};
  preload_sheets(ctx, req.cells);
  ctx.worker_connections = []() -> std::optional<base::sql::Connection> {
    throw std::runtime_error("factory broke");
  };
  const TargetList targets = expand_targets(ctx, req);
  FanOutShared shared;
  shared.ctx = &ctx;
  shared.targets = &targets;
  FanOutResult r = fan_out_targets(4, shared);
  // Must stop the test here when empty, because the next line dereferences the fault to compare it
  // with the exception's own text.
  ASSERT_TRUE(r.fault.has_value());
  EXPECT_EQ(*r.fault, "factory broke");
}

}  // namespace
}  // namespace qw::cascade::solver
