// documents.renderRegion against the desktop program's real loopback render
// server, whose user interface is a sink that answers each request with a
// chosen reply: what reaches the interface, and which replies become an image.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/json/value.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "quarrow/mcp_render/server/render_server.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::mcp {
namespace mcp_render_tool_test {

namespace json = base::json;

// A real 1x1 PNG.
constexpr std::string_view kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Answers every render request with `reply`, as the interface's
// `mcp_render_complete` would.
class ReplyingInterface final : public EventSink {
 public:
  explicit ReplyingInterface(state::AppState& app) : app_(app) {}
  // Records the request, then completes it on the emitting thread before returning, so a test
  // needs no wait or second thread of its own to play the interface. The id comes from the
  // payload, which ties the reply to its own request. The payload must be a JSON object with a
  // requestId, since the lookup result is dereferenced directly.
  std::expected<void, EmitError> emit(std::string_view name, std::string_view payload) override {
    recorder.emit(name, payload).value();
    mcp_render::mcp_render_complete(app_, json::parse(payload).value().find("requestId")->as_number().u, reply);
    return {};
  }
  // Read anew at each emit, so a test sets it before the tool call it is meant for; it stays in
  // force until changed.
  std::string reply;
  test_support::EventRecorder recorder;

 private:
  state::AppState& app_;
};

// A project with one two-page document, a running render server and that server's endpoint written
// into the project database. The tests hand the tool just the project path, while the port,
// process id and token are published in the project itself.
class RenderToolWithApp : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("h1", "d1");
    // The tests ask for pages 0 and 1, so the version needs two pages for both to exist.
    exec("UPDATE versions SET page_count = 2 WHERE content_hash = 'h1'");
    // The file holds just a PDF header, as the image comes from the interface's reply and not from
    // this file. Its path goes into a JSON array put together by hand, so it must contain no quote
    // or backslash.
    const std::string pdf = (dir_.path() / "plan.pdf").string();
    { std::ofstream(pdf) << "%PDF-1.4"; }
    exec("INSERT INTO file_paths (content_hash, paths, status) VALUES ('h1', ?1, 'present')", "[\"" + pdf + "\"]");

    const std::string token = "0123456789abcdef0123456789abcdef";
    auto server = mcp_render::start_render_server(interface_, pending_, token);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Publishing has to follow the start, because the port is read from the running server. The
    // token is the one the server was started with.
    ASSERT_TRUE(test_support::written(conn, [&](app::db::WriteTx& tx) {
      return app::db::publish_app_endpoint(tx, server_->port(), static_cast<std::uint32_t>(getpid()), token);
    }));
    mcp_.project_path = (dir_.path() / "p.qw").string();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so there may be no server to
    // shut down.
    if (server_) server_->shutdown();
    pending_->cancel_pending_renders();
  }

  // Declaration order matters here: app_ is built from pending_, and interface_ keeps a reference
  // to app_. Members are destroyed in reverse, so server_ goes before the objects it was started
  // with.
  std::shared_ptr<mcp_render::PendingRenderTable> pending_ = std::make_shared<mcp_render::PendingRenderTable>();
  state::AppState app_{pending_};
  std::shared_ptr<ReplyingInterface> interface_ = std::make_shared<ReplyingInterface>(app_);
  std::unique_ptr<mcp_render::LoopbackRenderServer> server_;
  McpServer mcp_;
};

// The two cases also pin the defaults: the first leaves out scale and rect and gets 2.0 and null,
// the second leaves out withMarkups and gets true. Request ids run 0, 1 because both calls go to
// the same server.
TEST_F(RenderToolWithApp, APngReplyBecomesAnImageBlockAndASummary) {
  interface_->reply = std::string(kOnePixelPng);
  struct Case {
    std::string args, event, summary;
  } cases[] = {
      {R"({"contentHash":"h1","page":0,"withMarkups":false})",
       R"({"contentHash":"h1","page":0,"rect":null,"requestId":0,"scale":2.0,"withMarkups":false})",
       "Rendered h1 page 0 via the running app."},
      {R"({"contentHash":"h1","page":1,"scale":16,"rect":{"x":1,"y":2,"w":3,"h":4}})",
       R"({"contentHash":"h1","page":1,"rect":{"h":4.0,"w":3.0,"x":1.0,"y":2.0},"requestId":1,"scale":16.0,)"
       R"("withMarkups":true})",
       "Rendered h1 page 1 with markups via the running app."},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call_tool(mcp_, "documents.renderRegion", json::parse(c.args).value());
    ASSERT_TRUE(r) << r.error().message;
    const json::Value expected = json::Value(json::Object{
        {"__mcp_content",
         json::Value(json::Array{
             json::Value(json::Object{{"type", json::Value("image")},
                                      {"data", json::Value(std::string(kOnePixelPng))},
                                      {"mimeType", json::Value("image/png")}}),
             json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(c.summary)}})})}});
    EXPECT_EQ(json::to_string(*r), json::to_string(expected));
    auto events = interface_->recorder.events();
    // Each call must emit exactly one request, so the count grows by one per case and back() is
    // the request just made.
    ASSERT_EQ(events.size(), ++n);
    EXPECT_EQ(events.back().name, "mcp://render-request");
    EXPECT_EQ(events.back().payload, c.event);
  }
  EXPECT_EQ(pending_->waiting(), 0u);
}

// A reply fails at one of two stages, and the message tells which: decoding the base64, or
// recognising the bytes as a PNG. Dropping the first character of the good image breaks the first
// stage, since padded base64 has a length divisible by four; the encoded greeting decodes well and
// fails the second.
TEST_F(RenderToolWithApp, ARepliedTextThatIsNoPngFailsTheRender) {
  struct Case {
    std::string reply, message;
  } cases[] = {
      {"not base64!", "RENDER_FAILED: Render failed: render response was not valid base64"},
      {std::string(kOnePixelPng.substr(1)), "RENDER_FAILED: Render failed: render response was not valid base64"},
      {"aGVsbG8gd29ybGQ=", "RENDER_FAILED: Render failed: render response is not a PNG image"},  // "hello world"
      {"", "RENDER_FAILED: Render failed: render response is not a PNG image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    interface_->reply = c.reply;
    auto r = call_tool(mcp_, "documents.renderRegion", json::parse(R"({"contentHash":"h1","page":0})").value());
    ASSERT_FALSE(r) << json::to_string(*r);
    EXPECT_EQ(r.error().code, -32000);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(json::to_string(r.error().data.value_or(json::Value())), R"({"code":"RENDER_FAILED"})");
  }
}

}  // namespace mcp_render_tool_test
}  // namespace qw::app::mcp
