// Pieces of the parallel scan: shard planning, the sibling read connection,
// the generation read and the switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "cascade/engine/fatal.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::cascade::solver {
namespace {

using test_support::SheetFile;

// Tests the parts of a parallel column scan one by one, from choosing row ids that split a column
// to worker threads that read the shards over their own connections. Sampled row ids become shard
// boundaries, boundaries delimit jobs, and workers return lists of slabs tagged with the index of
// the job each came from. The generations read beforehand tie the steps together: a worker whose
// connection sees other generations raises a shared abort flag. The scan tests therefore fill the
// shared state first, generations included where they matter, then start the workers, and look at
// the flag and lists after the call returns.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
  return ids;
}

// Sample i of `count` is the id at position i * rows / count, rounded down. With 10 rows and 4
// samples that gives 0, 2.5, 5 and 7.5, hence positions 0, 2, 5 and 7. No samples or no rows gives
// an empty list.
TEST(SolverShards, SamplesAreEvenlySpacedByPosition) {
  struct Case {
    std::size_t rows, count;
    std::vector<std::size_t> positions;
  };
  const Case cases[] = {
      {40000, 12, {0, 3333, 6666, 10000, 13333, 16666, 20000, 23333, 26666, 30000, 33333, 36666}},
      {16384, 4, {0, 4096, 8192, 12288}},
      {10, 4, {0, 2, 5, 7}},
      {3, 5, {0, 0, 1, 1, 2}},  // more samples than rows repeat ids
      {7, 1, {0}},
      {7, 0, {}},
      {0, 4, {}},
  };
  for (const auto& c : cases) {
    const auto ids = numbered(c.rows);
    std::vector<std::string> want;
    for (auto p : c.positions) want.push_back(ids[p]);
    EXPECT_EQ(sample_row_ids(ids, c.count), want) << c.rows << " rows, " << c.count << " samples";
  }
  // The product is taken in 64 bits: 5,000,000 x 1,000 overflows 32.
  const auto big = numbered(5'000'000);
  // The last sample multiplies 999 by 5,000,000, which is 4,995,000,000 and above the 32-bit limit
  // of 4,294,967,295; dividing by 1000 gives position 4,995,000.
  const auto s = sample_row_ids(big, 1000);
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s[999], big[4'995'000]);
}

// Boundary i, for i from 1 to shards - 1, is the sample at i * samples / shards, rounded down. Ten
// samples in 4 shards give 2.5, 5 and 7.5, so indices 2, 5 and 7. One shard needs no boundary, and
// more shards than samples repeat some.
TEST(SolverShards, BoundariesSplitTheSortedSamplesEvenly) {
  struct Case {
    std::size_t samples, shards;
    std::vector<std::size_t> indices;
  };
  const Case cases[] = {
      {12, 3, {4, 8}},
      {16, 4, {4, 8, 12}},
      {10, 4, {2, 5, 7}},
      {3, 5, {0, 1, 1, 2}},
      {256, 64, {}},  // filled below: every fourth
      {5, 1, {}},
      {5, 0, {}},
      {0, 3, {}},
  };
  // Each case is taken by copy because the table is const and the 256-sample case gets its indices
  // inside the loop.
  for (auto c : cases) {
    if (c.samples == 256) {
      for (std::size_t i = 1; i < 64; ++i) c.indices.push_back(4 * i);
    }
    const auto samples = numbered(c.samples);
    std::vector<std::string> want;
    for (auto i : c.indices) want.push_back(samples[i]);
    EXPECT_EQ(pick_shard_boundaries(samples, c.shards), want) << c.samples << " samples, " << c.shards << " shards";
  }
}

