// The sheet shape cache over a real project file.
#include "quarrow/spreadsheet/shape_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "cascade/solver/loads.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;

class ShapeCacheTest : public ::testing::Test {
 protected:
  ShapeCacheTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('s1', 'T', 'custom', 'n', 'n');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position, source, default_formula) VALUES "
        " ('a', 's1', ' Qty ', 0, '{\"kind\":\"user\"}', NULL),"
        " ('b', 's1', 'Qty', 1, '{\"kind\":\"engine\",\"var\":\"length\"} x', '  '),"
        " ('c', 's1', '   ', 2, '{\"kind\":\"engine_tag\",\"name\":\"Wall\"}', ''),"
        " ('d', 's1', NULL, 3, '{\"kind\":\"user\"}', '=[Qty]*2');"
        "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('r2', 's1', 'user', 1),"
        " ('r1', 's1', 'user', 0);"));
  }
  test_support::TempDir dir_;
  sql::Connection conn;
  state::StateCaches caches;
};

TEST_F(ShapeCacheTest, BuildReadsRowsColumnsSourcesDefaultsAndLabels) {
  auto shape = build_sheet_shape(conn, "s1");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->layout->row_id(0), "r1");
  EXPECT_EQ(shape->layout->column_count(), 4u);
  ASSERT_EQ(shape->columns.size(), 4u);
  EXPECT_EQ(shape->columns[0].source, cascade::lang::ColumnSource::user());
  EXPECT_FALSE(shape->columns[1].source.has_value());  // text after the JSON value
  EXPECT_EQ(shape->columns[2].source, cascade::lang::ColumnSource::engine_tag("Wall"));
  EXPECT_EQ(shape->default_formulas,
            (std::vector<std::pair<std::string, std::string>>{{"b", "  "}, {"d", "=[Qty]*2"}}));
  // The one label rule: trimmed, upper-cased, the first in position order.
  EXPECT_EQ(shape->column_by_label, (cascade::lang::NameMap{{"QTY", "a"}}));
  EXPECT_EQ(shape->display_labels, (cascade::lang::NameMap{{"a", "Qty"}, {"b", "Qty"}}));

  auto empty = build_sheet_shape(conn, "none");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->layout->row_count(), 0u);
}

TEST_F(ShapeCacheTest, StampsDecideHitsMissesAndReplacement) {
  base::log::ScopedTestSink sink(base::log::Level::Debug);
  auto first = shape_cache(caches, conn, 3, "s1");
  ASSERT_NE(first, nullptr);
  auto again = shape_cache(caches, conn, 3, "s1");
  EXPECT_EQ(again.get(), first.get());  // a hit: the same shared shape
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("shape_cache MISS sheet=s1 want_stamp=3 had=None rebuild="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ms (2 rows)"), std::string::npos);

  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES "
                                 "('r3', 's1', 'user', 2)"));
  auto newer = shape_cache(caches, conn, 4, "s1");
  EXPECT_EQ(newer->layout->row_count(), 3u);
  EXPECT_NE(sink.lines().back().find("want_stamp=4 had=Some(3)"), std::string::npos);
  EXPECT_EQ(first->layout->row_count(), 2u);  // holders keep their shape

  // An older stamp rebuilds for its caller but leaves the newer entry.
  auto older = shape_cache(caches, conn, 2, "s1");
  EXPECT_NE(older.get(), newer.get());
  EXPECT_EQ(shape_cache(caches, conn, 4, "s1").get(), newer.get());
}

TEST_F(ShapeCacheTest, FailedBuildIsLoggedAndLeavesTheCache) {
  base::log::ScopedTestSink sink;
  ASSERT_TRUE(conn.execute_batch("DROP TABLE worksheet_cells; DROP TABLE worksheet_rows;"));
  EXPECT_EQ(shape_cache(caches, conn, 1, "s1"), nullptr);
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_NE(sink.lines()[0].find("shape_cache: build failed for sheet s1: "), std::string::npos);
  EXPECT_TRUE(caches.sheet_shape_cache().read()->empty());
}

TEST_F(ShapeCacheTest, ConcurrentFillsLeaveOneEntryAndUsableShapes) {
  // Two solves missing on the same sheet and stamp at once, each on its own
  // connection, as the stream tasks do. The connections open first: two
  // writers opening at once race for the file's write-ahead log setup, which
  // is not what this test is about.
  for (int round = 0; round < 20; ++round) {
    state::StateCaches shared;
    SheetShapePtr got[2];
    sql::Connection ca = test_support::open_connection(dir_.path() / "p.qw");
    sql::Connection cb = test_support::open_connection(dir_.path() / "p.qw");
    std::thread a([&] { got[0] = shape_cache(shared, ca, 7, "s1"); });
    std::thread b([&] { got[1] = shape_cache(shared, cb, 7, "s1"); });
    a.join();
    b.join();
    ASSERT_NE(got[0], nullptr);
    ASSERT_NE(got[1], nullptr);
    EXPECT_EQ(got[0]->layout->rows(), got[1]->layout->rows());
    auto entries = shared.sheet_shape_cache().read();
    ASSERT_EQ(entries->size(), 1u);
    const auto& entry = entries->at("s1");
    EXPECT_EQ(entry.shape_epoch, 7u);
    EXPECT_TRUE(entry.shape == got[0] || entry.shape == got[1]);  // the later insert stays
  }
}

TEST_F(ShapeCacheTest, ASolveTakesItsShapesFromTheCache) {
  state::AppState app;
  CachedShapes provider(app, conn);
  ASSERT_NE(shape_cache(app, conn, provider.stamp(), "s1"), nullptr);
  // Changed behind the cache's back: the solve still sees the cached shape,
  // so it asked the cache and not the file.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES "
                                 "('r3', 's1', 'user', 2)"));
  cascade::solver::SolveContext ctx(1, conn);
  ctx.shape_provider = &provider;
  ASSERT_TRUE(cascade::solver::load_column_kinds(ctx, "s1").has_value());
  EXPECT_EQ(ctx.layouts.at("s1")->rows(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(ctx.label_index.at("s1").at("QTY"), "a");
  EXPECT_EQ(ctx.default_formulas.size(), 2u);
}

}  // namespace
}  // namespace qw::app::spreadsheet
