// The fault loop: every multi-statement record operation and the pending-raw
// flush, with statement k failing for each k in turn. A failed operation must
// leave the database and the engine exactly as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "tests/cascade/support/worksheet_file.hpp"
#include "tests/cascade/support/table_dump.hpp"

namespace qw::cascade::record_ops {
namespace {

namespace sql = base::sql;
using lang::ColumnSource;
using lang::RowSource;

std::vector<std::string> dump_tables(sql::Connection& conn) { return test_support::dump_worksheet_tables(conn); }

template <typename Map>
std::vector<std::string> sorted_pairs(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  std::sort(out.begin(), out.end());
  return out;
}

// What the engine knows about the fixture's sheets and rows, as comparable text.
std::vector<std::string> dump_engine(const engine::Engine& e) {
  std::vector<std::string> out;
  auto join = [](std::span<const std::string> ids) {
    std::string s;
    for (const auto& id : ids) s += id + ",";
    return s;
  };
  for (const char* sheet : {"1", "2", "L"}) {
    out.push_back(std::string("rows ") + sheet + ": " + join(e.row_ids(sheet)));
    out.push_back(std::string("cols ") + sheet + ": " + join(e.column_ids(sheet)));
    const auto counts = e.row_counts(sheet);
    out.push_back(std::string("counts ") + sheet + ": " + std::to_string(counts.sql_rows) + "/" +
                  std::to_string(counts.sql_markup_rows));
    if (const auto* d = e.column_displays(sheet)) {
      for (auto& p : sorted_pairs(*d)) out.push_back(std::string("display ") + sheet + ": " + p);
    }
    for (const auto& row : e.row_ids(sheet)) {
      if (auto p = e.row_provenance(sheet, row)) out.push_back("prov " + row + ": " + p->id);
    }
  }
  for (auto& p : sorted_pairs(e.sheets_by_name())) out.push_back("name " + p);
  for (auto& p : sorted_pairs(e.sheet_names_by_id())) out.push_back("id " + p);
  for (const auto& [key, entry] : e.promoted_sheets()) {
    out.push_back("promoted " + key + ": " + entry.sheet_id + " key " + entry.key_col);
    for (auto& p : sorted_pairs(entry.labels)) out.push_back("promoted label " + p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RecordOpsFaultTest : public ::testing::Test {
 protected:
  // Two custom sheets with labelled and unlabelled columns, rows and cells;
  // sheet 1 is promoted; a live sheet with one stored markup row.
  void build(sql::Connection& conn, engine::Engine& eng) {
    ASSERT_TRUE(register_sheet(conn, eng, "1", "Costs", "custom", {}, false));
    ASSERT_TRUE(register_sheet(conn, eng, "2", "Other", "custom", {}, false));
    ASSERT_TRUE(register_sheet(conn, eng, "L", "Plan", "live", "h", false));
    for (std::uint32_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(record_column_with_id(conn, eng, "1", i, "c" + std::to_string(i), ColumnSource::user()));
      ASSERT_TRUE(record_row_with_id(conn, eng, "1", i, "r" + std::to_string(i), RowSource::User, {}, {}));
    }
    ASSERT_TRUE(record_column_with_id(conn, eng, "2", 1, "d1", ColumnSource::engine("Length")));
    ASSERT_TRUE(record_column_with_id(conn, eng, "L", 1, "l1", ColumnSource::user()));
    ASSERT_TRUE(record_row_with_id(conn, eng, "L", 1, "m1", RowSource::EngineMarkup, "mk1", {}));
    ASSERT_TRUE(update_column_name(conn, eng, "1", "c1", "Qty"));
    ASSERT_TRUE(update_column_name(conn, eng, "1", "c2", "Unit price"));
    ASSERT_TRUE(mark_promoted(conn, eng, "1", "c1"));
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO markups (id) VALUES ('mk1');"
        "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES"
        " ('1', 'r1', 'c1', 'a'), ('1', 'r2', 'c2', '=1'), ('1', 'r3', 'c3', 'z'), ('L', 'm1', 'l1', 'x');"));
  }

  using Op = std::function<bool(sql::Connection&, engine::Engine&)>;

  // Runs `op` with statement k failing, for k = 1, 2 ... until the operation
  // gets through without reaching the fault; returns how many runs failed.
  int fault_loop(const std::string& name, const Op& op) {
    SCOPED_TRACE(name);
    for (std::uint64_t k = 1; k < 100; ++k) {
      SCOPED_TRACE(k);
      test_support::TempDir dir;
      sql::Connection conn = test_support::open_worksheet_file(dir.path() / "p.qw");
      engine::Engine eng;
      build(conn, eng);
      if (HasFatalFailure()) return -1;
      const auto tables = dump_tables(conn);
      const auto engine_before = dump_engine(eng);
      conn.inject_fault_at(k);
      const bool ok = op(conn, eng);
      if (conn.fault_pending()) {
        conn.clear_fault();
        EXPECT_TRUE(ok) << "the operation failed without a fault";
        EXPECT_NE(dump_tables(conn), tables) << "the operation changed nothing";
        return static_cast<int>(k - 1);
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(dump_tables(conn), tables);
      EXPECT_EQ(dump_engine(eng), engine_before);
    }
    ADD_FAILURE() << "never got through";
    return -1;
  }
};

TEST_F(RecordOpsFaultTest, RowOperations) {
  EXPECT_GE(fault_loop("insert at front",
                       [](auto& c, auto& e) { return record_row(c, e, "1", 1, RowSource::User, {}, {}).has_value(); }),
            3);
  EXPECT_GE(fault_loop("insert with id",
                       [](auto& c, auto& e) {
                         return record_row_with_id(c, e, "1", 2, "new", RowSource::User, {}, {}).has_value();
                       }),
            4);
  EXPECT_GE(fault_loop("remove middle row", [](auto& c, auto& e) { return remove_row(c, e, "1", 2).has_value(); }),
            4);
  EXPECT_GE(fault_loop("remove markup row", [](auto& c, auto& e) { return remove_row(c, e, "L", 1).has_value(); }),
            4);
}

TEST_F(RecordOpsFaultTest, ColumnOperations) {
  EXPECT_GE(fault_loop("insert column",
                       [](auto& c, auto& e) {
                         return record_column_with_id(c, e, "1", 1, "c9", ColumnSource::engine("Area")).has_value();
                       }),
            4);
  EXPECT_GE(fault_loop("remove labelled column",
                       [](auto& c, auto& e) { return remove_column(c, e, "1", 2).has_value(); }),
            5);
  EXPECT_GE(fault_loop("move to front", [](auto& c, auto& e) { return move_column(c, e, "1", "c3", 1).has_value(); }),
            5);
  EXPECT_GE(fault_loop("move to back", [](auto& c, auto& e) { return move_column(c, e, "1", "c1", 3).has_value(); }),
            5);
  EXPECT_GE(fault_loop("rename column",
                       [](auto& c, auto& e) { return update_column_name(c, e, "1", "c3", "Total").has_value(); }),
            4);
}

TEST_F(RecordOpsFaultTest, SheetOperations) {
  EXPECT_GE(fault_loop("promote other", [](auto& c, auto& e) { return mark_promoted(c, e, "2", "d1").has_value(); }),
            5);
  EXPECT_GE(fault_loop("change key", [](auto& c, auto& e) { return update_key_column(c, e, "1", "c2").has_value(); }),
            4);
  EXPECT_GE(fault_loop("demote", [](auto& c, auto& e) { return mark_demoted(c, e, "1").has_value(); }), 3);
  EXPECT_GE(fault_loop("rename sheet", [](auto& c, auto& e) { return update_sheet_name(c, e, "1", "Sums").has_value(); }),
            2);
  EXPECT_GE(fault_loop("delete sheet", [](auto& c, auto& e) { return unregister_sheet(c, e, "1").has_value(); }), 2);
}

TEST_F(RecordOpsFaultTest, PendingRawFlush) {
  EXPECT_GE(fault_loop("flush",
                       [](auto& c, auto& e) {
                         PendingRaws raws;
                         raws[{"1", "r1"}] = {{"c1", "b"}, {"c2", ""}};
                         raws[{"1", "r2"}] = {{"c2", ""}};
                         return flush_pending_raws(std::move(raws), c, e).has_value();
                       }),
            6);
}

}  // namespace
}  // namespace qw::cascade::record_ops
