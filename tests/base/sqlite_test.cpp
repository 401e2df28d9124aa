#include "base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

namespace qw::base::sql {
namespace {

Connection memory_db() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Sqlite, EmptySingleRowQuerySaysNoRows) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER, b TEXT)"));
  auto r = db.query_scalar<std::int64_t>("SELECT a FROM t WHERE a = ?1", 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_no_rows());
  EXPECT_EQ(r.error().message, "Query returned no rows");
}

TEST(Sqlite, OptionalQueryTellsNoRowFromFailure) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (3)"));
  auto read_a = [](const Statement& s) { return s.get<std::int64_t>(0); };
  EXPECT_EQ(*db.query_optional<std::int64_t>("SELECT a FROM t WHERE a = ?1", read_a, 3), 3);
  EXPECT_EQ(*db.query_optional<std::int64_t>("SELECT a FROM t WHERE a = ?1", read_a, 4), std::nullopt);
  auto bad = db.query_optional<std::int64_t>("SELECT b FROM t", read_a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such column: b");
}

TEST(Sqlite, BindsAndReadsTypedValues) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB)"));
  Blob blob{0, 1, 255};
  ASSERT_EQ(*db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", 7, "x'y", 2.5, blob), 1);
  ASSERT_EQ(*db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", nullptr, std::optional<std::string>(), 1, blob), 1);
  auto rows = db.query_all<std::tuple<std::optional<std::int64_t>, std::optional<std::string>, double, Blob>>(
      "SELECT a, b, c, d FROM t ORDER BY rowid", [](const Statement& s) -> Result<std::tuple<std::optional<std::int64_t>, std::optional<std::string>, double, Blob>> {
        return std::tuple{*s.get<std::optional<std::int64_t>>(0), *s.get<std::optional<std::string>>(1),
                          *s.get<double>(2), *s.get<Blob>(3)};
      });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<0>((*rows)[0]), 7);
  EXPECT_EQ(std::get<1>((*rows)[0]), "x'y");
  EXPECT_EQ(std::get<2>((*rows)[1]), 1.0);  // an integer reads as a double
  EXPECT_EQ(std::get<3>((*rows)[1]), blob);
  EXPECT_FALSE(std::get<0>((*rows)[1]).has_value());
}

TEST(Sqlite, TypedReadOfWrongStorageClassFails) {
  auto db = memory_db();
  auto r = db.query_scalar<std::string>("SELECT 1 AS n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid column type Integer at index: 0, name: n");
  auto n = db.query_scalar<std::int64_t>("SELECT NULL AS n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "Invalid column type Null at index: 0, name: n");
}

TEST(Sqlite, ConstraintFailureCarriesExtendedCode) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER CHECK (a > 0))"));
  auto r = db.execute("INSERT INTO t VALUES (?1)", -1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_constraint());
  EXPECT_EQ(r.error().code, 275);  // SQLITE_CONSTRAINT_CHECK
  EXPECT_EQ(r.error().message, "CHECK constraint failed: a > 0");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER)"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(*db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db, Behavior::Immediate);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    {
      auto sp = Savepoint::begin(db, "inner");
      ASSERT_TRUE(sp);
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    }  // savepoint rolled back, transaction still open
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
}

std::int64_t count_rows(Connection& db) { return db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1); }

// Each Join mode, with and without a caller's transaction, committed or not:
// what is left in the table once the caller (if any) commits.
TEST(Sqlite, TransactionScopeOwnsOrJoinsAsAsked) {
  struct Case {
    const char* name;
    Join join;
    bool caller_tx;
    bool commit;
    bool begins;                  // false: BEGIN fails
    std::int64_t rows_after;      // the caller's row counts as one
  };
  const Case cases[] = {
      {"own, committed", Join::Never, false, true, true, 1},
      {"own, dropped", Join::Never, false, false, true, 0},
      {"never joins an open transaction", Join::Never, true, true, false, 1},
      {"plain join, no caller: own", Join::Plain, false, false, true, 0},
      {"plain join, committed", Join::Plain, true, true, true, 2},
      {"plain join, dropped: the caller decides", Join::Plain, true, false, true, 2},
      {"savepoint join, no caller: own", Join::Savepoint, false, true, true, 1},
      {"savepoint join, committed", Join::Savepoint, true, true, true, 2},
      {"savepoint join, dropped: only the unit undone", Join::Savepoint, true, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = memory_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER)"));
    std::optional<Transaction> caller;
    if (c.caller_tx) {
      caller.emplace(*Transaction::begin(db));
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (0)"));
    }
    {
      auto scope = TransactionScope::begin(db, Behavior::Immediate, c.join);
      ASSERT_EQ(scope.has_value(), c.begins);
      if (scope) {
        EXPECT_EQ(scope->owns_transaction(), !c.caller_tx);
        EXPECT_TRUE(db.in_transaction());
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
        if (c.commit) {
          ASSERT_TRUE(scope->commit());
        }
      }
    }
    EXPECT_EQ(db.in_transaction(), c.caller_tx);
    if (caller) {
      ASSERT_TRUE(caller->commit());
    }
    EXPECT_EQ(count_rows(db), c.rows_after);
  }
}

