// The MCP server's protocol in process: the serving loop over in-memory
// streams, the JSON-RPC envelope, the tool catalogue, the tools/call checks,
// narratives and the wrapping of tool values.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/parse_cost.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/mcp/changeset_commands.hpp"
#include "quarrow/mcp/envelope.hpp"
#include "quarrow/mcp/narrative.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/serve.hpp"
#include "quarrow/mcp/tool_catalogue.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator statistics (its allocator_interface.h).
extern "C" {
// Declared by hand with C linkage so that the names bind to the sanitizer's runtime. The
// signatures have to stay equal to the runtime's own, since the linker does not compare them.
std::size_t __sanitizer_get_current_allocated_bytes(void);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
// Gates the heap helpers and the tests built on them. Without it
// ALongLineCostsASmallMultipleOfItsLength reports a skip, while the two tests on the parse cost
// and the budget are not compiled at all.
#define QW_TEST_HEAP_PEAK 1
#endif

namespace qw::app::mcp {
namespace mcp_envelope_test {

namespace json = base::json;
using namespace std::chrono_literals;

#ifdef QW_TEST_HEAP_PEAK
// The hooks stay installed once set, so this flag limits the recording to the time a measured call
// runs. Allocations made by other tests then leave the peak alone.
std::atomic<bool> g_peak_armed{false};
// An absolute count of bytes in use, not a difference; heap_peak_above_start subtracts the
// starting level at the end.
std::atomic<std::size_t> g_peak_bytes{0};

// Called from inside allocations, possibly on several threads at once, so it must not allocate and
// works on atomics alone. The block's address and size are ignored, because the total in use is
// read afresh.
void note_heap_in_use(const volatile void*, std::size_t) {
  if (!g_peak_armed.load(std::memory_order_relaxed)) return;
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  std::size_t seen = g_peak_bytes.load(std::memory_order_relaxed);
  // Raises the peak without losing a higher value from another thread. With now at 500 and seen at
  // 300, if another thread stores 600 first, the exchange fails and loads 600 into seen, and the
  // loop ends with 600 kept.
  while (now > seen && !g_peak_bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// The most heap in use while `run` ran, above what was in use before it.
template <class F>
std::size_t heap_peak_above_start(F&& run) {
  // Both hooks must be given: with either one null the sanitizer installs none.
  static const bool installed =
      (__sanitizer_install_malloc_and_free_hooks(&note_heap_in_use, +[](const volatile void*) {}), true);
  (void)installed;
  // Read after the hooks are in place, so whatever installing them allocates is not charged to the
  // measured call.
  const std::size_t start = __sanitizer_get_current_allocated_bytes();
  // Starting the peak at the present level, not at zero, keeps the subtraction below from wrapping
  // round: a call that allocates nothing yields 0.
  g_peak_bytes = start;
  // Armed only after the peak is reset; the other way round, an allocation noted in between could
  // be overwritten.
  g_peak_armed = true;
  run();
  g_peak_armed = false;
  return g_peak_bytes.load() - start;
}
#endif

// Gives each test its own project file and an open server on it. The server lives as long as the
// test, so state such as the narrative carries over from one call to the next, and tests set its
// fields directly to reach states that would otherwise take hours.
class McpEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "p.qw").string();
    test_support::make_project(path_);
    auto opened = open_project(path_);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a server that
    // was not opened.
    ASSERT_TRUE(opened) << opened.error().message();
    server_ = std::move(*opened);
  }

  // Output and status are kept together because the loop can fail after it has already written
  // answers, and a test may need to check both.
  struct Served {
    std::string out;
    std::expected<void, ServeIoError> status;
  };
  // Feeds the whole input at once and returns when the loop stops, at the end of the input or at a
  // stream error. Streams are new for each call, but server_ is shared by them.
  Served serve(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    auto status = serve_stdio(server_, in, out);
    return {out.str(), std::move(status)};
  }
  // The response line to one request line, without its line feed; "" when
  // nothing was written.
  std::string answer(const std::string& line) {
    // The line feed is added here, so callers pass a bare line. A line holding its own line feed
    // would count as two requests.
    Served s = serve(line + "\n");
    EXPECT_TRUE(s.status.has_value());
    // Removes a single line feed only, so a surplus blank line in the output would still show up
    // in an exact comparison.
    if (!s.out.empty() && s.out.back() == '\n') s.out.pop_back();
    return s.out;
  }
  // Splices both arguments into the request as they stand: the name must need no escaping and the
  // arguments must already be JSON text. The id is fixed at 1, which is why the expected answers
  // carry "id":1.
  std::string call(const std::string& name, const std::string& arguments) {
    return answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                  R"(","arguments":)" + arguments + "}}");
  }

  // Declared before server_, so it is destroyed after it: members go in reverse order, and the
  // server is gone before its directory object is.
  test_support::TempDir dir_;
  std::string path_;
  McpServer server_;
};

// The id is raw JSON, so a string id is passed with its quotes and a missing one as "null". The
// message is plain text and is escaped here. The keys stand in alphabetical order, as the server
// writes them, because the tests compare whole lines.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json::to_string(json::Value(message)) +
         R"(},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}
