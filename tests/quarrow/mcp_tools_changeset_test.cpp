// The apply_changeset tool: argument refusals before anything opens, the
// write connection's settings, the result object, the error naming the
// command, and what the server remembers afterwards.
#include "base/sqlite_busy.hpp"
#include "quarrow/mcp/tools_changeset.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

// Sets an environment variable for one scope and restores the old value.
class ScopedChangesetEnv {
 public:
  ScopedChangesetEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not survive the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty optional removes the variable, which is a different case from setting it to an
    // empty string. The final 1 lets setenv replace an existing value.
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedChangesetEnv() {
    // A variable that was unset before the scope is removed again instead of being left behind
    // empty.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after other code had changed it.
  ScopedChangesetEnv(const ScopedChangesetEnv&) = delete;
  ScopedChangesetEnv& operator=(const ScopedChangesetEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The function returns a value, so it cannot use ASSERT. Text that does not parse is recorded as a
// failure and a default Value is returned, so the empty result is not dereferenced.
json::Value changeset_args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Fixture with one sheet, one column and one row whose cell holds "old". Tests change it through
// call_tool on `server` and read the effects back with SQL on `conn`, so an answer is checked
// against what was stored.
class ChangesetTool : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("1", "Items");
    column("a", "1", "A", R"({"kind":"user"})", 0);
    user_row("r1", "1", 0);
    cell("1", "r1", "a", "old");
    server.project_path = (dir_.path() / "p.qw").string();
    server.last_seen_external_seq = 0;
  }

  // A failed read is recorded and gives an empty string, which differs from the cell texts the
  // tests expect.
  std::string raw_r1() {
    auto v = conn.query_scalar<std::string>(
        "SELECT raw FROM worksheet_cells WHERE worksheet_id = '1' AND row_id = 'r1' AND col_id = 'a'");
    EXPECT_TRUE(v);
    return v ? *v : std::string();
  }
  // The change counter and the number of log rows are read separately, since a refusal must leave
  // both at 0 and a lost counter row affects only the first.
  std::int64_t counter() { return count("SELECT seq FROM mcp_external_change_seq WHERE id = 0"); }
  std::int64_t log_rows() { return count("SELECT COUNT(*) FROM mcp_changeset_log"); }

  McpServer server;
};

// The command writes "new" where SetUp stored "old", so a write that should not have happened
// shows in raw_r1.
const std::string kChangesetSetR1 = R"({"kind":"worksheets.setCell","sheetId":"1","rowId":"r1","colId":"a","raw":"new"})";

TEST_F(ChangesetTool, ArgumentFailuresAreInvalidParamsWithoutDataAndWriteNothing) {
  // A present sequence must be an integer from 0 up: -1, 1.5, the string "3" and an explicit null
  // are refused alike. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can
  // hold.
  const std::string kSeq = "Invalid argument: `externalSeq` must be a non-negative integer when present";
  const std::string kArray = "Invalid argument: apply_changeset requires `commands` array";
  struct Case {
    std::string args, message;
  } cases[] = {
      {R"({"externalSeq":-1,"commands":[)" + kChangesetSetR1 + "]}", kSeq},
      {R"({"externalSeq":1.5,"commands":[)" + kChangesetSetR1 + "]}", kSeq},
      {R"({"externalSeq":"3","commands":[)" + kChangesetSetR1 + "]}", kSeq},
      {R"({"externalSeq":null,"commands":[)" + kChangesetSetR1 + "]}", kSeq},
      {R"({"externalSeq":9223372036854775808,"commands":[)" + kChangesetSetR1 + "]}", kSeq},
      // The sequence is checked before the commands.
      {R"({"externalSeq":-1,"commands":{}})", kSeq},
      {R"({"commands":{}})", kArray},
      {R"({"description":"x"})", kArray},
      {R"({"commands":null})", kArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call_tool(server, "apply_changeset", changeset_args(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kInvalidParams);
    EXPECT_EQ(r.error().message, c.message);
    // Argument refusals carry no data member, unlike the failure of a change set that was already
    // being applied, which puts a code there.
    EXPECT_FALSE(r.error().data.has_value());
  }
  // A bad second command: the parser's own text for index 1, nothing applied.
  auto r = call_tool(server, "apply_changeset",
                     changeset_args(R"({"commands":[)" + kChangesetSetR1 + R"(,{"kind":"worksheets.nope"}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kInvalidParams);
  EXPECT_TRUE(r.error().message.starts_with("Invalid argument: command #1: ")) << r.error().message;
  EXPECT_FALSE(r.error().data.has_value());
  // The first command was valid by itself. The cell still reading "old" shows that the list is
  // refused as a whole before its first command takes effect.
  EXPECT_EQ(raw_r1(), "old");
  EXPECT_EQ(log_rows(), 0);
  EXPECT_EQ(counter(), 0);
}

// The request is taken apart as it is read on the bulk road and only read
// on the step-by-step road: the same answers, refusals and log rows.
TEST_F(ChangesetTool, BothRoadsReadTheRequestAlike) {
  // A second row and column, so that each touched cell's record is told
  // apart by every one of its members.
  column("b", "1", "B", R"({"kind":"user"})", 1);
  user_row("r2", "1", 1);
  std::int64_t seq = 0;
  // The two passes share one database, so sequence numbers continue: the first pass expects 1 and
  // the second 2.
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "step by step" : "bulk");
    // The switch lasts for one pass of the loop; the scope object ends with the loop body.
    const cascade::record_ops::BulkWriteOffScope road(off);
    // Each road writes a different text, so the second pass cannot succeed on the value left by
    // the first.
    const std::string raw = off ? "=ROUND([A]*1.08, 2) step" : "=ROUND([A]*1.08, 2) bulk";
    auto r = call_tool(server, "apply_changeset",
                       changeset_args(R"({"description":"a description longer than a short text","commands":[)"
                                      R"({"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[)"
                                      R"({"rowId":"r1","colId":"a","raw":"first"},)"
                                      R"({"rowId":"r2","colId":"b","raw":"second"},)"
                                      R"({"rowId":"r1","rowHandle":"h","colId":"a","raw":")" +
                                      raw + R"("}]}]})"));
    ASSERT_TRUE(r) << r.error().message;
    ++seq;
    // Cell r1/a is written twice, so three writes are counted and its record appears twice, in
    // request order. The third entry also gives a rowHandle, yet its record names the row by
    // rowId.
    EXPECT_EQ(json::to_string(*r),
              R"({"affectedSheets":["1"],"changesetSeq":)" + std::to_string(seq) +
                  R"(,"commandResults":[{"cells":3,"fields":0,"kind":"worksheets.bulkSetCells","markups":0}],)"
                  R"("externalChangeSeq":)" +
                  std::to_string(seq) +
                  R"(,"touchedCells":[{"colId":"a","rowId":"r1","sheetId":"1"},)"
                  R"({"colId":"b","rowId":"r2","sheetId":"1"},)"
                  R"({"colId":"a","rowId":"r1","sheetId":"1"}],"touchedMarkups":[]})");
    // For a cell named twice in one command, the later text is the one that stays.
    EXPECT_EQ(raw_r1(), raw);
    EXPECT_EQ(conn.query_scalar<std::string>("SELECT description FROM mcp_changeset_log WHERE seq = ?1", seq).value(),
              "a description longer than a short text");

    // A cell that does not read, after one that does: the reader's own text.
    auto refused = call_tool(server, "apply_changeset",
                             changeset_args(R"({"commands":[)" + kChangesetSetR1 +
                                            R"(,{"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[)"
                                            R"({"rowId":"r1","colId":"a","raw":"x"},{"rowId":"r1","colId":"a"}]}]})"));
    ASSERT_FALSE(refused);
    // The second cell of command #1 lacks `raw`. Neither the valid command before it nor the valid
    // cell beside it may have changed the stored text.
    EXPECT_EQ(refused.error().message,
              "Invalid argument: command #1: worksheets.bulkSetCells requires string `raw`");
    EXPECT_EQ(raw_r1(), raw);
  }
  // Four calls were made, but only the accepted one on each road adds a log row.
  EXPECT_EQ(log_rows(), 2);
}

