// The agent tab's reads through the invoke handler: the activity feed over the
// three logs as the interface receives it, the latest connection, and where
// the agent server's program is looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::dispatch {
namespace dispatch_mcp_test {

namespace json = base::json;
namespace fs = std::filesystem;

// Drives the agent tab's commands through the invoke handler against a real project file in a
// temporary folder and compares the JSON that comes back. Tests fill the three log tables with
// SQL, or let the agent server's tool apply a change set to the file, then call a command by name.
// A fresh responder collects what each call answers, resolved or rejected, and the fixture hands
// that single answer to the test. The project is opened before each test and closed after it, so
// sequence numbers start from 1 every time.
struct McpAnswers final : Responder {
  void resolve(std::string json) override { answers.push_back({true, std::move(json)}); }
  void reject(std::string json) override { answers.push_back({false, std::move(json)}); }
  struct Answer {
    bool resolved;
    std::string json;
  };
  std::vector<Answer> answers;
};

class DispatchMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    ASSERT_TRUE(commands::project_create(state_, services_, (dir_.path() / "p.qw").string(), "P"));
  }
  // The result is dropped because a test may have closed the project itself, as the last one does.
  void TearDown() override { (void)commands::project_close(state_); }

  // The single answer of one call; `state` false calls without registered state.
  McpAnswers::Answer call(std::string_view name, std::string_view args, bool state = true) {
    auto responder = std::make_shared<McpAnswers>();
    // Without `state` both the state and the services are null, while the app handle is still
    // passed, so a command that needs only the handle can answer.
    DispatchContext ctx{&handle_, state ? &state_ : nullptr, state ? &services_ : nullptr, nullptr};
    auto payload = json::parse(args);
    EXPECT_TRUE(payload) << args;
    // The handler's return value is apart from the outcome: calls that are rejected, such as those
    // with no project open, must return true here too.
    EXPECT_TRUE(invoke_handler(ctx, CommandCall{std::string(name), payload ? std::move(*payload) : json::Value(),
                                                responder}));
    // Nothing here runs queued tasks, so the answer must have arrived by the time the handler
    // returns. A command answering later would fail with a count of 0.
    EXPECT_EQ(responder->answers.size(), 1u) << name;
    // The expectation above does not stop the test, so an empty list is turned into a rejected,
    // empty answer instead of calling front() on it.
    return responder->answers.empty() ? McpAnswers::Answer{false, ""} : responder->answers.front();
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    // In a transaction, as the project connection takes no change outside one.
    auto r = state_.with_db_write([&](db::WriteTx& tx) -> QwResult<void> {
      QW_TRY(tx.connection().execute(sql, args...));
      return {};
    });
    // A failed assertion leaves only this helper; the calling test runs on with the row missing.
    ASSERT_TRUE(r) << r.error().message() << " in: " << sql;
  }
  // `created` and `touched` are the texts of JSON arrays, stored as given, so a test can also pass
  // malformed ones.
  void changeset(std::string_view at, std::optional<std::string> created = std::nullopt,
                 std::optional<std::string> touched = std::nullopt) {
    exec("INSERT INTO mcp_changeset_log (narrative_id, description, artifact_created, artifact_touched, created_at)"
         " VALUES ('n1', 'costs', ?1, ?2, ?3)",
         created, touched, at);
  }
  void print(std::string_view at) {
    exec("INSERT INTO mcp_print_log (narrative_id, payload, created_at) VALUES (NULL, 'hello', ?1)", at);
  }
  void connection(std::string_view kind, std::string_view at) {
    exec("INSERT INTO mcp_connection_log (kind, client, created_at) VALUES (?1, NULL, ?2)", kind, at);
  }

  // "<kind><seq>" for each row of a resolved feed answer.
  static std::vector<std::string> feed_keys(const McpAnswers::Answer& a) {
    EXPECT_TRUE(a.resolved) << a.json;
    std::vector<std::string> out;
    auto v = json::parse(a.json);
    if (!v || !v->is_array()) return out;
    for (const auto& row : v->as_array()) {
      // Each log numbers its own rows, so the kind is needed to tell them apart: "print3" is the
      // third print, whatever was logged between.
      out.push_back(row.find("kind")->as_string() + std::to_string(row.find("seq")->as_number().u));
    }
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the state that works on the project
  // file inside it.
  test_support::TempDir dir_;
  state::AppState state_;
  test_support::FakeServices services_;
  test_support::HarnessAppHandle handle_;
};