// Both parameters are raw JSON text and are not escaped, so a string id needs its own quotes.
std::string result_line(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
// Balanced brackets only: a depth of 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Pins the order of the checks as well as their texts. A bad id is reported before a bad
// `jsonrpc`, and that before a missing `method`; a request with neither a usable method nor an id
// is told about the method. Ids that were read come back with the error, the rest answer with
// null.
TEST_F(McpEnvelope, EachLineGetsItsExactResponse) {
  const std::string ping = R"("method":"ping")";
  // An empty response means that nothing may be written. That holds for the "notifications/"
  // methods sent without an id, even with a wrong or absent `jsonrpc`. The bare word
  // "notifications" does not qualify and is refused for lacking an id.
  struct Case {
    std::string line, response;
  } cases[] = {
      {"[]", error_line("null", -32600, "request must be a JSON-RPC object")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_line("null", -32600, "request must be a JSON-RPC object")},
      {"42", error_line("null", -32600, "request must be a JSON-RPC object")},
      {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})",
       error_line("null", -32600, "`id` must be a string or number")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", error_line("null", -32600, "`id` must be a string or number")},
      {R"({"jsonrpc":"2.0","method":"ping"})",
       error_line("null", -32600, "a request expecting a result must carry an `id`")},
      {R"({"id":7,"method":"initialize"})", error_line("7", -32600, "`jsonrpc` must be \"2.0\"")},
      {R"({"jsonrpc":"2.00","id":7,"method":"ping"})", error_line("7", -32600, "`jsonrpc` must be \"2.0\"")},
      {R"({"jsonrpc":"2.0","id":7})", error_line("7", -32600, "missing `method`")},
      {R"({"jsonrpc":"2.0","id":7,"method":3})", error_line("7", -32600, "missing `method`")},
      {R"({"jsonrpc":"2.0","method":5})", error_line("null", -32600, "missing `method`")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       error_line("1", -32601, "method not found: resources/list")},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", error_line("1", -32601, "method not found: Ping")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", result_line("1", "{}")},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ""},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"notifications/initialized"})", result_line(R"("a")", "{}")},
      {R"({"jsonrpc":"2.0","id":"n","method":"notifications/cancelled"})",
       error_line(R"("n")", -32601, "method not found: notifications/cancelled")},
      {R"({"jsonrpc":"2.0","method":"notifications"})",
       error_line("null", -32600, "a request expecting a result must carry an `id`")},
      {R"({"jsonrpc":"2.0","id":1.5,)" + ping + "}", result_line("1.5", "{}")},
      {R"({"jsonrpc":"2.0","id":"x-1",)" + ping + "}", result_line(R"("x-1")", "{}")},
      {R"({"jsonrpc":"2.0","id":18,)" + ping + "}", result_line("18", "{}")},
      {R"({"jsonrpc":"2.0","id":-3,)" + ping + "}", result_line("-3", "{}")},
      {R"({"jsonrpc":"2.0","id":1,"id":2,)" + ping + "}", result_line("2", "{}")},
      {R"({"jsonrpc":"2.0","id":1,"extra":true,)" + ping + "}", result_line("1", "{}")},
      // 127 levels: the request object and 126 arrays; one more is refused.
      {R"({"jsonrpc":"2.0","id":1,)" + ping + R"(,"params":)" + nested_arrays(126) + "}", result_line("1", "{}")},
      {R"({"jsonrpc":"2.0","id":1,)" + ping + R"(,"params":)" + nested_arrays(127) + "}",
       error_line("null", -32700, "parse error: recursion limit exceeded at line 1 column 176")},
      {R"({"jsonrpc":"2.0","id":1)", error_line("null", -32700, "parse error: EOF while parsing an object at line 1 column 23")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
       error_line("null", -32700, "parse error: trailing characters at line 1 column 42")},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because the nesting rows are several hundred bytes long. For the refused
    // one, 49 characters precede the arrays, so the 127th opening bracket stands at column 176,
    // the column its message names.
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(answer(c.line), c.response);
  }
}

// Compares the complete output, so it also proves that blank lines and notifications leave no
// empty line behind.
TEST_F(McpEnvelope, TheLoopAnswersLinesAndSkipsBlanksAndNotifications) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string one = result_line("1", "{}") + "\n";
  const std::string two = result_line("2", "{}") + "\n";
  // The escaped bytes are UTF-8 white space beyond ASCII: a no-break space and an em space make up
  // a blank line, and an ideographic space trails a request. Trimming only spaces and tabs would
  // turn these rows into parse errors.
  struct Case {
    std::string name, input, output;
  } cases[] = {
      {"line feed", ping1 + "\n" + ping2 + "\n", one + two},
      {"carriage return and line feed", ping1 + "\r\n" + ping2 + "\r\n", one + two},
      {"blank, spaces, tabs, lone CR", "\n   \n\t\t\n\r\n\xC2\xA0\xE2\x80\x83\n" + ping1 + "\n", one},
      {"white space around a request", " \t" + ping1 + "\xE3\x80\x80 \n", one},
      {"last line without a line feed", ping1 + "\n" + ping2, one + two},
      {"notification between requests", ping1 + "\n" + note + "\n" + ping2 + "\n", one + two},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(c.input);
    // Reaching the end of the input is a normal end, also when the last line has no line feed or
    // there was no input.
    EXPECT_TRUE(s.status.has_value());
    EXPECT_EQ(s.out, c.output);
  }
}

// Bytes that are not UTF-8 are a stream error, not a bad request: the loop stops instead of
// answering with a parse error.
TEST_F(McpEnvelope, ALineThatIsNotUtf8EndsTheLoopAfterEarlierResponses) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The faulty line sits between two good ones. The first shows that earlier answers are kept, the
  // last that nothing after the fault is served.
  Served s = serve(ping + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping","params":")" + "\xFF\xFE" + "\"}\n" +
                   ping + "\n");
  ASSERT_FALSE(s.status.has_value());
  EXPECT_EQ(s.status.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(s.out, result_line("1", "{}") + "\n");
}

// Each bad line is followed by a ping with an id of its own, so a loop that stopped, skipped a
// line or answered twice would shift the sequence and show up.
TEST_F(McpEnvelope, TheServerKeepsServingAfterEveryKindOfBadRequest) {
  // 16 MiB, used twice: inside the parameters of a valid ping, which must succeed, and as a bare
  // line, which is no JSON.
  const std::string big_pad(16u << 20, 'x');
  const std::vector<std::string> bad = {
      R"({"jsonrpc":"2.0","id":1,"method":)",
      R"({"jsonrpc":"2.0","id":1,"method":"nope"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + big_pad + "\"}}",
      big_pad,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"   "}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"help","arguments":[]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})",
  };
  std::string input;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // The index becomes part of the id, "after-0", "after-1" and so on, which ties each answer to
    // the bad line before it.
    input += bad[i] + "\n" + R"({"jsonrpc":"2.0","id":"after-)" + std::to_string(i) + R"(","method":"ping"})" + "\n";
  }
  Served s = serve(input);
  ASSERT_TRUE(s.status.has_value());
  std::vector<std::string> lines;
  std::istringstream split(s.out);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  // Must hold before the indexing below: eight bad lines and eight pings make sixteen answers.
  // None of the bad lines is a notification, so none may be silent.
  ASSERT_EQ(lines.size(), 2 * bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // Answers come in the order of the requests, so bad line i is answered at 2 * i and its ping
    // at 2 * i + 1.
    EXPECT_EQ(lines[2 * i + 1], result_line("\"after-" + std::to_string(i) + "\"", "{}"));
  }
  EXPECT_EQ(lines[4], result_line("1", "{}"));  // the 16 MiB request itself
  // Index 6 belongs to bad[3], the bare padding. Only the start is compared, and the printed text
  // is cut to keep a failure from dumping a long line.
  EXPECT_TRUE(lines[6].starts_with(R"({"error":{"code":-32700,"message":"parse error: )")) << lines[6].substr(0, 100);
}

