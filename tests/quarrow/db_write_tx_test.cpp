// A write of the project file as a value: its BEGIN IMMEDIATE holds the
// file's write lock from the start, its catch-up runs inside it, its units
// are savepoints, and only its COMMIT makes anything of it reach the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/sqlite.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/write_tx.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::db_write_tx_test {
namespace {

namespace sql = base::sql;
using db::WriteTx;

class WriteTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(file());
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (v INTEGER)"));
  }
  std::string file() const { return (dir_.path() / "w.qw").string(); }
  // What another program reads.
  std::int64_t rows_seen_outside() {
    auto other = sql::Connection::open(file(), sql::OpenMode::ReadOnly);
    EXPECT_TRUE(other);
    auto n = other->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  QwResult<void> insert(WriteTx& tx, int v) {
    auto r = tx.connection().execute("INSERT INTO t (v) VALUES (?1)", v);
    if (!r) return std::unexpected(QwError(r.error()));
    return {};
  }

  test_support::TempDir dir_;
  std::optional<sql::Connection> conn_;
};

TEST_F(WriteTxTest, ItHoldsTheFilesWriteLockFromItsBeginToItsCommit) {
  auto other = sql::Connection::open(file(), sql::OpenOptions{.mode = sql::OpenMode::ReadWrite, .busy_timeout_ms = 0});
  ASSERT_TRUE(other);
  auto tx = WriteTx::begin(*conn_);
  ASSERT_TRUE(tx) << tx.error().message();
  // Before the write has run a statement of its own.
  auto blocked = sql::Transaction::begin(*other, sql::Behavior::Immediate);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_busy());
  ASSERT_TRUE(insert(**tx, 1));
  EXPECT_EQ(rows_seen_outside(), 0);
  ASSERT_TRUE((*tx)->commit());
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(rows_seen_outside(), 1);
  auto free = sql::Transaction::begin(*other, sql::Behavior::Immediate);
  EXPECT_TRUE(free);
}

TEST_F(WriteTxTest, TheCatchUpRunsInsideTheTransactionAndItsFailureEndsTheWrite) {
  bool inside = false;
  auto ok = WriteTx::begin(*conn_, [&](sql::Connection& c) -> QwResult<void> {
    inside = c.in_transaction();
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(inside);
  ASSERT_TRUE((*ok)->commit());

  auto failed = WriteTx::begin(*conn_, [&](sql::Connection& c) -> QwResult<void> {
    EXPECT_TRUE(c.execute("INSERT INTO t (v) VALUES (7)"));
    return std::unexpected(QwError::DatabaseBusy("caught up badly"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), QwError::DatabaseBusy("caught up badly").message());
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(rows_seen_outside(), 0);
}

// A failed unit takes back its own writes alone; a unit released before a
// later failure stays, and the write commits it.
TEST_F(WriteTxTest, AUnitsFailureUndoesItsOwnWritesAndReleasedUnitsAreCommitted) {
  auto tx = WriteTx::begin(*conn_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db::in_savepoint(**tx, [&] { return insert(**tx, 1); }));
  auto failed = db::in_savepoint(**tx, [&]() -> QwResult<void> {
    QW_TRY(insert(**tx, 2));
    // A unit nested in a unit.
    QW_TRY(db::in_savepoint(**tx, [&] { return insert(**tx, 3); }));
    return std::unexpected(QwError::Database("late failure"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(conn_->in_transaction());
  ASSERT_TRUE((*tx)->commit());
  auto values = conn_->query_all<std::int64_t>("SELECT v FROM t ORDER BY v",
                                               [](const sql::Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::int64_t>{1}));
}

TEST_F(WriteTxTest, AWriteLeftWithoutItsCommitLeavesNothing) {
  {
    auto tx = WriteTx::begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db::in_savepoint(**tx, [&] { return insert(**tx, 1); }));
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(rows_seen_outside(), 0);
  // And a write cannot begin inside another transaction.
  ASSERT_TRUE(conn_->execute_batch("BEGIN"));
  EXPECT_FALSE(WriteTx::begin(*conn_));
  ASSERT_TRUE(conn_->execute_batch("ROLLBACK"));
}

// SQLite ended the write under its operation (as an interrupted write does):
// no unit begins on its own after that, and the commit fails.
TEST_F(WriteTxTest, AWriteSqliteEndedBeginsNoUnitAndDoesNotCommit) {
  auto tx = WriteTx::begin(*conn_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert(**tx, 1));
  ASSERT_TRUE(conn_->execute_batch("ROLLBACK"));
  auto unit = (*tx)->savepoint();
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().detail(), "the write this unit belongs to has ended");
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_FALSE((*tx)->commit());
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(rows_seen_outside(), 0);
}

// On the desktop's project connection, a nested unit that finds the write
// ended under it (SQLite ends the whole transaction under some failures)
// is refused, in whichever form it begins, rather than begun as a
// transaction of its own that its release commits.
TEST_F(WriteTxTest, OnTheProjectConnectionAUnitOfAnEndedWriteCommitsNothing) {
  conn_.reset();
  auto opened = db::open_project_connection(file(), db::ConnectionProfile::ProjectWriter);
  ASSERT_TRUE(opened) << opened.error().message();
  sql::Connection& conn = *opened;
  struct Case {
    const char* name;
    std::function<QwResult<void>(sql::Connection&)> unit;
  };
  const auto insert_in = [](auto scope, sql::Connection& c) -> QwResult<void> {
    if (!scope) return std::unexpected(QwError(scope.error()));
    if (auto r = c.execute("INSERT INTO t (v) VALUES (2)"); !r) return std::unexpected(QwError(r.error()));
    if (auto r = scope->commit(); !r) return std::unexpected(QwError(r.error()));
    return {};
  };
  const Case cases[] = {
      {"savepoint", [&](sql::Connection& c) { return insert_in(sql::Savepoint::begin(c, "qw_unit"), c); }},
      {"scope joined under a savepoint",
       [&](sql::Connection& c) {
         return insert_in(sql::TransactionScope::begin(c, sql::Behavior::Immediate, sql::Join::Savepoint), c);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto tx = WriteTx::begin(conn);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(insert(**tx, 1));
    ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
    auto unit = k.unit(conn);
    ASSERT_FALSE(unit);
    EXPECT_NE(unit.error().detail().find("outside a transaction is refused"), std::string::npos)
        << unit.error().message();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_FALSE((*tx)->commit());
    EXPECT_EQ(rows_seen_outside(), 0);
  }
}

}  // namespace
}  // namespace qw::app::db_write_tx_test
