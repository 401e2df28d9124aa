#include <gtest/gtest.h>

#include "cascade/record_ops/ids.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace sql = base::sql;

TEST(EngineIdAllocationTest, NextIdIsNumericMaximumPlusOne) {
  struct Case {
    std::vector<std::string> ids;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {{}, 1}, {{"1", "2", "10"}, 11}, {{"abc", "3"}, 4}, {{"abc"}, 1}, {{"007"}, 8},
  };
  for (const auto& c : cases) {
    auto conn = sql::Connection::open_memory();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE worksheets (id TEXT PRIMARY KEY);"
                                    "CREATE TABLE worksheet_columns (id TEXT PRIMARY KEY);"));
    for (const auto& id : c.ids) {
      ASSERT_TRUE(conn->execute("INSERT INTO worksheets (id) VALUES (?1)", id));
      ASSERT_TRUE(conn->execute("INSERT INTO worksheet_columns (id) VALUES (?1)", id));
    }
    EXPECT_EQ(next_sheet_id(*conn).value(), c.want);
    EXPECT_EQ(next_column_id(*conn).value(), c.want);
  }
}

TEST(EngineIdAllocationTest, DeletingTheLargestFreesItsNumberAndErrorsPassThrough) {
  auto conn = sql::Connection::open_memory();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(next_sheet_id(*conn));  // no such table
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE worksheets (id TEXT PRIMARY KEY);"
                                  "INSERT INTO worksheets VALUES ('1'), ('5');"));
  EXPECT_EQ(next_sheet_id(*conn).value(), 6u);
  ASSERT_TRUE(conn->execute("DELETE FROM worksheets WHERE id = '5'"));
  EXPECT_EQ(next_sheet_id(*conn).value(), 2u);
}

}  // namespace
}  // namespace qw::cascade::record_ops
