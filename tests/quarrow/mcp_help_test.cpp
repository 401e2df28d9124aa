// The `help` tool and the shared argument readers of the MCP tools.
#include <gtest/gtest.h>

#include <string>

#include "base/json/value.hpp"
#include "quarrow/mcp/changeset_commands.hpp"
#include "quarrow/mcp/help.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {
namespace mcp_help_test {

namespace json = base::json;

// Checks the help text lookup and the readers that pull typed arguments out of a JSON object. The
// help tests go through `help_args` and `help_of`, so a topic passes the lenient string reader
// before the lookup, or they call the text builders directly and search the result. One test goes
// further and turns the write topic's field lines into commands for the changeset parser, which
// ties the prose to the code. The reader tests compare values and exact error messages, so a
// reworded message or heading has to be changed here too.
json::Value help_args(json::Value topic) { return json::Object{{"topic", std::move(topic)}}; }

// The tool as its row calls it: the topic read from the arguments first.
QwResult<json::Value> help_of(const json::Value& args) { return help(string_or_absent(args, "topic").value()); }

// Without a newline, `find` gives npos and the whole text comes back.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Counts matches that don't overlap, because each search resumes after the previous match: "aa"
// occurs once in "aaa". `part` must not be empty, or the search would stay at the same position
// and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(McpHelp, TopicsAreFoundByAliasAndLabelledAsWritten) {
  // An absent, null, numeric or blank topic, and arguments that are not an object, all lead to the
  // menu instead of an error. The label repeats the caller's spelling with outer whitespace
  // trimmed, so " Formulas " gives "Formulas", while "ALL" is reported in lower case as "all". Its
  // first line is the write heading because the joined text starts with that topic.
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
    auto r = help_of(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(first_line(r->find("text")->as_string()), c.first_line);
    EXPECT_EQ(r->find("topic")->as_string(), c.label);
  }
}

TEST(McpHelp, NamesThatAreNoTopicAreRefusedAsWritten) {
  // "menu" is a label the tool reports but not a name it accepts, and "Alls" and "formulas!" show
  // that a near match is not enough. The last entry holds a two-byte UTF-8 character, which must
  // reach the message unchanged.
  for (std::string topic : {"help", "menu", " Alls ", "formulas!", "r\xC3\xA9nder"}) {
    SCOPED_TRACE(topic);
    auto r = help_of(help_args(topic));
    ASSERT_FALSE(r);
    // Only this entry has outer spaces, and the message quotes the trimmed form.
    std::string shown(topic == " Alls " ? "Alls" : topic);
    EXPECT_EQ(r.error(), QwError::InvalidArgument("unknown help topic '" + shown +
                                                  "' — valid topics: write, spreadsheet, formulas, markups, images, "
                                                  "fields, workflow, all"));
  }
}

TEST(McpHelp, TheWriteTopicEndsWithTheWorkedExamples) {
  const std::string write = help_write_topic();
  // The leading newline counts only examples that begin a line.
  EXPECT_EQ(count_of(write, "\n{\"commands\":"), 6u);
  // The heading, the first example and its closing newline are matched as one piece, so nothing
  // may come between them. Within each expected object the keys stand in alphabetical order.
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
  // Nothing may follow the last example, not even a newline. The geometry is JSON text held in a
  // string, hence its escaped quotes. The final piece uses the `~` delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_TRUE(write.ends_with(R"("data":"{\"type\":\"polygon\",\"points\":[{\"x\":10,\"y\":10},{\"x\":110,\"y\":10},)"
                              R"({\"x\":110,\"y\":60}]}","kind":"markups.create","markupId":"mk-001",)"
                              R"("markupType":"polygon","page":0}],"description":"create a polygon markup (geometry )"
                              R"~(in data; quantity/unit are derived, never sent)"})~"))
      << write.substr(write.size() - 200);
  // The newline pins each entry to the start of a line, and the padding after the colon puts both
  // field lists at the same column.
  EXPECT_NE(write.find("\nworksheets.setColumnDefaultFormula: R sheetId, colId; O formula"), std::string::npos);
  EXPECT_NE(write.find("\nfields.set:                         R scope(document|version)"), std::string::npos);
}

