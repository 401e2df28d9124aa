// Scan routing: the gate and the job plan, parallel and serial routes giving
// the same slabs, the coherence guard's serial rescan, errors that leave the
// solve untouched, and how slabs are applied to the pre-walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "cascade/solver/route.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/write_between_siblings.hpp"

namespace qw::cascade::solver {
namespace {

using engine::CellId;
using test_support::SheetFile;

// Ids that sort in position order.
std::vector<std::string> padded_ids(std::size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  // Seven digits keep byte order equal to position order up to 9999999, well above the 2000000 ids
  // used below. The buffer also has room for the 20 digits of the largest 64-bit index, the letter
  // and the terminator.
  char buf[24];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "r%07zu", i);
    ids.emplace_back(buf);
  }
  return ids;
}

// "candidate:[lower,upper)" with an empty text for a missing bound.
std::vector<std::string> describe(const std::vector<ScanJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    out.push_back(std::to_string(j.candidate) + ":[" + j.lower_bound.value_or("") + "," + j.upper_bound.value_or("") +
                  ")");
  }
  return out;
}

ScanRouteGate open_gate(std::size_t available = 12) {
  // A gate that lets the parallel route through, with no cap on threads. Tests start from it and
  // change one setting, so a refused plan can be put down to that setting.
  return ScanRouteGate{.parallel_scan_off = false, .has_factory = true, .available = available, .max_threads = {}};
}

TEST(SolverRoutePlan, GateThreadsAndJobs) {
  struct Case {
    const char* name;
    std::vector<std::size_t> rows;  // per column
    ScanRouteGate gate;
    // The expected plan. The row estimate and the thread count are filled in even when the gate
    // refuses, while the job list is then empty and the worker count is 0.
    std::uint64_t est_rows;
    std::size_t threads;
    std::vector<std::string> jobs;
    bool parallel;
    std::size_t workers;
  };
  // Edits a copy of the open gate, so one case's change does not reach the next.
  auto gate = [](auto edit) {
    ScanRouteGate g = open_gate();
    edit(g);
    return g;
  };
  const std::vector<std::string> whole4 = {"0:[,)", "1:[,)", "2:[,)", "3:[,)"};
  const std::vector<std::string> sharded50k = {"0:[,r0012500)", "0:[r0012500,r0025000)", "0:[r0025000,r0037500)",
                                               "0:[r0037500,)"};
  // The thread counts fit four fewer than the processors, at most 16: 12 gives 8, 6 gives 2, 40
  // gives 16. One thread is not enough to pass the gate. Workers are the smaller of threads and
  // jobs, so 2 threads on 4 jobs give 2. Passing the gate is not enough for the parallel flag
  // either: plans with one or two jobs stay serial, those with four go parallel.
  const Case cases[] = {
      {"50000 rows on 12 processors", {50000}, open_gate(), 50000, 8, sharded50k, true, 4},
      {"20000 rows: one job, serial though the gate passed", {20000}, open_gate(), 20000, 8, {"0:[,)"}, false, 1},
      {"two columns of 6000", {6000, 6000}, open_gate(), 12000, 8, {"0:[,)", "1:[,)"}, false, 2},
      {"exactly the row floor", {2500, 2500, 2500, 2500}, open_gate(), 10000, 8, whole4, true, 4},
      {"one row under the floor", {2500, 2500, 2500, 2499}, open_gate(), 9999, 8, {}, false, 0},
      {"5 processors give one thread", {50000}, open_gate(5), 50000, 1, {}, false, 0},
      {"6 processors give two", {50000}, open_gate(6), 50000, 2, sharded50k, true, 2},
      {"a cap of 0 counts as 1", {50000}, gate([](auto& g) { g.max_threads = 0; }), 50000, 1, {}, false, 0},
      {"a cap of 3", {50000}, gate([](auto& g) { g.max_threads = 3; }), 50000, 3, sharded50k, true, 3},
      {"switch off", {50000}, gate([](auto& g) { g.parallel_scan_off = true; }), 50000, 8, {}, false, 0},
      {"no factory", {50000}, gate([](auto& g) { g.has_factory = false; }), 50000, 8, {}, false, 0},
      {"at most 16 threads", {2500, 2500, 2500, 2500}, open_gate(40), 10000, 16, whole4, true, 4},
      {"32767 rows stay whole, 32768 are sharded",
       {32767, 32768, 1},
       open_gate(),
       65536,
       8,
       {"0:[,)", "1:[,r0016384)", "1:[r0016384,)", "2:[,)"},
       true,
       4},
  };
  const auto ids = padded_ids(50000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const std::string>> cols;
    // Each column is a view of the first n ids, so columns in one case share ids and nothing is
    // copied. No case may ask for more rows than ids holds.
    for (auto n : c.rows) cols.emplace_back(ids.data(), n);
    const ScanRoutePlan plan = plan_scan_route(cols, c.gate);
    EXPECT_EQ(plan.est_rows, c.est_rows);
    EXPECT_EQ(plan.threads, c.threads);
    EXPECT_EQ(describe(plan.jobs), c.jobs);
    EXPECT_EQ(plan.parallel, c.parallel);
    EXPECT_EQ(plan.workers(), c.workers);
  }
}

