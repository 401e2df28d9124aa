// The `help` tool and the shared argument readers of the MCP tools.
#include <gtest/gtest.h>

#include <string>

#include "base/json/value.hpp"
#include "quarrow/mcp/help.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {
namespace mcp_help_test {

namespace json = base::json;

json::Value help_args(json::Value topic) { return json::Object{{"topic", std::move(topic)}}; }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(McpHelp, TopicsAreFoundByAliasAndLabelledAsWritten) {
  struct Case {
    json::Value args;
    std::string first_line, label;
  } cases[] = {
      {json::Object{}, "# help — syntax & usage, on demand", "menu"},
      {help_args(nullptr), "# help — syntax & usage, on demand", "menu"},
      {help_args(3), "# help — syntax & usage, on demand", "menu"},
      {help_args("   "), "# help — syntax & usage, on demand", "menu"},
      {json::Value(json::Array{}), "# help — syntax & usage, on demand", "menu"},
      {help_args(" Formulas "), "# Zuduz Udavoz (formulas)", "Formulas"},
      {help_args("power"), "# Zuduz Udavoz (formulas)", "power"},
      {help_args("DATA"), "# Spreadsheet (the data layer)", "DATA"},
      {help_args("takeoff"), "# Markups (geometry DATA, not pixels)", "takeoff"},
      {help_args("takeoff-example"), "# Worked example — a self-pricing takeoff", "takeoff-example"},
      {help_args("see"), "# Seeing a drawing — documents.renderRegion", "see"},
      {help_args("renderRegion"), "# Seeing a drawing — documents.renderRegion", "renderRegion"},
      {help_args("properties"), "# Fields & metadata", "properties"},
      {help_args("\tapply_changeset"), "# apply_changeset — the write contract", "apply_changeset"},
      {help_args("Verbs"), "# apply_changeset — the write contract", "Verbs"},
      {help_args("ALL"), "# apply_changeset — the write contract", "all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_string(c.args));
    auto r = help(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(first_line(r->find("text")->as_string()), c.first_line);
    EXPECT_EQ(r->find("topic")->as_string(), c.label);
  }
}

TEST(McpHelp, NamesThatAreNoTopicAreRefusedAsWritten) {
  for (std::string topic : {"help", "menu", " Alls ", "formulas!", "r\xC3\xA9nder"}) {
    SCOPED_TRACE(topic);
    auto r = help(help_args(topic));
    ASSERT_FALSE(r);
    std::string shown(topic == " Alls " ? "Alls" : topic);
    EXPECT_EQ(r.error(), QwError::InvalidArgument("unknown help topic '" + shown +
                                                  "' — valid topics: write, spreadsheet, formulas, markups, images, "
                                                  "fields, workflow, all"));
  }
}

TEST(McpHelp, TheWriteTopicEndsWithTheWorkedExamples) {
  const std::string write = help_write_topic();
  EXPECT_EQ(count_of(write, "\n{\"commands\":"), 6u);
  EXPECT_NE(write.find("\n\nWORKED EXAMPLES (each is a full `apply_changeset` arguments object):\n"
                       R"({"commands":[{"colId":"col-rate","kind":"worksheets.setCell","raw":"85.50",)"
                       R"("rowId":"row-concrete","sheetId":"sheet-costs"}],"description":"rename a cell to a literal )"
                       R"(value"})"
                       "\n"),
            std::string::npos);
  EXPECT_NE(write.find("\n" R"({"commands":[{"contentHash":"ab12cd34","kind":"pageScales.set","page":0,"ratio":50.0,)"
                       R"("scaleUnit":"m"}],"description":"set a drawing page's real-world scale (1:50 in metres) — )"
                       R"(markups re-derive their quantities"})"
                       "\n"),
            std::string::npos);
  EXPECT_TRUE(write.ends_with(R"("data":"{\"type\":\"polygon\",\"points\":[{\"x\":10,\"y\":10},{\"x\":110,\"y\":10},)"
                              R"({\"x\":110,\"y\":60}]}","kind":"markups.create","markupId":"mk-001",)"
                              R"("markupType":"polygon","page":0}],"description":"create a polygon markup (geometry )"
                              R"~(in data; quantity/unit are derived, never sent)"})~"))
      << write.substr(write.size() - 200);
  EXPECT_NE(write.find("\nworksheets.setColumnDefaultFormula: R sheetId, colId; O formula"), std::string::npos);
  EXPECT_NE(write.find("\nfields.set:                         R scope(document|version)"), std::string::npos);
}