// The write topic's field map matches the command parser: a command that
// carries just the fields a line marks R parses, and leaving out any one of
// them (other than one of two alternatives) is refused. Lines whose required
// fields hold arrays of records are left to the parser's own tests.
TEST(McpHelp, TheFieldMapMarksRequiredWhatTheParserRequires) {
  // Gives each key a value of the type the parser expects, with a string for every key not named
  // here. A newly documented required field that is not a plain string needs its own branch, or
  // the complete command below will be refused.
  const auto sample = [](std::string_view key) -> json::Value {
    if (key == "position") return json::Value(1);
    if (key == "page") return json::Value(0);
    if (key == "ratio") return json::Value(50.0);
    if (key == "positions") return json::Array{json::Value(1)};
    if (key == "rowHandles") return json::Array{json::Value("h")};
    if (key == "rows") return json::Array{};
    if (key == "data") return json::Value(R"({"type":"polygon"})");
    return json::Value("x");
  };
  // Strips spaces only and returns a view into the caller's text, so that text must outlive the
  // result.
  const auto trim = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  const std::string write = help_write_topic();
  std::size_t checked = 0;
  // `at` stands on the newline before the line being read. Moving it one further lets the next
  // search find the newline that ends this line, so empty lines are stepped over correctly. In
  // "a\nb: c\nd" the newlines are at 1 and 6, giving a line of 6 - 1 - 1 = 4 characters, "b: c".
  // Text before the first newline is not examined.
  for (std::size_t at = 0; (at = write.find('\n', at)) != std::string::npos;) {
    const std::size_t end = write.find('\n', at + 1);
    const std::string line = write.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = at + 1;
    const std::size_t colon = line.find(": ");
    const std::string kind = line.substr(0, colon);
    // A field line is recognised by its kind: a dotted name without spaces before the first colon.
    // Headings, prose and examples that don't fit this are skipped.
    if (colon == std::string::npos || kind.find('.') == std::string::npos || kind.find(' ') != std::string::npos) {
      continue;
    }
    std::string_view fields = trim(std::string_view(line).substr(colon + 1));
    if (!fields.starts_with("R ")) continue;
    // Keeps what lies between "R " and the first ';' or '['. The position found counts from the
    // start of `fields`, so the 2 dropped characters are subtracted: in "R sheetId, colId; O
    // formula" the ';' is at 16, leaving 14 characters, "sheetId, colId". If neither mark occurs,
    // the count is still huge and `substr` stops at the end.
    fields = fields.substr(2, fields.find_first_of(";[") - 2);
    if (fields.find('{') != std::string_view::npos) continue;
    SCOPED_TRACE(line);
    // Each required field: its key (or its first alternative), and whether
    // it is one of alternatives.
    std::vector<std::pair<std::string, bool>> required;
    std::vector<std::string_view> parts;  // split at the commas outside parentheses
    int depth = 0;
    std::size_t from = 0;
    // Runs one step past the last character so that the end closes the final part just as a comma
    // would. The size test comes first, which keeps `fields[i]` in range.
    for (std::size_t i = 0; i <= fields.size(); ++i) {
      if (i == fields.size() || (fields[i] == ',' && depth == 0)) {
        parts.push_back(trim(fields.substr(from, i - from)));
        from = i + 1;
      } else if (fields[i] == '(') {
        ++depth;
      } else if (fields[i] == ')') {
        --depth;
      }
    }
    for (std::string_view f : parts) {
      if (f.starts_with("(") && f.ends_with(")")) f = f.substr(1, f.size() - 2);  // (a | b)
      // The note must go before the search for '|'. Otherwise "scope(document|version)" would
      // count as a pair of alternatives, and leaving out `scope` would not be tested.
      f = f.substr(0, f.find('('));                                            // a(note)
      const bool alternative = f.find('|') != std::string_view::npos;
      f = trim(f.substr(0, f.find('|')));
      if (!f.empty()) required.emplace_back(std::string(f), alternative);
    }
    // Builds a command with every required field except the one at index `without`. An empty
    // optional equals no index, so `nullopt` leaves nothing out.
    const auto command = [&](std::optional<std::size_t> without) {
      json::Object o{{"kind", json::Value(kind)}};
      for (std::size_t i = 0; i < required.size(); ++i) {
        if (i != without) o.insert_or_assign(required[i].first, sample(required[i].first));
      }
      return json::Value(std::move(o));
    };
    // The complete command has to parse first; otherwise the refusals below could come from a bad
    // sample value and not from the missing field.
    auto whole = parse_changeset_command(command(std::nullopt), 0);
    EXPECT_TRUE(whole) << (whole ? "" : whole.error().message());
    for (std::size_t i = 0; i < required.size(); ++i) {
      if (required[i].second) continue;
      EXPECT_FALSE(parse_changeset_command(command(i), 0)) << "parses without " << required[i].first;
    }
    ++checked;
  }
  // Guards against an empty pass: if the layout of the field lines changed and the filters above
  // skipped them, no command would be tested and nothing else would fail.
  EXPECT_GE(checked, 20u);
}