TEST(SolverSiblingConnection, ReadsRefusesWritesAndNeverCreatesAFile) {
  SheetFile f;
  // WAL lets the sibling read while this connection goes on writing, and the mode is stored in the
  // database file, so connections opened later find it there.
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
  f.sheet("s", "S");
  auto sib = open_sibling_read_connection(f.path());
  ASSERT_TRUE(sib.has_value());
  auto n = sib->query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheets");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(sib->execute("DELETE FROM worksheets").has_value());

  test_support::TempDir dir;
  const auto missing = dir.path() / "missing.qw";
  // SQLite's default open flags would create a missing file, so the failed open is not enough; the
  // next line also checks that nothing was left on disk.
  EXPECT_FALSE(open_sibling_read_connection(missing.string()).has_value());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The settings every solve's sibling gets: no waiting on another writer, the
// project connection's cache and memory map, writes refused.
TEST(SolverSiblingConnection, AppliesTheSiblingSettings) {
  SheetFile f;
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
  auto sib = open_sibling_read_connection_unpinned(f.path());
  ASSERT_TRUE(sib.has_value()) << sib.error().message;
  auto pragma = [&](const char* sql) { return *sib->query_scalar<std::int64_t>(sql); };
  EXPECT_EQ(*sib->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA query_only"), 1);
  // A negative cache_size counts KiB rather than pages, so -65536 is 64 MiB whatever the page
  // size. The memory map below is in bytes: 1073741824 is 1 GiB.
  EXPECT_EQ(pragma("PRAGMA cache_size"), -65536);
  EXPECT_EQ(pragma("PRAGMA mmap_size"), 1073741824);
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), 0);
  // The unpinned variant comes back with no transaction open, so it holds no snapshot yet.
  EXPECT_FALSE(sib->in_transaction());
}

// The generation of sheet `id` as `conn` reads it; -1 when it cannot be read.
std::int64_t generation_of(base::sql::Connection& conn, const std::string& id) {
  auto gens = read_sheet_generations(conn, std::vector<std::string>{id});
  // A failed query, an unexpected number of entries and a sheet that does not exist all become -1,
  // which cannot be mistaken for the generations 0, 4 and 5 expected by the callers.
  if (!gens || gens->size() != 1 || !gens->front().generation) return -1;
  return *gens->front().generation;
}

TEST(SolverSiblingConnection, TheFirstReadPinsOneSnapshot) {
  SheetFile f;
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
  f.sheet("s", "S");
  auto sib = open_sibling_read_connection(f.path());
  ASSERT_TRUE(sib.has_value());
  // This read has to come before the update below, since it fixes the state the sibling goes on
  // seeing.
  auto before = read_sheet_generations(*sib, std::vector<std::string>{"s"});
  ASSERT_TRUE(before.has_value()) << before.error().message;
  EXPECT_EQ(*before, (SheetGenerations{{"s", 0}}));
  f.exec("UPDATE worksheets SET generation = 5 WHERE id = 's'");  // the writer is not blocked
  EXPECT_EQ(generation_of(f.conn(), "s"), 5);
  // The write is already committed and visible to its own connection as 5, yet the sibling still
  // answers 0 from its snapshot.
  EXPECT_EQ(generation_of(*sib, "s"), 0);
  // A fresh sibling sees the write.
  auto fresh = open_sibling_read_connection(f.path());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(generation_of(*fresh, "s"), 5);
}

TEST(SolverSiblingConnection, GenerationsAreEachSheetsOwnInIdOrder) {
  SheetFile f;
  // An empty id list is a valid request with an empty answer, not an error.
  auto none = read_sheet_generations(f.conn(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  f.sheet("a", "A");
  f.sheet("b", "B");
  f.sheet("c", "C");
  f.exec("UPDATE worksheets SET generation = 3 WHERE id = 'a'");
  f.exec("UPDATE worksheets SET generation = 9 WHERE id = 'b'");
  // The list is unsorted, names "a" twice and includes a sheet that does not exist. The result is
  // sorted by id, holds "a" once, and keeps "gone" with no generation, so that its later creation
  // can be noticed.
  const std::vector<std::string> read = {"c", "a", "gone", "a"};
  auto gens = read_sheet_generations(f.conn(), read);
  ASSERT_TRUE(gens.has_value()) << gens.error().message;
  EXPECT_EQ(*gens, (SheetGenerations{{"a", 3}, {"c", 0}, {"gone", std::nullopt}}));

  // Any change to a sheet read is seen, the highest generation (b's, not
  // read) standing still; a change to a sheet not read is not.
  const struct {
    const char* name;
    const char* sql;
    bool same;
  } cases[] = {
      {"nothing written", "SELECT 1", true},
      {"a sheet not read", "UPDATE worksheets SET generation = generation + 1 WHERE id = 'b'", true},
      {"a sheet read, below the highest", "UPDATE worksheets SET generation = generation + 1 WHERE id = 'c'", false},
      {"a sheet read comes into being",
       "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('gone', 'Gone', 'custom', 'now', 'now')",
       false},
      {"a sheet read is deleted", "DELETE FROM worksheets WHERE id = 'a'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and their writes add up, so the expected generations are read
    // anew before each statement. Otherwise the change made to "c" would still count as a
    // difference in the cases after it.
    auto expected = read_sheet_generations(f.conn(), read);
    ASSERT_TRUE(expected.has_value());
    f.exec(c.sql);
    auto same = same_sheet_generations(f.conn(), *expected);
    ASSERT_TRUE(same.has_value()) << same.error().message;
    EXPECT_EQ(*same, c.same);
  }
}

TEST(SolverSiblingConnection, APathBeginningWithFileIsAPlainFileName) {
  test_support::TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  // The name under test must begin with "file:", which only a relative path can do, so the working
  // directory moves to the temporary one.
  std::filesystem::current_path(dir.path());
  {
    // The leading "./" keeps this name from beginning with "file:", so the file is created under
    // its literal name even where URI names are understood.
    auto w = base::sql::Connection::open("./file:proj.qw");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE worksheets (id TEXT, generation INTEGER); "
                                 "INSERT INTO worksheets VALUES ('s', 4);")
                    .has_value());
  }
  // As a URI this would name "proj.qw", which does not exist.
  auto sib = open_sibling_read_connection("file:proj.qw");
  // The outcome is kept in plain variables so the checks can wait until the working directory is
  // restored. A failing ASSERT returns from the test at once and would leave the whole process in
  // the temporary directory.
  const bool opened = sib.has_value();

  const auto gen = opened ? generation_of(*sib, "s") : -1;
  // The connection is closed while the working directory is still the one its relative name was
  // opened in, and before the temporary directory goes away.
  sib.reset();
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(opened);
  EXPECT_EQ(gen, 4);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "proj.qw"));
}

