// The activity feed over the three agent logs, the latest connection, and
// where the agent server's program is looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarrow/db/coordination.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

// Checks how rows of three log tables are merged into one newest-first activity list, how the
// latest connection is picked, and how the server program's path is derived. The fixture helpers
// insert rows straight into the tables through conn, and the tests then read them back through the
// functions under test. Row numbers are left to the database, so the expected seq values depend on
// insert order within each table. The last test needs no database and works on a temporary
// directory.
class ActivityFeed : public test_support::WorksheetProject {
 protected:
  // Both lists are JSON text, or NULL when left out. The time comes first here but is bound last,
  // as ?3.
  void changeset(std::string_view created_at, std::optional<std::string> created = std::nullopt,
                 std::optional<std::string> touched = std::nullopt) {
    exec("INSERT INTO mcp_changeset_log (narrative_id, description, artifact_created, artifact_touched, markup_id,"
         " created_at) VALUES ('n', 'd', ?1, ?2, 'm9', ?3)",
         created, touched, created_at);
  }
  void print(std::string_view created_at) {
    exec("INSERT INTO mcp_print_log (narrative_id, payload, created_at) VALUES (NULL, 'said', ?1)", created_at);
  }
  void connection(std::string_view kind, std::string_view created_at) {
    exec("INSERT INTO mcp_connection_log (kind, client, created_at) VALUES (?1, 'cli', ?2)", kind, created_at);
  }

  // "<kind><seq>@<created_at>" per row, for order checks.
  std::vector<std::string> feed_keys(std::uint32_t limit) {
    // ASSERT macros can't be used in a function that returns a value, so a failed read is recorded
    // as a test failure and an empty list goes back to the caller.
    auto rows = read_activity_feed(conn, limit);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::visit(
          [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // The decay is needed because decltype(r) is a const reference, which would match none
            // of the row types and label every row "k".
            std::string kind = std::is_same_v<T, FeedPrint> ? "p" : std::is_same_v<T, FeedChangeset> ? "c" : "k";
            out.push_back(kind + std::to_string(r.seq) + "@" + r.created_at);
          },
          row);
    }
    return out;
  }
};

TEST_F(ActivityFeed, MergesNewestFirstAndCutsAtTheLimit) {
  changeset("2026-01-01 00:00:01");
  changeset("2026-01-01 00:00:04");
  changeset("2026-01-01 00:00:07");
  print("2026-01-01 00:00:02");
  print("2026-01-01 00:00:05");
  print("2026-01-01 00:00:08");
  connection("open", "2026-01-01 00:00:03");
  connection("close", "2026-01-01 00:00:06");
  connection("open", "2026-01-01 00:00:09");
  EXPECT_TRUE(feed_keys(0).empty());
  // The three tables were filled in turn, so the five newest rows come from all of them: seconds
  // 9, 8, 7, 6 and 5.
  EXPECT_EQ(feed_keys(5), (std::vector<std::string>{"k3@2026-01-01 00:00:09", "p3@2026-01-01 00:00:08",
                                                    "c3@2026-01-01 00:00:07", "k2@2026-01-01 00:00:06",
                                                    "p2@2026-01-01 00:00:05"}));
  EXPECT_EQ(feed_keys(500).size(), 9u);
  // Each log reads only its `limit` newest rows: with limit 1 the oldest
  // change set cannot come back even if its time were the latest.
  exec("UPDATE mcp_changeset_log SET created_at = '2027' WHERE seq = 1");
  // Row c1 now has the latest time but the lowest seq, so it is outside the newest 1 and, on the
  // next line, the newest 2 (c3 and c2).
  EXPECT_EQ(feed_keys(1), (std::vector<std::string>{"k3@2026-01-01 00:00:09"}));
  EXPECT_EQ(feed_keys(2).front(), "k3@2026-01-01 00:00:09");
  // With limit 3 the change set log yields c3, c2 and c1, and "2027" sorts above any "2026-..."
  // text.
  EXPECT_EQ(feed_keys(3).front(), "c1@2027");
}

TEST_F(ActivityFeed, EqualTimesOrderBySeqThenByLog) {
  const std::string t = "2026-05-05 10:00:00";
  changeset(t);
  changeset(t);
  print(t);
  connection("open", t);
  // A prefix sorts before the longer text.
  print("2026-05-05 10:00:00Z");
  // At equal times the higher seq wins, so c2 leads; the three rows with seq 1 then come as change
  // set, print, connection.
  EXPECT_EQ(feed_keys(10), (std::vector<std::string>{"p2@2026-05-05 10:00:00Z", "c2@" + t, "c1@" + t, "p1@" + t,
                                                     "k1@" + t}));
}

