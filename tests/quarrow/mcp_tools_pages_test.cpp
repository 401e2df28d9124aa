// documents.pageSize and pageScales.get through the tool door: argument order,
// range checks against the stored page count, and the answers' exact shape.
#include "quarrow/mcp/tools_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

// A result's JSON text, or the error the call must give.
using PagesExpect = std::variant<std::string, QwError>;

// Runs tables of JSON arguments through two page tools and compares the answer text, or the error,
// with what is expected. Each case pairs arguments with either the exact JSON or a QwError, and
// the fixture's run method picks the comparison from which one is held. The fixture stores three
// versions that differ in page count, page sizes and scales. The last test calls the version
// lookups directly, to show how a missing row differs from an unknown count.
struct PagesCase {
  std::string args;
  PagesExpect expect;
};

class PageTools : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    // Three situations: h3 gets three pages, hn keeps an unknown page count, and hi gets one page.
    version("h3", "d1");
    version("hn", "d1", 1);
    version("hi", "d1", 2);
    exec("UPDATE versions SET page_count = 3 WHERE content_hash = 'h3'");
    exec("UPDATE versions SET page_count = 1 WHERE content_hash = 'hi'");
    // Page 2 of h3 has no size, so it is in range but not loaded. SQLite reads 9e999 as infinity,
    // which gives hi its non-finite width.
    exec("INSERT INTO page_dimensions VALUES ('h3', 0, 612.0, 792.5), ('h3', 1, 100.0, 50.0),"
         " ('hn', 500, 10.0, 20.0), ('hi', 0, 9e999, 20.0)");
    // Page 1 is inserted before page 0, so the ascending order expected later can't come from
    // insert order.
    exec("INSERT INTO page_scales VALUES ('h3', 1, 48.0, 'ft'), ('h3', 0, 96.5, 'm')");
    // The tools are handed the server and not conn, so this path is how they reach the rows
    // inserted above.
    server.project_path = (dir_.path() / "p.qw").string();
  }

  // A failed ASSERT leaves this helper alone, so the caller's loop goes on with the next case; the
  // trace names the tool and arguments that failed.
  void run(std::string_view tool, const PagesCase& c) {
    SCOPED_TRACE(std::string(tool) + " " + c.args);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    auto r = call_tool(server, tool, *args);
    if (const auto* text = std::get_if<std::string>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().message;
      // Comparing text also fixes key order and number format, such as 612.0 rather than 612.
      EXPECT_EQ(json::to_string(*r), *text);
    } else {
      // The expected error goes through the same conversion the tool door's errors are compared
      // in, so the tables can be written with QwError values.
      const RpcError want = tool_error_result(std::get<QwError>(c.expect));
      ASSERT_FALSE(r) << json::to_string(*r);
      EXPECT_EQ(r.error().code, want.code);
      EXPECT_EQ(r.error().message, want.message);
    }
  }

  McpServer server;
};

QwError pages_bad(std::string text) { return QwError::InvalidArgument(std::move(text)); }

TEST_F(PageTools, PageSizeTable) {
  // Keys are written in alphabetical order, so the hint falls between contentHash and page; the
  // trailing comma lets it be spliced in there.
  const std::string kHint = R"("hint":"open or renderRegion this drawing once to populate its page geometry",)";
  // The page must be written as an integer: 1.0 is refused with the same message as a string or a
  // missing page, while -1 passes that test and gets its own message.
  const PagesCase cases[] = {
      {R"({"contentHash":"h3","page":0})",
       R"({"contentHash":"h3","page":0,"pageCount":3,"pageH":792.5,"pageW":612.0,"status":"ok"})"},
      {R"({"contentHash":"h3","page":2})",
       R"({"contentHash":"h3",)" + kHint + R"("page":2,"pageCount":3,"pageH":null,"pageW":null,"status":"not_loaded"})"},
      // Page 3 of 3 is one past the end.
      {R"({"contentHash":"h3","page":3})",
       QwError::PageOutOfRange("documents.pageSize: page 3 is out of range for h3 (3 pages)")},
      // An unknown page count makes no range check.
      {R"({"contentHash":"hn","page":500})",
       R"({"contentHash":"hn","page":500,"pageCount":null,"pageH":20.0,"pageW":10.0,"status":"ok"})"},
      {R"({"contentHash":"hn","page":501})",
       R"({"contentHash":"hn",)" + kHint + R"("page":501,"pageCount":null,"pageH":null,"pageW":null,"status":"not_loaded"})"},
      // A stored size that is not finite is written as null.
      {R"({"contentHash":"hi","page":0})",
       R"({"contentHash":"hi","page":0,"pageCount":1,"pageH":20.0,"pageW":null,"status":"ok"})"},
      {R"({"contentHash":"h3","page":1.0})", pages_bad("missing integer argument `page`")},
      {R"({"contentHash":"h3","page":"2"})", pages_bad("missing integer argument `page`")},
      {R"({"contentHash":"h3"})", pages_bad("missing integer argument `page`")},
      {R"({"contentHash":"h3","page":-1})", pages_bad("documents.pageSize page must be >= 0")},
      {R"({"contentHash":" ","page":0})", pages_bad("`contentHash` must be a non-empty string")},
      {R"({"page":0})", pages_bad("missing string argument `contentHash`")},
      // The arguments are judged before the version is looked up.
      {R"({"contentHash":"zz","page":"x"})", pages_bad("missing integer argument `page`")},
      {R"({"contentHash":"zz","page":0})", QwError::HashNotFound("zz")},
  };
  for (const PagesCase& c : cases) run("documents.pageSize", c);
}

