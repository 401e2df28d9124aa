// Column reconciliation of live sheets: engine_tag columns for new property
// keys, labels from schemas, the engine < engine_tag < user order, and the
// generation raised only by a run that wrote.
#include "quarrow/db/worksheets/reconcile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

using Strings = std::vector<std::string>;

class ReconcileTest : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d", "Doc");
    version("h", "d");
    sheet("1", "Live", "live", "h");
  }
  void engine_col(std::string_view id, std::string_view var, int position) {
    column(id, "1", std::string(var), R"({"kind":"engine","var":")" + std::string(var) + "\"}", position);
  }
  void tag_col(std::string_view id, std::optional<std::string> label, std::string_view name, int position) {
    column(id, "1", std::move(label), R"({"kind":"engine_tag","name":")" + std::string(name) + "\"}", position);
  }
  void schema(std::string_view id, std::string_view label) {
    exec("INSERT INTO property_schemas (id, label, type) VALUES (?1, ?2, 'text')", id, label);
  }
  std::int64_t generation() { return count("SELECT generation FROM worksheets WHERE id = '1'"); }
  // id|label|source|position| in position order.
  Strings columns() { return dump("SELECT id, label, source, position FROM worksheet_columns ORDER BY position, id"); }
  QwResult<bool> run(std::set<std::string> extra = {}) {
    return test_support::written(conn, [&](app::db::WriteTx& tx) { return reconcile_columns(tx, "1", "h", extra); });
  }
};

TEST_F(ReconcileTest, CreatesTagColumnsInKeyOrderThenOrdersEngineTagUser) {
  const char* vars[] = {"Type", "Page", "Quantity", "Unit", "Count", "Length", "Area"};
  for (int i = 0; i < 7; ++i) engine_col(std::to_string(i + 1), vars[i], i);
  column("8", "1", "Notes", R"({"kind":"user"})", 7);
  schema("6f1c", "Status");
  markup("m1", "h", 0, "polygon", R"({"meta":{"Phase":"A","Quantity":3,"Length":2}})");
  markup("m2", "h", 0, "polygon", R"({"meta":{"6f1c":"open","Phase":null}})");

  auto wrote = run();
  ASSERT_TRUE(wrote) << wrote.error().debug();
  EXPECT_TRUE(*wrote);
  Strings expected;
  for (int i = 0; i < 7; ++i) {
    expected.push_back(std::to_string(i + 1) + "|" + vars[i] + R"(|{"kind":"engine","var":")" + vars[i] + "\"}|" +
                       std::to_string(i) + "|");
  }
  // Ascending key order: "6f1c" before "Phase"; ids drawn one after the other.
  expected.push_back(R"(9|Status|{"kind":"engine_tag","name":"6f1c"}|7|)");
  expected.push_back(R"(10|Phase|{"kind":"engine_tag","name":"Phase"}|8|)");
  expected.push_back(R"(8|Notes|{"kind":"user"}|9|)");
  EXPECT_EQ(columns(), expected);
  EXPECT_EQ(generation(), 1);

  // Nothing changed since: nothing written, generation kept.
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(columns(), expected);
  EXPECT_EQ(generation(), 1);
}

TEST_F(ReconcileTest, WhichKeysBecomeColumns) {
  engine_col("1", "Length", 0);
  tag_col("2", "Old", "Phase", 1);
  markup("m1", "h", 0, "polygon",
         R"({"meta":{"Quantity":1,"Type":1,"Page":1,"Unit":1,"quantity":1,"TYPE":1,"Length":1,"Phase":1,"Gone":null}})");
  auto wrote = run({"Extra", "Unit", "Page"});
  ASSERT_TRUE(wrote);
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns WHERE source LIKE '%engine_tag%' ORDER BY position"),
            (Strings{"Old|", "Extra|", "TYPE|", "quantity|"}));
}

