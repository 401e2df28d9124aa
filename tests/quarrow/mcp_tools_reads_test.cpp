// The plain read tools through the tool door: project and document reads,
// the sheet list, one field, and the markup reads with their filters.
#include "quarrow/mcp/tools_reads.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace mcp_tools_reads_test {

namespace json = base::json;

// Calls the read tools by name against rows the tests insert, and compares their JSON. Two helpers
// turn an answer into text: one gives the whole result or its error as a string, the other picks
// one key out of an array of rows, which makes order and filtering easy to compare. The tests go
// from project, document and field reads to the markup filters. The last one skips the server and
// checks the row-to-JSON conversion by itself.
class ReadTools : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    server.project_path = (dir_.path() / "p.qw").string();
  }
  // A failure becomes "error <code>: <message>", so one table can hold answers and refusals alike.
  std::string tool(std::string_view name, std::string_view args = "{}") {
    auto r = call_tool(server, name, json::parse(args).value());
    if (!r) return "error " + std::to_string(r.error().code) + ": " + r.error().message;
    return json::to_string(*r);
  }
  // The values of one key across the rows of an array member.
  std::vector<std::string> column_of(std::string_view name, std::string_view args, std::string_view member,
                                     std::string_view key) {
    auto r = call_tool(server, name, json::parse(args).value());
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    if (!r) return out;
    // Both lookups are dereferenced without a test, so the member and the key must be present in
    // the answer. Values are kept as JSON text: a string keeps its quotes, and null reads as null.
    for (const auto& row : r->find(member)->as_array()) out.push_back(json::to_string(*row.find(key)));
    return out;
  }
  McpServer server;
};

