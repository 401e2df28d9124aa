// The external-change counter, the change-set log row and the render
// endpoint row.
#include "quarrow/db/coordination.hpp"

#include <gtest/gtest.h>

#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db {
namespace {

using base::sql::Connection;
using test_support::TempDir;
using test_support::written;

// Checks three kinds of coordination state in the project file: a counter in a single row, a
// growing log of change sets and an endpoint row that is replaced in place. Each test makes its
// own file, writes inside written and reads back through a connection. Results are mostly compared
// as whole QwResult values, so an error's content counts as well as its presence. The error
// defined here is the one that both reading and bumping the counter must give once its row is
// gone.
const QwError kRowMissing =
    QwError::Database("mcp_external_change_seq singleton row missing \xE2\x80\x94 project not initialized");

TEST(DbCoordination, CounterBumpsByOneAndReadsBack) {
  // Locals are destroyed in reverse order, so the connections declared after dir are gone before
  // the directory object is.
  TempDir dir;
  Connection c = test_support::make_project(dir.path() / "p.qw");
  EXPECT_EQ(read_external_change_seq(c), QwResult<std::int64_t>(0));
  // The bump returns the new value, not the one it replaced: 0 becomes 1, then 2.
  EXPECT_EQ(written(c, [](WriteTx& tx) { return bump_external_change_seq(tx); }), QwResult<std::int64_t>(1));
  EXPECT_EQ(written(c, [](WriteTx& tx) { return bump_external_change_seq(tx); }), QwResult<std::int64_t>(2));
  EXPECT_EQ(read_external_change_seq(c), QwResult<std::int64_t>(2));
  // The bump is committed, not left pending in the cached statement.
  Connection other = test_support::open_connection(dir.path() / "p.qw");
  EXPECT_EQ(read_external_change_seq(other), QwResult<std::int64_t>(2));
}

TEST(DbCoordination, AMissingCounterRowOrTableIsADatabaseError) {
  TempDir dir;
  Connection c = test_support::make_project(dir.path() / "p.qw");
  // The table stays and only its row goes. Neither call may take the missing row for 0, and the
  // bump must not create it anew.
  ASSERT_TRUE(c.execute("DELETE FROM mcp_external_change_seq"));
  EXPECT_EQ(read_external_change_seq(c), QwResult<std::int64_t>(std::unexpected(kRowMissing)));
  EXPECT_EQ(written(c, [](WriteTx& tx) { return bump_external_change_seq(tx); }),
            QwResult<std::int64_t>(std::unexpected(kRowMissing)));

  // This database never went through make_project, so the table itself is missing and SQLite's own
  // message comes through.
  Connection empty = test_support::open_connection(dir.path() / "empty.db");
  auto r = read_external_change_seq(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("no such table: mcp_external_change_seq"));
  EXPECT_FALSE(written(empty, [](WriteTx& tx) { return bump_external_change_seq(tx); }));
}

// The one record of the log: what a change set writes is what the revert
// reads back, column for column; the database numbers the rows and stamps them.
TEST(DbCoordination, ChangesetLogRowIsWrittenAndReadBackWhole) {
  TempDir dir;
  Connection c = test_support::make_project(dir.path() / "p.qw");
  // artifact_consumed stays unset, and seq and created_at are left for the database to fill.
  ChangesetLogRow row;
  row.narrative_id = "n1";
  row.description = "desc";
  row.inverse_json = "[]";
  row.artifact_created = "sheet:s1";
  row.artifact_touched = "cell:s1/r1/c1";
  row.markup_preimage = "{}";
  row.markup_id = "m1";
  row.markup_hash = "h1";
  auto first = written(c, [&](WriteTx& tx) { return insert_changeset_log(tx, row); });
  ASSERT_TRUE(first) << first.error().message();
  // A row with nothing set is accepted too, so no field is required of the caller.
  auto second = written(c, [&](WriteTx& tx) { return insert_changeset_log(tx, ChangesetLogRow{}); });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first + 1);
  auto back = read_changeset_row(c, *first);
  // The outer test is whether the query succeeded, the inner one whether a row was found; the
  // message tells the two apart.
  ASSERT_TRUE(back && *back) << (back ? "no row" : back.error().message());
  row.seq = *first;
  // The time cannot be known in advance, so it is copied from the row read back and only checked
  // for being non-empty. Without this and the seq above, the whole-row comparison would fail.
  row.created_at = (*back)->created_at;
  EXPECT_FALSE(row.created_at.empty());
  EXPECT_EQ(**back, row);
  auto empty = read_changeset_row(c, *second);
  ASSERT_TRUE(empty && *empty);
  // Unset fields come back as absent, not as empty texts.
  EXPECT_FALSE((*empty)->description);
  EXPECT_FALSE((*empty)->artifact_consumed);
}

TEST(DbCoordination, EndpointRowIsWrittenOverwrittenAndRemoved) {
  TempDir dir;
  Connection c = test_support::make_project(dir.path() / "p.qw");
  EXPECT_EQ(read_app_endpoint(c), QwResult<std::optional<AppEndpoint>>(std::nullopt));
  // These are the largest 16-bit and 32-bit unsigned values. Read back through a signed 32-bit
  // integer, 4294967295 would turn into -1.
  ASSERT_TRUE(written(c, [](WriteTx& tx) { return publish_app_endpoint(tx, 65535, 4294967295u, "tok-a"); }));
  EXPECT_EQ(read_app_endpoint(c), QwResult<std::optional<AppEndpoint>>(AppEndpoint{65535, 4294967295, "tok-a"}));
  ASSERT_TRUE(written(c, [](WriteTx& tx) { return publish_app_endpoint(tx, 1, 2, "tok-b"); }));
  EXPECT_EQ(read_app_endpoint(c), QwResult<std::optional<AppEndpoint>>(AppEndpoint{1, 2, "tok-b"}));
  // The read yields one endpoint at most, so only a count proves that the second publish replaced
  // the row instead of adding another.
  EXPECT_EQ(*c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_endpoint"), 1);
  ASSERT_TRUE(written(c, [](WriteTx& tx) { return clear_app_endpoint(tx); }));
  EXPECT_EQ(read_app_endpoint(c), QwResult<std::optional<AppEndpoint>>(std::nullopt));
  // Clearing when no row is left still succeeds, so it can be repeated.
  EXPECT_TRUE(written(c, [](WriteTx& tx) { return clear_app_endpoint(tx); }));
}

}  // namespace
}  // namespace qw::app::db