TEST_F(ChangesetTool, AcceptedSequencesChangeNothingAndTheResultCarriesTheOutcome) {
  // The counter stands at 0 before the first call and at 1 before the second, so 99 is far ahead
  // of it. Both values are accepted, and neither becomes the new sequence number.
  for (std::string_view seq : {"0", "99"}) {
    SCOPED_TRACE(seq);
    auto r = call_tool(server, "apply_changeset",
                       changeset_args(R"({"externalSeq":)" + std::string(seq) + R"(,"description":"d","commands":[)" +
                                      kChangesetSetR1 + "]}"));
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(raw_r1(), "new");
  EXPECT_EQ(counter(), 2);
  // The server remembers the number its own commit produced, here 2, and not the 99 sent by the
  // caller.
  EXPECT_EQ(server.last_seen_external_seq, 2);

  auto r = call_tool(server, "apply_changeset", changeset_args(R"({"commands":[)" + kChangesetSetR1 + "]}"));
  ASSERT_TRUE(r) << r.error().message;
  // The cell already holds "new" from the loop, yet writing the same text again still counts as
  // one cell and is listed as touched.
  EXPECT_EQ(json::to_string(*r),
            R"({"affectedSheets":["1"],"changesetSeq":3,)"
            R"("commandResults":[{"cells":1,"fields":0,"kind":"worksheets.setCell","markups":0}],)"
            R"("externalChangeSeq":3,"touchedCells":[{"colId":"a","rowId":"r1","sheetId":"1"}],"touchedMarkups":[]})");
  EXPECT_EQ(server.last_seen_external_seq, 3);

  // An empty list still reaches the change set and logs it.
  auto empty = call_tool(server, "apply_changeset", changeset_args(R"({"commands":[]})"));
  ASSERT_TRUE(empty) << empty.error().message;
  // Two calls from the loop, one without a sequence and one with no commands make four log rows.
  EXPECT_EQ(log_rows(), 4);
}

TEST_F(ChangesetTool, DescriptionIsTakenOnlyFromAString) {
  struct Case {
    std::string member, stored;
  } cases[] = {{R"("description":"rename things",)", "rename things"}, {R"("description":7,)", ""}, {"", ""}};
  // Each `member` text brings its own trailing comma, so it can be placed before "commands", and
  // the empty one leaves valid JSON. A number as description is not refused; it is stored as an
  // empty text, like a missing one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = call_tool(server, "apply_changeset", changeset_args("{" + c.member + R"("commands":[]})"));
    ASSERT_TRUE(r) << r.error().message;
    // The sequence is read from the answer, so each lookup finds the log row of its own call. The
    // cast turns the unsigned JSON number into the signed type bound to the query.
    auto seq = (*r).as_object().find("changesetSeq")->as_number().u;
    auto d = conn.query_scalar<std::string>("SELECT description FROM mcp_changeset_log WHERE seq = ?1",
                                            static_cast<std::int64_t>(seq));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.stored);
  }
}