TEST_F(PageTools, PageScalesTable) {
  const std::string kAll =
      R"({"contentHash":"h3","scales":[{"contentHash":"h3","page":0,"ratio":96.5,"unit":"m"},)"
      R"({"contentHash":"h3","page":1,"ratio":48.0,"unit":"ft"}]})";
  // The accepted range ends at 2147483647, the largest signed 32-bit value. Cut to 32 bits,
  // 4294967296 would turn into page 0 and find a scale, so it has to be refused. The stored page
  // count plays no part here: page 2147483647 of the three-page h3 answers a null scale.
  const PagesCase cases[] = {
      {R"({"contentHash":"h3"})", kAll},
      {R"({"contentHash":"h3","page":null})", kAll},
      {R"({"contentHash":"hn"})", R"({"contentHash":"hn","scales":[]})"},
      {R"({"contentHash":"h3","page":1})",
       R"({"contentHash":"h3","page":1,"scale":{"contentHash":"h3","page":1,"ratio":48.0,"unit":"ft"}})"},
      {R"({"contentHash":"h3","page":2})", R"({"contentHash":"h3","page":2,"scale":null})"},
      {R"({"contentHash":"h3","page":2147483647})", R"({"contentHash":"h3","page":2147483647,"scale":null})"},
      {R"({"contentHash":"h3","page":4294967296})", pages_bad("pageScales.get page out of range")},
      {R"({"contentHash":"h3","page":2147483648})", pages_bad("pageScales.get page out of range")},
      // Out of range wins over negative.
      {R"({"contentHash":"h3","page":-3000000000})", pages_bad("pageScales.get page out of range")},
      {R"({"contentHash":"h3","page":-1})", pages_bad("pageScales.get page must be >= 0")},
      {R"({"contentHash":"h3","page":"2"})", pages_bad("`page` must be an integer when present")},
      {R"({"contentHash":"h3","page":1.0})", pages_bad("`page` must be an integer when present")},
      // The version is checked before `page`.
      {R"({"contentHash":"zz","page":"2"})", QwError::HashNotFound("zz")},
      {R"({"contentHash":""})", pages_bad("`contentHash` must be a non-empty string")},
  };
  for (const PagesCase& c : cases) run("pageScales.get", c);
}

TEST_F(PageTools, VersionLookupsTellNoRowFromAnUnknownCount) {
  EXPECT_TRUE(version_exists(conn, "h3"));
  // Hashes are matched with case, so "H3" does not find h3.
  EXPECT_EQ(version_exists(conn, "H3").error(), QwError::HashNotFound("H3"));
  auto known = version_page_count(conn, "h3");
  // The result has three layers: whether the query worked, whether the version has a row, and
  // whether that row has a count.
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->page_count, std::optional<std::int64_t>(3));
  auto unknown = version_page_count(conn, "hn");
  ASSERT_TRUE(unknown && *unknown);
  // The row for hn is there but its count is not.
  EXPECT_FALSE((*unknown)->page_count);
  auto none = version_page_count(conn, "zz");
  // An unknown version is no error in this lookup, unlike in version_exists above, so a caller
  // must test the inner optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace qw::app::mcp