TEST(SolverRoutePlan, ShardsSplitTheKeyspaceNotThePositions) {
  // Unpadded ids: "r10000" sorts before "r3333". The 12 samples sorted by
  // bytes are r0 r10000 r13333 r16666 r20000 r23333 r26666 r30000 r3333
  // r33333 r36666 r6666; the boundaries are the 5th and the 9th.
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back("r" + std::to_string(i));
  const std::span<const std::string> col(ids);
  // The span of one element makes a list with a single column. 40000 rows give three shards, in
  // line with one shard per started 16384 rows (40000 / 16384 = 2.4, rounded up).
  const ScanRoutePlan plan = plan_scan_route(std::span(&col, 1), open_gate());
  EXPECT_EQ(describe(plan.jobs), (std::vector<std::string>{"0:[,r20000)", "0:[r20000,r3333)", "0:[r3333,)"}));
  // The row count is well over the floor, but three jobs are still too few for the parallel route.
  EXPECT_FALSE(plan.parallel);

  // Repeated ids among the samples are dropped before the boundaries are
  // picked, and a repeated boundary would make an empty range.
  std::vector<std::string> repeated(40000, "a");
  // The 12 samples lie at i * 40000 / 12, so positions 33333 and 36666 are the last two. Without
  // repeats the samples are a, b and c, and b and c become the boundaries. A change one row off
  // would not be sampled.
  repeated[33333] = "b";
  repeated[36666] = "c";
  const std::span<const std::string> rcol(repeated);
  EXPECT_EQ(describe(plan_scan_route(std::span(&rcol, 1), open_gate()).jobs),
            (std::vector<std::string>{"0:[,b)", "0:[b,c)", "0:[c,)"}));
  // With a single distinct sample both boundaries would be x. One is kept, which leaves two jobs
  // instead of three.
  std::vector<std::string> same(40000, "x");
  const std::span<const std::string> scol(same);
  EXPECT_EQ(describe(plan_scan_route(std::span(&scol, 1), open_gate()).jobs),
            (std::vector<std::string>{"0:[,x)", "0:[x,)"}));
}

TEST(SolverRoutePlan, AVeryLongColumnGetsAtMost64Shards) {
  const auto ids = padded_ids(2'000'000);
  const std::span<const std::string> col(ids);
  const ScanRoutePlan plan = plan_scan_route(std::span(&col, 1), open_gate());
  // 2000000 / 16384 is 122.07, which would round up to 123 shards without the cap.
  ASSERT_EQ(plan.jobs.size(), 64u);  // not 123
  // 256 samples, every 4th a boundary: one every 31250 positions.
  for (std::size_t k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    // Ranges are half-open and each upper bound is the next job's lower bound, so an id falls into
    // exactly one job. The outer ends stay open, which covers ids that sort before or after the
    // samples.
    EXPECT_EQ(plan.jobs[k].lower_bound, k == 0 ? std::nullopt : std::optional(ids[k * 31250]));
    EXPECT_EQ(plan.jobs[k].upper_bound, k == 63 ? std::nullopt : std::optional(ids[(k + 1) * 31250]));
  }
  EXPECT_TRUE(plan.parallel);
}