TEST(Sqlite, CachedStatementIsReusedAfterDrop) {
  auto db = memory_db();
  const char* sql = "SELECT ?1 + 1";
  sqlite3_stmt* first = nullptr;
  {
    auto st = db.prepare_cached(sql);
    ASSERT_TRUE(st);
    first = st->handle();
  }
  auto again = db.prepare_cached(sql);
  EXPECT_EQ(again->handle(), first);
  auto other = db.prepare_cached(sql);  // the cached one is in use: a fresh statement
  EXPECT_NE(other->handle(), first);
  EXPECT_EQ(*db.query_scalar<std::int64_t>(sql, 41), 42);
}

}  // namespace
}  // namespace qw::base::sql

namespace qw::base::sql {
namespace {

TEST(Sqlite, MoveAssignmentReleasesTheOldHandles) {
  auto a = Connection::open_memory();
  auto b = Connection::open_memory();
  ASSERT_TRUE(a && b);
  { auto st = a->prepare_cached("SELECT 1"); }  // leaves a cached statement in `a`
  { auto st = b->prepare_cached("SELECT 2"); }
  *a = std::move(*b);
  EXPECT_EQ(*a->query_scalar<std::int64_t>("SELECT 2"), 2);
  auto s1 = a->prepare("SELECT 3");
  auto s2 = a->prepare_cached("SELECT 4");
  *s1 = std::move(*s2);  // the plain statement is finalized, the cached one moves over
  ASSERT_TRUE(*s1->step());
  EXPECT_EQ(s1->int64_at(0), 4);
}

}  // namespace
}  // namespace qw::base::sql

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <functional>
#include <string_view>
#include <vector>

#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "tests/support/temp_dir.hpp"

namespace qw::base::sql {
namespace {

TEST(Sqlite, Uint32ReadRefusesValuesOutsideItsRange) {
  auto db = memory_db();
  struct Case {
    const char* sql;
    std::optional<std::uint32_t> expected;
  };
  for (const Case& c : {Case{"SELECT 0", 0u}, Case{"SELECT 4294967295", 4294967295u}, Case{"SELECT -1", {}},
                        Case{"SELECT -4294967296", {}}, Case{"SELECT 4294967296", {}}}) {
    auto r = db.query_scalar<std::uint32_t>(c.sql);
    if (c.expected) {
      EXPECT_EQ(r, *c.expected) << c.sql;
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().code, Error::kColumnType) << c.sql;
    }
  }
}

TEST(Sqlite, TupleReadTakesConsecutiveColumnsAndFailsOnTheFirstBadOne) {
  auto db = memory_db();
  using Row = std::tuple<std::int64_t, std::optional<std::string>, std::string>;
  auto read = [](const Statement& s) { return s.get_tuple<std::int64_t, std::optional<std::string>, std::string>(); };
  EXPECT_EQ(db.query_row<Row>("SELECT 1, NULL, 'x'", read), (Row{1, std::nullopt, "x"}));
  auto skipped = db.query_row<std::tuple<std::string>>(
      "SELECT 1, 'y'", [](const Statement& s) { return s.get_tuple<std::string>(1); });
  EXPECT_EQ(skipped, std::tuple<std::string>{"y"});
  auto bad = db.query_row<Row>("SELECT 1, 2, NULL AS z", read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid column type Integer at index: 1, name: 2");
}

TEST(Sqlite, RowReadsReportTheStepThatFailed) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x'), (NULL)"));
  auto text = [](const Statement& s) { return s.get<std::string>(0); };
  using Stage = Error::Stage;
  struct Case {
    const char* sql;
    int binds;
    Stage stage;
  };
  for (const Case& c : {Case{"SELECT a FROM missing", 0, Stage::Prepare}, Case{"SELECT a FROM t", 1, Stage::Bind},
                        Case{"SELECT a FROM t ORDER BY rowid", 0, Stage::Step}}) {
    auto r = c.binds ? db.query_all<std::string>(c.sql, text, 1, 2) : db.query_all<std::string>(c.sql, text);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().stage, c.stage) << c.sql;
  }
  auto prep = db.prepare("SELECT ?1, ?2");
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->parameter_count(), 2);
}