using Keys = std::vector<std::string>;

TEST_F(DispatchMcp, FeedMergesTheThreeLogsNewestFirstUpToTheLimit) {
  // Within each minute the change set comes at second 1, the print at 2 and the connection at 3.
  // Newest first therefore runs connection3, print3, changeset3, connection2, print2, and a limit
  // of 5 ends there.
  for (int i = 0; i < 3; ++i) {
    const std::string minute = std::to_string(i);
    changeset("2026-03-01 10:0" + minute + ":01");
    print("2026-03-01 10:0" + minute + ":02");
    connection(i % 2 == 0 ? "open" : "close", "2026-03-01 10:0" + minute + ":03");
  }
  struct Case {
    const char* args;
    Keys keys;
  } cases[] = {
      {R"({"limit":0})", {}},
      {R"({"limit":5})", {"connection3", "print3", "changeset3", "connection2", "print2"}},
      {R"({"limit":1})", {"connection3"}},
      // Missing and null both mean the default window, which holds all nine.
      {R"({})", {"connection3", "print3", "changeset3", "connection2", "print2", "changeset2", "connection1",
                 "print1", "changeset1"}},
      {R"({"limit":null})", {"connection3", "print3", "changeset3", "connection2", "print2", "changeset2",
                             "connection1", "print1", "changeset1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(feed_keys(call("mcp_activity_feed_list", c.args)), c.keys);
  }
}

TEST_F(DispatchMcp, FeedRowsTravelTaggedWithSnakeCaseKeys) {
  // The tally goes by each entry's prefix: two rows, one column and one sheet created, two cells
  // and one markup touched. The bare "ro" matches no prefix and adds to no count.
  changeset("2026-03-01 10:00:00", R"(["row:s:r1","row:s:r2","column:s:c1","sheet:s","ro"])",
            R"(["cell:s:r1:c1","cell:s:r2:c1","markup:m1"])");
  print("2026-03-01 10:00:01");
  connection("open", "2026-03-01 10:00:02");
  auto a = call("mcp_activity_feed_list", R"({"limit":10})");
  ASSERT_TRUE(a.resolved) << a.json;
  // The raw text is compared, so key order and explicit nulls are part of the contract. As "kind"
  // carries the row's tag, the connection's own open or close travels as "connection_kind".
  EXPECT_EQ(a.json,
            R"([{"kind":"connection","seq":1,"connection_kind":"open","client":null,"created_at":"2026-03-01 10:00:02"},)"
            R"({"kind":"print","seq":1,"narrative_id":null,"payload":"hello","created_at":"2026-03-01 10:00:01"},)"
            R"({"kind":"changeset","seq":1,"narrative_id":"n1","description":"costs","cell_count":2,"markup_count":1,)"
            R"("row_count":2,"column_count":1,"sheet_count":1,"markup_id":null,"reverted":false,)"
            R"("created_at":"2026-03-01 10:00:00"}])");
}

TEST_F(DispatchMcp, FeedCountsMalformedArraysAsZeroAndBreaksTimeTiesBySeq) {
  const std::string t = "2026-03-01 10:00:00";
  // Neither text is an array of strings: one is not JSON, the other is an object. All five counts
  // of this row must be 0.
  changeset(t, "not json", R"({"cell:x":1})");
  changeset(t, R"(["sheet:a",7])", R"(["cell:a:r:c"])");
  print(t);
  connection("open", t);
  connection("close", t);
  auto a = call("mcp_activity_feed_list", R"({"limit":10})");
  // With equal times the higher seq comes first, across logs: both rows with seq 2 precede the
  // three with seq 1. Within one seq the order is change set, print, connection.
  EXPECT_EQ(feed_keys(a), (Keys{"changeset2", "connection2", "changeset1", "print1", "connection1"}));
  auto rows = json::parse(a.json).value();
  auto counts = [&](std::size_t i) {
    std::vector<std::uint64_t> out;
    for (const auto* count : {"cell_count", "markup_count", "row_count", "column_count", "sheet_count"}) {
      out.push_back(rows.as_array()[i].find(count)->as_number().u);
    }
    return out;
  };
  // One element that is not a string spoils the whole array.
  EXPECT_EQ(counts(0), (std::vector<std::uint64_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(counts(2), (std::vector<std::uint64_t>{0, 0, 0, 0, 0}));
}

// A change set the agent server applied to the open project's file shows in
// the feed with its narrative and the tally of what it did.
TEST_F(DispatchMcp, AnAgentsChangeSetShowsItsCounts) {
  // The server is given only the project's path, not the fixture's state, so the feed must pick up
  // what was written through the file.
  mcp::McpServer server;
  server.project_path = (dir_.path() / "p.qw").string();
  server.narrative = "takeoff";
  auto applied = mcp::call_tool(server, "apply_changeset", json::parse(R"({"description":"new sheet","commands":[
    {"kind":"worksheets.create","sheetId":"s1","name":"S"},
    {"kind":"worksheets.addColumn","sheetId":"s1","position":1,"colId":"a","label":"A"},
    {"kind":"worksheets.insertRows","sheetId":"s1","position":1,"rowHandles":["h1","h2"]},
    {"kind":"worksheets.bulkSetCells","sheetId":"s1","cells":[{"rowHandle":"h1","colId":"a","raw":"1"},
                                                              {"rowHandle":"h2","colId":"a","raw":"2"}]}]})")
                                                      .value());
  ASSERT_TRUE(applied) << applied.error().message;
  auto a = call("mcp_activity_feed_list", "{}");
  ASSERT_TRUE(a.resolved) << a.json;
  auto rows = json::parse(a.json).value();
  ASSERT_EQ(rows.as_array().size(), 1u);
  json::Value row = rows.as_array()[0];
  ASSERT_TRUE(row.find("created_at") != nullptr && row.find("created_at")->is_string());
  // The time comes from the clock, so once it is known to be a string it is replaced by a fixed
  // one.
  row.as_object().insert_or_assign("created_at", json::Value("t"));
  // A parsed value is written with its keys in alphabetical order, unlike the raw answer, hence
  // the different order expected here.
  EXPECT_EQ(json::to_string(row),
            R"({"cell_count":2,"column_count":1,"created_at":"t","description":"new sheet","kind":"changeset",)"
            R"("markup_count":0,"markup_id":null,"narrative_id":"takeoff","reverted":false,"row_count":2,"seq":1,)"
            R"("sheet_count":1})");
}

TEST_F(DispatchMcp, LatestConnectionIsReadApartFromTheFeed) {
  EXPECT_EQ(call("mcp_connection_latest", "{}").json, "null");
  connection("open", "2026-03-01 10:00:09");
  // Logged second but dated eight seconds earlier. The answer below is still this row, seq 2, so
  // the latest connection goes by sequence and not by time.
  connection("close", "2026-03-01 10:00:01");
  for (int i = 0; i < 3; ++i) print("2026-03-02 00:00:00");
  // The feed's window of one holds a print; the latest connection still shows.
  EXPECT_EQ(feed_keys(call("mcp_activity_feed_list", R"({"limit":1})")), (Keys{"print3"}));
  auto a = call("mcp_connection_latest", "{}");
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.json,
            R"({"kind":"connection","seq":2,"connection_kind":"close","client":null,"created_at":"2026-03-01 10:00:01"})");
}

TEST_F(DispatchMcp, ProjectAndStateAreNeededForTheLogsButNotForTheInstallCard) {
  ASSERT_TRUE(commands::project_close(state_));
  const std::string no_project = R"({"code":"NO_PROJECT_OPEN","message":"No project is open"})";
  for (const char* name : {"mcp_activity_feed_list", "mcp_connection_latest"}) {
    SCOPED_TRACE(name);
    auto a = call(name, "{}");
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.json, no_project);
    auto unmanaged = call(name, "{}", false);
    EXPECT_FALSE(unmanaged.resolved);
    // A missing state rejects with a bare JSON string, not the object with code and message that a
    // missing project gives.
    EXPECT_EQ(unmanaged.json, json_string(state_not_managed_text(name)));
  }

  auto info = call("mcp_install_info", "{}", false);
  ASSERT_TRUE(info.resolved) << info.json;
  // The program is expected beside the running executable, which here is the test binary itself.
  const fs::path expected = fs::read_symlink("/proc/self/exe").parent_path() / "qw_mcp";
  auto v = json::parse(info.json).value();
  EXPECT_EQ(v.find("serverPath")->as_string(), expected.string());
  // Compared with the disk, so the test holds whether or not the server has been built into that
  // folder.
  EXPECT_EQ(v.find("exists")->as_bool(), fs::exists(expected));
}

}  // namespace dispatch_mcp_test
}  // namespace qw::app::dispatch