// A WAL project with one column per sheet. Column i lies on sheet
// "s<n+1-i>" (column id "c<n+1-i>") and holds rows 0 .. col_rows[i]-1, with
// ids "s<k>r0", "s<k>r1", ... (so byte order is not position order):
// numbers, texts, booleans, empties and formula cells with a blob. Candidates
// follow the pre-walk's order (ascending slot), which is not (sheet, column)
// byte order.
struct RouteProject {
  SheetFile f;
  std::vector<ScanCandidate> candidates;
  // Atomic because the factory is called from worker threads. It also keeps the struct from being
  // copied or moved, so the pointer captured by the factory stays good for as long as the project
  // lives.
  std::atomic<int> opened{0};
  WorkerConnectionFactory factory;

  static constexpr std::uint32_t kFirstSlot = 40;

  explicit RouteProject(std::vector<int> col_rows) {
    // In WAL mode a connection can commit while another keeps reading its older snapshot. The
    // tests that write during a scan depend on this.
    EXPECT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
    f.exec("BEGIN");
    for (std::size_t c = 0; c < col_rows.size(); ++c) {
      // The number falls as the slot rises: with four columns the candidates are s5, s4, s3, s2 on
      // slots 40 to 43. Code that mixed up slot order and sheet order would show.
      const std::string k = std::to_string(col_rows.size() + 1 - c);
      const std::string sheet = "s" + k, col = "c" + k;
      f.sheet(sheet, sheet);
      f.column(col, sheet, col, 0);
      std::vector<std::string> row_ids;
      for (int r = 0; r < col_rows[c]; ++r) {
        // The row number is not padded, so "s3r10" sorts before "s3r2" and a scan in id order
        // meets the rows out of position order.
        row_ids.push_back(sheet + "r" + std::to_string(r));
        f.row(row_ids.back(), sheet, r);
        f.cell(sheet, row_ids.back(), col, raw_for(r), blob_for(r));
      }
      // The layout takes the ids in position order, so an id's index in it is the row position
      // that slabs and cell ids use.
      auto layout = std::make_shared<const engine::SheetLayout>(row_ids, std::vector<std::string>{col});
      candidates.push_back({sheet, col, layout, kFirstSlot + static_cast<std::uint32_t>(c)});
    }
    f.exec("COMMIT");
    // The path is copied but the counter is reached through this, so the project must outlive the
    // contexts that are given the factory.
    factory = [this, path = f.path()]() -> std::optional<base::sql::Connection> {
      ++opened;
      return open_sibling_read_connection(path);
    };
  }

  static std::string raw_for(int r) {
    // The formula test comes first, so a row that also meets a later rule is still a formula and
    // the formulas are exactly rows 3, 10, 17 and so on. Row 0 is "0.5", row 1 is "t1", row 2 is
    // "FALSE" and row 4 is empty.
    if (r % 7 == 3) return "=A" + std::to_string(r + 1) + "*2";
    if (r % 5 == 1) return "t" + std::to_string(r);
    if (r % 11 == 2) return r % 2 ? "TRUE" : "FALSE";
    if (r % 13 == 4) return "";
    return std::to_string(r) + ".5";
  }
  static std::optional<base::sql::Blob> blob_for(int r) {
    // Has to use the same condition as raw_for, so that formulas have a blob and other cells have
    // none. The first byte is the low byte of the row (row 3 gives 3, row 262 gives 6), which
    // makes most mix-ups between rows visible.
    if (r % 7 != 3) return std::nullopt;
    return base::sql::Blob{static_cast<std::uint8_t>(r), 7};
  }
};

// What one scan adds to the pre-walk: closure is the set of cells already known, remaining the
// queue of cells still to visit. A cell in closure is not queued again.
struct Round {
  CellIdSet closure;
  KeyQueue remaining;
};