TEST_F(ChangesetTool, AFailedChangeSetNamesTheCommandAndLeavesTheServerAsItWas) {
  // The narrative and the last seen number are set beforehand so that the checks at the end can
  // tell whether the failed call touched them.
  server.narrative = "tidy the items";
  server.last_seen_external_seq = 0;
  auto r = call_tool(
      server, "apply_changeset",
      changeset_args(R"({"commands":[)" + kChangesetSetR1 +
                     R"(,{"kind":"worksheets.setCell","sheetId":"nope","rowId":"r1","colId":"a","raw":"z"}]})"));
  ASSERT_FALSE(r);
  // The commands have the right shape, so this is an application error and not the invalid-params
  // code used for malformed arguments.
  EXPECT_EQ(r.error().code, kApplicationError);
  ASSERT_TRUE(r.error().data.has_value());
  const json::Value* code = r.error().data->as_object().find("code");
  // The pointer is checked with ASSERT because the next expectation reads through it to build the
  // expected message prefix.
  ASSERT_NE(code, nullptr);
  // An unknown sheet is found while loading, before any step runs: index 0.
  EXPECT_TRUE(r.error().message.starts_with("#0: " + code->as_string() + ": ")) << r.error().message;
  // The code is the only member of the data object; the command's index is found in the message
  // text alone.
  EXPECT_EQ(r.error().data->as_object().size(), 1u);
  // The first command was valid, so "old" shows that the failing second one prevents both.
  EXPECT_EQ(raw_r1(), "old");
  EXPECT_EQ(log_rows(), 0);
  EXPECT_EQ(server.narrative, std::optional<std::string>("tidy the items"));
  EXPECT_EQ(server.last_seen_external_seq, 0);
}

