// A render request to the headless program, which draws nothing itself: it
// fails at once while no client listens for it, and goes to the client that
// does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/mcp_render/client.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/shell/support/running_shell.hpp"

namespace qw::shell {
namespace render_request_test {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using test_support::json_at;
using test_support::LineClient;
using test_support::RunningShell;

// Fails the test when the call was rejected.
void expect_resolved(const json::Value& answer) {
  // Records a failure without ending the test, and prints the whole answer so that the reason for
  // the rejection shows in the log.
  EXPECT_NE(json_at(answer, "resolved"), nullptr) << json::to_string(answer);
}

TEST(ShellRender, ARenderWithNoViewerFailsAtOnceAndAViewerGetsTheRequest) {
  RunningShell shell;
  LineClient c(shell.socket_path());
  const fs::path file = shell.dir() / "job.qw";
  // Creating the project through the shell also leaves the endpoint row that is read from the file
  // below.
  expect_resolved(c.call(1, "project_create", fmt::format(R"({{"filePath":"{}","name":"Job"}})", file.string())));
  std::optional<app::db::AppEndpoint> endpoint;
  {
    auto peek = test_support::peek_connection(file);
    auto row = app::db::read_app_endpoint(peek);
    // Two layers are checked: the query itself may fail, and it may succeed without finding a row.
    ASSERT_TRUE(row && *row);
    endpoint = **row;
  }
  const auto port = static_cast<std::uint16_t>(endpoint->port);
  app::mcp_render::RenderRegionRequest request{"h1", 0, std::nullopt, 1.0, false};

  // No client listens yet, so the call must come back with this exact error and not wait for a
  // viewer.
  EXPECT_EQ(app::mcp_render::render_via_app(port, endpoint->token, request),
            app::QwResult<std::string>(std::unexpected(app::QwError::RenderFailed("no viewer is open"))));

  LineClient viewer(shell.socket_path());
  expect_resolved(viewer.call(1, "plugin:event|listen", R"({"event":"mcp://render-request"})"));
  // render_via_app blocks until the viewer answers, and this thread plays the viewer, so the call
  // needs a thread of its own. A deferred launch would not start before get(), and the read below
  // would find nothing.
  auto drawn = std::async(std::launch::async,
                          [&] { return app::mcp_render::render_via_app(port, endpoint->token, request); });
  auto line = viewer.read_line(30s);
  ASSERT_TRUE(line);
  json::Value event = json::parse(*line).value();
  ASSERT_EQ(event.find("event")->as_string(), "mcp://render-request");
  // The answer must repeat this id, which ties it to the waiting request.
  const auto id = event.find("payload")->find("requestId")->as_number().u;
  expect_resolved(viewer.call(2, "mcp_render_complete",
                              fmt::format(R"({{"requestId":{},"pngBase64":"iVBORw0KGgo="}})", id)));
  // The text sent by the viewer must come back to the caller unchanged.
  EXPECT_EQ(drawn.get(), app::QwResult<std::string>("iVBORw0KGgo="));
}

}  // namespace render_request_test
}  // namespace qw::shell