TEST(Sqlite, InjectedFaultFailsExactlyTheKthStatementRun) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER)"));
  auto insert_three = [&]() -> Result<void> {
    for (int i = 1; i <= 3; ++i) {
      QW_TRY(db.execute("INSERT INTO t VALUES (?1)", i));
    }
    return {};
  };
  db.inject_fault_at(2);
  EXPECT_TRUE(db.fault_pending());
  auto r = insert_three();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Error::kInjectedFault);
  EXPECT_FALSE(db.fault_pending());
  EXPECT_EQ(*db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 1);  // the second never ran
  db.inject_fault_at(1);
  EXPECT_FALSE(db.execute_batch("DELETE FROM t"));  // a batch counts as one statement
  EXPECT_EQ(*db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
  db.inject_fault_at(5);
  const auto before = db.statements_run();
  ASSERT_TRUE(insert_three());
  EXPECT_EQ(db.statements_run() - before, 3u);
  EXPECT_TRUE(db.fault_pending());  // three runs did not reach the fifth
  db.clear_fault();
  EXPECT_FALSE(db.fault_pending());
}

TEST(Sqlite, CreateNewRefusesAnythingAtThePath) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "new.qw").string();
  {
    auto c = Connection::open(path, OpenMode::CreateNew);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t (a)"));
  }
  auto again = Connection::open(path, OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Error::kExists);
  // A dangling link is refused too: creating through it would make a file elsewhere.
  const std::string link = (dir.path() / "link.qw").string();
  ASSERT_EQ(::symlink((dir.path() / "nowhere.qw").c_str(), link.c_str()), 0);
  auto through = Connection::open(link, OpenMode::CreateNew);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, Error::kExists);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere.qw"));
}

TEST(Sqlite, BusyTimeoutWaitsForAnotherWriter) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "b.qw").string();
  auto a = Connection::open(path);
  auto b = Connection::open(path, OpenOptions{.mode = OpenMode::ReadWrite, .busy_timeout_ms = 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->execute_batch("CREATE TABLE t (a); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  auto r = b->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_busy());
  ASSERT_TRUE(a->execute_batch("COMMIT"));
  ASSERT_TRUE(b->busy_timeout(50));
  EXPECT_TRUE(b->execute("INSERT INTO t VALUES (2)"));
}

// Both ways of waiting out another writer wait for a lock freed within the
// timeout and give up busy on one held past it. The short steps look again
// every millisecond or so, where SQLite's own wait sleeps up to 100 ms at a
// time and can keep missing a lock that is free only between another
// writer's transactions; they keep working on a connection that was moved.
TEST(Sqlite, BusyWaitsOfBothRoadsWaitForAFreedLockAndGiveUpOnAHeldOne) {
  using Wait = Connection::BusyWait;
  for (const Wait how : {Wait::ShortSteps, Wait::SqliteSteps}) {
    SCOPED_TRACE(how == Wait::ShortSteps ? "short steps" : "SQLite's steps");
    test_support::TempDir dir;
    const std::string path = (dir.path() / "b.qw").string();
    auto a = Connection::open(path);
    auto opened = Connection::open(path, OpenOptions{.mode = OpenMode::ReadWrite, .busy_timeout_ms = 0});
    ASSERT_TRUE(a && opened);
    Connection b = std::move(*opened);
    ASSERT_TRUE(b.busy_timeout(200, how));
    Connection waiter = std::move(b);
    ASSERT_TRUE(a->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (a); BEGIN IMMEDIATE;"));
    auto held = Transaction::begin(waiter, Behavior::Immediate);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().is_busy());
    if (how == Wait::ShortSteps) {
      EXPECT_GE(waiter.busy_sleeps(), 20u) << "looked again too seldom in 200 ms";
    } else {
      EXPECT_EQ(waiter.busy_sleeps(), 0u);
    }
    ASSERT_TRUE(waiter.busy_timeout(10000, how));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)a->execute_batch("COMMIT");
    });
    auto got = Transaction::begin(waiter, Behavior::Immediate);
    release.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->commit());
  }
}