TEST_F(ActivityFeed, ChangeSetsCarryTheirCounts) {
  changeset("2026-01-01 00:00:01", std::nullopt, R"(["cell:1:r:a","cell:1:r:b","markup:m1"])");
  // Two rows, one column and one sheet are counted; "cel" matches no kind, and a touched value
  // that is an object instead of an array adds nothing.
  changeset("2026-01-01 00:00:02", R"(["row:1:r9","row:1:r8","column:1:c","sheet:2","cel"])", R"({"x":1})");
  // Unparsable text and a list holding a number both leave the counts at zero without failing the
  // read.
  changeset("2026-01-01 00:00:03", "not json", R"([1,"cell:x"])");
  auto rows = read_activity_feed(conn, 10);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const FeedChangeset& touched = std::get<FeedChangeset>((*rows)[2]);
  // The numbers after the description are cells, markups and three zero counts: two "cell:"
  // entries and one "markup:" entry were touched.
  EXPECT_EQ(touched, (FeedChangeset{1, "n", "d", 2, 1, 0, 0, 0, "m9", false, "2026-01-01 00:00:01"}));
  const FeedChangeset& created = std::get<FeedChangeset>((*rows)[1]);
  EXPECT_EQ((std::vector<std::uint32_t>{created.cell_count, created.markup_count, created.row_count,
                                        created.column_count, created.sheet_count}),
            (std::vector<std::uint32_t>{0, 0, 2, 1, 1}));
  const FeedChangeset& malformed = std::get<FeedChangeset>((*rows)[0]);
  EXPECT_EQ(malformed.cell_count + malformed.row_count, 0u);

  exec("UPDATE mcp_changeset_log SET reverted = 1, description = NULL WHERE seq = 1");
  // This assignment replaces the rows the references above point into, so the checks below fetch
  // the row again. Seq 1 is at index 2 because the newest comes first.
  rows = read_activity_feed(conn, 10);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(std::get<FeedChangeset>((*rows)[2]).reverted);
  EXPECT_EQ(std::get<FeedChangeset>((*rows)[2]).description, std::nullopt);
}

TEST_F(ActivityFeed, ABadColumnFailsTheWholeRead) {
  changeset("2026-01-01 00:00:01");
  exec("INSERT INTO mcp_print_log (payload, created_at) VALUES (x'00', 'a')");
  exec("DROP TABLE mcp_connection_log");
  auto rows = read_activity_feed(conn, 10);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), QwError::Kind::Database);
}

TEST_F(ActivityFeed, LatestConnectionIsTheHighestSeq) {
  auto none = read_latest_connection(conn);
  // The read itself succeeds on an empty log; the absence shows as an empty optional inside the
  // result.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  connection("open", "2026-01-01 00:00:09");
  // The second row has the earlier time, so picking by created_at would return the "open" row
  // instead.
  connection("close", "2026-01-01 00:00:01");
  auto latest = read_latest_connection(conn);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(std::get<FeedConnection>(**latest), (FeedConnection{2, "close", "cli", "2026-01-01 00:00:01"}));
}

TEST(McpInstallInfo, NamesTheServerBesideTheExecutable) {
  test_support::TempDir dir;
  const auto exe = dir.path() / "quarrow";
  // The path is reported even while no such file exists; the flag alone tells the difference.
  EXPECT_EQ(mcp_install_info_beside(exe), (McpInstallInfo{(dir.path() / "qw_mcp").string(), false}));
  { std::ofstream(dir.path() / "qw_mcp") << "x"; }
  EXPECT_TRUE(mcp_install_info_beside(exe).exists);
  // A bare program name has no directory, so the answer has none either.
  EXPECT_EQ(mcp_install_info_beside("quarrow").server_path, "qw_mcp");
  EXPECT_EQ(base::json::to_string(McpInstallInfo{"/a/qw_mcp", true}), R"({"serverPath":"/a/qw_mcp","exists":true})");

  auto self = mcp_install_info();
  ASSERT_TRUE(self) << self.error().message();
  // The directory depends on where the test binary was built, so just the ending is fixed.
  EXPECT_TRUE(self->server_path.ends_with("/qw_mcp"));
}

}  // namespace
}  // namespace qw::app::db
