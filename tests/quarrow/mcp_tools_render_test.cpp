// documents.renderRegion up to the point of asking the desktop program: the
// argument checks in order, the version, page, file and endpoint checks, and
// what counts as a PNG reply.
#include "quarrow/mcp/tools_render.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/value.hpp"
#include "quarrow/mcp/call_tool.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;

// Drives the region render tool through its refusals, without a running app to answer it. The
// fixture stores four versions of one document that differ in page count, file status and whether
// their listed files exist, so that a call can be stopped at a chosen check. A table then gives
// the error each call must end in. A separate test feeds base64 texts to the reply check and needs
// no project.
class RenderTool : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("h2", "d1");
    version("hu", "d1", 1);
    version("hm", "d1", 2);
    version("hz", "d1", 3);
    // hu is left out, so its page count stays unknown.
    exec("UPDATE versions SET page_count = 2 WHERE content_hash IN ('h2', 'hm', 'hz')");
    pdf = (dir_.path() / "plan.pdf").string();
    { std::ofstream(pdf) << "%PDF-1.4"; }
    const std::string gone = (dir_.path() / "gone.pdf").string();
    // h2 lists a file that is gone before one that exists, so it is usable only if the search goes
    // past the first path. hm lists the same files but is marked missing, and hz is marked present
    // with no file left.
    exec("INSERT INTO file_paths (content_hash, paths, status) VALUES (?1, ?2, 'present'), ('hu', ?2, 'present'),"
         " ('hm', ?2, 'missing'), ('hz', ?3, 'present')",
         std::string("h2"), "[\"" + gone + "\",\"" + pdf + "\"]", "[\"" + gone + "\"]");
    server.project_path = (dir_.path() / "p.qw").string();
  }

  void expect_error(const std::string& args, const QwError& e) {
    SCOPED_TRACE(args);
    auto r = call_tool(server, "documents.renderRegion", json::parse(args).value());
    ASSERT_FALSE(r) << json::to_string(*r);
    // The message alone is compared here, not the error code.
    EXPECT_EQ(r.error().message, tool_error_result(e).message);
  }

  std::string pdf;
  McpServer server;
};

QwError render_bad(std::string text) { return QwError::InvalidArgument(std::move(text)); }

TEST_F(RenderTool, ChecksComeInOrderBeforeTheAppIsAsked) {
  // No render endpoint is registered in this fixture, so this error is the sign that a call has
  // passed all the checks before it.
  const QwError no_app = QwError::AppNotRunning(
      "documents.renderRegion renders through the running Quarrow app \xE2\x80\x94 open the app on THIS project and "
      "try again (no render endpoint registered)");
  const QwError bad_scale = render_bad("scale must be a positive finite number <= 16");
  // Several rows break two rules at once, and the expected error shows which is checked first:
  // page -1 is reported before the string scale. A scale of the wrong type and one out of range
  // have different messages. The range is above 0 up to and including 16, so 16 and 5e-324, the
  // smallest positive double, pass, while -0.0 and 16.0001 do not. A null scale, rect or
  // withMarkups is refused, not treated as absent.
  struct Case {
    std::string args;
    QwError error;
  } cases[] = {
      {R"({"page":0})", render_bad("missing string argument `contentHash`")},
      {R"({"contentHash":" ","page":0})", render_bad("`contentHash` must be a non-empty string")},
      {R"({"contentHash":"h2","page":1.0})", render_bad("missing integer argument `page`")},
      {R"({"contentHash":"h2","page":-1,"scale":"2"})", render_bad("page must be >= 0")},
      {R"({"contentHash":"h2","page":0,"withMarkups":null})", render_bad("withMarkups must be a boolean when present")},
      {R"({"contentHash":"h2","page":0,"scale":"2"})", render_bad("scale must be a positive finite number")},
      {R"({"contentHash":"h2","page":0,"scale":null})", render_bad("scale must be a positive finite number")},
      {R"({"contentHash":"h2","page":0,"scale":16.0001})", bad_scale},
      {R"({"contentHash":"h2","page":0,"scale":0})", bad_scale},
      {R"({"contentHash":"h2","page":0,"scale":-0.0})", bad_scale},
      {R"({"contentHash":"h2","page":0,"scale":-2})", bad_scale},
      {R"({"contentHash":"h2","page":0,"rect":null})", render_bad("rect must be an object with finite numeric x/y/w/h")},
      {R"({"contentHash":"h2","page":0,"rect":{"x":0,"y":0,"w":10}})", render_bad("rect must contain finite numeric x/y/w/h")},
      {R"({"contentHash":"h2","page":0,"rect":{"x":0,"y":0,"w":0,"h":10}})", render_bad("rect width and height must be positive")},
      // Arguments before the version; the version before the page.
      {R"({"contentHash":"zz","page":9,"scale":0})", bad_scale},
      {R"({"contentHash":"zz","page":9})", QwError::HashNotFound("zz")},
      {R"({"contentHash":"h2","page":2})", QwError::PageOutOfRange("page 2 is out of range for h2 (2 pages)")},
      // An unknown page count skips the page check.
      {R"({"contentHash":"hu","page":99})", no_app},
      {R"({"contentHash":"hm","page":0})",
       QwError::SourceNotPresent("renderRegion: no on-disk PDF for hm \xE2\x80\x94 the source file must be present to render")},
      {R"({"contentHash":"hz","page":0})", QwError::SourceNotPresent("renderRegion: no readable on-disk PDF for hz")},
      {R"({"contentHash":"h2","page":1,"scale":16,"rect":{"x":0,"y":0,"w":1,"h":1},"withMarkups":false})", no_app},
      {R"({"contentHash":"h2","page":0,"scale":5e-324})", no_app},
  };
  for (const auto& c : cases) expect_error(c.args, c.error);
}

TEST(RenderReply, OnlyStrictBase64OfAPngCounts) {
  // A real 1x1 PNG.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  EXPECT_TRUE(check_png_base64(png));
  const QwError not_b64 = QwError::RenderFailed("render response was not valid base64");
  const QwError not_png = QwError::RenderFailed("render response is not a PNG image");
  // Padding is required: the 11-character text fails, while the same text with its "=" is accepted
  // at the end of this test. Cutting one "=" from the real image fails for the same reason. Empty
  // text is valid base64 for no bytes, so it fails as an image instead.
  struct Case {
    std::string text;
    QwError error;
  } cases[] = {
      {"not base64!", not_b64},
      {png.substr(0, png.size() - 1), not_b64},
      {"iVBORw0KGgo", not_b64},
      {"", not_png},
      {"aGVsbG8gd29ybGQ=", not_png},  // "hello world"
      {"iVBORw0KGg==", not_png},       // seven bytes of the signature
      {"iVBORw0KGwo=", not_png},       // the last signature byte wrong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_png_base64(c.text);
    ASSERT_FALSE(r);
    // The whole error is compared, so its kind counts as well as its text.
    EXPECT_EQ(r.error(), c.error);
  }
  // Eight signature bytes are enough: the check does not look for image data after them, so
  // passing it does not mean the picture can be decoded.
  EXPECT_TRUE(check_png_base64("iVBORw0KGgo="));  // the signature alone
}

}  // namespace
}  // namespace qw::app::mcp