TEST_F(ChangesetTool, TheServersOwnChangeSetKeepsItsNarrativeAndIsLoggedUnderIt) {
  // The narrative is set directly on the server, without task.open, so the test depends on this
  // one field alone.
  server.narrative = "count the doors";
  auto r = call_tool(server, "apply_changeset", changeset_args(R"({"commands":[)" + kChangesetSetR1 + "]}"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.narrative, std::optional<std::string>("count the doors"));
  EXPECT_EQ(server.last_seen_external_seq, 1);
  // The fixture starts with an empty log, so the row written by this call has sequence 1.
  auto id = conn.query_scalar<std::string>("SELECT narrative_id FROM mcp_changeset_log WHERE seq = 1");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "count the doors");
}

TEST_F(ChangesetTool, ACounterOfZeroDoesNotMoveTheLastSeenChange) {
  // Without the counter row the bump fails after COMMIT and the outcome says 0.
  exec("DELETE FROM mcp_external_change_seq");
  // The value 5 is neither the 0 in the answer nor the 1 a first commit would normally give, so
  // either one being stored would show.
  server.last_seen_external_seq = 5;
  auto r = call_tool(server, "apply_changeset", changeset_args(R"({"commands":[)" + kChangesetSetR1 + "]}"));
  // The call still succeeds, because the change set was committed before the counter was found
  // missing.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r).as_object().find("externalChangeSeq")->as_number().u, 0u);
  EXPECT_EQ(server.last_seen_external_seq, 5);
}

// Each insertRows answers with the ids of the rows it made, in the order of
// its handles (a handle given twice names two rows), on both roads: the ids
// of the rows at the places the handles took, which a cell written through
// a handle was written to.
TEST_F(ChangesetTool, EachInsertAnswersWithTheIdsOfItsRowsInHandleOrder) {
  // The rows of the first pass stay for the second. Starting from one row, the first pass ends
  // with five and the second with nine, so the expected places must hold for both sizes.
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "step by step" : "bulk");
    const cascade::record_ops::BulkWriteOffScope road(off);
    auto r = call_tool(server, "apply_changeset",
                       changeset_args(R"({"commands":[)"
                                      R"({"kind":"worksheets.insertRows","sheetId":"1","position":1,)"
                                      R"("rowHandles":["a","b","a"]},)"
                                      R"({"kind":"worksheets.setCell","sheetId":"1","rowHandle":"b","colId":"a",)"
                                      R"("raw":"x"},)"
                                      R"({"kind":"worksheets.insertRows","sheetId":"1","position":5,)"
                                      R"("rowHandle":"c"}]})"));
    ASSERT_TRUE(r) << r.error().message;
    // This reference points into the answer held by `r`, which stays unchanged for the rest of the
    // loop body.
    const json::Array& results = r->find("commandResults")->as_array();
    ASSERT_EQ(results.size(), 3u);
    // A command that makes no rows has no rowIds member at all, rather than an empty list.
    EXPECT_EQ(results[1].find("rowIds"), nullptr);
    ASSERT_NE(results[0].find("rowIds"), nullptr);
    ASSERT_NE(results[2].find("rowIds"), nullptr);
    std::vector<std::string> first, second;
    for (const json::Value& id : results[0].find("rowIds")->as_array()) first.push_back(id.as_string());
    for (const json::Value& id : results[2].find("rowIds")->as_array()) second.push_back(id.as_string());
    auto by_position = conn.query_all<std::string>(
        "SELECT id FROM worksheet_rows WHERE worksheet_id = '1' ORDER BY position",
        [](const base::sql::Statement& st) -> base::sql::Result<std::string> { return std::string(st.text_at(0)); });
    ASSERT_TRUE(by_position);
    // The lines below read three entries from the front and the one at index 4, so at least five
    // rows must exist first.
    ASSERT_GE(by_position->size(), 5u);
    // Positions in the request count from 1: position 1 puts the three new rows at indexes 0 to 2.
    EXPECT_EQ(std::vector<std::string>(by_position->begin(), by_position->begin() + 3), first);
    // After the first insert, position 5 is index 4. In the first pass that is just past the four
    // rows present; in the second it lies among the older ones.
    EXPECT_EQ(second, std::vector<std::string>{(*by_position)[4]});
    EXPECT_NE(first[0], first[2]);
    // Handle "b" is the second of the three, so the cell written through it must belong to
    // first[1].
    EXPECT_EQ(r->find("touchedCells")->as_array()[0].find("rowId")->as_string(), first[1]);
  }
}