// Both places that tell the agent what it mints say that row ids are the
// server's, and where the server hands them back.
TEST(McpHelp, TheTextsSayWhoMintsWhichIds) {
  for (const char* topic : {"spreadsheet", "write"}) {
    SCOPED_TRACE(topic);
    auto r = help_of(help_args(topic));
    ASSERT_TRUE(r);
    const std::string text = r->find("text")->as_string();
    // Looked for in both topics, so an edit to one text cannot drop the statement unnoticed.
    EXPECT_NE(text.find("the server mints"), std::string::npos);
    EXPECT_NE(text.find("rowIds"), std::string::npos);
    EXPECT_EQ(text.find("row ids, so"), std::string::npos);
  }
}

// The page scale's ratio is the N of a 1:N drawing scale, in both places
// the help names it.
TEST(McpHelp, ThePageScaleRatioIsTheDrawingScale) {
  const std::string all = help_all_topics();
  EXPECT_EQ(all.find("PDF-points"), std::string::npos);
  EXPECT_EQ(count_of(all, "1:N"), 2u);
}

TEST(McpHelp, AllJoinsEveryTopicWriteFirst) {
  auto r = help_of(help_args("all"));
  ASSERT_TRUE(r);
  const std::string all = r->find("text")->as_string();
  // Six separators join seven topics, the same number that the unknown-topic message lists besides
  // "all".
  EXPECT_EQ(count_of(all, "\n\n---\n\n"), 6u);
  EXPECT_TRUE(all.starts_with(help_write_topic() + "\n\n---\n\n# Spreadsheet (the data layer)\n"));
  EXPECT_EQ(all, help_all_topics());
  EXPECT_TRUE(all.ends_with("Read before you write; solve after.")) << all.substr(all.size() - 80);
  // Starting each pattern with the separator's tail proves that the heading opens its section and
  // is not merely quoted somewhere in the text.
  for (const char* heading : {"\n---\n\n# Zuduz Udavoz (formulas)\n", "\n---\n\n# Markups (geometry DATA, not pixels)\n",
                              "\n---\n\n# Seeing a drawing — documents.renderRegion\n", "\n---\n\n# Fields & metadata\n",
                              "\n---\n\n# Worked example — a self-pricing takeoff\n"}) {
    EXPECT_EQ(count_of(all, heading), 1u) << heading;
  }
  // A missing second heading would give npos and still satisfy the comparison, so these checks
  // rely on the counts above having found each heading.
  EXPECT_LT(all.find("# Zuduz Udavoz"), all.find("# Markups"));
  EXPECT_LT(all.find("# Seeing a drawing"), all.find("# Fields & metadata"));
}

// ---- argument readers

