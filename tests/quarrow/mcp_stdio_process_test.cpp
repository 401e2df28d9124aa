// The qw_mcp program serving a project over its standard streams, run as a
// real child process.
#include <gtest/gtest.h>

#include <string>

#include "quarrow/mcp/init.hpp"
#include "tests/quarrow/support/mcp_process.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::mcp {
namespace mcp_stdio_process_test {

using test_support::McpRun;
using test_support::run_mcp_process;

// Starts the server as a child process on a freshly created project file and checks its exit
// status, standard output and standard error. SetUp stores the project's path and creates the file
// before a test body runs; serve then passes that path as the argument and hands over the complete
// input text. The returned McpRun carries what the tests compare. serving_line is built from the
// same path_, so it matches the announcement on standard error only once SetUp has run.
class McpStdioProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "p.qw").string();
    ASSERT_TRUE(init_project(path_));
  }
  McpRun serve(const std::string& input, test_support::McpRunOptions options = {}) {
    return run_mcp_process({path_}, input, options);
  }
  std::string serving_line() const { return "qw-mcp: serving " + path_ + " over stdio (JSON-RPC 2.0)\n"; }

  test_support::TempDir dir_;
  std::string path_;
};

TEST_F(McpStdioProcess, AClientSessionIsAnsweredLineByLine) {
  // The input mixes CRLF and LF endings, has a blank line, and leaves the last request without a
  // line end. Five messages go in, but the notification has no id, so four answers are expected.
  McpRun r = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\r\n"
      "\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"task.open\","
      "\"arguments\":{\"narrative\":\"count doors\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"task.close\"}}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, serving_line());
  std::vector<std::string> lines;
  // Each pass cuts one answer at its line feed and continues one past it. The assertion also stops
  // the loop from running on with npos as a position.
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every response ends with a line feed";
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"));
  EXPECT_NE(lines[0].find(R"("protocolVersion":"2025-03-26")"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(lines[2].find(R"("structuredContent":{"taskId":"count doors"})"), std::string::npos);
  // The close request carries no narrative, so the name in its answer shows that the process kept
  // it from the earlier task.open.
  EXPECT_NE(lines[3].find(R"("structuredContent":{"closed":"count doors"})"), std::string::npos);
}

TEST_F(McpStdioProcess, InvalidUtf8EndsTheProgramWithStatusOneAfterEarlierAnswers) {
  // The bytes C0 AF are an overlong form that UTF-8 forbids. The ping after them must stay
  // unanswered, which the exact comparison of the output proves.
  McpRun r = serve("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\xC0\xAF\n"
                   "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, serving_line() + "qw-mcp: serve loop ended with I/O error: stream did not contain valid UTF-8\n");
}

TEST_F(McpStdioProcess, APeerThatClosedTheOutputEndsTheProgramWithStatusOne) {
  McpRun r = serve("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", {.close_output = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(serving_line() + "qw-mcp: serve loop ended with I/O error: ")) << r.err;
}

TEST_F(McpStdioProcess, ASixteenMebibyteLineIsReadWhole) {
  // The padding is 16 * 1,048,576 = 16,777,216 bytes. It is used once inside a valid ping and once
  // as a bare line that is not JSON, which earns a -32700 parse error; the last ping shows that
  // reading resumes at the right line.
  const std::string pad(16u << 20, 'p');
  McpRun r = serve("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":\"" + pad + "\"}\n" + pad +
                   "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"error\":{\"code\":-32700,")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n")) << r.out;
}

}  // namespace mcp_stdio_process_test
}  // namespace qw::app::mcp
