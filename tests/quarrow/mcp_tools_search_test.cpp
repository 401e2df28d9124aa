// worksheets.search: argument refusals in order, the two modes side by side,
// the limit and truncation, and expressions the engine refuses.
#include "quarrow/mcp/tools_search.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

class SearchTool : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("s1", "One");
    sheet("s2", "Two");
    column("a", "s1", "A", R"({"kind":"user"})", 0);
    column("b", "s2", "B", R"({"kind":"user"})", 0);
    for (int i = 0; i < 6; ++i) user_row("r" + std::to_string(i), "s1", i);
    user_row("q0", "s2", 0);
    user_row("q1", "s2", 1);
    cell("s1", "r0", "a", "50% off");
    cell("s1", "r1", "a", "a_b");
    cell("s1", "r2", "a", "path\\to");
    cell("s1", "r3", "a", "=SUM(1)");
    cell("s1", "r4", "a", "caf\xC3\xA9");
    cell("s1", "r5", "a", "500 off");
    cell("s2", "q0", "b", "CAF\xC3\x89");
    cell("s2", "q1", "b", "axb ^=");
    server.project_path = (dir_.path() / "p.qw").string();
  }

  // "sheet/row" of each hit, then "+" when truncated.
  std::vector<std::string> hits(const std::string& args) {
    auto r = call_tool(server, "worksheets.search", json::parse(args).value());
    EXPECT_TRUE(r) << args << ": " << r.error().message;
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& c : r->as_object().find("cells")->as_array()) {
      out.push_back(c.as_object().find("sheetId")->as_string() + "/" + c.as_object().find("rowId")->as_string());
    }
    if (r->as_object().find("truncated")->as_bool()) out.push_back("+");
    return out;
  }

  McpServer server;
};

using SearchHits = std::vector<std::string>;