TEST(McpToolArgs, StringReadersKeepTheTextAsSent) {
  // "blank" holds an ideographic space and a plain one, and `sheetId` has a no-break space inside,
  // so whitespace here means more than ASCII. The literal is split before "b" because b is a hex
  // digit and would be taken into the escape.
  const json::Value args = json::Object{{"s", json::Value("  a  ")},
                                        {"empty", json::Value("")},
                                        {"blank", json::Value("\xE3\x80\x80 ")},
                                        {"n", json::Value(42)},
                                        {"null", json::Value()},
                                        {"sheetId", json::Value("a\xC2\xA0" "b")}};
  EXPECT_EQ(required_string_arg(args, "s"), "  a  ");
  // The required reader accepts an empty string; only the non-empty reader and `sheet_id_arg`
  // refuse blank text.
  EXPECT_EQ(required_string_arg(args, "empty"), "");
  EXPECT_EQ(nonempty_string_arg(args, "s"), "  a  ");
  // A wrong type, a null and an absent key all give the same message, from both readers.
  for (const char* key : {"n", "null", "missing"}) {
    EXPECT_EQ(required_string_arg(args, key).error(),
              QwError::InvalidArgument(std::string("missing string argument `") + key + "`"));
    EXPECT_EQ(nonempty_string_arg(args, key).error(),
              QwError::InvalidArgument(std::string("missing string argument `") + key + "`"));
  }
  EXPECT_EQ(nonempty_string_arg(args, "blank").error(), QwError::InvalidArgument("`blank` must be a non-empty string"));
  EXPECT_EQ(sheet_id_arg(args).error(), QwError::InvalidArgument("`sheetId` must not contain whitespace"));
  EXPECT_EQ(sheet_id_arg(json::Object{{"sheetId", json::Value("s-1")}}), "s-1");
  // Blankness is tested before inner whitespace, so a lone space gets the non-empty message.
  EXPECT_EQ(sheet_id_arg(json::Object{{"sheetId", json::Value(" ")}}).error(),
            QwError::InvalidArgument("`sheetId` must be a non-empty string"));
}

TEST(McpToolArgs, IntegerReadersTakeOnlySigned64BitIntegers) {
  // The values are parsed from JSON text because the spelling matters: "1.0" and "1e2" are whole
  // numbers but are refused as integers. The largest accepted value is 2^63 - 1, and one more is
  // refused rather than wrapped or rounded.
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
    // Null is where the two readers part: the optional one treats it as absent and succeeds, while
    // the required one reports it as missing.
    ASSERT_EQ(optional.has_value(), c.fits || std::string(c.text) == "null");
    if (std::string(c.text) == "null") {
      // The reader's result wraps an optional, so one dereference yields the inner optional, which
      // is empty here.
      EXPECT_EQ(*optional, std::nullopt);
    } else if (c.fits) {
      EXPECT_EQ(*optional, *required);
    } else {
      EXPECT_EQ(optional.error(), QwError::InvalidArgument("`page` must be an integer when present"));
    }
  }
  // An absent key gives the same outcome as an explicit null in both readers.
  EXPECT_EQ(optional_integer_arg(json::Object{}, "page").value(), std::nullopt);
  EXPECT_EQ(required_integer_arg(json::Object{}, "page").error(),
            QwError::InvalidArgument("missing integer argument `page`"));
}

TEST(McpToolArgs, RectCoordinatesMustBeFiniteNumbers) {
  // 1e308 * 10 exceeds the range of a double and becomes infinity, which makes "h" a number that
  // is not finite. "w" is numeric text, which is not converted, and "z" is absent; all three get
  // the same message.
  const json::Value rect =
      json::Object{{"x", json::Value(1)}, {"y", json::Value(-2.5)}, {"w", json::Value("3")}, {"h", json::Value(1e308 * 10)}};
  EXPECT_EQ(rect_coordinate(rect, "x"), 1.0);
  EXPECT_EQ(rect_coordinate(rect, "y"), -2.5);
  for (const char* key : {"w", "h", "z"}) {
    EXPECT_EQ(rect_coordinate(rect, key).error(), QwError::InvalidArgument("rect must contain finite numeric x/y/w/h"));
  }
  // The JSON error's own text is kept whole at the end, behind the two prefixes.
  EXPECT_EQ(read_payload_error(json::Error{"trailing characters at line 1 column 3"}),
            QwError::InvalidArgument("serialize read payload: Serialization error: trailing characters at line 1 column 3"));
}

}  // namespace mcp_help_test
}  // namespace qw::app::mcp