// A WAL project with sheet "s", columns c0..c(cols-1) and `rows` rows whose
// ids sort in position order; every cell holds its row number.
struct ScanProject {
  SheetFile f;
  std::vector<ScanCandidate> candidates;
  // The factory built in the constructor captures `this` to count its calls, so it must not be
  // used after the project is destroyed.
  WorkerConnectionFactory factory;
  // Atomic because the factory runs on the worker threads, possibly on several at once.
  std::atomic<int> opened{0};

  ScanProject(int cols, int rows) {
    EXPECT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
    f.sheet("s", "S");
    std::vector<std::string> row_ids, col_ids;
    for (int c = 0; c < cols; ++c) {
      col_ids.push_back("c" + std::to_string(c));
      f.column(col_ids.back(), "s", col_ids.back(), c);
    }
    // One transaction around the inserts saves a commit per statement. It must be committed before
    // any worker opens its connection, or the worker would find no rows.
    f.exec("BEGIN");
    for (int r = 0; r < rows; ++r) {
      char id[16];
      // Zero padding makes text order match position order: "r00009" sorts before "r00010",
      // whereas "r9" would sort after "r10". Shard bounds compare ids, so they rely on this.
      std::snprintf(id, sizeof id, "r%05d", r);
      row_ids.push_back(id);
      f.row(id, "s", r);
      for (const auto& c : col_ids) f.cell("s", id, c, std::to_string(r));
    }
    f.exec("COMMIT");
    auto layout = std::make_shared<const engine::SheetLayout>(row_ids, col_ids);
    for (int c = 0; c < cols; ++c) {
      // The last field starts at 100, so in these small projects it differs from the column's
      // index in `candidates`, which is the number a job uses to name its column.
      candidates.push_back({"s", col_ids[static_cast<std::size_t>(c)], layout, static_cast<std::uint32_t>(100 + c)});
    }
    factory = [this, path = f.path()]() -> std::optional<base::sql::Connection> {
      // Counted before the open is tried, so failed attempts are included.
      ++opened;
      return open_sibling_read_connection(path);
    };
  }

  // The generations of the sheet scanned, as the driver reads them.
  SheetGenerations generations() {
    auto g = read_sheet_generations(f.conn(), std::vector<std::string>{"s"});
    EXPECT_TRUE(g.has_value());
    // EXPECT does not stop the test, so a failed read yields an empty set here instead of
    // dereferencing a missing value.
    return g.value_or(SheetGenerations{});
  }
};