// Every road a statement takes (a cached statement, a batch, a BEGIN) counts
// its busy failures on the connection, and no other failure counts.
TEST(Sqlite, BusyFailuresAreCountedOnTheConnection) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "b.qw").string();
  auto a = Connection::open(path);
  auto b = Connection::open(path, OpenOptions{.mode = OpenMode::ReadWrite, .busy_timeout_ms = 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (a UNIQUE); INSERT INTO t VALUES (1);"));
  EXPECT_FALSE(b->execute("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(b->busy_failures(), 0u);
  ASSERT_TRUE(a->execute_batch("BEGIN IMMEDIATE"));
  EXPECT_FALSE(b->execute("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(b->busy_failures(), 1u);
  EXPECT_FALSE(b->execute_batch("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(b->busy_failures(), 2u);
  EXPECT_FALSE(Transaction::begin(*b, Behavior::Immediate));
  EXPECT_EQ(b->busy_failures(), 3u);
  EXPECT_TRUE(b->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"));
  EXPECT_EQ(b->busy_failures(), 3u);
  Connection moved = std::move(*b);
  EXPECT_EQ(moved.busy_failures(), 3u);
  ASSERT_TRUE(a->execute_batch("ROLLBACK"));
}

TEST(Sqlite, TransactionScopeBeginsWithTheBehaviourAsked) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "s.qw").string();
  auto a = Connection::open(path);
  auto b = Connection::open(path, OpenOptions{.mode = OpenMode::ReadWrite, .busy_timeout_ms = 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->execute_batch("CREATE TABLE t (a)"));
  {
    // Immediate takes the write lock at BEGIN: a second writer is refused.
    auto scope = TransactionScope::begin(*a, Behavior::Immediate);
    ASSERT_TRUE(scope);
    auto other = b->execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is_busy());
  }
  {
    // Deferred takes nothing until it writes.
    auto scope = TransactionScope::begin(*a, Behavior::Deferred);
    ASSERT_TRUE(scope);
    EXPECT_TRUE(b->execute("INSERT INTO t VALUES (2)"));
  }
}


// On a connection that refuses writes outside a transaction, every statement
// that would change the database in autocommit is refused before it runs,
// whatever its text looks like and whichever road it takes; a read is not,
// and inside a transaction every one of them runs. The refusal belongs to
// that connection alone.
TEST(Sqlite, AWriteOutsideATransactionIsRefusedOnACheckedConnection) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "w.qw").string();
  // What the connection runs as it opens comes before its refusal.
  auto opened = Connection::open(path, OpenOptions{.refuse_autocommit_writes = true},
                                 [](Connection& c) { return c.execute_batch("CREATE TABLE t (a INTEGER)"); });
  ASSERT_TRUE(opened) << opened.error().message;
  Connection db = std::move(*opened);
  EXPECT_TRUE(db.refuses_writes_outside_transactions());
  // A connection opened later, at whatever handle, carries no refusal.
  auto other = Connection::open(path);
  ASSERT_TRUE(other);
  struct Case {
    const char* sql;
    bool batch;  // through execute_batch rather than a prepared statement
    bool writes;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (2)", false, true},
      {"/* the agent's row */ INSERT INTO t VALUES (2)", false, true},
      {"-- a note\n  update t SET a = 5", false, true},
      {"WITH n(v) AS (VALUES (7)) INSERT INTO t SELECT v FROM n", false, true},
      {"REPLACE INTO t VALUES (3)", false, true},
      {"DELETE FROM t", true, true},
      {"SELECT 1; INSERT INTO t VALUES (4)", true, true},
      {"CREATE TABLE u (x)", false, true},
      {"CREATE INDEX t_a ON t (a)", true, true},
      {"PRAGMA user_version = 7", false, true},
      {"INSERT INTO t VALUES (5) RETURNING a", false, true},
      {"SELECT COUNT(*) FROM t", false, false},
      {"PRAGMA user_version", true, false},
      // A savepoint changes nothing itself, but with no transaction open it
      // begins one of its own, which its release commits.
      {"SAVEPOINT sp; RELEASE sp", true, true},
      {"  savepoint sp; release sp", true, true},
  };
  const auto run = [&](Connection& c, const Case& k) -> Result<void> {
    if (k.batch) return c.execute_batch(k.sql);
    QW_ASSIGN_OR_RETURN(auto st, c.prepare(k.sql));
    QW_TRY(st.execute());
    return {};
  };
  const auto file_state = [&] {
    return std::to_string(count_rows(db)) + " rows, version " +
           std::to_string(db.query_scalar<std::int64_t>("PRAGMA user_version").value_or(-1)) + ", " +
           std::to_string(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema").value_or(-1)) +
           " objects";
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    {
      auto tx = Transaction::begin(other.value());
      ASSERT_TRUE(tx);
      ASSERT_TRUE(other->execute_batch("DELETE FROM t; INSERT INTO t VALUES (1)"));
      ASSERT_TRUE(tx->commit());
    }
    const std::string before = file_state();
    auto outside = run(db, k);
    EXPECT_EQ(outside.has_value(), !k.writes);
    if (!outside) {
      EXPECT_EQ(outside.error().code, Error::kOutsideTransaction) << outside.error().message;
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(file_state(), before);

    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto inside = run(db, k);
    EXPECT_TRUE(inside) << inside.error().message;
    ASSERT_TRUE(tx->rollback());
    // Another connection is not the checked one.
    auto elsewhere = run(other.value(), k);
    EXPECT_TRUE(elsewhere) << elsewhere.error().message;
    ASSERT_TRUE(other->execute_batch("DROP TABLE IF EXISTS u; DROP INDEX IF EXISTS t_a"));
  }

  // A nested unit with no transaction to nest in is refused in either form;
  // a unit of its own, or a plain join (a read), still begins one, and a
  // connection without the refusal lets the nested one begin its own.
  {
    auto sp = Savepoint::begin(db, "qw_unit");
    ASSERT_FALSE(sp);
    EXPECT_EQ(sp.error().code, Error::kOutsideTransaction) << sp.error().message;
    auto joined = TransactionScope::begin(db, Behavior::Immediate, Join::Savepoint);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().code, Error::kOutsideTransaction) << joined.error().message;
    EXPECT_FALSE(db.in_transaction());
    for (Join join : {Join::Never, Join::Plain}) {
      auto own = TransactionScope::begin(db, Behavior::Deferred, join);
      ASSERT_TRUE(own) << own.error().message;
      EXPECT_TRUE(own->owns_transaction());
      ASSERT_TRUE(own->rollback());
    }
    auto unrefused = TransactionScope::begin(other.value(), Behavior::Deferred, Join::Savepoint);
    ASSERT_TRUE(unrefused) << unrefused.error().message;
    EXPECT_TRUE(unrefused->owns_transaction());
    ASSERT_TRUE(unrefused->rollback());
  }

  // A change that hands back rows, stepped and not yet reset, leaves the
  // connection outside any transaction of its own: one begins as SQLite lets it.
  {
    auto st = other->prepare("INSERT INTO t VALUES (8), (9) RETURNING a");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    auto tx = Transaction::begin(other.value());
    EXPECT_TRUE(tx) << tx.error().message;
  }
}

// The lift lets its connection change the file in autocommit while it
// lives, and its end puts back what it found, however its scope is left:
// nested, after a failure inside it, on a connection opened without the
// refusal. The open that asks for the refusal applies it at once, and an
// open whose opening statements fail returns their error.
TEST(Sqlite, TheAutocommitLiftRestoresWhatItFoundOnEveryExit) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "l.qw").string();
  auto opened = Connection::open(path, OpenOptions{.refuse_autocommit_writes = true});
  ASSERT_TRUE(opened);
  Connection& db = *opened;
  const auto refused = [](Connection& c, const char* sql) {
    auto r = c.execute_batch(sql);
    return !r && r.error().code == Error::kOutsideTransaction;
  };
  EXPECT_TRUE(refused(db, "CREATE TABLE t (a INTEGER)"));
  {
    const Connection::AutocommitWriteLift lift(db);
    EXPECT_FALSE(db.refuses_writes_outside_transactions());
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER)"));
    {
      const Connection::AutocommitWriteLift inner(db);
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    }
    // The inner one found the refusal lifted and leaves it so.
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
  }
  EXPECT_TRUE(db.refuses_writes_outside_transactions());
  EXPECT_TRUE(refused(db, "INSERT INTO t VALUES (3)"));

  // Left by a failure on the way out of a unit of work.
  const auto failing = [&]() -> Result<void> {
    const Connection::AutocommitWriteLift lift(db);
    QW_TRY(db.execute("INSERT INTO t VALUES (4)"));
    QW_TRY(db.execute("INSERT INTO no_such_table VALUES (5)"));
    return {};
  };
  ASSERT_FALSE(failing());
  EXPECT_TRUE(refused(db, "INSERT INTO t VALUES (6)"));
  EXPECT_EQ(count_rows(db), 3);

  // A connection that takes changes in autocommit still takes them after.
  auto plain = Connection::open(path);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->refuses_writes_outside_transactions());
  { const Connection::AutocommitWriteLift lift(*plain); }
  EXPECT_TRUE(plain->execute("INSERT INTO t VALUES (7)"));

  auto failed_open = Connection::open(path, OpenOptions{.refuse_autocommit_writes = true},
                                      [](Connection& c) { return c.execute_batch("CREATE TABLE t (a INTEGER)"); });
  ASSERT_FALSE(failed_open);
  EXPECT_NE(failed_open.error().message.find("already exists"), std::string::npos) << failed_open.error().message;
}

// Inside a caller's transaction (a write that commits whatever its units
// left standing) a unit nests only as it says: a BEGIN fails as SQLite's
// does; a savepoint, or a scope joined under one, takes back its own writes
// alone when dropped; a plain join leaves them to the caller. Nothing
// reaches the file before the caller commits, and its rollback takes
// everything back.
TEST(Sqlite, InsideACallersTransactionAUnitNestsOnlyAsItSays) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "h.qw").string();
  auto a = Connection::open(path, OpenOptions{.refuse_autocommit_writes = true}, [](Connection& c) {
    return c.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (a INTEGER)");
  });
  auto b = Connection::open(path, OpenOptions{.mode = OpenMode::ReadWrite, .busy_timeout_ms = 0});
  ASSERT_TRUE(a && b);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_TRUE(b->execute_batch("DELETE FROM t"));
    auto caller = Transaction::begin(*a, Behavior::Immediate);
    ASSERT_TRUE(caller) << caller.error().message;
    EXPECT_TRUE(a->in_transaction());
    // The file's write lock is held from the begin.
    EXPECT_FALSE(b->execute("INSERT INTO t VALUES (100)"));
    auto nested = Transaction::begin(*a, Behavior::Immediate);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
    auto never = TransactionScope::begin(*a, Behavior::Immediate, Join::Never);
    EXPECT_FALSE(never);
    EXPECT_TRUE(a->in_transaction());
    {
      auto unit = TransactionScope::begin(*a, Behavior::Immediate, Join::Savepoint, "kept");
      ASSERT_TRUE(unit) << unit.error().message;
      EXPECT_FALSE(unit->owns_transaction());
      ASSERT_TRUE(a->execute("INSERT INTO t VALUES (1)"));
      ASSERT_TRUE(unit->commit());
    }
    {
      auto unit = TransactionScope::begin(*a, Behavior::Immediate, Join::Savepoint, "dropped");
      ASSERT_TRUE(unit);
      ASSERT_TRUE(a->execute("INSERT INTO t VALUES (2)"));
      ASSERT_TRUE(a->execute("INSERT INTO t VALUES (3)"));
      // Dropped uncommitted: both its rows go, the first unit's stays.
    }
    {
      auto unit = TransactionScope::begin(*a, Behavior::Immediate, Join::Plain);
      ASSERT_TRUE(unit);
      EXPECT_FALSE(unit->owns_transaction());
      ASSERT_TRUE(a->execute("INSERT INTO t VALUES (4)"));
      // Dropped uncommitted too, but its row is the caller's now.
    }
    {
      auto unit = Savepoint::begin(*a);
      ASSERT_TRUE(unit) << unit.error().message;
      ASSERT_TRUE(a->execute("INSERT INTO t VALUES (5), (6)"));
      EXPECT_TRUE(unit->commit());
    }
    EXPECT_EQ(b->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1), 0);
    ASSERT_TRUE(commit ? caller->commit() : caller->rollback());
    EXPECT_FALSE(a->in_transaction());
    EXPECT_EQ(b->query_scalar<std::string>("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)").value_or("none"),
              commit ? "1,4,5,6" : "none");
  }
}

