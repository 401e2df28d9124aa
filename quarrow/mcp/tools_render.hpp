// `documents.renderRegion`: a page region rendered by the desktop program
// that has the project open, answered as an image block and a summary. Every
// check that the server can make itself (arguments, version, page, file,
// endpoint) comes before the desktop program is asked.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"

namespace qw::app::mcp {

// A reply counts only when it is strict Base64 of bytes that begin with the
// PNG signature; otherwise RenderFailed.
[[nodiscard]] QwResult<void> check_png_base64(std::string_view text);

[[nodiscard]] QwResult<base::json::Value> documents_render_region(const std::string& project_path,
                                                                  const base::json::Value& arguments);

}  // namespace qw::app::mcp
