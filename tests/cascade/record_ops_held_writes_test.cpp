// Cell writes held back and written out together in key order: the table
// they leave is the one writing them in turn, in the order held, leaves (the
// same cells, texts and trees, each new cell under the rowid it would have
// got), near the end of the rowid range too; a failure names the write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/record_ops/sheets.hpp"
#include "tests/cascade/support/worksheet_file.hpp"

namespace qw::cascade {
namespace {

namespace sql = base::sql;
using record_ops::CellWrites;
using record_ops::HeldCellWrites;

struct Write {
  std::size_t tag;
  std::string row, col, raw;
  std::optional<std::string> tree;
};

class HeldCellWritesTest : public ::testing::Test {
 protected:
  // Row ids out of key order, three of them alike in their first eight bytes.
  const std::vector<std::string> rows = {"r2", "r1", "row-of-b", "row-of-a", "row-of", "a", "zz"};
  const std::vector<std::string> cols = {"c2", "c1", "c3"};

  HeldCellWritesTest() : conn(test_support::open_worksheet_file(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(record_ops::register_sheet(conn, eng, "1", "Costs", "custom", {}, false));
    for (std::size_t i = 0; i < cols.size(); ++i) {
      ASSERT_TRUE(record_ops::record_column_with_id(conn, eng, "1", static_cast<std::uint32_t>(i + 1), cols[i],
                                                    lang::ColumnSource::user()));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(record_ops::record_row_with_id(conn, eng, "1", static_cast<std::uint32_t>(i + 1), rows[i],
                                                 lang::RowSource::User, {}, {}));
    }
  }

  bool stored(const std::string& row, const std::string& col) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                           row, col)
               .value() != 0;
  }

  // Every cell in physical order; without rowids, in key order.
  std::vector<std::string> table(bool with_rowid = true) {
    auto lines = conn.query_all<std::string>(
        with_rowid ? "SELECT rowid || '|' || row_id || '|' || col_id || '|' || raw || '|' || quote(ast_blob) "
                     "FROM worksheet_cells ORDER BY rowid"
                   : "SELECT row_id || '|' || col_id || '|' || raw || '|' || quote(ast_blob) "
                     "FROM worksheet_cells ORDER BY row_id, col_id",
        [](const sql::Statement& s) { return s.get<std::string>(0); });
    EXPECT_TRUE(lines);
    return lines.value_or(std::vector<std::string>{});
  }

  // The table the writes leave written in turn, rolled back afterwards.
  std::vector<std::string> written_in_turn(const std::vector<Write>& writes, bool with_rowid = true) {
    auto sp = sql::Savepoint::begin(conn, "qw_test_in_turn");
    EXPECT_TRUE(sp);
    {
      auto w = CellWrites::prepare(conn);
      EXPECT_TRUE(w);
      for (const Write& x : writes) EXPECT_TRUE(w->write_raw_with_blob("1", x.row, x.col, x.raw, x.tree));
    }
    auto out = table(with_rowid);
    EXPECT_TRUE(sp->rollback());
    return out;
  }

  // Holds the writes (each told whether it creates its cell) and writes them
  // out at each place `outs` names and at the end.
  std::expected<void, HeldCellWrites::Failure> held(const std::vector<Write>& writes,
                                                    const std::set<std::size_t>& outs = {}) {
    auto w = CellWrites::prepare(conn);
    EXPECT_TRUE(w);
    HeldCellWrites batch(*w, "1");
    std::set<std::pair<std::string, std::string>> held_cells;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (outs.contains(i)) {
        if (auto r = batch.write_out(); !r) return r;
        held_cells.clear();
      }
      const Write& x = writes[i];
      const bool creates = !stored(x.row, x.col) && held_cells.insert({x.row, x.col}).second;
      batch.hold(x.tag, x.row, x.col, x.raw, x.tree ? &*x.tree : nullptr, creates);
    }
    return batch.write_out();
  }

  qw::test_support::TempDir dir_;
  sql::Connection conn;
  engine::Engine eng;
};