// The four checked text reads over one table of stored values and column
// indexes: each answers as its copying or absent-allowing twin does, and an
// index outside the row is misuse, never an absent value.
TEST(Sqlite, CheckedTextReadsAgreeOnEveryStoredValueAndIndex) {
  auto db = memory_db();
  using Read = std::function<std::string(const Statement&, int)>;
  auto said = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().message;
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return "absent";
      return std::string(**r);
    } else {
      return std::string(*r);
    }
  };
  const std::vector<std::pair<const char*, Read>> reads = {
      {"text", [&](const Statement& s, int i) { return said(checked::text(s, i)); }},
      {"optional_text", [&](const Statement& s, int i) { return said(checked::optional_text(s, i)); }},
      {"text_view", [&](const Statement& s, int i) { return said(checked::text_view(s, i)); }},
      {"optional_text_view", [&](const Statement& s, int i) { return said(checked::optional_text_view(s, i)); }},
  };
  struct Case {
    const char* value;  // the one column `v`, as SQL
    int index;
    const char* required;  // what `text` and `text_view` answer
    const char* optional;  // what `optional_text` and `optional_text_view` answer
  };
  const std::vector<Case> cases = {
      {"'ab'", 0, "ab", "ab"},
      {"NULL", 0, "error: Invalid column type Null at index: 0, name: v", "absent"},
      {"CAST(x'c328' AS TEXT)", 0, "error: Invalid UTF-8 text at index: 0, name: v",
       "error: Invalid UTF-8 text at index: 0, name: v"},
      {"1", 0, "error: Invalid column type Integer at index: 0, name: v",
       "error: Invalid column type Integer at index: 0, name: v"},
      {"'ab'", 1, "error: Invalid column index: 1", "error: Invalid column index: 1"},
      {"'ab'", -1, "error: Invalid column index: -1", "error: Invalid column index: -1"},
  };
  for (const Case& c : cases) {
    auto st = db.prepare(std::string("SELECT ") + c.value + " AS v");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    for (const auto& [name, read] : reads) {
      const bool optional = std::string_view(name).starts_with("optional");
      EXPECT_EQ(read(*st, c.index), optional ? c.optional : c.required)
          << name << " of " << c.value << " at " << c.index;
    }
  }
}

}  // namespace
}  // namespace qw::base::sql

#include <atomic>
#include <chrono>
#include <thread>

namespace qw::base::sql {
namespace {

constexpr std::string_view kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT COUNT(*) FROM c";

// A flag set while a long statement runs stops it; a flag set between two
// statements stops the next long one; a write stopped inside a transaction
// leaves nothing of it; once the guard is gone the flag no longer counts.
TEST(SqliteInterrupt, AFlagStopsTheGuardedConnectionsStatements) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER)"));
  std::atomic<bool> stop{false};
  {
    auto guard = db.interrupt_when(stop);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop = true;
    });
    auto long_one = db.query_scalar<std::int64_t>(kLongCount, std::int64_t{1} << 40);
    setter.join();
    ASSERT_FALSE(long_one);
    EXPECT_EQ(long_one.error().code, 9) << long_one.error().message;  // SQLITE_INTERRUPT
  }
  stop = false;
  {
    auto guard = db.interrupt_when(stop);
    auto tx = Transaction::begin(db, Behavior::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    stop = true;
    auto more = db.execute(
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT x FROM c",
        100000);
    ASSERT_FALSE(more);
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
  EXPECT_EQ(db.query_scalar<std::int64_t>(kLongCount, 100000).value(), 100000);
}

}  // namespace
}  // namespace qw::base::sql