// The name is checked before the arguments: with a numeric name and an array as arguments, the
// answer is about the name. Parameters that are null or an array count as having no name.
TEST_F(McpEnvelope, ToolsCallParamsAreCheckedNameFirst) {
  // White space matters in two ways here. A name made only of it, the ideographic space included,
  // counts as empty, but a name is looked up untrimmed and with its case kept, so "help " and
  // "Help" are unknown tools.
  struct Case {
    std::string params, response;
  } cases[] = {
      {"null", error_line("1", -32602, "tools/call missing `name`")},
      {"[]", error_line("1", -32602, "tools/call missing `name`")},
      {R"({"arguments":{}})", error_line("1", -32602, "tools/call missing `name`")},
      {R"({"name":5,"arguments":[]})", error_line("1", -32602, "tools/call missing `name`")},
      {R"({"name":"   "})", error_line("1", -32602, "tools/call `name` must be non-empty")},
      {R"({"name":"\u3000"})", error_line("1", -32602, "tools/call `name` must be non-empty")},
      {R"({"name":"help","arguments":null})", error_line("1", -32602, "tools/call `arguments` must be an object")},
      {R"({"name":"help","arguments":[]})", error_line("1", -32602, "tools/call `arguments` must be an object")},
      {R"({"name":"Help"})", error_line("1", -32601, "unknown tool: Help")},
      {R"({"name":"help "})", error_line("1", -32601, "unknown tool: help ")},
      {R"({"name":"tools/list"})", error_line("1", -32601, "unknown tool: tools/list")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}"), c.response);
  }
}

// Failures inside a tool share the number -32000, so a client tells them apart by the text code in
// `data`, which the message repeats at its start.
TEST_F(McpEnvelope, ApplicationErrorsCarryTheirCodeAsData) {
  EXPECT_EQ(call("task.open", R"({"narrative":"  "})"),
            R"({"error":{"code":-32000,"data":{"code":"INVALID_ARGUMENT"},"message":"INVALID_ARGUMENT: Invalid )"
            R"(argument: `narrative` must be a non-empty string"},"id":1,"jsonrpc":"2.0"})");
  // Every catalogued tool routes somewhere: none is an unknown tool.
  for (const ToolRow& tool : tool_rows()) {
    SCOPED_TRACE(tool.name);
    // Only the routing is tested, so a tool may succeed or fail for other reasons. The calls share
    // one server and whatever state the earlier ones left.
    EXPECT_EQ(call(std::string(tool.name), "{}").find("unknown tool"), std::string::npos);
  }
}

// A known version is echoed; whatever else is sent, including a number or no parameters at all,
// gets the newest one instead of an error.
TEST_F(McpEnvelope, InitializeAnswersAKnownVersionOrTheNewest) {
  // Empty params leave the member out of the request altogether, which differs from sending an
  // empty array. The version with a leading space shows that the text is matched untrimmed.
  struct Case {
    std::string params, version;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-06-18"},
      {R"({"protocolVersion":" 2024-11-05"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"([])", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string params = c.params.empty() ? "" : R"(,"params":)" + c.params;
    auto response = json::parse(answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}"));
    ASSERT_TRUE(response);
    const json::Value* result = response->find("result");
    // Stops the test before the pointer is used, in case the server answered with an error.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->find("protocolVersion")->as_string(), c.version);
  }
  // Compared byte for byte, instructions and server version included, so a change to either has to
  // be made here too.
  EXPECT_EQ(
      answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"**Quarrow**: construction PDF )"
      R"(takeoff. A rich surface — near-parity with the human on the project's data: read/write worksheet + markup )"
      R"(data, manage drawings/versions/fields/page scales, build databases (promoted lookup sheets), and **see** )"
      R"(drawings as rendered images (`documents.renderRegion`, when the app is open). Reach for any of it )"
      R"(freely.\n\nRules: raw cells are truth; write raw with `apply_changeset`, then read computed values with )"
      R"(`worksheets.solve`. Cells are addressed only as `{sheetId,rowId,colId}`; get ids from `worksheets.read`, )"
      R"(`worksheets.search`, or write results. Formulas start with `=`; `[col]` is this row and `[:col]` is the )"
      R"(whole column. Live sheets are drawing-bound; Custom sheets are free grids; Promoted sheets are callable )"
      R"(lookups.\n\nUse `help <topic>` for syntax and caveats: `spreadsheet`, `formulas`, `markups`, `images`, )"
      R"(`fields`, `write`, `workflow`, or `all`.","protocolVersion":"2025-06-18","serverInfo":{"name":"qw-mcp",)"
      R"("version":"0.1.13"}}})");
}

// The list is the same whatever the request says and whichever way it is reached, through the
// envelope or straight from tools_list().
TEST_F(McpEnvelope, ToolsListIsTheFixedCatalogue) {
  const std::string first = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const std::string prefix = R"({"id":1,"jsonrpc":"2.0","result":)";
  ASSERT_TRUE(first.starts_with(prefix));
  // Cuts the envelope off both ends: the prefix in front and the one brace that closes the
  // response, hence the - 1.
  const std::string result = first.substr(prefix.size(), first.size() - prefix.size() - 1);
  // A cursor is accepted and has no effect, as the whole list comes in a single answer.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc"}})"), first);
  EXPECT_EQ(json::to_string(tools_list()), result);

  // Kept in a named value because `tools` below refers into it; a reference into a temporary would
  // dangle.
  const json::Value list = tools_list();
  const json::Array& tools = list.find("tools")->as_array();
  ASSERT_EQ(tools.size(), tool_rows().size());
  // The list follows the order of the rows, and the checks by position below rely on that.
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].find("name")->as_string(), tool_rows()[i].name);

  // Taken by position: the help tool is expected first. Moving rows in the catalogue means
  // adjusting the indexes 0, 3 and 7 used in this test.
  const std::string help = json::to_string(tools[0]);
  EXPECT_TRUE(help.starts_with(R"({"description":"START HERE — syntax & usage reference)")) << help;
  EXPECT_TRUE(help.ends_with(
      R"(,"inputSchema":{"properties":{"topic":{"description":"Which reference to return. Omit for the menu of )"
      R"(topics.","enum":["spreadsheet","formulas","markups","images","fields","write","workflow","all"],)"
      R"("type":"string"}},"type":"object"},"name":"help"})"))
      << help;
  // A tool without parameters still has a `properties` member, left empty, and refuses further
  // keys.
  EXPECT_EQ(json::to_string(*tools[3].find("inputSchema")),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(json::to_string(*tools[7].find("inputSchema")),
            R"({"properties":{"documentId":{"type":"string"}},"required":["documentId"],"type":"object"})");
  // These search the whole text, since what matters is that the nested schemas appear and not
  // which tool carries them.
  EXPECT_NE(result.find(R"("required":["x","y","w","h"])"), std::string::npos);
  EXPECT_NE(result.find(R"("required":["sheetId","rowId","colId"])"), std::string::npos);
  EXPECT_NE(result.find(R"("scale":{"exclusiveMinimum":0,"maximum":16,"type":"number"})"), std::string::npos);
}

