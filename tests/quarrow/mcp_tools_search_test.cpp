// worksheets.search: argument refusals in order, the two modes side by side,
// the limit and truncation, and expressions the engine refuses.
#include "quarrow/mcp/tools_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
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

}  // namespace
}  // namespace qw::app::mcp