// A slab's contents keyed by row position, so that lane order does not matter
// but every span must still point at the right bytes.
using LaneView = std::tuple<std::uint32_t, int, double, std::string>;
std::vector<LaneView> lanes_by_row(const ColumnSlab& s) {
  std::vector<LaneView> out;
  // The lanes are parallel arrays: index i describes the same cell in each of them, so their
  // lengths have to match before they are read together.
  EXPECT_EQ(s.numbers.size(), s.kinds.size());
  EXPECT_EQ(s.text_spans.size(), s.kinds.size());
  EXPECT_EQ(s.rows.size(), s.kinds.size());
  for (std::size_t i = 0; i < s.kinds.size(); ++i) {
    const auto [off, len] = s.text_spans[i];
    std::string text;
    // Only a text cell's span points into text_bytes. Its offset depends on the order in which
    // rows were scanned, so the text itself is compared and the offset is not. For other kinds the
    // raw span numbers are compared.
    if (s.kinds[i] == static_cast<std::uint8_t>(SlabKind::Text)) {
      EXPECT_LE(std::size_t{off} + len, s.text_bytes.size());
      text = s.text_bytes.substr(off, len);
    } else {
      text = "span " + std::to_string(off) + "/" + std::to_string(len);
    }
    out.emplace_back(s.rows[i], s.kinds[i], s.numbers[i], text);
  }
  // The row comes first in the tuple, so sorting puts the lanes in row order whichever route
  // filled the slab.
  std::sort(out.begin(), out.end());
  return out;
}
// An applied slab's formula cells by row position, with the stored texts the
// solve now holds for them in its prefetch map.
using ExceptionView = std::tuple<std::uint32_t, std::uint64_t, std::string, std::optional<base::sql::Blob>>;
std::vector<ExceptionView> exceptions_by_row(const SolveContext& ctx, const ColumnSlab& s) {
  std::vector<ExceptionView> out;
  EXPECT_TRUE(s.exceptions.empty()) << "applying a slab moves its stored texts to the prefetch map";
  for (const auto& [row, id] : s.exception_positions) {
    auto it = ctx.prefetch.find(id);
    EXPECT_NE(it, ctx.prefetch.end()) << "no prefetch entry for the formula cell at row " << row;
    // The failure is already recorded; skipping the row avoids reading through the end iterator
    // and lets the remaining rows be checked.
    if (it == ctx.prefetch.end()) continue;
    const StoredCell& cell = it->second;
    std::optional<base::sql::Blob> blob;
    if (cell.ast_blob) blob.emplace(cell.ast_blob->begin(), cell.ast_blob->end());
    // The marker keeps a missing text apart from an empty one, which would otherwise compare
    // equal.
    out.emplace_back(row, id.value, cell.raw.value_or("(no raw)"), std::move(blob));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void expect_same_slabs(const SolveContext& got, const SolveContext& want) {
  // With equal sizes, finding each wanted slot in the other map is enough to prove that both hold
  // the same slots.
  ASSERT_EQ(got.slabs.size(), want.slabs.size());
  for (const auto& [slot, w] : want.slabs) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    auto it = got.slabs.find(slot);
    ASSERT_NE(it, got.slabs.end());
    const ColumnSlab& g = it->second;
    // Only the size is compared, since the two routes may store the same texts in a different
    // order.
    EXPECT_EQ(g.text_bytes.size(), w.text_bytes.size());
    EXPECT_EQ(lanes_by_row(g), lanes_by_row(w));
    EXPECT_EQ(exceptions_by_row(got, g), exceptions_by_row(want, w));
    // Rows 0, 1, 3 and 20000 are a number, a text, a formula and a boolean, and 39999 is the last
    // row of the long column. For a short column the large ones lie past its end. The lane index
    // may differ between routes, so just its presence is compared.
    for (std::uint32_t row : {0u, 1u, 3u, 17u, 20000u, 39999u}) {
      EXPECT_EQ(slab_lookup_position(g, row).has_value(), slab_lookup_position(w, row).has_value()) << row;
    }
  }
}

std::vector<std::string> lines_with(const base::log::ScopedTestSink& sink, std::string_view part) {
  std::vector<std::string> out;
  for (auto& l : sink.lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string guard_warning(std::size_t n) {
  return "WARN rezidiruriz_orovivu::solver: solver: parallel scan coherence guard fired (a write may have "
         "interleaved the solve, or a worker could not open a read conn); discarding parallel results and "
         "re-scanning " +
         std::to_string(n) + " column(s) serially on the driver conn";
}

TEST(SolverRoute, ParallelShardsGiveTheSlabsOfTheSerialScan) {
  // Together these make four jobs, enough for the parallel route; the long column alone would give
  // three.
  RouteProject p({40000, 50});  // s3/c3: 3 shards; s2/c2: one job
  base::log::ScopedTestSink sink;

  SolveContext serial(1, p.f.conn());
  // The factory is set here as well, so the switch is the one thing that holds this scan on the
  // serial route.
  serial.switches.parallel_scan_off = true;
  serial.worker_connections = p.factory;
  serial.available_parallelism = 12;
  Round sr;
  auto s = route_column_scans(serial, p.candidates, sr.closure, sr.remaining);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(p.opened.load(), 0);

  SolveContext par(2, p.f.conn());
  par.switches.parallel_scan_off = false;
  par.worker_connections = p.factory;
  par.available_parallelism = 12;
  Round pr;
  auto r = route_column_scans(par, p.candidates, pr.closure, pr.remaining);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Just a lower bound, because the number of workers that get to open a connection is not fixed
  // by this test.
  EXPECT_GE(p.opened.load(), 1);

  // The serial line says jobs=0 because a refused gate plans no jobs, while the row estimate of
  // 40050 is the same on both routes.
  EXPECT_EQ(lines_with(sink, "parallel scan: route="),
            (std::vector<std::string>{
                "DEBUG rezidiruriz_orovivu::solver: parallel scan: route=serial cols=2 jobs=0 est_rows=40050 "
                "factory=true avail=12",
                "DEBUG rezidiruriz_orovivu::solver: parallel scan: route=PARALLEL cols=2 jobs=4 est_rows=40050 "
                "factory=true avail=12"}));
  EXPECT_TRUE(lines_with(sink, "coherence guard").empty());

  EXPECT_EQ(par.parallel_scans_applied, 1u);
  // Counts jobs, so the small column scanned whole is included: 3 + 1.
  EXPECT_EQ(par.scan_shards, 4u);
  EXPECT_EQ(par.coherence_guard_fires, 0u);
  EXPECT_EQ(serial.parallel_scans_applied, 0u);
  EXPECT_EQ(serial.scan_shards, 0u);

  // 40050 stored cells; rows 3, 10, 17, ... hold formulas.
  const std::uint64_t formulas = (40000 - 3 + 6) / 7 + (50 - 3 + 6) / 7;
  for (const SolveContext* ctx : {&serial, &par}) {
    EXPECT_EQ(ctx->columns_scanned, 2u);
    EXPECT_EQ(ctx->rows_scanned, 40050u);
    // 40003 / 7 is 5714 and 53 / 7 is 7 in whole numbers, so 5721 formula cells are expected.
    EXPECT_EQ(ctx->scan_exceptions, formulas);
    EXPECT_GT(ctx->scan_wall_ns, 0u);
    EXPECT_EQ(ctx->visited_columns, (std::unordered_set<std::uint32_t>{40, 41}));
  }
  expect_same_slabs(par, serial);
  EXPECT_EQ(par.prefetch, serial.prefetch);
  EXPECT_EQ(pr.closure, sr.closure);
  // Slabs are applied in (sheet, column) byte order, s2 before s3, so the
  // small column's 7 formulas are queued first on both routes.
  ASSERT_EQ(pr.remaining.size(), formulas);
  // Queue order matters here, not just its contents: the order in which workers finish must not
  // show in the solve.
  EXPECT_EQ(pr.remaining, sr.remaining);
  EXPECT_TRUE(std::all_of(pr.remaining.begin(), pr.remaining.begin() + 7,
                          [](CellId id) { return id.slot() == RouteProject::kFirstSlot + 1; }));
}

TEST(SolverRoute, TheGuardDiscardsParallelResultsAndRescansSerially) {
  struct Case {
    const char* name;
    bool factory_fails;
    bool write_after_driver_read;
    bool cancelled;
  };
  // Four columns of 2500 rows reach the floor of 10000 rows and give four jobs, so each case
  // starts on the parallel route and reaches the guard from there.
  const Case cases[] = {
      {"factory yields no connection", true, false, false},
      {"a write between the driver's and the workers' generation reads", false, true, false},
      {"cancelled before any job", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteProject p({2500, 2500, 2500, 2500});
    base::log::ScopedTestSink sink;
    // The flag is set before the scan begins, so in the cancelled case no job gets to run.
    auto cancel = std::make_shared<std::atomic<bool>>(c.cancelled);
    SolveContext ctx(1, p.f.conn(), cancel);
    ctx.switches.parallel_scan_off = false;
    ctx.available_parallelism = 12;
    std::optional<base::sql::Connection> writer;
    std::atomic<bool> written{false};
    std::atomic<int> calls{0};
    if (c.write_after_driver_read) {
      auto w = base::sql::Connection::open(p.f.path());
      ASSERT_TRUE(w.has_value());
      writer = std::move(*w);
    }
    ctx.worker_connections = [&]() -> std::optional<base::sql::Connection> {
      ++calls;
      if (c.factory_fails) return std::nullopt;
      // exchange returns the old value, so only the first worker to arrive writes, even when
      // several ask at once.
      if (writer && !written.exchange(true)) {
        // The generation and the cell change in one transaction, so a reader cannot see one
        // without the other. The commit comes before the worker's own connection is opened below,
        // so that worker reads a newer generation than the driver did.
        auto bump = writer->execute_batch(
            "BEGIN; UPDATE worksheets SET generation = generation + 1 WHERE id = 's5'; "
            "UPDATE worksheet_cells SET raw = '999' WHERE row_id = 's5r0'; COMMIT;");
        EXPECT_TRUE(bump.has_value());
      }
      return p.factory();
    };
    Round round;
    auto r = route_column_scans(ctx, p.candidates, round.closure, round.remaining);
    // The guard is not an error: the caller gets a normal result from the rescan.
    ASSERT_TRUE(r.has_value()) << r.error().message;

    EXPECT_EQ(ctx.coherence_guard_fires, 1u);
    EXPECT_EQ(ctx.parallel_scans_applied, 0u);
    // Shards count only when their results are used, so the discarded jobs leave this at 0.
    EXPECT_EQ(ctx.scan_shards, 0u);
    EXPECT_EQ(lines_with(sink, "coherence guard"), std::vector<std::string>{guard_warning(4)});
    // The route line is still written once: it tells which route was chosen, not whose results
    // were kept.
    EXPECT_EQ(lines_with(sink, "route=PARALLEL").size(), 1u);
    // Every candidate still gets its slab, from the driver's connection.
    EXPECT_EQ(ctx.columns_scanned, 4u);
    EXPECT_EQ(ctx.slabs.size(), 4u);
    // The rescan sees the cancel flag too. It reads no rows but still leaves a slab for each
    // column, so the checks on values below would find nothing to look up.
    if (c.cancelled) {
      EXPECT_EQ(calls.load(), 0);
      EXPECT_EQ(ctx.rows_scanned, 0u);
      continue;
    }
    EXPECT_GE(calls.load(), 1);
    // Just the rescan's rows are counted; rows read by the discarded workers are not added.
    EXPECT_EQ(ctx.rows_scanned, 10000u);
    const ColumnSlab& first = ctx.slabs.at(RouteProject::kFirstSlot);  // s5/c5
    const auto lane = slab_lookup_position(first, 0);
    ASSERT_TRUE(lane.has_value());
    // The lookup gives a signed lane. A negative one has to be ruled out before the cast, which
    // would turn it into a huge index.
    ASSERT_GE(*lane, 0);
    // This driver connection sees the committed write, so the rescan gives 999. The next test pins
    // the driver's snapshot and gets 0.5.
    EXPECT_EQ(first.numbers[static_cast<std::size_t>(*lane)], c.write_after_driver_read ? 999.0 : 0.5);
  }
}

// Another program commits a write between two workers' opens. A write to a
// scanned sheet fires the guard even while another sheet holds a higher
// generation, and the rescan reads the solve's own snapshot; a write to a
// sheet the scan does not read leaves the parallel results in use.
TEST(SolverRoute, AWriteBetweenTheWorkersOpensFiresTheGuardOnlyForASheetScanned) {
  struct Case {
    const char* name;
    const char* write_sql;
    bool fires;
  };
  const Case cases[] = {
      {"a scanned sheet below the highest generation",
       "BEGIN; UPDATE worksheets SET generation = generation + 1 WHERE id = 's5'; "
       "UPDATE worksheet_cells SET raw = '999' WHERE row_id = 's5r0'; COMMIT;",
       true},
      {"a sheet not scanned",
       "BEGIN; UPDATE worksheets SET generation = generation + 1 WHERE id = 'other'; "
       "UPDATE worksheet_cells SET raw = '999' WHERE row_id = 'o1'; COMMIT;",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteProject p({2500, 2500, 2500, 2500});
    // Puts s2 far above s5, so adding 1 to s5 leaves the highest generation at 7. A guard that
    // compared just the maximum would miss the write.
    p.f.exec("UPDATE worksheets SET generation = 7 WHERE id = 's2'");
    p.f.sheet("other", "Other");
    p.f.column("oc", "other", "A", 0);
    p.f.row("o1", "other", 0);
    p.f.cell("other", "o1", "oc", "1");
    // Opened after the setup writes, since a snapshot taken earlier would not hold them.
    auto driver = open_sibling_read_connection(p.f.path());
    ASSERT_TRUE(driver.has_value());
    base::log::ScopedTestSink sink;
    SolveContext ctx(1, *driver);  // reads the sheet names: the driver's snapshot is pinned
    ctx.switches.parallel_scan_off = false;
    ctx.available_parallelism = 12;
    test_support::WriteBetweenSiblings race(p.f.path(), c.write_sql);
    ctx.worker_connections = race.factory();
    Round round;
    auto r = route_column_scans(ctx, p.candidates, round.closure, round.remaining);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // With fewer than two opens there would be no gap between workers for the write to fall into.
    EXPECT_GE(race.asked(), 2);

    EXPECT_EQ(ctx.coherence_guard_fires, c.fires ? 1u : 0u);
    EXPECT_EQ(ctx.parallel_scans_applied, c.fires ? 0u : 1u);
    EXPECT_EQ(lines_with(sink, "coherence guard").size(), c.fires ? 1u : 0u);
    // Holds on both paths: each row is counted once, either from the parallel results or from the
    // rescan.
    EXPECT_EQ(ctx.rows_scanned, 10000u);
    const ColumnSlab& first = ctx.slabs.at(RouteProject::kFirstSlot);  // s5/c5
    const auto lane = slab_lookup_position(first, 0);
    ASSERT_TRUE(lane.has_value());
    ASSERT_GE(*lane, 0);
    // The value is the old one in both cases, for different reasons. After the guard the rescan
    // reads the driver's pinned snapshot; in the other case the write never touched s5.
    EXPECT_EQ(first.numbers[static_cast<std::size_t>(*lane)], 0.5);
  }
}

TEST(SolverRoute, AFailedReadLeavesTheSolveUntouched) {
  struct Case {
    const char* name;
    const char* break_sql;
    bool parallel_off;
    bool factory_fails;
    int guard_fires;
  };
  // Renaming a table makes the next read of it fail at a chosen stage. In the last case the
  // factory yields nothing, so the guard fires first and the failure comes from the rescan that
  // follows.
  const Case cases[] = {
      {"generation read on the parallel route", "ALTER TABLE worksheets RENAME TO gone", false, false, 0},
      {"serial scan", "ALTER TABLE worksheet_cells RENAME TO gone", true, false, 0},
      {"serial rescan after the guard", "ALTER TABLE worksheet_cells RENAME TO gone", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteProject p({2500, 2500, 2500, 2500});
    p.f.exec(c.break_sql);
    SolveContext ctx(1, p.f.conn());
    ctx.switches.parallel_scan_off = c.parallel_off;
    ctx.available_parallelism = 12;
    std::atomic<int> calls{0};
    ctx.worker_connections = [&]() -> std::optional<base::sql::Connection> {
      ++calls;
      if (c.factory_fails) return std::nullopt;
      return p.factory();
    };
    Round round;
    auto r = route_column_scans(ctx, p.candidates, round.closure, round.remaining);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("no such table"), std::string::npos) << r.error().message;
    // True for the first case alone, as "worksheet_cells" does not contain "worksheets". The
    // generations are read before workers start, so a failure there opens no connection.
    if (std::string_view(c.break_sql).find("worksheets ") != std::string_view::npos) {
      EXPECT_EQ(calls.load(), 0);  // no worker was started
    }
    // The one counter that may move on failure: the guard had fired before the rescan failed.
    EXPECT_EQ(ctx.coherence_guard_fires, static_cast<std::uint64_t>(c.guard_fires));
    EXPECT_TRUE(ctx.slabs.empty());
    EXPECT_TRUE(ctx.prefetch.empty());
    EXPECT_TRUE(ctx.visited_columns.empty());
    EXPECT_TRUE(round.closure.empty());
    EXPECT_TRUE(round.remaining.empty());
    // The counters are unsigned, so a sum of 0 shows in one check that none of them moved.
    EXPECT_EQ(ctx.columns_scanned + ctx.rows_scanned + ctx.scan_exceptions + ctx.scan_wall_ns +
                  ctx.parallel_scans_applied + ctx.scan_shards,
              0u);
  }
}

TEST(SolverRoute, FormulaCellsAreQueuedOnceAndAnEarlierPrefetchEntryWins) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c", "s", "c", 0);
  const std::vector<std::string> rows = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) f.row(rows[static_cast<std::size_t>(i)], "s", i);
  const base::sql::Blob blob{9, 9};
  f.cell("s", "a", "c", "=1", blob);
  f.cell("s", "b", "c", "=2");
  f.cell("s", "c", "c", "=3", blob);
  f.cell("s", "d", "c", "4");
  constexpr std::uint32_t slot = 12;
  const std::vector<ScanCandidate> cands = {
      {"s", "c", std::make_shared<const engine::SheetLayout>(rows, std::vector<std::string>{"c"}), slot}};
  // The second argument is the row's index in the layout, so a, b and c are rows 0, 1 and 2. Row d
  // holds a plain number and needs no id here.
  const CellId a = CellId::framed(slot, 0), b = CellId::framed(slot, 1), c = CellId::framed(slot, 2);

  SolveContext ctx(1, f.conn());
  ctx.switches.parallel_scan_off = true;
  // Prefetch and queue are checked separately: this cell has a stored text but is not in closure,
  // so it must be queued while its old text stays.
  ctx.prefetch[a] = StoredCell{"=OLD", std::nullopt};  // held, but never queued
  Round round;
  // The reverse case: the cell is in closure, so it must not be queued twice, yet its text still
  // has to be added to the prefetch map.
  round.closure.insert(b);  // queued earlier, not prefetched
  round.remaining.push_back(b);
  // Seven lanes where the scan yields one, so the size afterwards tells a replaced slab (1) from
  // an appended one (8).
  ctx.slabs[slot].kinds = {0, 0, 0, 0, 0, 0, 0};  // an earlier slab of the column

  auto r = route_column_scans(ctx, cands, round.closure, round.remaining);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  // b keeps its place at the front; a and c follow in row order.
  EXPECT_EQ(round.remaining, (KeyQueue{b, a, c}));
  EXPECT_EQ(round.closure, (CellIdSet{a, b, c}));
  EXPECT_EQ(ctx.prefetch.at(a), (StoredCell{"=OLD", std::nullopt}));
  EXPECT_EQ(ctx.prefetch.at(b), (StoredCell{"=2", std::nullopt}));
  EXPECT_EQ(ctx.prefetch.at(c), (StoredCell{"=3", blob}));
  EXPECT_EQ(ctx.prefetch.size(), 3u);
  // The lane belongs to row d. Formula cells go to the exceptions and take no lane.
  EXPECT_EQ(ctx.slabs.at(slot).kinds.size(), 1u);  // replaced
  EXPECT_EQ(ctx.visited_columns, (std::unordered_set<std::uint32_t>{slot}));
  EXPECT_EQ(ctx.columns_scanned, 1u);
  // All four stored cells count as rows, the three formulas included.
  EXPECT_EQ(ctx.rows_scanned, 4u);
  EXPECT_EQ(ctx.scan_exceptions, 3u);
}

}  // namespace
}  // namespace qw::cascade::solver
