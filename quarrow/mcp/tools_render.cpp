/*
 * Checks a render request against the project's database and disk, has the running app draw the
 * page region, and wraps the returned PNG for the agent. The argument readers turn raw JSON into
 * the typed values that `documents_render_region` takes. That function then works from the
 * cheapest refusal to the costliest step: version, page range, source file, app endpoint, and only
 * then the render call. The reply is checked as Base64 and as a PNG before it goes into the
 * answer.
 */
#include "quarrow/mcp/tools_render.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json/declare.hpp"
#include "base/try.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/tool_args.hpp"
#include "quarrow/mcp/tools_documents.hpp"
#include "quarrow/mcp/tools_pages.hpp"
#include "quarrow/mcp_render/client.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

// Maps a character of the standard Base64 alphabet to its 6-bit value: 'A' is 0, 'a' 26, '0' 52.
// The caller tests for the negative result to tell where the data ends.
int render_b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;  // padding
}

// The first bytes that whole groups of already-checked Base64 decode to.
std::vector<unsigned char> render_b64_head(std::string_view text, std::size_t want) {
  std::vector<unsigned char> out;
  // Stops once `want` bytes are there, so a large image is not decoded in full. Whole groups are
  // taken, so the result can run past `want`: for 8 bytes, three groups give 9.
  for (std::size_t i = 0; i + 4 <= text.size() && out.size() < want; i += 4) {
    std::array<int, 4> v{};
    for (int k = 0; k < 4; ++k) v[k] = render_b64_value(text[i + k]);
    // Four 6-bit values make three bytes. For "iV" the values are 34 and 21, and 34 << 2 | 21 >> 4
    // is 137, or 0x89, the first byte of a PNG.
    out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
    if (v[2] >= 0) out.push_back(static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)));
    if (v[3] >= 0) out.push_back(static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]));
  }
  return out;
}

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

QwResult<std::int64_t> render_page_arg(const json::Value& args, std::string_view key) {
  auto page = required_integer_arg(args, key);
  QW_TRY(page);
  if (*page < 0) return std::unexpected(QwError::InvalidArgument("page must be >= 0"));
  return page;
}

// Only a missing key takes the default; a value of another type, null included, is refused.
QwResult<bool> render_flag_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return true;
  if (!v->is_bool()) {
    return std::unexpected(QwError::InvalidArgument(std::string(key) + " must be a boolean when present"));
  }
  return v->as_bool();
}

QwResult<double> render_scale_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return 2.0;
  if (!v->is_number()) {
    return std::unexpected(QwError::InvalidArgument(std::string(key) + " must be a positive finite number"));
  }
  const double s = v->as_f64();
  // Written as `!(s > 0)` so that NaN, which fails every comparison, is refused too. 16 itself
  // passes, 16.5 does not.
  if (!(s > 0) || !std::isfinite(s) || s > 16) {
    return std::unexpected(QwError::InvalidArgument(std::string(key) + " must be a positive finite number <= 16"));
  }
  return s;
}

QwResult<std::optional<mcp_render::Rect>> render_rect_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return std::optional<mcp_render::Rect>();
  if (!v->is_object()) {
    return std::unexpected(QwError::InvalidArgument(std::string(key) + " must be an object with finite numeric x/y/w/h"));
  }
  mcp_render::Rect rect;
  // Pairs each key with the field it fills, so the four are read by one rule in the order x, y, w,
  // h, and the first bad one decides the error.
  for (auto [k, slot] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"w", &rect.w}, {"h", &rect.h}}) {
    QW_ASSIGN_OR_RETURN(auto c, rect_coordinate(*v, k));
    *slot = c;
  }
  // Only the size is tested for sign here; a region without area cannot be rendered.
  if (rect.w <= 0 || rect.h <= 0) {
    return std::unexpected(QwError::InvalidArgument(std::string(key) + " width and height must be positive"));
  }
  return std::optional<mcp_render::Rect>(rect);
}

