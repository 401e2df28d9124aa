// Cell persistence on real project files.
#include "quarrow/spreadsheet/persistence.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/printer.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;

class PersistenceTest : public ::testing::Test {
 protected:
  PersistenceTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(db::ensure_schema(conn));
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('s1', 'Takeoff', 'custom', 'now', 'now');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position, source) VALUES "
        "  ('a', 's1', 'Qty', 0, '{\"kind\":\"user\"}'),"
        "  ('b', 's1', ' Rate ', 1, '{\"kind\":\"user\"}'),"
        "  ('c', 's1', 'Total', 2, '{\"kind\":\"user\"}');"
        "UPDATE worksheet_columns SET default_formula = '=[Qty]*[Rate]' WHERE id = 'c';"
        "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('r1', 's1', 'user', 0),"
        "  ('r2', 's1', 'user', 1);"));
  }
  std::int64_t generation() {
    return conn.query_scalar<std::int64_t>("SELECT generation FROM worksheets WHERE id = 's1'").value();
  }
  std::optional<std::string> raw(const char* row, const char* col) {
    return conn
        .query_optional<std::string>("SELECT raw FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                     [](const sql::Statement& s) { return s.get<std::string>(0); }, row, col)
        .value();
  }
  std::optional<sql::Blob> blob(const char* row, const char* col) {
    return conn
        .query_scalar<std::optional<sql::Blob>>("SELECT ast_blob FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                                row, col)
        .value();
  }

  test_support::TempDir dir_;
  sql::Connection conn;
};

PendingCells batch(std::initializer_list<std::tuple<const char*, const char*, const char*>> cells) {
  PendingCells out;
  for (auto [row, col, raw] : cells) out[{"s1", row}][col] = raw;
  return out;
}

TEST_F(PersistenceTest, LiteralsFormulasAndClears) {
  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES "
                                 "('s1', 'r2', 'a', 'old'), ('s1', 'r2', 'c', '=1')"));
  const auto gen = generation();
  auto report = drain_pending_in_own_tx(
      batch({{"r1", "a", "12"}, {"r1", "b", "=[Rate]*A1+[Qty]"}, {"r2", "a", ""}, {"r2", "c", ""}}), conn);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->rows_written, 2u);
  EXPECT_EQ(generation(), gen + 1);  // one bump per sheet per drain

  EXPECT_EQ(raw("r1", "a"), "12");
  EXPECT_FALSE(blob("r1", "a").has_value());
  // The formula's tree is stored and binds the home sheet's labels and cells.
  auto b = blob("r1", "b");
  ASSERT_TRUE(b.has_value());
  auto tree = cascade::lang::decode_ast_blob(std::span<const std::uint8_t>(*b));
  ASSERT_TRUE(tree);
  cascade::engine::SheetLayout layout({"r1", "r2"}, {"a", "b", "c"});
  EXPECT_EQ(cascade::lang::print_expr(*tree, {&layout, &cascade::lang::empty_layout_lookup()}), "[Rate]*A1+[Qty]");
  EXPECT_FALSE(raw("r2", "a").has_value());  // cleared: deleted
  EXPECT_EQ(raw("r2", "c"), "");             // cleared over a default formula: the empty raw shadows it
  EXPECT_FALSE(blob("r2", "c").has_value());
}

TEST_F(PersistenceTest, UnparseableFormulaKeepsItsRawWithANullBlobAndAShortLog) {
  base::log::ScopedTestSink sink;
  const std::string long_tail(200, 'x');
  const std::string bad = "=1+\"" + long_tail;
  PendingCells cells;
  cells[{"s1", "r1"}]["a"] = bad;
  ASSERT_TRUE(drain_pending_in_own_tx(cells, conn));
  EXPECT_EQ(raw("r1", "a"), bad);
  EXPECT_FALSE(blob("r1", "a").has_value());
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("cell drain: parse-for-ast failed at sheet=s1 row=r1 col=a raw="), std::string::npos) << line;
  EXPECT_NE(line.find("persisting raw with NULL ast_blob"), std::string::npos);
  EXPECT_EQ(line.find(long_tail), std::string::npos);  // never the whole formula
}

TEST_F(PersistenceTest, MissingRowRefusesTheBatchAndKeepsItForARetry) {
  const auto gen = generation();
  auto cells = batch({{"r1", "a", "1"}, {"gone", "a", "2"}});
  auto r = drain_pending_in_own_tx(cells, conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "INVALID_ARGUMENT");
  EXPECT_EQ(r.error().detail(),
            "drain_into_db_strict: row gone on worksheet s1 not found; aborting batch (transaction rolled back, no "
            "rows committed)");
  EXPECT_FALSE(raw("r1", "a").has_value());
  EXPECT_EQ(generation(), gen);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(cells.size(), 2u);  // still there to retry

  ASSERT_TRUE(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('gone', 's1', 'user', 2)"));
  ASSERT_TRUE(drain_pending_in_own_tx(cells, conn));
  EXPECT_EQ(raw("gone", "a"), "2");
}

TEST_F(PersistenceTest, EmptyBatchTouchesNothing) {
  const auto gen = generation();
  EXPECT_EQ(drain_pending_in_own_tx({}, conn)->rows_written, 0u);
  EXPECT_EQ(drain_pending_in_caller_tx({}, conn)->rows_written, 0u);
  EXPECT_EQ(generation(), gen);
  // A clear with nothing stored and no default still counts and bumps.
  ASSERT_TRUE(drain_pending_in_own_tx(batch({{"r1", "b", ""}}), conn));
  EXPECT_EQ(generation(), gen + 1);
}

}  // namespace
}  // namespace qw::app::spreadsheet