TEST_F(ReadTools, ProjectDocumentsSheetsAndFields) {
  document("d1", "Plan");
  // This document has neither a title nor a version, which is where the null latestContentHash
  // below comes from.
  document("d2", std::nullopt);
  version("h1", "d1", 0, "2026-01-01 00:00:00");
  version("h2", "d1", 1, "2026-01-02 00:00:00");
  // The pages go in as 1 then 0, and as whole numbers, yet must come back ascending and as 842.0
  // and 595.0.
  exec("INSERT INTO page_dimensions (content_hash, page, w_pt, h_pt) VALUES ('h2', 1, 200, 100), ('h2', 0, 842, 595)");
  sheet("s1", "Costs");
  exec("INSERT INTO field_definitions (id, key, label, type, options, position, scope)"
       " VALUES ('f1', 'floor', 'Floor', 'select', '[\"1\",\"2\"]', 0, 'document')");

  EXPECT_EQ(tool("project.summarize"), R"({"documents":2,"versions":2,"worksheets":1})");
  EXPECT_EQ(tool("documents.summarize"), R"({"documents":2,"versions":2})");
  // OR REPLACE lets the insert succeed whether or not these keys already have a row.
  exec("INSERT OR REPLACE INTO project (key, value) VALUES ('name', 'Tower'), ('created_at', '2026-01-01 09:00:00')");
  // The path is pasted in without JSON escaping, so this holds as long as the temporary path has
  // no character that needs it.
  EXPECT_EQ(tool("project.read"),
            R"({"createdAt":"2026-01-01 09:00:00","filePath":")" + server.project_path + R"(","name":"Tower"})");
  // The latest version of d1 is h2, the one with the higher index and later time.
  EXPECT_EQ(column_of("documents.read", "{}", "documents", "latestContentHash"), (std::vector<std::string>{"null", R"("h2")"}));
  EXPECT_EQ(column_of("worksheets.list", "{}", "worksheets", "id"), (std::vector<std::string>{R"("s1")"}));

  // Each version gets its page sizes, page ascending; none stored is [].
  EXPECT_EQ(column_of("documents.get", R"({"documentId":"d1"})", "versions", "pageDimensions"),
            (std::vector<std::string>{R"([{"page":0,"pageH":595.0,"pageW":842.0},{"page":1,"pageH":100.0,"pageW":200.0}])",
                                      "[]"}));
  // An empty documentId is looked up and not found, while a blank key is refused as an argument.
  // "Floor" is the label, and keys are matched with case, so it finds nothing.
  struct Case {
    const char* name;
    const char* args;
    std::string answer;
  } cases[] = {
      {"documents.get", R"({})", "error -32000: INVALID_ARGUMENT: Invalid argument: missing string argument `documentId`"},
      {"documents.get", R"({"documentId":""})", "error -32000: DOCUMENT_NOT_FOUND: "},
      {"fields.get", R"({"key":" "})", "error -32000: INVALID_ARGUMENT: Invalid argument: `key` must be a non-empty string"},
      {"fields.get", R"({"key":"Floor"})", "error -32000: FIELD_DEF_NOT_FOUND: "},
      {"fields.get", R"({"key":"floor"})",
       R"({"id":"f1","key":"floor","label":"Floor","options":["1","2"],"position":0,"scope":"document","type":"select"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // A prefix match leaves the rest of an error message open; for the last case the prefix is
    // already a complete JSON object.
    EXPECT_TRUE(tool(c.name, c.args).starts_with(c.answer)) << tool(c.name, c.args);
  }
}

TEST_F(ReadTools, MarkupReadsFilterByStringArgumentsOnly) {
  document("d1", "Plan");
  version("h1", "d1");
  version("h2", "d1", 1);
  // This makes h1 the one drawing with a live sheet; h2 has none, so m4 is left out of the
  // unfiltered reads.
  sheet("live-h1", "Live", "live", "h1");
  markup("m1", "h1", 0, "area", "{}", "2026-01-01 00:00:01");
  markup("m2", "h1", 1, "Area", "{}", "2026-01-01 00:00:02");
  markup("m3", "h1", 0, "count", "{}", "2026-01-01 00:00:03");
  markup("m4", "h2", 0, "area", "{}", "2026-01-01 00:00:04");
  // SQLite reads 9e999 as infinity, so the wall thickness must come out as null while the height
  // stays 2.5.
  exec("UPDATE markups SET markup_height = 2.5, markup_wall_thickness = 9e999 WHERE id = 'm1'");

  auto ids = [&](std::string_view args) { return column_of("markups.read", args, "markups", "markupId"); };
  using Ids = std::vector<std::string>;
  // Without a hash only drawings with a live sheet; non-strings are absent.
  EXPECT_EQ(ids("{}"), (Ids{R"("m1")", R"("m3")", R"("m2")"}));
  EXPECT_EQ(ids(R"({"contentHash":7,"markupType":null})"), (Ids{R"("m1")", R"("m3")", R"("m2")"}));
  EXPECT_EQ(ids(R"({"contentHash":"h2"})"), (Ids{R"("m4")"}));
  // The type is matched with case, so m2 with "Area" is not returned.
  EXPECT_EQ(ids(R"({"markupType":"area"})"), (Ids{R"("m1")"}));
  // An empty string is still a string and so filters, matching no type; it does not mean "no
  // filter".
  EXPECT_EQ(ids(R"({"markupType":""})"), (Ids{}));
  EXPECT_EQ(ids(R"({"contentHash":"nope"})"), (Ids{}));

  auto first = call_tool(server, "markups.read", json::parse(R"({"markupType":"area"})").value());
  ASSERT_TRUE(first);
  // This is a copy, so it can be edited. Quantity and unit are checked for presence, then set to
  // null so that the rest of the row can be compared as one text.
  json::Value row = first->find("markups")->as_array().at(0);
  EXPECT_TRUE(row.find("quantity") != nullptr && row.find("unit") != nullptr);
  row.as_object().insert_or_assign("quantity", json::Value());
  row.as_object().insert_or_assign("unit", json::Value());
  EXPECT_EQ(json::to_string(row),
            R"({"contentHash":"h1","createdAt":"2026-01-01 00:00:01","data":"{}","height":2.5,"markupId":"m1",)"
            R"("markupType":"area","page":0,"quantity":null,"unit":null,"updatedAt":"2026-01-01 00:00:01",)"
            R"("wallThickness":null})");

  // The count for "area" is 1 and not 2 because m4 sits on h2, which has no live sheet. "Area"
  // sorts first, as capitals do by byte value.
  EXPECT_EQ(tool("markups.summarize"),
            R"({"byType":[{"count":1,"markupType":"Area"},{"count":1,"markupType":"area"},{"count":1,"markupType":"count"}]})");
  EXPECT_EQ(tool("markups.summarize", R"({"contentHash":"h2"})"), R"({"byType":[{"count":1,"markupType":"area"}]})");
  EXPECT_EQ(tool("markups.summarize", R"({"contentHash":"zz"})"), R"({"byType":[]})");
}

TEST(MarkupRowJson, NumbersThatAreAbsentOrNotFiniteAreNull) {
  // NaN and an absent number both become null. The page -3 passes through unchanged, and the data
  // stays a string with its quotes escaped, not a nested object.
  MarkupRow r{"m", "h", -3, "t", R"({"a":1})", std::numeric_limits<double>::quiet_NaN(), "m2", std::nullopt,
              0.25, "c", "u"};
  EXPECT_EQ(json::to_string(json::Value(markup_row_json({r}))),
            R"([{"contentHash":"h","createdAt":"c","data":"{\"a\":1}","height":null,"markupId":"m","markupType":"t",)"
            R"("page":-3,"quantity":null,"unit":"m2","updatedAt":"u","wallThickness":0.25}])");
}

}  // namespace mcp_tools_reads_test
}  // namespace qw::app::mcp