// One leading plus is allowed, while spaces, a second sign and fractions are not. 4294967295 is
// the largest value taken; 4294967296 is 2^32 and falls back to 12000, as unreadable or unset
// values do. Zero counts as a real setting.
TEST(ChangesetToolBusyTimeout, TheVariableIsReadAsUnsigned32BitMilliseconds) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t ms;
  } cases[] = {
      {"250", 250},         {"+250", 250},       {"0", 0},           {"4294967295", 4294967295u},
      {"4294967296", 12000}, {"99999999999", 12000}, {"-5", 12000},    {"2.5", 12000},
      {" 250", 12000},      {"250 ", 12000},     {"", 12000},        {"+", 12000},
      {"++1", 12000},       {std::nullopt, 12000},
  };
  for (const Case& c : cases) {
    // The placeholder keeps the unset case apart from the empty string in a failure message.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(write_busy_timeout_from(c.value), c.ms);
  }
}

TEST_F(ChangesetTool, TheWriteConnectionReadsTheVariableOnEveryOpen) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t ms;
  } cases[] = {{"250", 250}, {"0", 0}, {"-5", 12000}, {std::nullopt, 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // The variable changes between opens within one process, so a value remembered from the first
    // open would fail the second case.
    ScopedChangesetEnv env("QW_MCP_WRITE_BUSY_TIMEOUT_MS", c.value);
    auto w = open_write_connection(server.project_path);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(base::sql::busy_timeout_ms(*w), c.ms);
    // SQLite keeps foreign key enforcement per connection, so it has to be on for each new one.
    // The journal mode is checked on the same connection because WAL lets readers continue while a
    // writer works.
    EXPECT_EQ(*w->query_scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*w->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  }
}

TEST(ChangesetToolOpen, AMissingProjectIsADatabaseErrorAfterTheArgumentsPass) {
  McpServer server;
  server.project_path = "/nonexistent-dir-for-changeset/p.qw";
  // An empty command list passes the argument checks, so the failure comes from opening the path,
  // whose directory does not exist.
  auto r = call_tool(server, "apply_changeset", changeset_args(R"({"commands":[]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kApplicationError);
  // The message has no "#0: " prefix, since no command was being applied when the open failed.
  EXPECT_EQ(r.error().message, "DATABASE_ERROR: Database error: unable to open database file");
}

}  // namespace
}  // namespace qw::app::mcp

#include <algorithm>
#include <array>
#include <vector>

#include "base/crypto.hpp"
#include "quarrow/mcp/envelope.hpp"
#include "quarrow/mcp/serve.hpp"

namespace qw::app::mcp {
namespace {

// Builds an outcome with the given number of touched cells and markups, in rows r0, r1 and so on.
// The sequence numbers 12 and 40 differ so that exchanging them in the output would show.
ChangesetOutcome outcome_of(std::size_t cells, std::size_t markups) {
  ChangesetOutcome o;
  o.changeset_seq = 12;
  o.external_change_seq = 40;
  for (std::size_t i = 0; i < cells; ++i) o.touched_cells.push_back({"w1", "r" + std::to_string(i), "qty"});
  for (std::size_t i = 0; i < markups; ++i) o.touched_markups.push_back("m" + std::to_string(i));
  o.affected_sheets = {"w1", "costs"};
  // The numbers after the kind are cells, markups and fields in that order, while the JSON prints
  // its keys alphabetically. There are two commands whatever the arguments.
  o.command_results = {{"worksheets.bulkSetCells", cells, 0, 0}, {"markups.bulkUpdate", 0, markups, 0}};
  return o;
}

// A result's lists stay within the cap: past it each keeps its first entries
// and the result states the totals and `truncated`; within it the result is
// the whole record, without those keys.
TEST(ChangesetResult, ListsPastTheCapAreCutWithTheirTotals) {
  // Two cells and two commands are exactly at the cap of 2, which still counts as fitting.
  EXPECT_EQ(json::to_string(changeset_result_json(outcome_of(2, 1), 2)),
            R"({"affectedSheets":["w1","costs"],"changesetSeq":12,"commandResults":[)"
            R"({"cells":2,"fields":0,"kind":"worksheets.bulkSetCells","markups":0},)"
            R"({"cells":0,"fields":0,"kind":"markups.bulkUpdate","markups":1}],"externalChangeSeq":40,)"
            R"("touchedCells":[{"colId":"qty","rowId":"r0","sheetId":"w1"},{"colId":"qty","rowId":"r1","sheetId":"w1"}],)"
            R"("touchedMarkups":["m0"]})");
  // Three cells and five markups exceed the cap. Totals then appear for the other lists too:
  // commandResultsTotal is 2 although nothing was cut there, and rowIdsTotal is 0.
  EXPECT_EQ(json::to_string(changeset_result_json(outcome_of(3, 5), 2)),
            R"({"affectedSheets":["w1","costs"],"changesetSeq":12,"commandResults":[)"
            R"({"cells":3,"fields":0,"kind":"worksheets.bulkSetCells","markups":0},)"
            R"({"cells":0,"fields":0,"kind":"markups.bulkUpdate","markups":5}],"commandResultsTotal":2,)"
            R"("externalChangeSeq":40,"rowIdsTotal":0,"touchedCells":[{"colId":"qty","rowId":"r0","sheetId":"w1"},)"
            R"({"colId":"qty","rowId":"r1","sheetId":"w1"}],"touchedCellsTotal":3,"touchedMarkups":["m0","m1"],)"
            R"("touchedMarkupsTotal":5,"truncated":true})");
}

// Each insertRows result lists its row ids; past the cap on row ids (all
// commands together) the later ones keep their first entries, and the
// result states the totals and `truncated`.
TEST(ChangesetResult, RowIdsPastTheirCapAreCutWithTheirTotal) {
  ChangesetOutcome o = outcome_of(1, 0);
  // The row ids are the sixth member, so the optional before them has to be passed as empty.
  o.command_results.push_back({"worksheets.insertRows", 0, 0, 0, std::nullopt, std::vector<std::string>{"a", "b"}});
  o.command_results.push_back({"worksheets.insertRows", 0, 0, 0, std::nullopt, std::vector<std::string>{"c", "d"}});
  // A wrong cut fails the test; a member missing is told, never read.
  const auto rows_of = [](const json::Value& result) {
    const json::Value* results = result.find("commandResults");
    if (results == nullptr || !results->is_array()) return std::string("no commandResults");
    std::string listed;
    // Joins the id lists in command order, so one string shows both which ids were kept and which
    // command they belong to.
    for (const json::Value& r : results->as_array()) {
      if (const json::Value* ids = r.find("rowIds")) listed += json::to_string(*ids);
    }
    return listed;
  };
  const auto member = [](const json::Value& result, std::string_view key) {
    const json::Value* v = result.find(key);
    return v == nullptr ? std::string("absent") : json::to_string(*v);
  };
  // Four ids against a cap of 4 fit exactly. The list cap of 10 stays clear of the four commands,
  // so only the row id cap matters here.
  const json::Value whole = changeset_result_json(o, 10, 4);
  EXPECT_EQ(rows_of(whole), R"(["a","b"]["c","d"])");
  EXPECT_EQ(member(whole, "truncated"), "absent");
  // With a cap of 3 the first command uses two places and leaves one, so the second keeps "c" and
  // loses "d".
  const json::Value cut = changeset_result_json(o, 10, 3);
  EXPECT_EQ(rows_of(cut), R"(["a","b"]["c"])");
  EXPECT_EQ(member(cut, "truncated"), "true");
  EXPECT_EQ(member(cut, "rowIdsTotal"), "4");
  // The single touched cell was not cut, but its total is stated as well once the result is
  // truncated.
  EXPECT_EQ(member(cut, "touchedCellsTotal"), "1");
}

// The answer the agent's client reads as one line (the JSON-RPC response
// with the tool result, structured content and text) stays within the
// client's message bound with every row id of 100,000 rows, and at the cap
// on row ids with the other lists full and long ids of the agent's own.
TEST(ChangesetResult, AnAnswerWithEveryRowIdStaysWithinTheClientsMessageBound) {
  constexpr std::size_t kClientMessageBound = std::size_t{10} << 20;  // the SDK's stdio read buffer
  const std::string sheet(40, 's');
  const std::array<std::string, 3> cols = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')};
  // The first size is the promised 100,000 rows; the second exceeds the row id cap by 1,000 so
  // that the list is cut at its largest.
  for (const std::size_t rows : {std::size_t{100000}, kChangesetRowIdCap + 1000}) {
    SCOPED_TRACE(rows);
    const std::vector<std::string> ids = base::uuid_v4_many(rows);
    ChangesetOutcome o;
    o.changeset_seq = 1;
    o.external_change_seq = 1;
    // One cell more than the list cap fills that list and forces the totals and the truncation
    // mark into the answer. ids[i] is valid only while `rows` is greater than kChangesetListCap.
    for (std::size_t i = 0; i < kChangesetListCap + 1; ++i) o.touched_cells.push_back({sheet, ids[i], cols[i % 3]});
    o.affected_sheets = {sheet};
    o.command_results = {{"worksheets.create", 0, 0, 0},
                         {"worksheets.addColumn", 0, 0, 0},
                         {"worksheets.insertRows", 0, 0, 0, std::nullopt, ids},
                         {"worksheets.bulkSetCells", 3 * rows, 0, 0}};
    // The outcome is given away here. Later checks compare with `ids`, which was copied into the
    // command result and stays whole.
    json::Value result = changeset_result_json(std::move(o));
    const json::Value* results = result.find("commandResults");
    ASSERT_NE(results, nullptr);
    ASSERT_TRUE(results->is_array());
    ASSERT_EQ(results->as_array().size(), 4u);
    // Index 2 is the insertRows command in the list built above.
    const json::Value* row_ids = results->as_array()[2].find("rowIds");
    ASSERT_NE(row_ids, nullptr);
    ASSERT_TRUE(row_ids->is_array());
    const json::Array& listed = row_ids->as_array();
    // This is an assertion because front() and back() below need a list that is not empty.
    ASSERT_EQ(listed.size(), std::min(rows, kChangesetRowIdCap));
    EXPECT_EQ(listed.front(), json::Value(ids.front()));
    if (rows <= kChangesetRowIdCap) {
      EXPECT_EQ(listed.back(), json::Value(ids.back()));
    }
    // The summary reads `result`, so it must be made before the result is moved into the response.
    // The checks through `listed` also have to come earlier, since that reference points into the
    // same value.
    std::string text = changeset_summary_text(result);
    const json::Value response = json::Object{{"jsonrpc", json::Value("2.0")},
                                              {"id", json::Value(7)},
                                              {"result", tool_call_result(std::move(result), std::move(text))}};
    const std::string line = response_line(response);
    EXPECT_LT(line.size(), kClientMessageBound);
    // The last id can be searched for only when nothing was cut; past the cap it is rightly
    // absent.
    if (rows <= kChangesetRowIdCap) {
      EXPECT_NE(line.find(ids.back()), std::string::npos);
    }
  }
}

// The tool's text block says what was done in one sentence, counting what
// the cut lists left out; the result itself travels once, as structured
// content.
TEST(ChangesetResult, TheTextBlockSummarisesInsteadOfRepeating) {
  // One cell takes the singular and zero markups the plural, so both word forms are covered.
  const json::Value whole = changeset_result_json(outcome_of(1, 0), 2);
  EXPECT_EQ(changeset_summary_text(whole),
            "Change set 12 committed (externalChangeSeq 40): 2 commands, 1 touched cell, 0 touched markups; "
            "affected sheets: w1, costs. The full result is in the structured content.");
  // The cut result lists two cells, so the 30001 in the sentence can come only from the stated
  // total.
  const json::Value cut = changeset_result_json(outcome_of(30001, 3), 2);
  const std::string text = changeset_summary_text(cut);
  EXPECT_TRUE(text.starts_with("Change set 12 committed (externalChangeSeq 40): 2 commands, 30001 touched cells, "
                               "3 touched markups; affected sheets: w1, costs. The lists in the structured content "
                               "are truncated"))
      << text;

  const json::Value answer = tool_call_result(cut, text);
  // The content is exactly one text block, with no second copy of the result in it.
  EXPECT_EQ(json::to_string(*answer.find("content")),
            json::to_string(json::Value(json::Array{json::Value(json::Object{{"text", json::Value(text)},
                                                                              {"type", json::Value("text")}})})));
  EXPECT_EQ(*answer.find("structuredContent"), cut);
}

}  // namespace
}  // namespace qw::app::mcp