TEST_F(SearchTool, RefusalsComeInArgumentOrder) {
  struct Case {
    std::string args, message;
  } cases[] = {
      {R"({})", "missing string argument `pattern`"},
      {R"({"pattern":"   ","limit":0})", "`pattern` must be a non-empty string"},
      {R"({"pattern":"x","caseSensitive":"yes","regex":1})", "`caseSensitive` must be a boolean when present"},
      {R"({"pattern":"x","regex":1,"sheetId":42})", "`regex` must be a boolean when present"},
      {R"({"pattern":"x","sheetId":42,"limit":0})", "`sheetId` must be a string when present"},
      {R"({"pattern":"x","sheetId":""})", "`sheetId` must be a non-empty string"},
      {R"({"pattern":"x","sheetId":"s 1"})", "`sheetId` must not contain whitespace"},
      {R"({"pattern":"x","limit":0})", "`limit` must be a positive integer"},
      {R"({"pattern":"x","limit":-3})", "`limit` must be a positive integer"},
      {R"({"pattern":"x","limit":2.5})", "`limit` must be an integer when present"},
      {R"({"pattern":"x","limit":10.0})", "`limit` must be an integer when present"},
      {R"({"pattern":"x","limit":1e2})", "`limit` must be an integer when present"},
      {R"({"pattern":"x","limit":"10"})", "`limit` must be an integer when present"},
      {R"({"pattern":"x","limit":9223372036854775808})", "`limit` must be an integer when present"},
      // The sheet is checked before the expression is compiled.
      {R"({"pattern":"(","regex":true})", "invalid regex pattern: missing ): ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call_tool(server, "worksheets.search", json::parse(c.args).value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tool_error_result(QwError::InvalidArgument(c.message)).message);
  }
  auto missing = call_tool(server, "worksheets.search", json::parse(R"({"pattern":"(","regex":true,"sheetId":"no"})").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, tool_error_result(QwError::WorksheetNotFound("no")).message);
}

TEST_F(SearchTool, ModesTable) {
  struct Case {
    std::string args;
    SearchHits hits;
  } cases[] = {
      // Substring mode takes %, _ and \ literally.
      {R"({"pattern":"50%"})", {"s1/r0"}},
      {R"({"pattern":"a_b"})", {"s1/r1"}},
      {R"({"pattern":"h\\t"})", {"s1/r2"}},
      {R"({"pattern":"^="})", {"s2/q1"}},
      {R"({"pattern":"^=","regex":true})", {"s1/r3"}},
      // Non-ASCII letters fold only in regex mode.
      {"{\"pattern\":\"\xC3\xA9\"}", {"s1/r4"}},
      {"{\"pattern\":\"\xC3\xA9\",\"regex\":true}", {"s1/r4", "s2/q0"}},
      {"{\"pattern\":\"\xC3\xA9\",\"regex\":true,\"caseSensitive\":true}", {"s1/r4"}},
      {R"({"pattern":"CAF","caseSensitive":null})", {"s1/r4", "s2/q0"}},
      {R"({"pattern":"CAF","caseSensitive":true})", {"s2/q0"}},
      {R"({"pattern":"a.b","regex":true})", {"s1/r1", "s2/q1"}},
      {R"({"pattern":"a.b"})", {}},
      {R"({"pattern":"off","sheetId":"s1","limit":1})", {"s1/r0", "+"}},
      // Exactly `limit` hits are not truncated, in either mode.
      {R"({"pattern":"off","limit":2})", {"s1/r0", "s1/r5"}},
      {R"({"pattern":"off$","regex":true,"limit":2})", {"s1/r0", "s1/r5"}},
      {R"({"pattern":"x*","regex":true,"limit":3})", {"s1/r0", "s1/r1", "s1/r2", "+"}},
      {R"({"pattern":"x*","regex":true,"sheetId":"s2"})", {"s2/q0", "s2/q1"}},
      {R"({"pattern":"  x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(hits(c.args), c.hits);
  }
}

// SQLite's LIKE stops reading its pattern at a NUL character; the search
// still looks for the character itself, in every mode and walk.
TEST_F(SearchTool, ANulCharacterIsSearchedForAsGiven) {
  user_row("r6", "s1", 6);
  cell("s1", "r6", "a", std::string("nul\0Byte", 8));
  const SearchHits only_r6{"s1/r6"};
  for (const char* args : {R"({"pattern":"\u0000"})", R"({"pattern":"\u0000","caseSensitive":true})",
                           R"({"pattern":"L\u0000b"})", R"({"pattern":"\u0000","sheetId":"s1"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(hits(args), only_r6);
    for (bool ordered : {true, false}) {
      auto r = worksheets_search(server.project_path, json::parse(args).value(), CellSearchPlan{.ordered = ordered});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->as_object().find("cells")->as_array().size(), 1u) << ordered;
    }
  }
  EXPECT_EQ(hits(R"({"pattern":"L\u0000b","caseSensitive":true})"), SearchHits{});
  EXPECT_EQ(hits(R"({"pattern":"\u0000x"})"), SearchHits{});
}

// A hit whose stored bytes are not UTF-8 (61 FF 62) fails the search in every
// mode, naming the cell, rather than answering "a\uFFFDb"; a search that does
// not return that cell is untouched by it.
TEST_F(SearchTool, AHitWhoseStoredTextIsNotUtf8FailsTheSearchNamingTheCell) {
  exec("UPDATE worksheet_cells SET raw = CAST(x'61ff62' AS TEXT) WHERE worksheet_id = 's2' AND row_id = 'q1'");
  const std::string refusal = tool_error_result(
      QwError::InvalidArgument("serialize read payload: cell in sheet 'Two', column 'B', row 2 holds text that is "
                               "not valid UTF-8")).message;
  for (const char* mode : {"", R"(,"caseSensitive":true)", R"(,"regex":true)", R"(,"regex":true,"caseSensitive":true)",
                           R"(,"sheetId":"s2")"}) {
    SCOPED_TRACE(mode);
    auto r = call_tool(server, "worksheets.search", json::parse(R"({"pattern":"b")" + std::string(mode) + "}").value());
    ASSERT_FALSE(r) << json::to_string(*r);
    EXPECT_EQ(r.error().message, refusal);
    EXPECT_EQ(r.error().code, kApplicationError);
  }
  // The bad cell beyond the limit is not part of the answer.
  EXPECT_EQ(hits(R"({"pattern":"b","limit":1})"), (SearchHits{"s1/r1", "+"}));
  EXPECT_EQ(hits(R"({"pattern":"off"})"), (SearchHits{"s1/r0", "s1/r5"}));
}

TEST_F(SearchTool, LimitDefaultsTo100AndIsCappedAt1000) {
  for (int i = 0; i < 1005; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "z%04d", i);
    user_row(id, "s2", 10 + i);
    cell("s2", id, "b", "zz");
  }
  for (bool regex : {false, true}) {
    SCOPED_TRACE(regex);
    const std::string mode = regex ? R"(,"regex":true)" : "";
    SearchHits plain = hits(R"({"pattern":"zz")" + mode + "}");
    ASSERT_EQ(plain.size(), 101u);
    EXPECT_EQ(plain.back(), "+");
    EXPECT_EQ(hits(R"({"pattern":"zz","limit":5000)" + mode + "}").size(), 1001u);
    EXPECT_EQ(hits(R"({"pattern":"zz","limit":1005)" + mode + "}").size(), 1001u);
  }
}

TEST_F(SearchTool, AnExpressionOverTheMemoryBudgetIsRefused) {
  auto r = call_tool(server, "worksheets.search", json::parse(R"({"pattern":"\\pL{1000}\\pL{1000}\\pL{1000}","regex":true})").value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "INVALID_ARGUMENT: Invalid argument: invalid regex pattern: pattern too large - compile failed")
      << r.error().message;
}

// Formulas whose stored raw went stale when the column left of the cells
// they name went: "=C1*10" on rows a1..a3 shows "=B1*10" after column B's
// delete. Rows p1..p3 hold plain texts, after the formulas in key order.
class SearchMovedFormulas : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("m", "M");
    const char* labels[] = {"A", "B", "C", "D"};
    const char* ids[] = {"x", "y", "z", "f"};
    for (int c = 0; c < 4; ++c) column(ids[c], "m", labels[c], R"({"kind":"user"})", c);
    int position = 0;
    for (const char* row : {"a1", "a2", "a3", "p1", "p2", "p3"}) user_row(row, "m", position++);
    for (int i = 1; i <= 3; ++i) cell("m", "a" + std::to_string(i), "z", std::to_string(i));
    cell("m", "p1", "x", "10*10 C");
    cell("m", "p2", "x", "C");
    cell("m", "p3", "x", "C");
    auto out = apply_changeset(conn, test_support::changeset_commands_of(R"([
      {"kind":"worksheets.bulkSetCells","sheetId":"m","cells":[{"rowId":"a1","colId":"f","raw":"=C1*10"},
        {"rowId":"a2","colId":"f","raw":"=C2*10"},{"rowId":"a3","colId":"f","raw":"=C3*10"}]},
      {"kind":"worksheets.deleteColumn","sheetId":"m","position":2}])"),
                               "moves the formulas' columns", std::nullopt);
    ASSERT_TRUE(out) << out.error().display();
    // The raws kept the positions they were typed at.
    ASSERT_EQ(dump("SELECT raw FROM worksheet_cells WHERE col_id = 'f' ORDER BY row_id"),
              (std::vector<std::string>{"=C1*10|", "=C2*10|", "=C3*10|"}));
    path = (dir_.path() / "p.qw").string();
  }

  // "row text" of each hit, then "+" when truncated.
  std::vector<std::string> hits(const std::string& args, bool ordered) {
    auto r = worksheets_search(path, json::parse(args).value(), CellSearchPlan{.ordered = ordered});
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& c : r->as_object().find("cells")->as_array()) {
      out.push_back(c.as_object().find("rowId")->as_string() + " " + c.as_object().find("raw")->as_string());
    }
    if (r->as_object().find("truncated")->as_bool()) out.push_back("+");
    return out;
  }

  std::string path;
};