TEST(McpHelp, AllJoinsEveryTopicWriteFirst) {
  auto r = help(help_args("all"));
  ASSERT_TRUE(r);
  const std::string all = r->find("text")->as_string();
  EXPECT_EQ(count_of(all, "\n\n---\n\n"), 6u);
  EXPECT_TRUE(all.starts_with(help_write_topic() + "\n\n---\n\n# Spreadsheet (the data layer)\n"));
  EXPECT_EQ(all, help_all_topics());
  EXPECT_TRUE(all.ends_with("Read before you write; solve after.")) << all.substr(all.size() - 80);
  for (const char* heading : {"\n---\n\n# Zuduz Udavoz (formulas)\n", "\n---\n\n# Markups (geometry DATA, not pixels)\n",
                              "\n---\n\n# Seeing a drawing — documents.renderRegion\n", "\n---\n\n# Fields & metadata\n",
                              "\n---\n\n# Worked example — a self-pricing takeoff\n"}) {
    EXPECT_EQ(count_of(all, heading), 1u) << heading;
  }
  EXPECT_LT(all.find("# Zuduz Udavoz"), all.find("# Markups"));
  EXPECT_LT(all.find("# Seeing a drawing"), all.find("# Fields & metadata"));
}

// ---- argument readers

TEST(McpToolArgs, StringReadersKeepTheTextAsSent) {
  const json::Value args = json::Object{{"s", json::Value("  a  ")},
                                        {"empty", json::Value("")},
                                        {"blank", json::Value("\xE3\x80\x80 ")},
                                        {"n", json::Value(42)},
                                        {"null", json::Value()},
                                        {"sheetId", json::Value("a\xC2\xA0" "b")}};
  EXPECT_EQ(required_string_arg(args, "s"), "  a  ");
  EXPECT_EQ(required_string_arg(args, "empty"), "");
  EXPECT_EQ(nonempty_string_arg(args, "s"), "  a  ");
  for (const char* key : {"n", "null", "missing"}) {
    EXPECT_EQ(required_string_arg(args, key).error(),
              QwError::InvalidArgument(std::string("missing string argument `") + key + "`"));
    EXPECT_EQ(nonempty_string_arg(args, key).error(),
              QwError::InvalidArgument(std::string("missing string argument `") + key + "`"));
  }
  EXPECT_EQ(nonempty_string_arg(args, "blank").error(), QwError::InvalidArgument("`blank` must be a non-empty string"));
  EXPECT_EQ(sheet_id_arg(args).error(), QwError::InvalidArgument("`sheetId` must not contain whitespace"));
  EXPECT_EQ(sheet_id_arg(json::Object{{"sheetId", json::Value("s-1")}}), "s-1");
  EXPECT_EQ(sheet_id_arg(json::Object{{"sheetId", json::Value(" ")}}).error(),
            QwError::InvalidArgument("`sheetId` must be a non-empty string"));
}

TEST(McpToolArgs, IntegerReadersTakeOnlySigned64BitIntegers) {
  struct Case {
    const char* text;
    bool fits;
  } cases[] = {
      {"0", true},     {"-5", true},       {"9223372036854775807", true}, {"9223372036854775808", false},
      {"1.0", false},  {"1e2", false},     {"\"3\"", false},             {"true", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value args = json::Object{{"page", json::parse(c.text).value()}};
    auto required = required_integer_arg(args, "page");
    auto optional = optional_integer_arg(args, "page");
    ASSERT_EQ(required.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(required.error(), QwError::InvalidArgument("missing integer argument `page`"));
    }
    ASSERT_EQ(optional.has_value(), c.fits || std::string(c.text) == "null");
    if (std::string(c.text) == "null") {
      EXPECT_EQ(*optional, std::nullopt);
    } else if (c.fits) {
      EXPECT_EQ(*optional, *required);
    } else {
      EXPECT_EQ(optional.error(), QwError::InvalidArgument("`page` must be an integer when present"));
    }
  }
  EXPECT_EQ(optional_integer_arg(json::Object{}, "page").value(), std::nullopt);
  EXPECT_EQ(required_integer_arg(json::Object{}, "page").error(),
            QwError::InvalidArgument("missing integer argument `page`"));
}

TEST(McpToolArgs, RectCoordinatesMustBeFiniteNumbers) {
  const json::Value rect =
      json::Object{{"x", json::Value(1)}, {"y", json::Value(-2.5)}, {"w", json::Value("3")}, {"h", json::Value(1e308 * 10)}};
  EXPECT_EQ(rect_coordinate(rect, "x"), 1.0);
  EXPECT_EQ(rect_coordinate(rect, "y"), -2.5);
  for (const char* key : {"w", "h", "z"}) {
    EXPECT_EQ(rect_coordinate(rect, key).error(), QwError::InvalidArgument("rect must contain finite numeric x/y/w/h"));
  }
  EXPECT_EQ(read_payload_error(json::Error{"trailing characters at line 1 column 3"}),
            QwError::InvalidArgument("serialize read payload: Serialization error: trailing characters at line 1 column 3"));
}

}  // namespace mcp_help_test
}  // namespace qw::app::mcp
