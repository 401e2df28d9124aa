// The sheet shape cache over a real project file.
#include "quarrow/spreadsheet/shape_cache.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;

class ShapeCacheTest : public ::testing::Test {
 protected:
  ShapeCacheTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(db::ensure_schema(conn));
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
  EXPECT_EQ(shape->column_by_label.size(), 1u);
  EXPECT_EQ(shape->column_by_label.at("Qty"), "a");  // first in position order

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

}  // namespace
}  // namespace qw::app::spreadsheet