TEST_F(SearchMovedFormulas, AFormulaIsFoundOnceByTheTextItShows) {
  struct Case {
    std::string args;
    SearchHits hits;
  } cases[] = {
      // Only in the stale raw: no hit.
      {R"({"pattern":"C2"})", {}},
      {R"({"pattern":"C2","regex":true})", {}},
      // Only in the shown text.
      {R"({"pattern":"B2"})", {"a2 =B2*10"}},
      // In both texts: one hit each, with the shown text, in key order.
      {R"({"pattern":"*10"})", {"a1 =B1*10", "a2 =B2*10", "a3 =B3*10", "p1 10*10 C"}},
      {R"({"pattern":"\\*10$","regex":true})", {"a1 =B1*10", "a2 =B2*10", "a3 =B3*10"}},
      // More hits than the limit, and exactly as many.
      {R"({"pattern":"*10","limit":3})", {"a1 =B1*10", "a2 =B2*10", "a3 =B3*10", "+"}},
      {R"({"pattern":"*10","limit":4})", {"a1 =B1*10", "a2 =B2*10", "a3 =B3*10", "p1 10*10 C"}},
      // The stale raws take the first places of the raw search, which then
      // stops short of the plain hits after them: still truncated.
      {R"({"pattern":"C","limit":1})", {"p1 10*10 C", "+"}},
      {R"({"pattern":"C","regex":true,"caseSensitive":true,"limit":2})", {"p1 10*10 C", "p2 C", "+"}},
      {R"({"pattern":"C","limit":3})", {"p1 10*10 C", "p2 C", "p3 C"}},
  };
  for (const auto& c : cases) {
    for (bool ordered : {true, false}) {
      SCOPED_TRACE(c.args + (ordered ? " ordered" : " scan"));
      EXPECT_EQ(hits(c.args, ordered), c.hits);
    }
  }
}