// What a tool's schema says it requires, its body requires: called with no
// arguments, each tool with a required key is refused before it reads the
// project, naming the first of them; a tool's schema is an object schema.
TEST_F(McpEnvelope, EveryKeyASchemaRequiresIsRequiredByTheTool) {
  // Counts the tools really tried. Without it the test would pass with nothing checked if the
  // `required` lists went missing.
  std::size_t checked = 0;
  for (const ToolRow& row : tool_rows()) {
    SCOPED_TRACE(row.name);
    const json::Value schema = row.input_schema();
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema.find("type")->as_string(), "object");
    const json::Value* properties = schema.find("properties");
    ASSERT_NE(properties, nullptr);
    const json::Value* required = schema.find("required");
    // A tool that requires nothing could run for real on empty arguments, so it is left out of the
    // call below.
    if (required == nullptr) continue;
    ASSERT_FALSE(required->as_array().empty());
    // A required key that the properties do not describe would leave a client unable to tell what
    // to send.
    for (const json::Value& key : required->as_array()) EXPECT_NE(properties->find(key.as_string()), nullptr);
    // Calls the tool's body directly, past the checks of tools/call, so the refusal has to come
    // from the body itself.
    auto r = row.run(server_, json::Object{});
    ASSERT_FALSE(r) << json::to_string(*r);
    // The name goes in backquotes, as the error messages write it, so a short key is not found by
    // chance inside another word. The body must therefore check its keys in an order that starts
    // with the schema's first one.
    const std::string first = "`" + required->as_array().front().as_string() + "`";
    EXPECT_NE(r.error().message.find(first), std::string::npos) << r.error().message;
    ++checked;
  }
  // A lower bound, so adding tools does not break the test.
  EXPECT_GE(checked, 10u);
}

// The change set's schema offers exactly the kinds its commands are read as.
TEST_F(McpEnvelope, TheChangeSetSchemaListsEveryCommandKindOnce) {
  const ToolRow* row = find_tool("apply_changeset");
  ASSERT_NE(row, nullptr);
  const json::Value schema = row->input_schema();
  // Walks to the list of allowed values for `kind` through the command items. The steps are not
  // checked for null, so a change in the schema's shape has to be followed here.
  const json::Value& kinds = *schema.find("properties")->find("commands")->find("items")->find("properties")->find(
      "kind")->find("enum");
  std::vector<std::string> listed;
  for (const json::Value& k : kinds.as_array()) listed.push_back(k.as_string());
  std::vector<std::string> read;
  std::set<std::string> seen;
  // Counts by the number of command kinds, not by the list's length. If the schema lists too few,
  // listed.at(i) throws and the test fails, instead of the missing kinds going unnoticed.
  for (std::size_t i = 0; i < kChangesetCommandKindCount; ++i) {
    // A command with its kind alone is read as that kind, or refused for a
    // field of that kind, never as an unknown kind.
    auto parsed = parse_changeset_command(json::Object{{"kind", json::Value(listed.at(i))}}, 0);
    // A kind that needs no further field parses, and the kind of the parsed command is recorded,
    // which would reveal a name read as another command.
    if (parsed) {
      read.emplace_back(command_kind(*parsed));
    } else {
      EXPECT_EQ(parsed.error().message().find("unknown"), std::string::npos) << parsed.error().message();
      // A refusal yields no command to ask, so the listed name is entered to keep both lists in
      // step. The check above is what proves that the kind was recognised.
      read.push_back(listed[i]);
    }
    seen.insert(listed[i]);
  }
  EXPECT_EQ(listed.size(), kChangesetCommandKindCount);
  // The set drops repeats, so equal sizes here and above mean that no kind is listed twice.
  EXPECT_EQ(seen.size(), kChangesetCommandKindCount);
  EXPECT_EQ(read, listed);
  // Compares the order too: the schema lists the kinds just as kChangesetCommandKinds does.
  EXPECT_EQ(listed, std::vector<std::string>(kChangesetCommandKinds.begin(), kChangesetCommandKinds.end()));
}