TEST_F(ReconcileTest, RelabelsFromSchemasOnly) {
  markup("m1", "h", 0, "polygon", R"({"meta":{"k1":"x"}})");
  tag_col("5", std::nullopt, "k2", 0);
  tag_col("6", "Mine", "free", 1);
  ASSERT_TRUE(run());
  EXPECT_EQ(columns(), (Strings{R"(5|NULL|{"kind":"engine_tag","name":"k2"}|0|)",
                                R"(6|Mine|{"kind":"engine_tag","name":"free"}|1|)",
                                R"(7|k1|{"kind":"engine_tag","name":"k1"}|2|)"}));
  const auto gen = generation();

  // Keys that became schema ids take the schema's label on the next run.
  schema("k1", "Key One");
  schema("k2", "Key Two");
  auto wrote = run();
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(columns(), (Strings{R"(5|Key Two|{"kind":"engine_tag","name":"k2"}|0|)",
                                R"(6|Mine|{"kind":"engine_tag","name":"free"}|1|)",
                                R"(7|Key One|{"kind":"engine_tag","name":"k1"}|2|)"}));
  EXPECT_EQ(generation(), gen + 1);
  EXPECT_FALSE(*run());
}

TEST_F(ReconcileTest, EmptySheetGetsPositionsFromZero) {
  markup("m1", "h", 0, "polygon", R"({"meta":{"b":1,"a":2}})");
  ASSERT_TRUE(run());
  EXPECT_EQ(columns(), (Strings{R"(1|a|{"kind":"engine_tag","name":"a"}|0|)",
                                R"(2|b|{"kind":"engine_tag","name":"b"}|1|)"}));
}

TEST_F(ReconcileTest, OrderingKeepsListOrderAmongEqualsAndRenumbersGaps) {
  column("1", "1", "U", R"({"kind":"user"})", -3);
  tag_col("2", "A", "a", 4);
  tag_col("3", "B", "b", 4);
  engine_col("4", "Type", 10);
  column("5", "1", "Bad", "not json", 0);  // reads as a user column
  auto wrote = run();
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(dump("SELECT id, position FROM worksheet_columns ORDER BY position"),
            (Strings{"4|0|", "2|1|", "3|2|", "1|3|", "5|4|"}));
  EXPECT_EQ(generation(), 1);
}

// The desktop's write commits what a failed operation left standing: the
// run's own savepoint must have taken back every write before the failing one.
TEST_F(ReconcileTest, AFailedRunLeavesNothingInAWriteThatCommits) {
  engine_col("1", "Type", 0);
  column("2", "1", "U", R"({"kind":"user"})", 1);
  schema("s", "Label S");
  tag_col("3", "old", "s", 5);
  markup("m1", "h", 0, "polygon", R"({"meta":{"new":1}})");
  install_write_faults({"BEFORE INSERT ON worksheet_columns", "BEFORE UPDATE ON worksheet_columns",
                        "BEFORE UPDATE ON worksheets"});
  const auto before = snapshot();
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    fail_write(k);
    auto r = test_support::written_even_if_failed(
        conn, [&](app::db::WriteTx& tx) { return reconcile_columns(tx, "1", "h"); });
    if (r) break;
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn.in_transaction());
    ASSERT_LT(k, 20);
  }
  // insert, relabel, three position moves, generation: six writes.
  EXPECT_EQ(k, 7);
  EXPECT_EQ(columns(), (Strings{R"(1|Type|{"kind":"engine","var":"Type"}|0|)",
                                R"(3|Label S|{"kind":"engine_tag","name":"s"}|1|)",
                                R"(4|new|{"kind":"engine_tag","name":"new"}|2|)", R"(2|U|{"kind":"user"}|3|)"}));
  EXPECT_EQ(generation(), 1);
}

TEST_F(ReconcileTest, MissingSheetFailsOnTheColumnInsert) {
  markup("m1", "h", 0, "polygon", R"({"meta":{"a":1}})");
  auto r = test_support::written(conn, [&](app::db::WriteTx& tx) { return reconcile_columns(tx, "99", "h"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_columns"), 0);
}

}  // namespace
}  // namespace qw::app::db