// Flattens the lists of all workers into sorted job indices. Sorting removes the dependence on
// which worker took which job, and duplicates are kept, so a job scanned twice shows up.
std::vector<std::size_t> job_indices(const std::vector<WorkerScanList>& lists) {
  std::vector<std::size_t> out;
  for (const auto& l : lists) {
    for (const auto& e : l) out.push_back(e.second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SolverParallelScan, TwoWorkersScanFiveJobsEachOnceAndShardsCoverTheColumn) {
  ScanProject p(4, 300);
  // Columns 0..2 whole; column 3 in two shards split at "r00150".
  const std::vector<ScanJob> jobs = {
      {std::nullopt, std::nullopt, 0}, {std::nullopt, std::nullopt, 1}, {std::nullopt, std::nullopt, 2},
      {std::nullopt, "r00150", 3},     {"r00150", std::nullopt, 3},
  };
  // The shared state holds pointers to the candidates, jobs and factory, so those must outlive the
  // scan, while the expected generations are stored by value.
  ParallelScanShared shared;
  shared.candidates = &p.candidates;
  shared.jobs = &jobs;
  shared.factory = &p.factory;
  shared.expected_generations = p.generations();
  const auto lists = parallel_scan_columns(2, shared);
  ASSERT_FALSE(shared.abort.load());
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(job_indices(lists), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // An upper bound of one connection per worker; a worker may serve several jobs over the same
  // connection.
  EXPECT_LE(p.opened.load(), 2);
  for (const auto& l : lists) {
    for (const auto& [slab, job] : l) {
      // The 300 rows split at "r00150" into two halves of 150. The lower bound is inclusive and
      // the upper exclusive: job 3 covers rows 0 to 149 and job 4 rows 150 to 299.
      const std::size_t want = job < 3 ? 300 : 150;
      EXPECT_EQ(slab.kinds.size(), want) << "job " << job;
      const std::uint32_t first = job == 4 ? 150 : 0;
      for (std::size_t k = 0; k < slab.rows.size(); ++k) {
        EXPECT_GE(slab.rows[k], first);
        // Each cell holds its own row number, so equality here shows that the row and number lanes
        // stayed aligned.
        EXPECT_EQ(slab.numbers[k], static_cast<double>(slab.rows[k]));
      }
    }
  }
}

TEST(SolverParallelScan, WorkersThatCannotBeTrustedRaiseTheAbortFlag) {
  ScanProject p(3, 20);
  const std::vector<ScanJob> jobs = {
      {std::nullopt, std::nullopt, 0}, {std::nullopt, std::nullopt, 1}, {std::nullopt, std::nullopt, 2}};
  const WorkerConnectionFactory nothing = [] { return std::optional<base::sql::Connection>(); };
  const WorkerConnectionFactory unset;
  const SheetGenerations gen = p.generations();
  // Confirms that the real generation is 0, so the -1 in the last case is sure to differ from what
  // the workers read.
  ASSERT_EQ(gen, (SheetGenerations{{"s", 0}}));
  struct Case {
    const char* name;
    const WorkerConnectionFactory* factory;
    SheetGenerations expected_generations;
    bool abort;
  };
  const Case cases[] = {
      {"trusted", &p.factory, gen, false},
      {"factory yields nothing", &nothing, gen, true},
      {"no factory", &unset, gen, true},
      {"generation moved on", &p.factory, {{"s", -1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state for each case, since an abort flag raised by one case would otherwise carry over
    // to the next.
    ParallelScanShared shared;
    shared.candidates = &p.candidates;
    shared.jobs = &jobs;
    shared.factory = c.factory;
    shared.expected_generations = c.expected_generations;
    const auto lists = parallel_scan_columns(2, shared);
    EXPECT_EQ(shared.abort.load(), c.abort);
    if (c.abort) {
      // An aborted scan hands back no slabs here, so there is no partial result to mistake for a
      // whole one.
      EXPECT_TRUE(job_indices(lists).empty());
    } else {
      EXPECT_EQ(job_indices(lists), (std::vector<std::size_t>{0, 1, 2}));
    }
  }
}

TEST(SolverParallelScan, AWriteBetweenTheDriversReadAndTheWorkersFirstReadAborts) {
  // In the second round "t" stands at 4 while "s" goes from 0 to 1. The highest generation stays
  // 4, so comparing only the maximum would miss the write.
  for (const bool below_another : {false, true}) {
    SCOPED_TRACE(below_another ? "another sheet holds the highest generation" : "the only sheet");
    ScanProject p(2, 10);
    if (below_another) {
      p.f.sheet("t", "T");
      p.f.exec("UPDATE worksheets SET generation = 4 WHERE id = 't'");
    }
    const std::vector<ScanJob> jobs = {{std::nullopt, std::nullopt, 0}, {std::nullopt, std::nullopt, 1}};
    ParallelScanShared shared;
    shared.candidates = &p.candidates;
    shared.jobs = &jobs;
    shared.factory = &p.factory;
    shared.expected_generations = p.generations();
    // Falls after the expected generations were read and before any worker connects, so the
    // workers read 1 where 0 is expected.
    p.f.exec("UPDATE worksheets SET generation = generation + 1 WHERE id = 's'");
    (void)parallel_scan_columns(2, shared);
    EXPECT_TRUE(shared.abort.load());
  }
}

TEST(SolverParallelScan, CancellationStopsWorkersWithoutAborting) {
  ScanProject p(3, 10);
  const std::vector<ScanJob> jobs = {
      {std::nullopt, std::nullopt, 0}, {std::nullopt, std::nullopt, 1}, {std::nullopt, std::nullopt, 2}};
  // Set before the scan starts, so the workers see the cancel before their first job.
  std::atomic<bool> cancel{true};
  ParallelScanShared shared;
  shared.candidates = &p.candidates;
  shared.jobs = &jobs;
  shared.factory = &p.factory;
  shared.cancel = &cancel;
  const auto lists = parallel_scan_columns(2, shared);
  EXPECT_FALSE(shared.abort.load());
  EXPECT_TRUE(job_indices(lists).empty());
  // No connection was opened, so the stop came before any generation check; that is why the
  // expected generations can stay unset in this test.
  EXPECT_EQ(p.opened.load(), 0);
}

TEST(SolverParallelScan, AnUnreadableRawIsListedAsOnTheSerialScanWithoutAnAbort) {
  ScanProject p(2, 5);
  // The single byte FF is never valid UTF-8, and the cast stores it as text without checking,
  // which leaves one cell in c1 that cannot be decoded.
  p.f.exec("UPDATE worksheet_cells SET raw = CAST(X'FF' AS TEXT) WHERE col_id = 'c1' AND row_id = 'r00002'");
  const std::vector<ScanJob> jobs = {{std::nullopt, std::nullopt, 0}, {std::nullopt, std::nullopt, 1}};
  ParallelScanShared shared;
  shared.candidates = &p.candidates;
  shared.jobs = &jobs;
  shared.factory = &p.factory;
  shared.expected_generations = p.generations();
  const auto lists = parallel_scan_columns(2, shared);
  ASSERT_FALSE(shared.abort.load());
  // The serial scan of the same data supplies the expected exception list. Its results follow the
  // order of the candidates, so index 1 is c1.
  auto serial = scan_columns_serial(p.f.conn(), nullptr, p.candidates);
  ASSERT_TRUE(serial.has_value());
  const ColumnSlab& want = (*serial)[1].first;  // c1
  ASSERT_EQ(want.exceptions.size(), 1u);
  EXPECT_EQ(want.exceptions[0].unreadable, std::optional<std::string>("non-utf8 raw"));
  bool found = false;
  for (const auto& l : lists) {
    for (const auto& [slab, job] : l) {
      if (job != 1) continue;
      found = true;
      EXPECT_EQ(slab.exceptions, want.exceptions);
      // Five rows less the unreadable one: that cell appears among the exceptions and takes no
      // place in the lanes.
      EXPECT_EQ(slab.kinds.size(), 4u);
    }
  }
  // Without this the test would pass even if no worker had returned job 1, as the checks in the
  // loop would not run.
  EXPECT_TRUE(found);
}

TEST(SolverParallelScan, ABrokenInvariantInAWorkerIsRethrownAfterTheJoin) {
  ScanProject p(2, 5);
  const std::vector<ScanJob> jobs = {{std::nullopt, std::nullopt, 0}, {std::nullopt, std::nullopt, 1}};
  // Throws on the worker thread, where an exception leaving the thread function would end the
  // process. It has to be caught there and carried to the calling thread, which is where the check
  // below expects it.
  const WorkerConnectionFactory broken = []() -> std::optional<base::sql::Connection> {
    engine::fatal("worker factory broke an invariant");
  };
  ParallelScanShared shared;
  shared.candidates = &p.candidates;
  shared.jobs = &jobs;
  shared.factory = &broken;
  EXPECT_THROW((void)parallel_scan_columns(2, shared), engine::FatalError);
}

}  // namespace
}  // namespace qw::cascade::solver
