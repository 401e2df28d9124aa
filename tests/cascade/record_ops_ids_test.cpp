#include <gtest/gtest.h>

#include "cascade/record_ops/ids.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace sql = base::sql;

// The two tables as far as ids go; `marked` adds the file's high-water mark.
sql::Connection id_tables(bool marked) {
  auto conn = sql::Connection::open_memory();
  EXPECT_TRUE(conn);
  EXPECT_TRUE(
      conn->execute_batch("CREATE TABLE worksheets (id TEXT PRIMARY KEY);"
                          "CREATE TABLE worksheet_columns (id TEXT PRIMARY KEY);"));
  if (marked) {
    EXPECT_TRUE(conn->execute_batch(kIdMarksSql));
  }
  return std::move(*conn);
}

TEST(EngineIdAllocationTest, NextIdIsNumericMaximumPlusOne) {
  struct Case {
    std::vector<std::string> ids;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {{}, 1}, {{"1", "2", "10"}, 11}, {{"abc", "3"}, 4}, {{"abc"}, 1}, {{"007"}, 8},
  };
  for (const bool marked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (marked ? "marked " : "unmarked ") << c.want);
      sql::Connection conn = id_tables(marked);
      for (const auto& id : c.ids) {
        ASSERT_TRUE(conn.execute("INSERT INTO worksheets (id) VALUES (?1)", id));
        ASSERT_TRUE(conn.execute("INSERT INTO worksheet_columns (id) VALUES (?1)", id));
      }
      EXPECT_EQ(next_sheet_id(conn).value(), c.want);
      EXPECT_EQ(next_column_id(conn).value(), c.want);
    }
  }
}

TEST(EngineIdAllocationTest, ADeletedIdIsNeverHandedOutAgain) {
  sql::Connection conn = id_tables(true);
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO worksheets VALUES ('1'), ('5');"
                         "INSERT INTO worksheet_columns VALUES ('1'), ('2'), ('3');"));
  ASSERT_TRUE(
      conn.execute_batch("DELETE FROM worksheets WHERE id = '5'; DELETE FROM worksheet_columns WHERE id = '3';"));
  EXPECT_EQ(next_sheet_id(conn).value(), 6u);
  EXPECT_EQ(next_column_id(conn).value(), 4u);
  // Every id stored counts, whoever chose it; the two tables keep marks of their own.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_columns VALUES ('9'); DELETE FROM worksheet_columns;"));
  EXPECT_EQ(next_column_id(conn).value(), 10u);
  EXPECT_EQ(next_sheet_id(conn).value(), 6u);
  // A rolled-back insert leaves the mark where it was.
  ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO worksheets VALUES ('40'); ROLLBACK;"));
  EXPECT_EQ(next_sheet_id(conn).value(), 6u);
}

TEST(EngineIdAllocationTest, AFileWithoutAMarkTakesTheLargestIdPresent) {
  sql::Connection conn = id_tables(false);
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO worksheets VALUES ('1'), ('5');"
                         "INSERT INTO worksheet_columns VALUES ('abc'), ('7');"));
  EXPECT_EQ(next_sheet_id(conn).value(), 6u);
  // The mark's upkeep at open derives it from what is stored, and a second
  // run leaves a mark that has moved past the ids present.
  ASSERT_TRUE(conn.execute_batch(kIdMarksSql));
  ASSERT_TRUE(conn.execute_batch("DELETE FROM worksheets WHERE id = '5'; DELETE FROM worksheet_columns;"));
  ASSERT_TRUE(conn.execute_batch(kIdMarksSql));
  EXPECT_EQ(next_sheet_id(conn).value(), 6u);
  EXPECT_EQ(next_column_id(conn).value(), 8u);
}

TEST(EngineIdAllocationTest, ErrorsPassThrough) {
  auto conn = sql::Connection::open_memory();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(next_sheet_id(*conn));  // no such table
  EXPECT_FALSE(next_column_id(*conn));
}

}  // namespace
}  // namespace qw::cascade::record_ops