// A tool can hand over finished content blocks under `__mcp_content`. When they all pass, they are
// sent alone and sibling keys such as `other` are dropped. One bad block sends the whole value the
// ordinary way, as JSON text plus `structuredContent`.
TEST_F(McpEnvelope, PreparedContentIsSentOnlyWhenEveryBlockPasses) {
  const std::string image_ok = R"({"data":"iVBORw0KGgo=","mimeType":"image/png","type":"image"})";
  // An empty result stands for "wrapped the ordinary way" without spelling out the text. It is
  // used for an image without a MIME type, a text that is a number, and content that is no array;
  // an empty array, by contrast, passes as prepared content.
  struct Case {
    std::string value, result;
  } cases[] = {
      {R"({"__mcp_content":[]})", R"({"content":[],"isError":false})"},
      {R"({"__mcp_content":[{"text":"hi","type":"text"},)" + image_ok + R"(],"other":1})",
       R"({"content":[{"text":"hi","type":"text"},)" + image_ok + R"(],"isError":false})"},
      {R"({"__mcp_content":[{"data":"not base64!","mimeType":"image/png","type":"image"}],"other":1})",
       R"({"content":[{"text":"{\"__mcp_content\":[{\"data\":\"not base64!\",\"mimeType\":\"image/png\",\"type\":)"
       R"(\"image\"}],\"other\":1}","type":"text"}],"isError":false,"structuredContent":{"__mcp_content":[{"data":)"
       R"("not base64!","mimeType":"image/png","type":"image"}],"other":1}})"},
      {R"({"__mcp_content":[{"data":"iVBORw0KGgo=","type":"image"}]})", ""},
      {R"({"__mcp_content":[{"text":3,"type":"text"}]})", ""},
      {R"({"__mcp_content":{}})", ""},
      {R"({"b":1,"a":2})", R"({"content":[{"text":"{\"a\":2,\"b\":1}","type":"text"}],"isError":false,)"
                           R"("structuredContent":{"a":2,"b":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Written out before comparing, so key order counts: {"b":1,"a":2} comes back as
    // {"a":2,"b":1}, both in the text block and in the structured content.
    const std::string written = json::to_string(tool_call_result(json::parse(c.value).value()));
    if (c.result.empty()) {
      // `structuredContent` appears only in the ordinary wrapping, so finding it shows that the
      // blocks were not sent as prepared.
      EXPECT_NE(written.find("structuredContent"), std::string::npos);
    } else {
      EXPECT_EQ(written, c.result);
    }
  }
}

// A response that cannot be written is replaced whole, and so loses its id. The fixed line has its
// keys in another order than ordinary answers, `jsonrpc` first, so it cannot be built with
// error_line.
TEST_F(McpEnvelope, AResponseWithTextThatIsNotUtf8BecomesTheFixedLine) {
  const std::string fixed =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response serialize failed"}})";
  EXPECT_EQ(fixed.size(), 89u);
  // The bad byte is tried in a value and in a key nested inside an array, as both must be noticed.
  // The third row has the same word in valid UTF-8, which goes out unescaped.
  struct Case {
    json::Value response;
    std::string line;
  } cases[] = {
      {success_response(1, json::Object{{"raw", json::Value("caf\xE9")}}), fixed + "\n"},
      {success_response(1, json::Array{json::Object{{"k\xFF", json::Value(1)}}}), fixed + "\n"},
      {success_response(1, json::Object{{"raw", json::Value("caf\xC3\xA9")}}),
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"raw\":\"caf\xC3\xA9\"}}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(response_line(c.response), c.line);
}

// ---- narratives

TEST_F(McpEnvelope, TaskOpenKeepsNarrativesUpTo4096BytesAsSent) {
  // One character of two bytes. 2000 of them are 4000 bytes and pass; 2100 are 4200 bytes and are
  // refused, although both lie far below 4096 characters.
  const std::string two_byte = "\xC3\xA9";
  std::string n2000, n2100;
  for (int i = 0; i < 2000; ++i) n2000 += two_byte;
  for (int i = 0; i < 2100; ++i) n2100 += two_byte;
  struct Case {
    std::string narrative;
    bool accepted;
  } cases[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {n2000, true},
      {n2100, false},
      {"  x  ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrative.size());
    // A known value before each case, so a refused call can be shown to have left the open
    // narrative in place.
    server_.narrative = "before";
    auto r = task_open(server_, c.narrative);
    if (c.accepted) {
      ASSERT_TRUE(r);
      // The task id is the narrative itself, returned untrimmed: "  x  " keeps its spaces,
      // although a narrative of spaces alone is refused elsewhere.
      EXPECT_EQ(json::to_string(*r), json::to_string(json::Value(json::Object{{"taskId", json::Value(c.narrative)}})));
      EXPECT_EQ(server_.narrative, c.narrative);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), QwError::InvalidArgument("task.open narrative must be <= 4096 bytes"));
      EXPECT_EQ(server_.narrative, "before");
    }
  }
}

TEST_F(McpEnvelope, TaskCloseAnswersTheOpenNarrativeOnce) {
  EXPECT_EQ(call("task.open", R"({"narrative":"first"})"), result_line("1", R"({"content":[{"text":"{\"taskId\":)"
                                                                            R"(\"first\"}","type":"text"}],"isError":)"
                                                                            R"(false,"structuredContent":{"taskId":)"
                                                                            R"("first"}})"));
  // Opening again without closing replaces the first narrative. There is no stack, so the close
  // below answers "second" and the one after it null.
  EXPECT_TRUE(call("task.open", R"({"narrative":"second"})").find(R"("taskId":"second")") != std::string::npos);
  EXPECT_NE(call("task.close", "{}").find(R"("structuredContent":{"closed":"second"})"), std::string::npos);
  EXPECT_NE(call("task.close", "{}").find(R"("structuredContent":{"closed":null})"), std::string::npos);
}

// Before a tool runs, the server compares the project's change counter with the last value it saw.
// A counter moved by someone else drops the narrative, so even the task.close that notices it
// finds nothing to close.
TEST_F(McpEnvelope, AnotherWritersBumpDropsTheNarrativeAndIsRecordedAsSeen) {
  server_.narrative = "mine";
  std::int64_t bumped = 0;
  {
    // A separate connection plays the other writer. The block ends its life before the server is
    // called.
    auto other = test_support::open_connection(path_);
    bumped = test_support::written(other, [](db::WriteTx& tx) { return db::bump_external_change_seq(tx); }).value();
  }
  // Makes sure that the counter really passed the server's last value; otherwise the drop below
  // would prove nothing.
  ASSERT_GT(bumped, server_.last_seen_external_seq);
  EXPECT_NE(call("task.close", "{}").find(R"("closed":null)"), std::string::npos);
  // The new value is stored along with the drop, so the same change does not drop a later
  // narrative again.
  EXPECT_EQ(server_.last_seen_external_seq, bumped);

  // The server's own change set does not count as a change from outside.
  server_.narrative = "mine";
  {
    auto own = test_support::open_connection(path_);
    // Reporting its own bump moves the last seen value forward, so the next call finds no
    // difference and the narrative survives.
    note_own_external_change(
        server_, test_support::written(own, [](db::WriteTx& tx) { return db::bump_external_change_seq(tx); }).value());
  }
  EXPECT_NE(call("task.close", "{}").find(R"("closed":"mine")"), std::string::npos);
  // A lower number must not move the value back, or changes already seen would count as new. The
  // second bump added one, so bumped + 1 has to stand.
  note_own_external_change(server_, 0);
  EXPECT_EQ(server_.last_seen_external_seq, bumped + 1);
}

