// Pieces of the parallel scan: shard planning, the sibling read connection,
// the generation read and the switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cascade/solver/parallel_scan.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::cascade::solver {
namespace {

using test_support::SheetFile;

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
  return ids;
}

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
  const auto s = sample_row_ids(big, 1000);
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s[999], big[4'995'000]);
}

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
  EXPECT_FALSE(open_sibling_read_connection(missing.string()).has_value());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(SolverSiblingConnection, TheFirstReadPinsOneSnapshot) {
  SheetFile f;
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
  f.sheet("s", "S");
  auto sib = open_sibling_read_connection(f.path());
  ASSERT_TRUE(sib.has_value());
  auto before = read_max_generation(*sib);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  EXPECT_EQ(*before, 0);
  f.exec("UPDATE worksheets SET generation = 5 WHERE id = 's'");  // the writer is not blocked
  auto driver = read_max_generation(f.conn());
  ASSERT_TRUE(driver.has_value());
  EXPECT_EQ(*driver, 5);
  auto pinned = read_max_generation(*sib);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, 0);
  // A fresh sibling sees the write.
  auto fresh = open_sibling_read_connection(f.path());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(read_max_generation(*fresh).value_or(-1), 5);
}

TEST(SolverSiblingConnection, GenerationIsTheHighestOrZeroWithoutSheets) {
  SheetFile f;
  EXPECT_EQ(read_max_generation(f.conn()).value_or(-1), 0);
  f.sheet("a", "A");
  f.sheet("b", "B");
  f.exec("UPDATE worksheets SET generation = 3 WHERE id = 'a'");
  f.exec("UPDATE worksheets SET generation = 9 WHERE id = 'b'");
  EXPECT_EQ(read_max_generation(f.conn()).value_or(-1), 9);
}

TEST(SolverSiblingConnection, APathBeginningWithFileIsAPlainFileName) {
  test_support::TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto w = base::sql::Connection::open("./file:proj.qw");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE worksheets (generation INTEGER); INSERT INTO worksheets VALUES (4);")
                    .has_value());
  }
  // As a URI this would name "proj.qw", which does not exist.
  auto sib = open_sibling_read_connection("file:proj.qw");
  const bool opened = sib.has_value();

  const auto gen = opened ? read_max_generation(*sib).value_or(-1) : -1;
  sib.reset();
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(opened);
  EXPECT_EQ(gen, 4);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "proj.qw"));
}

TEST(SolverSwitches, ParallelScanOffIsOnForAnyValueIncludingEmpty) {
  const char* saved = std::getenv("QW_PARALLEL_SCAN_OFF");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("QW_PARALLEL_SCAN_OFF");
  EXPECT_FALSE(read_parallel_scan_off_env());
  ::setenv("QW_PARALLEL_SCAN_OFF", "", 1);
  EXPECT_TRUE(read_parallel_scan_off_env());
  ::setenv("QW_PARALLEL_SCAN_OFF", "0", 1);
  EXPECT_TRUE(read_parallel_scan_off_env());
  // The cached answer does not follow the environment.
  const bool first = parallel_scan_off();
  ::unsetenv("QW_PARALLEL_SCAN_OFF");
  EXPECT_EQ(parallel_scan_off(), first);
  if (keep) ::setenv("QW_PARALLEL_SCAN_OFF", keep->c_str(), 1);
}

}  // namespace
}  // namespace qw::cascade::solver
