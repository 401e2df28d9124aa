// The render client: asks the desktop program that has the project open to
// render a page region, over one fresh loopback TCP connection to its render
// server. One framed JSON request goes out (keys in byte order), one status
// byte and one framed reply come back: the PNG as Base64 text on success,
// {"code","message"} on failure. No retry; nothing is cached.
//
// Every failure is a QwError: AppNotRunning when the server cannot be reached,
// rejects the token or says the project was closed; RenderFailed for a broken
// exchange or any other failure the server reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrow/error.hpp"
#include "quarrow/mcp_render/protocol.hpp"

namespace qw::app::mcp_render {

// What the render tool asks for, after its own checks and defaults.
struct RenderRegionRequest {
  std::string content_hash;
  std::int64_t page = 0;     // from 0
  std::optional<Rect> rect;  // none: the whole page
  double scale = 1;
  bool with_markups = false;
};

// How long the client waits. The read time-out leaves room for the desktop
// program's own 25-second wait for its view.
struct RenderTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds read{35000};
  std::chrono::milliseconds write{10000};
};

// The compact JSON body of the request frame: contentHash, page, rect (null
// or {h,w,x,y}), scale, token, withMarkups.
std::string render_request_body(std::string_view token, const RenderRegionRequest& request);

// Sends the request to 127.0.0.1:`port` and returns the success body as it
// came (checked as UTF-8 only, not as Base64).
[[nodiscard]] QwResult<std::string> render_via_app(std::uint16_t port, std::string_view token,
                                                   const RenderRegionRequest& request,
                                                   const RenderTimeouts& timeouts = {});

}  // namespace qw::app::mcp_render