// Sets the time of the last success back instead of waiting, then runs the check that otherwise
// comes with a tool call.
TEST_F(McpEnvelope, AnIdleNarrativeIsDroppedOnlyStrictlyAfterTheTimeout) {
  // A timeout of 0 does not switch the timeout off: one idle second is enough to drop the
  // narrative.
  struct Case {
    std::chrono::seconds timeout;
    std::chrono::seconds idle;
    bool kept;
  } cases[] = {
      {10s, 5s, true},
      {10s, 20s, false},
      {0s, 1s, false},
      {0s, -60s, true},  // the last success lies ahead of now: no time has passed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle.count());
    server_.narrative = "idle";
    server_.narrative_timeout = c.timeout;
    // The clock is read again inside the check, so the idle time measured is slightly more than
    // the one given. The cases stay whole seconds away from their limit for that reason.
    server_.last_activity = std::chrono::steady_clock::now() - c.idle;
    ASSERT_TRUE(refresh_narrative(server_));
    EXPECT_EQ(server_.narrative.has_value(), c.kept);
  }
}

// The clock counts nanoseconds in a signed 64-bit number, so 9,223,372,037
// seconds and more do not fit it: such timeouts keep the narrative as the
// largest one that fits does, up to the largest the variable takes.
TEST_F(McpEnvelope, ATimeoutBeyondTheClocksRangeNeverDropsTheNarrative) {
  // The value is text, as it would stand in the environment, so reading and capping are tested
  // too. The first row shows the timeout still working, since 3600 idle seconds exceed 3599. The
  // last rows lie past the signed and at the top of the unsigned 64-bit range.
  struct Case {
    const char* value;
    std::chrono::seconds idle;
    bool kept;
  } cases[] = {
      {"3599", 1h, false},
      {"9223372035", 1h, true},
      {"9223372036", 1h, true},
      {"9223372037", 1h, true},
      {"9223372038", 1h, true},
      {"9223372036854775", 1h, true},
      {"9223372036854775807", 1h, true},
      {"9223372036854775808", 1h, true},
      {"18446744073709551615", 1h, true},
      {"18446744073709551615", 24h * 365 * 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    server_.narrative = "long";
    server_.narrative_timeout = narrative_timeout_from(c.value);
    // The longest idle time, a hundred years of 365 days, is 3,153,600,000 seconds. It still fits
    // the clock's nanoseconds, so only the timeout is out of range, not the subtraction.
    server_.last_activity = std::chrono::steady_clock::now() - c.idle;
    ASSERT_TRUE(refresh_narrative(server_));
    EXPECT_EQ(server_.narrative.has_value(), c.kept);
  }
}

// Read from the environment at open, the edge value keeps the narrative
// through a tool call that comes an hour later.
TEST_F(McpEnvelope, AnOverflowingTimeoutFromTheEnvironmentKeepsTheNarrativeAcrossACall) {
  ::setenv(std::string(kNarrativeTimeoutVar).c_str(), "9223372037", 1);
  // The variable is set around this call alone: the server keeps the value it read, and later
  // tests do not inherit the setting.
  auto opened = open_project(path_);
  ::unsetenv(std::string(kNarrativeTimeoutVar).c_str());
  ASSERT_TRUE(opened) << opened.error().message();
  server_ = std::move(*opened);
  ASSERT_NE(call("task.open", R"({"narrative":"survey"})").find(R"("taskId":"survey")"), std::string::npos);
  // Moved back after task.open, because that call's success has just set the time to now.
  server_.last_activity = std::chrono::steady_clock::now() - 1h;
  const std::string closed = call("task.close", "{}");
  EXPECT_NE(closed.find(R"("closed":"survey")"), std::string::npos) << closed;
}

// Refused calls and requests other than tools/call must not keep a narrative alive, so they leave
// the time as it was.
TEST_F(McpEnvelope, OnlyASuccessfulToolCallMovesTheLastActivity) {
  const auto before = std::chrono::steady_clock::now() - 1h;
  server_.last_activity = before;
  server_.narrative_timeout = 10h;
  call("task.open", R"({"narrative":"  "})");
  EXPECT_EQ(server_.last_activity, before);
  // This one succeeds, but it is no tool call, so success alone is not what moves the time.
  answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(server_.last_activity, before);
  call("task.close", "{}");
  EXPECT_GT(server_.last_activity, before);
}

// The project is looked at before the tool runs, so a failure there must leave the server's state
// as it was, ready for when the file can be read again.
TEST_F(McpEnvelope, AnUnreadableProjectFailsTheCallBeforeTheTool) {
  server_.narrative = "kept";
  const auto before = server_.last_activity;
  // The file is replaced under the open server by 4096 bytes that are no database, and the next
  // call has to notice this at the same path.
  std::filesystem::remove(path_);
  { std::ofstream(path_) << std::string(4096, 'z'); }
  EXPECT_EQ(call("task.close", "{}"),
            R"({"error":{"code":-32000,"data":{"code":"DATABASE_ERROR"},"message":"DATABASE_ERROR: Database error: )"
            R"(file is not a database"},"id":1,"jsonrpc":"2.0"})");
  // task.close would have cleared the narrative, so its survival shows that the tool did not run.
  EXPECT_EQ(server_.narrative, "kept");
  EXPECT_EQ(server_.last_activity, before);
}

