// `documents.renderRegion`: a page region rendered by the desktop program
// that has the project open, answered as an image block and a summary. Every
// check that the server can make itself (arguments, version, page, file,
// endpoint) comes before the desktop program is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp_render/client.hpp"

namespace qw::app::mcp {

// A reply counts only when it is strict Base64 of bytes that begin with the
// PNG signature; otherwise RenderFailed.
[[nodiscard]] QwResult<void> check_png_base64(std::string_view text);

// The arguments' readers, each refusing with its own text: the page an
// integer >= 0; the flag a boolean when present (true when absent); the scale
// a number in (0, 16] when present (2 when absent); the rect, when present, an
// object of finite x/y/w/h with a positive width and height.
[[nodiscard]] QwResult<std::int64_t> render_page_arg(const base::json::Value& args, std::string_view key);
[[nodiscard]] QwResult<bool> render_flag_arg(const base::json::Value& args, std::string_view key);
[[nodiscard]] QwResult<double> render_scale_arg(const base::json::Value& args, std::string_view key);
[[nodiscard]] QwResult<std::optional<mcp_render::Rect>> render_rect_arg(const base::json::Value& args,
                                                                        std::string_view key);

[[nodiscard]] QwResult<base::json::Value> documents_render_region(const std::string& project_path, std::string hash,
                                                                  std::int64_t page, bool with_markups, double scale,
                                                                  std::optional<mcp_render::Rect> rect);

}  // namespace qw::app::mcp