// The table scan against the key-order statements: cells stored out of key
// order (sheet ids "s1" < "s10" < "s2" by bytes, rows inserted backwards), and
// prefixes short enough that the scan takes over at every point, including
// right after the last hit a prefix holds.
class SearchScanAgainstOrdered : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    const std::vector<std::string> sheets = {"s1", "s10", "s2"};
    const std::vector<std::string> raws = {"50% off", "a_b", "path\\to", "=SUM(1)", "caf\xC3\xA9", "CAF\xC3\x89",
                                           "axb ^=", "a%b", "Xoff", "500 off", "=a_b*2", "AB_C"};
    struct Stored {
      std::string sheet, row, col;
    };
    std::vector<Stored> stored;
    for (const auto& s : sheets) {
      sheet(s, s);
      for (int c = 0; c < 3; ++c) column(s + "c" + std::to_string(c), s, "C", R"({"kind":"user"})", c);
      for (int r = 11; r >= 8; --r) {
        user_row(s + "r" + std::to_string(r), s, r);
        for (int c = 2; c >= 0; --c) stored.push_back({s, s + "r" + std::to_string(r), s + "c" + std::to_string(c)});
      }
    }
    // A fixed permutation of the 36 cells, so storage order is not key order.
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const Stored& c = stored[(i * 7) % stored.size()];
      cell(c.sheet, c.row, c.col, raws[(i * 5) % raws.size()]);
    }
    path = (dir_.path() / "p.qw").string();
  }

  std::string answer(const json::Value& args, const CellSearchPlan& plan) {
    auto r = worksheets_search(path, args, plan);
    return r ? json::to_string(*r) : "error " + r.error().message();
  }

  std::string path;
};

TEST_F(SearchScanAgainstOrdered, SameHitsForEveryArgumentAndPrefix) {
  const std::vector<std::string> patterns = {"50%", "a_b", "h\\t", "\xC3\xA9", "\xC3\x89", "x*", "^=", "off",
                                             "a",   "zz",  "(",    "AB_c"};
  const std::vector<std::optional<std::string>> sheets = {std::nullopt, "s10", "s2", "nope"};
  const std::vector<std::optional<int>> limits = {std::nullopt, 1, 3};
  const std::vector<std::size_t> prefixes = {0, 1, 2, 5, 40};
  // Besides the scan on the call's connection alone (a table this small is
  // never split by default), the whole-table scan split over three workers
  // into 3 and 15 rowid ranges of the 36 cells, so that hits lie on both
  // sides of range boundaries and `limit` is reached inside one range.
  const std::vector<std::size_t> split_ranges = {1, 5};
  std::size_t hits_seen = 0, truncated_seen = 0, splits_kept = 0, splits_tried = 0;
  for (const auto& pattern : patterns) {
    for (bool regex : {false, true}) {
      for (bool case_sensitive : {false, true}) {
        for (const auto& sheet_id : sheets) {
          for (const auto& limit : limits) {
            json::Object args{{"pattern", json::Value(pattern)},
                              {"regex", json::Value(regex)},
                              {"caseSensitive", json::Value(case_sensitive)}};
            if (sheet_id) args["sheetId"] = json::Value(*sheet_id);
            if (limit) args["limit"] = json::Value(static_cast<std::int64_t>(*limit));
            const json::Value value(std::move(args));
            SCOPED_TRACE(json::to_string(value));
            const std::string expected = answer(value, CellSearchPlan{.ordered = true});
            if (expected.find("\"rowId\"") != std::string::npos) ++hits_seen;
            if (expected.find("\"truncated\":true") != std::string::npos) ++truncated_seen;
            for (std::size_t prefix : prefixes) {
              SCOPED_TRACE(prefix);
              ASSERT_EQ(answer(value, CellSearchPlan{.ordered = false, .ordered_prefix_rows = prefix}), expected);
              // A prefix that holds every cell leaves nothing to split.
              if (sheet_id || prefix >= 36) continue;
              for (std::size_t ranges : split_ranges) {
                SCOPED_TRACE(ranges);
                ++splits_tried;
                ASSERT_EQ(answer(value, CellSearchPlan{.ordered_prefix_rows = prefix,
                                                       .scan_workers = 3,
                                                       .split_min_rows = 0,
                                                       .ranges_per_worker = ranges,
                                                       .split_scans_kept = &splits_kept}),
                          expected);
              }
            }
          }
        }
      }
    }
  }
  // The table exercises hits and truncation, not only empty answers, and the
  // split scan's hits were used, not only the rerun on one connection.
  EXPECT_GT(hits_seen, 100u);
  EXPECT_GT(truncated_seen, 50u);
  EXPECT_GT(splits_kept, splits_tried / 2);
}