// A line costs a small multiple of its length at most: one packed with tiny
// values is refused before it is parsed, and a long text is held once, not
// copied along the way to the tool.
TEST_F(McpEnvelope, ALongLineCostsASmallMultipleOfItsLength) {
#ifndef QW_TEST_HEAP_PEAK
  GTEST_SKIP() << "needs the address sanitizer's heap statistics";
#else
  // About four million values at two bytes each, "1,", make a line of roughly 8 MiB: small as
  // text, but costly once each value becomes an object.
  constexpr std::size_t kItems = std::size_t{4} << 20;
  std::string dense = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"help","arguments":{"x":[)";
  dense.reserve(dense.size() + 2 * kItems + 8);
  for (std::size_t i = 0; i < kItems; ++i) dense += "1,";
  // Turns the last comma into the closing bracket: "1,1," becomes "1,1]". The three braces after
  // it close the arguments, the params and the request.
  dense.back() = ']';
  dense += "}}}";
  std::optional<json::Value> refused;
  // The result is assigned to a variable outside the measured call, so what it holds still counts
  // when the peak is taken.
  const std::size_t dense_peak = heap_peak_above_start([&] { refused = handle_request_line(server_, dense); });
  ASSERT_TRUE(refused);
  // The id is null although the line carries 7, because the refusal comes before the parse that
  // would have read it.
  EXPECT_EQ(json::to_string(*refused),
            fmt::format(R"({{"error":{{"code":-32600,"message":"request holds too many values to read: {} bytes"}},)"
                        R"("id":null,"jsonrpc":"2.0"}})",
                        dense.size()));
  // Twice the line is about 16 MiB, or four bytes for each of the values, which leaves no room for
  // a parsed tree of them.
  EXPECT_LT(dense_peak, 2 * dense.size());

  // One text of 24 MiB holds hardly any values, so it passes the check on their number and is
  // parsed in full.
  const std::string text(std::size_t{24} << 20, 'x');
  const std::string wide = R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope","arguments":{"s":")" +
                           text + R"("}}})";
  std::optional<json::Value> answered;
  const std::size_t wide_peak = heap_peak_above_start([&] { answered = handle_request_line(server_, wide); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::to_string(*answered),
            R"({"error":{"code":-32601,"message":"unknown tool: nope"},"id":8,"jsonrpc":"2.0"})");
  // Holding the text once costs about the length of the line. A second full copy alive at the same
  // time would use up the whole allowance, so an extra copy on the way to the tool fails here.
  EXPECT_LT(wide_peak, 2 * wide.size());
#endif
}

}  // namespace mcp_envelope_test
}  // namespace qw::app::mcp

namespace qw::app::mcp {
namespace mcp_envelope_test {

// An agent's path holding NUL never reaches the system: the change set is
// refused as it is read, through the stdio loop, and nothing is added.
TEST_F(McpEnvelope, APathHoldingNulIsRefusedBeforeTheChangeSetRuns) {
  // The folder and the PDF really exist, so a path cut off at its NUL would name something that
  // can be added. That makes the last check of this test meaningful.
  std::filesystem::create_directories(dir_.path() / "plans");
  std::ofstream(dir_.path() / "plans" / "a.pdf") << "%PDF-1.7 a";
  // The length of 5 is needed, since a string built from the literal alone would end at the NUL
  // and be empty. Writing the path as JSON escapes the NUL, so the request line itself stays
  // valid.
  const std::string folder = json::to_string(json::Value((dir_.path() / "plans").string() + std::string("\0/etc", 5)));
  const std::string file = json::to_string(json::Value((dir_.path() / "plans" / "a.pdf").string() + std::string("\0.x", 3)));
  const std::string cases[] = {
      R"({"kind":"sources.add","path":)" + folder + R"(,"sourceKind":"folder"})",
      R"({"kind":"documents.ingest","path":)" + file + "}",
  };
  for (const std::string& command : cases) {
    const std::string out = call("apply_changeset", R"({"description":"hostile","commands":[)" + command + "]}");
    EXPECT_NE(out.find("holds a NUL byte"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("error")"), std::string::npos) << out;
  }
  // Read back through another tool to show that the refusal left nothing in the project, not
  // merely that an error was returned.
  const std::string documents = call("documents.read", "{}");
  EXPECT_EQ(documents.find("a.pdf"), std::string::npos) << documents;
}

// A source's PDF that cannot be taken (a name that is not UTF-8, bytes that
// are no PDF) fails as a file of the command's result, named so that it can
// be found; the rest is ingested and the change set commits.
TEST_F(McpEnvelope, AnAddedSourceListsTheFilesItLeftOut) {
  const std::filesystem::path plans = dir_.path() / "plans";
  std::filesystem::create_directories(plans / "sub");
  std::ofstream(plans / "good.pdf") << "%PDF-1.7 good";
  // The name holds the byte FF, which is not valid UTF-8, followed by a real backslash. The file
  // lies in a subfolder, so the listing has to go below the added folder to find it.
  std::ofstream(plans / "sub" / "bad\xff\\x.pdf") << "%PDF-1.7 bad";
  std::ofstream(plans / "fake.pdf") << "not a pdf";
  const std::string out = call("apply_changeset", R"({"description":"plans","commands":[{"kind":"sources.add","path":)" +
                                                      json::to_string(json::Value(plans.string())) +
                                                      R"(,"sourceKind":"folder"}]})");
  auto answer = json::parse(out);
  ASSERT_TRUE(answer) << out;
  // An error answer has no `result`, so the step is guarded and the full answer is printed instead
  // of following a null pointer.
  const json::Value* structured = answer->find("result") ? answer->find("result")->find("structuredContent") : nullptr;
  ASSERT_TRUE(structured != nullptr) << out;
  const json::Value& result = structured->find("commandResults")->as_array().at(0);
  ASSERT_TRUE(result.find("failCount") != nullptr) << out;
  // Two files fail, yet the command still has a result: files left out are part of a successful
  // change set.
  EXPECT_EQ(json::to_string(*result.find("failCount")), "2") << out;
  // A set of "path code" strings, because the order in which the files are visited is not part of
  // what is tested.
  std::set<std::string> failed;
  for (const json::Value& f : result.find("failedFiles")->as_array()) {
    failed.insert(f.find("path")->as_string() + " " + f.find("code")->as_string());
  }
  // The bad byte is spelled \xFF and the real backslash is doubled, so the name is readable and
  // unambiguous: a file whose name really contained those four characters would show two
  // backslashes.
  EXPECT_EQ(failed, (std::set<std::string>{(plans / "fake.pdf").string() + " INGEST_NOT_A_PDF",
                                           (plans / "sub").string() + "/bad\\xFF\\\\x.pdf SOURCE_PATH_INACCESSIBLE"}))
      << out;
  // Shows that the change set was committed with the good file, while the file that is no PDF did
  // not get in.
  const std::string documents = call("documents.read", "{}");
  EXPECT_NE(documents.find("good"), std::string::npos) << documents;
  EXPECT_EQ(documents.find("fake"), std::string::npos) << documents;
}

#ifdef QW_TEST_HEAP_PEAK
// The bound the reader checks before parsing holds for every shape: no parse
// takes more than it says, however the values are packed.
TEST_F(McpEnvelope, TheParseCostBoundHoldsForEveryShape) {
  constexpr std::size_t kItems = 200000;
  // Joins n copies of an item with commas between the opening and closing text; with n at 0 only
  // those two remain.
  auto repeated = [](std::string_view open, std::string_view item, std::string_view close, std::size_t n) {
    std::string s(open);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) s += ',';
      s += item;
    }
    return s += close;
  };
  // One object with 200,000 different keys, "k0":0, "k1":1 and so on, so the cost of members is
  // measured apart from that of array items.
  std::string members = "{";
  for (std::size_t i = 0; i < kItems; ++i) members += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i % 10);
  members += '}';
  // Keys padded to eight digits and counted down, from "00199999" to "00000000", so their text
  // order is the exact reverse of their sorted order. The last one, 0, gets no comma.
  std::string reversed = "{";
  for (std::size_t i = kItems; i-- > 0;) reversed += fmt::format("\"{:08}\":null{}", i, i ? "," : "");
  reversed += '}';
  // Larger items come in smaller numbers to keep the texts within reason. In the escaped keys, 96
  // bytes of text stand for a key of 16 characters, so a bound taken from text length sees far
  // more than is stored.
  const std::pair<std::string, std::string> shapes[] = {
      {"true", repeated("[", "true", "]", kItems)},
      {"null", repeated("[", "null", "]", kItems)},
      {"digits", repeated("[", "1", "]", kItems)},
      {"short-key objects", repeated("[", R"({"a":1})", "]", kItems)},
      {"empty containers", repeated("[", "[]", "]", kItems)},
      {"nested", repeated("[", "[[[{}]]]", "]", kItems / 4)},
      {"many members", members},
      {"unsorted members", reversed},
      {"long strings", repeated("[", "\"" + std::string(40, 's') + "\"", "]", kItems / 8)},
      {"change-set commands",
       repeated("[", R"({"kind":"worksheets.setCell","sheetId":"0f8e2a4c-1d3b-4e5f-9a7b-6c5d4e3f2a1b","rowId":"r-000001","colId":"c-000002","value":"=[qty]*12.5"})", "]", kItems / 20)},
      {"escaped keys", repeated("[", R"({"\u0061\u0062\u0063\u0064\u0065\u0066\u0067\u0068\u0069\u006a\u006b\u006c\u006d\u006e\u006f\u0070":0})", "]", kItems / 8)},
  };
  for (const auto& [name, text] : shapes) {
    std::expected<json::Value, json::Error> parsed;
    // The parsed value is kept outside the call, so the peak includes the finished tree and not
    // only the parser's working memory.
    const std::size_t peak = heap_peak_above_start([&] { parsed = json::parse(text); });
    ASSERT_TRUE(parsed) << name;
    // Compared with the function's own answer for the same text, so the bound has to hold on each
    // shape and a change to how values are stored can break it here.
    EXPECT_LE(peak, json::parse_cost_bound(text)) << name << ": " << text.size() << " bytes";
  }
}

// A line of tiny values that would cost more than the budget once parsed is
// refused; what passes stays within the budget.
TEST_F(McpEnvelope, NoLineCostsMoreThanTheBudget) {
  // A fixed allowance of 16 MiB on top of the part that grows with the line.
  constexpr std::size_t kFloor = std::size_t{16} << 20;
  const std::string prefix = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"help","arguments":{"x":)";
  // About a million short words or half a million small objects. These make lines of 4 to 5 MiB,
  // and all three must be refused.
  const std::pair<std::string_view, std::size_t> shapes[] = {{"true", 1u << 20}, {"null", 1u << 20}, {R"({"a":1})", 1u << 19}};
  for (const auto& [item, n] : shapes) {
    std::string line = prefix + "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) line += ',';
      line += item;
    }
    line += "]}}}";
    std::optional<json::Value> answer;
    const std::size_t peak = heap_peak_above_start([&] { answer = handle_request_line(server_, line); });
    ASSERT_TRUE(answer);
    // For "true", five bytes an item with the comma give about 5 MiB of text, so the limit is 16 *
    // 5 + 16, or about 96 MiB.
    EXPECT_LE(peak, 16 * line.size() + kFloor) << item;
    EXPECT_NE(json::to_string(*answer).find("request holds too many values to read"), std::string::npos) << item;
  }
}
#endif