TEST_F(HeldCellWritesTest, RandomBatchesLeaveTheTableThatWritingThemInTurnLeaves) {
  const std::vector<std::string> raws = {"x", "=1+1", "y", "=[C1]*2"};
  std::mt19937 rng(20261225);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Write> writes(1 + pick(14));
    for (std::size_t i = 0; i < writes.size(); ++i) {
      Write& x = writes[i];
      x.tag = i;
      x.row = rows[pick(rows.size())];
      x.col = cols[pick(cols.size())];
      x.raw = raws[pick(raws.size())];
      if (x.raw.starts_with('=') && pick(3) != 0) x.tree = "tree of " + x.raw + " " + std::to_string(pick(2));
    }
    std::set<std::size_t> outs;
    if (pick(3) == 0) outs.insert(pick(writes.size()));
    const auto expected = written_in_turn(writes);
    auto sp = sql::Savepoint::begin(conn, "qw_test_held");
    ASSERT_TRUE(sp);
    auto r = held(writes, outs);
    ASSERT_TRUE(r) << r.error().error.message;
    ASSERT_EQ(table(), expected);
    // The next round starts from what this one left, with a gap at the end of
    // the rowids now and then (where the next new cell takes a lower one).
    ASSERT_TRUE(sp->commit());
    if (pick(4) == 0) {
      ASSERT_TRUE(conn.execute("DELETE FROM worksheet_cells WHERE rowid = (SELECT max(rowid) FROM worksheet_cells)"));
    }
  }
}

TEST_F(HeldCellWritesTest, CellsMadeNearTheEndOfTheRowidRangeAreAllWritten) {
  // Past the largest rowid SQLite picks free ones at random, so only what the
  // cells hold is compared.
  for (std::int64_t room : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    auto sp = sql::Savepoint::begin(conn, "qw_test_room");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(
        conn.execute("INSERT INTO worksheet_cells (rowid, worksheet_id, row_id, col_id, raw) "
                     "VALUES (?1, '1', 'zz', 'c3', 'last')",
                     std::numeric_limits<std::int64_t>::max() - room));
    const std::vector<Write> writes = {{0, "r2", "c1", "a", std::nullopt},    {1, "r1", "c1", "=1", "t"},
                                       {2, "a", "c2", "b", std::nullopt},     {3, "r2", "c1", "a2", std::nullopt},
                                       {4, "zz", "c3", "over", std::nullopt}, {5, "row-of", "c1", "c", std::nullopt}};
    const auto expected = written_in_turn(writes, false);
    auto r = held(writes);
    ASSERT_TRUE(r) << r.error().error.message;
    EXPECT_EQ(table(false), expected);
    EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells").value(), 5);
    // No rowid wrapped round past the end of the range.
    EXPECT_GT(conn.query_scalar<std::int64_t>("SELECT min(rowid) FROM worksheet_cells").value(), 0);
    ASSERT_TRUE(sp->rollback());
  }
}

TEST_F(HeldCellWritesTest, AFailedWriteNamesTheFirstHoldOfItsCell) {
  // A new cell on a row or column the sheet does not store breaks a foreign
  // key; a write over a stored cell is refused by a trigger. A cell written
  // twice is named by its first write.
  ASSERT_TRUE(
      conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('1', 'r1', 'c1', 'x')"));
  ASSERT_TRUE(
      conn.execute("CREATE TEMP TRIGGER refuse_raw BEFORE UPDATE ON worksheet_cells "
                   "WHEN NEW.raw = 'refused' BEGIN SELECT RAISE(ABORT, 'raw refused'); END"));
  struct Case {
    std::vector<Write> writes;
    std::size_t tag;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {{{3, "r1", "c1", "y", std::nullopt},
        {7, "nosuch", "c1", "z", std::nullopt},
        {9, "nosuch", "c1", "z2", std::nullopt}},
       7,
       "FOREIGN KEY"},
      {{{4, "zz", "c1", "y", std::nullopt}, {5, "r2", "nocol", "z", std::nullopt}}, 5, "FOREIGN KEY"},
      {{{2, "r1", "c1", "y", std::nullopt}, {6, "r1", "c1", "refused", std::nullopt}}, 2, "raw refused"},
  };
  for (const Case& c : cases) {
    auto sp = sql::Savepoint::begin(conn, "qw_test_fail");
    ASSERT_TRUE(sp);
    auto r = held(c.writes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tag, c.tag);
    EXPECT_THAT(r.error().error.message, ::testing::HasSubstr(std::string(c.message)));
    ASSERT_TRUE(sp->rollback());
  }
}

}  // namespace
}  // namespace qw::cascade