// A change committed after the prefix was read and before the workers pinned
// their snapshots: the split scan's hits are dropped and the search runs again
// on one connection, so the answer is the new state's as a whole. Here the
// change turns the first cell by key, which the prefix read before it, into a
// hit, so hits kept from the split would miss it.
TEST_F(SearchScanAgainstOrdered, AChangeBetweenSnapshotsRunsTheSearchAgain) {
  const json::Value args = json::Object{{"pattern", json::Value("needle")}};
  std::size_t splits_kept = 0;
  CellSearchPlan plan{.ordered_prefix_rows = 2,
                      .scan_workers = 3,
                      .split_min_rows = 0,
                      .ranges_per_worker = 2,
                      .split_scans_kept = &splits_kept};
  plan.before_split_scan = [&] {
    exec("UPDATE worksheet_cells SET raw = 'needle first' WHERE worksheet_id = 's1' AND row_id = 's1r10' AND "
         "col_id = 's1c0'");
    exec("UPDATE worksheet_cells SET raw = 'needle last' WHERE worksheet_id = 's2' AND row_id = 's2r9' AND "
         "col_id = 's2c2'");
  };
  const std::string found = answer(args, plan);
  EXPECT_EQ(found, answer(args, CellSearchPlan{.ordered = true}));
  EXPECT_NE(found.find("needle first"), std::string::npos) << found;
  EXPECT_NE(found.find("needle last"), std::string::npos) << found;
  EXPECT_EQ(splits_kept, 0u);

  // Without a change in between, the split scan's hits are kept.
  plan.before_split_scan = nullptr;
  EXPECT_EQ(answer(args, plan), found);
  EXPECT_EQ(splits_kept, 1u);
}

// A raw value that is not text fails a regex search, and gives the same
// answer in every mode whether the scan is split or not.
TEST_F(SearchScanAgainstOrdered, ANonTextRawFailsTheSplitScanAsTheSerialOne) {
  exec("UPDATE worksheet_cells SET raw = x'00ff' WHERE worksheet_id = 's2' AND row_id = 's2r8' AND col_id = 's2c1'");
  for (const char* pattern : {"zz", "a"}) {
    for (bool regex : {false, true}) {
      const json::Value args = json::Object{{"pattern", json::Value(pattern)}, {"regex", json::Value(regex)}};
      SCOPED_TRACE(json::to_string(args));
      const std::string serial = answer(args, CellSearchPlan{.ordered_prefix_rows = 1, .scan_workers = 1});
      if (regex) {
        EXPECT_EQ(serial.rfind("error ", 0), 0u) << serial;
      }
      EXPECT_EQ(answer(args, CellSearchPlan{.ordered_prefix_rows = 1, .scan_workers = 3, .split_min_rows = 0}),
                serial);
    }
  }
}

}  // namespace
}  // namespace qw::app::mcp