// The id goes back as the request wrote it, on success and on error alike:
// a number past 64 bits reads as a double and must not come back rounded.
TEST_F(McpEnvelope, TheIdIsWrittenBackAsTheRequestWroteIt) {
  const std::string_view ids[] = {
      "18446744073709551616",             // past u64
      "-9223372036854775809",             // past i64
      "123456789012345678901234567890",   // far past both
      "18446744073709551615", "-9223372036854775808",
      "1.5", "1e2", "-0", "0.10", "2.50E+1", "1.0",  // fractions and exponents
      R"("a")", R"("")", R"("\u00e9\/")", R"("x\"y")",  // strings, escapes kept
  };
  // Three requests for each id, one that succeeds and two that fail at different points, because
  // each path writes the id for itself to the answer.
  for (std::string_view id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answer(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id)), result_line(std::string(id), "{}"));
    // Spaces around the id's colon and value must not come back with it: only the value's own text
    // is repeated.
    EXPECT_EQ(answer(fmt::format(R"({{"jsonrpc":"2.0", "id" : {} ,"method":"nope"}})", id)),
              error_line(std::string(id), -32601, "method not found: nope"));
    EXPECT_EQ(answer(fmt::format(R"({{"jsonrpc":"2.0","id":{}}})", id)), error_line(std::string(id), -32600, "missing `method`"));
  }
  // Given twice, the last one answers, as it is the one read.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping","id":18446744073709551616})"),
            result_line("18446744073709551616", "{}"));
  // Null and other kinds are refused, with a null id.
  for (std::string_view id : {"null", "true", "[1]", R"({"a":1})"}) {
    // These ids are readable JSON but of a kind that is not allowed, so they are not echoed, and
    // the method, though valid, is not run.
    EXPECT_EQ(answer(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id)),
              error_line("null", -32600, "`id` must be a string or number"))
        << id;
  }
}

}  // namespace mcp_envelope_test
}  // namespace qw::app::mcp