QwResult<void> check_png_base64(std::string_view text) {
  if (!base::is_strict_base64(text)) {
    return std::unexpected(QwError::RenderFailed("render response was not valid base64"));
  }
  // Must follow the strict check: the decoder takes any character outside the alphabet for padding
  // and would not notice bad input.
  const auto head = render_b64_head(text, kPngSignature.size());
  // The length is tested first because `std::equal` reads as many bytes from `head` as the
  // signature has. Input too short to hold it, empty text included, is refused here.
  if (head.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), head.begin())) {
    return std::unexpected(QwError::RenderFailed("render response is not a PNG image"));
  }
  return {};
}

QwResult<json::Value> documents_render_region(const std::string& project_path, std::string hash, std::int64_t page,
                                              bool with_markups, double scale, std::optional<mcp_render::Rect> rect) {

  // Declared outside the block so that the port and token outlive the connection they are read
  // through.
  std::optional<db::AppEndpoint> endpoint;
  {
    QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
    QW_TRY(version_exists(conn, hash));
    QW_ASSIGN_OR_RETURN(auto count, version_page_count(conn, hash));
    // Pages count from 0, so a version with 5 pages accepts 0 to 4. While the count is unknown the
    // page is let through, as there is nothing to compare it with.
    if (count && (count)->page_count && page >= *(count)->page_count) {
      return std::unexpected(QwError::PageOutOfRange("page " + std::to_string(page) + " is out of range for " +
                                                     hash + " (" + std::to_string(*(count)->page_count) +
                                                     " pages)"));
    }
    QW_ASSIGN_OR_RETURN(auto files, read_file_paths_row(conn, hash));
    if (!files || (files)->status != "present") {
      return std::unexpected(QwError::SourceNotPresent("renderRegion: no on-disk PDF for " + hash +
                                                       " \xE2\x80\x94 the source file must be present to render"));
    }
    // The row stores its paths as JSON text holding a list of strings; text that does not decode
    // ends the call with a payload error.
    QW_ASSIGN_OR_RETURN(auto paths, json::from_text<std::vector<std::string>>((files)->paths), read_payload_error(_));
    // One path that opens is enough. The file is opened only as a test and closed at once; the
    // request below names the version by hash and carries no path.
    bool readable = false;
    for (const auto& p : paths) {
      if (std::ifstream(p, std::ios::binary).is_open()) {
        readable = true;
        break;
      }
    }
    if (!readable) {
      return std::unexpected(QwError::SourceNotPresent("renderRegion: no readable on-disk PDF for " + hash));
    }
    // Looked up last, so a missing source file is reported even when the app is not running.
    QW_ASSIGN_OR_RETURN(auto found, db::read_app_endpoint(conn));
    if (!found) {
      return std::unexpected(QwError::AppNotRunning(
          "documents.renderRegion renders through the running Quarrow app \xE2\x80\x94 open the app on THIS project "
          "and try again (no render endpoint registered)"));
    }
    endpoint = std::move(found);
  }  // the read connection closes before the desktop program is asked

  mcp_render::RenderRegionRequest request{hash, page, rect, scale, with_markups};
  auto png = mcp_render::render_via_app(static_cast<std::uint16_t>(endpoint->port), endpoint->token, request);
  QW_TRY(png);
  // Has to come before the answer is built, since the text is moved into the image block below.
  QW_TRY(check_png_base64(*png));

  std::string summary = "Rendered " + hash + " page " + std::to_string(page) +
                        (with_markups ? " with markups" : "") + " via the running app.";
  json::Array blocks;
  blocks.emplace_back(json::Object{{"type", json::Value("image")},
                                   {"data", json::Value(std::move(*png))},
                                   {"mimeType", json::Value("image/png")}});
  blocks.emplace_back(json::Object{{"type", json::Value("text")}, {"text", json::Value(std::move(summary))}});
  return json::Value(json::Object{{"__mcp_content", json::Value(std::move(blocks))}});
}

}  // namespace qw::app::mcp
